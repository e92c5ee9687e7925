/*
 * Slow paths of RwLock for threads whose inline compare-and-swap failed: each loops, counts itself
 * in waiters_, reloads the state and sleeps on the state word's futex while that word still shows
 * a holder, then retries from the top; unlock wakes every sleeper once the state falls to zero.
 */
#include "logging/rwlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {

// Sleeps while `word` still holds `expected` (or until a wake-up).
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

}  // namespace

void RwLock::lock_shared_wait() {
    for (;;) {
        uint32_t state = state_.load(std::memory_order_relaxed);
        if (!(state & WRITER)) {
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            // A weak exchange can fail spuriously or lose to another reader; the writer bit was
            // clear, so it retries without sleeping.
            continue;
        }
        waiters_.fetch_add(1);
        state = state_.load();
        // The kernel sleeps only while the word still equals this loaded value, so a release
        // between the load and the call makes it return at once.
        if (state & WRITER) futex_wait(state_, state);
        waiters_.fetch_sub(1);
    }
}

void RwLock::lock_wait() {
    for (;;) {
        uint32_t idle = 0;
        if (state_.compare_exchange_strong(idle, WRITER, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;
        waiters_.fetch_add(1);
        const uint32_t state = state_.load();
        if (state != 0) futex_wait(state_, state);
        waiters_.fetch_sub(1);
    }
}

// A count of INT32_MAX wakes readers and writers alike, and they race again through their loops.
void RwLock::wake_all() {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, INT32_MAX,
              nullptr, nullptr, 0);
}
