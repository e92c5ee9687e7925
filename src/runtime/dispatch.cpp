#include "runtime/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// After this long in the queue, a connection no worker could be started for
// is closed rather than kept for ever.
constexpr auto GIVE_UP_AFTER = std::chrono::seconds(10);

struct Waiting {
    CONNECTION_T* connection;
    Clock::time_point since;
};

struct State {
    std::mutex lock;  // guards the fields below but `running`
    Starter starter;
    Dropper dropper;
    int limit = 2;
    Clock::duration grace = std::chrono::milliseconds(20);
    std::deque<Waiting> queue;
    std::atomic<int> waiting{0};  // queue.size(), read without the lock
    std::atomic<int> running{0};
    // Counts requests finished and waits begun: the sign that workers move.
    std::atomic<std::uint64_t> progress{0};
    std::uint64_t progress_seen = 0;  // as the poll thread last saw it
    Clock::time_point progress_since;
};

int grace_ms(const State& s) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(s.grace).count());
}

State& state() {
    static State s;
    return s;
}

// True on a worker thread while it serves a connection: only such threads
// are counted as running.
thread_local bool counted = false;

int default_limit() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(2 * cores);
}

// Starts each of `batch` (already counted as running); one no worker could
// take goes back to the front of the queue, to be tried again when due, or
// is closed once it has waited too long.
void start_all(std::vector<Waiting>& batch) {
    State& s = state();
    std::vector<Waiting> back;
    for (Waiting& w : batch) {
        if (s.starter && s.starter(w.connection)) continue;
        s.running.fetch_sub(1, std::memory_order_relaxed);
        if (Clock::now() - w.since >= GIVE_UP_AFTER && s.dropper)
            s.dropper(w.connection);
        else
            back.push_back(w);
    }
    if (back.empty()) return;
    std::lock_guard guard(s.lock);
    s.queue.insert(s.queue.begin(), back.begin(), back.end());
    s.waiting.store(static_cast<int>(s.queue.size()), std::memory_order_relaxed);
}

// Moves queued connections to workers while fewer than the limit run.
void pump() {
    State& s = state();
    if (s.waiting.load(std::memory_order_relaxed) == 0) return;
    std::vector<Waiting> batch;
    {
        std::lock_guard guard(s.lock);
        while (!s.queue.empty() && s.running.load(std::memory_order_relaxed) < s.limit) {
            batch.push_back(s.queue.front());
            s.queue.pop_front();
            s.running.fetch_add(1, std::memory_order_relaxed);
        }
        s.waiting.store(static_cast<int>(s.queue.size()), std::memory_order_relaxed);
    }
    start_all(batch);
}

}  // namespace

void configure(Starter starter, Dropper dropper, int running_limit,
               std::chrono::milliseconds grace) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.starter = std::move(starter);
    s.dropper = std::move(dropper);
    s.limit = running_limit > 0 ? running_limit : default_limit();
    s.grace = grace;
}

bool submit(CONNECTION_T* connection) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        if (!s.queue.empty() || s.running.load(std::memory_order_relaxed) >= s.limit) {
            const auto now = Clock::now();
            if (s.queue.empty()) {
                // The workers' progress is judged from when connections
                // began to wait.
                s.progress_seen = s.progress.load(std::memory_order_relaxed);
                s.progress_since = now;
            }
            s.queue.push_back({connection, now});
            s.waiting.store(static_cast<int>(s.queue.size()), std::memory_order_relaxed);
            return true;
        }
        s.running.fetch_add(1, std::memory_order_relaxed);
    }
    if (s.starter && s.starter(connection)) return true;
    s.running.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void worker_begin() {
    counted = true;
}

CONNECTION_T* worker_next() {
    State& s = state();
    s.progress.fetch_add(1, std::memory_order_relaxed);
    if (s.waiting.load(std::memory_order_relaxed) > 0) {
        std::lock_guard guard(s.lock);
        if (!s.queue.empty()) {
            CONNECTION_T* next = s.queue.front().connection;
            s.queue.pop_front();
            s.waiting.store(static_cast<int>(s.queue.size()), std::memory_order_relaxed);
            return next;  // still counted: this worker runs it
        }
    }
    if (counted) {
        counted = false;
        s.running.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
}

int queued() {
    return state().waiting.load(std::memory_order_relaxed);
}

bool busy() {
    State& s = state();
    return s.waiting.load(std::memory_order_relaxed) > 0 ||
           s.running.load(std::memory_order_relaxed) > s.limit;
}

int dispatch_overdue() {
    State& s = state();
    const auto now = Clock::now();
    const std::uint64_t seen = s.progress.load(std::memory_order_relaxed);
    std::vector<Waiting> batch;
    {
        std::lock_guard guard(s.lock);
        if (s.queue.empty() || seen != s.progress_seen) {
            // Workers are moving: the queue drains by itself.
            s.progress_seen = seen;
            s.progress_since = now;
            return s.queue.empty() ? -1 : grace_ms(s);
        }
        if (now - s.progress_since < s.grace)
            return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        s.progress_since + s.grace - now)
                                        .count()) +
                   1;
        // No worker finished or started to wait for a whole grace period:
        // they are all held up outside a socket wait, so the oldest queued
        // connection gets a worker of its own.
        batch.push_back(s.queue.front());
        s.queue.pop_front();
        s.running.fetch_add(1, std::memory_order_relaxed);
        s.waiting.store(static_cast<int>(s.queue.size()), std::memory_order_relaxed);
        s.progress_since = now;
    }
    start_all(batch);
    return grace_ms(s);
}

WaitScope::WaitScope() : counted_(counted) {
    if (!counted_) return;
    State& s = state();
    s.progress.fetch_add(1, std::memory_order_relaxed);
    s.running.fetch_sub(1, std::memory_order_relaxed);
    pump();
}

WaitScope::~WaitScope() {
    if (counted_) state().running.fetch_add(1, std::memory_order_relaxed);
}

int blocking_poll(pollfd* fds, nfds_t count, int timeout_ms) {
    if (timeout_ms == 0) return ::poll(fds, count, 0);
    WaitScope waiting;
    return ::poll(fds, count, timeout_ms);
}

int running_limit() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.limit;
}

int running() {
    return state().running.load(std::memory_order_relaxed);
}

std::vector<CONNECTION_T*> reset_for_tests() {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<CONNECTION_T*> left;
    for (const Waiting& w : s.queue) left.push_back(w.connection);
    s.queue.clear();
    s.waiting.store(0);
    s.running.store(0);
    s.starter = nullptr;
    s.dropper = nullptr;
    s.limit = default_limit();
    counted = false;
    return left;
}

}  // namespace dispatch
