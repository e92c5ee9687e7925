// A small read-write lock for the hot paths of every layer (see RwLock).
#pragma once

#include <atomic>
#include <cstdint>

// A read-write lock for data that request threads read many times per
// request and that changes rarely (configuration sections, the log files'
// descriptors); it also serves as a plain mutex for short critical sections
// (statistics groups). Taking it is one atomic compare-and-swap and
// releasing it one atomic subtraction, both inline, against some forty
// instructions each way through the pthread locks; only waiting goes to the
// kernel (a futex on the state word). Readers are preferred, as with the
// default pthread lock: a reader enters whenever no writer holds the lock,
// so a thread may take the read lock again while it holds it even when a
// writer waits. Works with std::lock_guard and std::shared_lock.
class RwLock {
  public:
    constexpr RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock_shared() {
        uint32_t state = state_.load(std::memory_order_relaxed);
        if (!(state & WRITER) &&
            state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
        lock_shared_wait();
    }
    void lock() {
        uint32_t idle = 0;
        if (state_.compare_exchange_strong(idle, WRITER, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;
        lock_wait();
    }
    bool try_lock() {
        uint32_t idle = 0;
        return state_.compare_exchange_strong(idle, WRITER, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    // Releases a read or the write lock: while a writer holds the lock no
    // reader can, so the state tells which one the caller holds.
    void unlock() {
        const uint32_t state = state_.load(std::memory_order_relaxed);
        const uint32_t left = state == WRITER ? (state_.exchange(0), 0u) : state_.fetch_sub(1) - 1;
        if (left == 0 && waiters_.load() != 0) wake_all();
    }
    void unlock_shared() { unlock(); }

  private:
    static constexpr uint32_t WRITER = 0x80000000u;  // the rest counts the readers

    void lock_shared_wait();
    void lock_wait();
    void wake_all();

    // The release and the waiter's count are sequentially consistent: either
    // the releasing thread sees a waiter and wakes it, or the waiter sees the
    // new state and does not sleep.
    std::atomic<uint32_t> state_{0};
    std::atomic<uint32_t> waiters_{0};
};
