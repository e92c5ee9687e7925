#include "runtime/threads.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "logging/log.h"
#include "runtime/mem.h"
#include "runtime/settings.h"

std::mutex threadlistlock;
THREAD_SLOT threads[THREAD_SLOTS];

namespace {

// The calling thread's slot, set when the thread starts; -1 for threads not
// created here.
thread_local int own_slot = -1;

// What a new thread runs; owned by the new thread once it exists.
struct StartRecord {
    void (*worker)(CONNECTION_T*) = nullptr;
    void (*background)(void*) = nullptr;
    void* arg = nullptr;
    int slot = -1;
};

void clear_request_unlocked(THREAD_SLOT& slot) {
    slot.request_no = 0;
    slot.ip.clear();
    slot.url.clear();
    slot.method.clear();
}

// Frees the slot of a thread that is about to end.
void release_slot(int index) {
    std::lock_guard guard(threadlistlock);
    THREAD_SLOT& slot = threads[index];
    clear_request_unlocked(slot);
    slot.handoff = nullptr;
    slot.client_id = 0;
    slot.state = THREAD_FREE;
}

void* thread_start(void* raw) {
    std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(raw));
    own_slot = start->slot;
    if (start->worker) {
        CONNECTION_T* connection;
        {
            std::lock_guard guard(threadlistlock);
            connection = threads[own_slot].handoff;
            threads[own_slot].handoff = nullptr;
        }
        start->worker(connection);
    } else {
        start->background(start->arg);
    }
    release_slot(start->slot);
    return nullptr;
}

// Owns a thread attribute object for the length of one creation.
class ThreadAttr {
  public:
    int init() {
        int rc = pthread_attr_init(&attr_);
        ready_ = rc == 0;
        return rc;
    }
    ~ThreadAttr() {
        if (ready_) pthread_attr_destroy(&attr_);
    }
    pthread_attr_t* get() { return &attr_; }

  private:
    pthread_attr_t attr_{};
    bool ready_ = false;
};

// Creates a detached thread with `stack` bytes of stack running `start`.
// Logs failures under the name `who`; returns 0 or -1.
int spawn_detached(std::unique_ptr<StartRecord>& start, std::size_t stack, pthread_t& id,
                   const char* who, const char* init_text) {
    ThreadAttr attr;
    int rc = attr.init();
    if (rc != 0) {
        putlog(LOG_ERRORS, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", rc, strerror(rc),
               who, init_text);
        return -1;
    }
    rc = pthread_attr_setstacksize(attr.get(), stack);
    if (rc != 0) {
        putlog(LOG_ERRORS,
               "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread "
               "stack_size: %d",
               rc, strerror(rc), who, static_cast<int>(stack));
        return -1;
    }
    rc = pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        putlog(LOG_ERRORS,
               "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
               strerror(rc), who);
        return -1;
    }
    rc = pthread_create(&id, attr.get(), thread_start, start.get());
    if (rc != 0) {
        putlog(LOG_ERRORS, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc,
               strerror(rc), who);
        return -1;
    }
    start.release();  // the new thread owns it now
    return 0;
}

void assign_slot_unlocked(THREAD_SLOT& slot, pthread_t id, CONNECTION_T* connection) {
    slot.thread_id = id;
    slot.state = THREAD_ASSIGNED;
    slot.handoff = connection;
    slot.client_id = 0;
    clear_request_unlocked(slot);
}

}  // namespace

void threads_init() {
    std::lock_guard guard(threadlistlock);
    for (THREAD_SLOT& slot : threads) {
        slot.state = THREAD_FREE;
        slot.handoff = nullptr;
        slot.client_id = 0;
        clear_request_unlocked(slot);
    }
    assign_slot_unlocked(threads[0], pthread_self(), nullptr);
    own_slot = 0;
}

int thread_create(void (*start)(CONNECTION_T*), CONNECTION_T* connection) {
    // The lock is held until the slot is complete, so the new thread's first
    // look at its slot always finds it filled in.
    std::lock_guard guard(threadlistlock);
    if (threads[0].state == THREAD_FREE) return -1;  // table not initialised
    int index = -1;
    for (int i = 1; i < settings().MAXTHREADS; ++i)
        if (threads[i].state == THREAD_FREE) {
            index = i;
            break;
        }
    if (index < 0) return -1;
    auto record = std::make_unique<StartRecord>();
    record->worker = start;
    record->slot = index;
    pthread_t id;
    if (spawn_detached(record, settings().max_opt_stack, id, "thread_create",
                       "failed to initialize thread") != 0)
        return -1;
    assign_slot_unlocked(threads[index], id, connection);
    return index;
}

int thread_create_internal(void (*start)(void*), void* arg) {
    std::lock_guard guard(threadlistlock);
    int index = -1;
    for (int i = 0; i < settings().MAXTHREADS; ++i)
        if (threads[i].state == THREAD_FREE) {
            index = i;
            break;
        }
    if (index < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate",
               settings().MAXTHREADS);
        return -1;
    }
    auto record = std::make_unique<StartRecord>();
    record->background = start;
    record->arg = arg;
    record->slot = index;
    pthread_t id;
    if (spawn_detached(record, INTERNAL_STACK_SIZE, id, "thread_create_internal",
                       "failed to inititalise thread") != 0)
        return -1;
    assign_slot_unlocked(threads[index], id, nullptr);
    return index;
}

int thread_handoff_idle(CONNECTION_T* connection, const std::function<void(int)>& assign) {
    int index = -1;
    {
        std::lock_guard guard(threadlistlock);
        for (int i = 0; i < settings().MAXTHREADS && index < 0; ++i) {
            THREAD_SLOT& slot = threads[i];
            if (slot.state != THREAD_IDLE) continue;
            if (assign) assign(i);
            slot.handoff = connection;
            slot.state = THREAD_ASSIGNED;
            index = i;
        }
    }
    // Woken after the table lock is released, the worker does not block on
    // it straight away. It finds the connection under the lock whether the
    // wake-up or its own time-out comes first.
    if (index >= 0) threads[index].wakeup.notify_one();
    return index;
}

CONNECTION_T* thread_wait_handoff() {
    int index = thread_find();
    std::unique_lock guard(threadlistlock);
    THREAD_SLOT& slot = threads[index];
    clear_request_unlocked(slot);
    slot.handoff = nullptr;
    slot.state = THREAD_IDLE;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings().THREAD_TIMEOUT);
    // A connection handed over just as the wait times out is still served:
    // the hand-over has already been counted as taken by this worker.
    slot.wakeup.wait_until(guard, deadline, [&] { return slot.handoff != nullptr; });
    CONNECTION_T* connection = slot.handoff;
    slot.handoff = nullptr;
    if (connection) {
        slot.state = THREAD_BUSY;
        return connection;
    }
    // Reserve the slot until the thread has really gone, so no hand-over
    // reaches a thread that is leaving.
    slot.state = THREAD_ASSIGNED;
    guard.unlock();
    rusage_update();
    return nullptr;
}

int thread_find() {
    QV_CHECK(own_slot >= 0);
    return own_slot;
}

uint32_t thread_get_clientid() {
    return threads[thread_find()].client_id;
}

void thread_set_clientid(uint32_t id) {
    threads[thread_find()].client_id = id;
    log_set_clientid(id);  // the logger's own per-thread copy
}

uint32_t thread_clientid_or_zero() {
    return own_slot >= 0 ? threads[own_slot].client_id.load() : 0;
}

void thread_request_begin(int request_no, const std::string& ip) {
    int index = thread_find();
    std::lock_guard guard(threadlistlock);
    THREAD_SLOT& slot = threads[index];
    slot.state = THREAD_BUSY;
    slot.request_no = request_no;
    slot.ip = ip;
    slot.url.clear();
    slot.method.clear();
    slot.started = time(nullptr);
}

void thread_request_set(const std::string& url, const std::string& method) {
    int index = thread_find();
    std::lock_guard guard(threadlistlock);
    threads[index].url = url;
    threads[index].method = method;
}

void thread_report(thread_repo_t& repo) {
    repo = thread_repo_t{};
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < settings().MAXTHREADS; ++i) {
        int state = threads[i].state;
        if (state >= THREAD_FREE && state <= THREAD_TRANSFERRING) ++repo.counts[state];
    }
}

namespace {
std::mutex rusage_lock;  // guards rusage_sum
RusageTotals rusage_sum;
}  // namespace

RusageTotals rusage_totals() {
    std::lock_guard guard(rusage_lock);
    return rusage_sum;
}

void rusage_update() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    std::lock_guard guard(rusage_lock);
    RusageTotals& t = rusage_sum;
    t.utime_sec += usage.ru_utime.tv_sec;
    t.utime_usec += usage.ru_utime.tv_usec;
    t.stime_sec += usage.ru_stime.tv_sec;
    t.stime_usec += usage.ru_stime.tv_usec;
    t.utime_sec += t.utime_usec / 1000000;
    t.utime_usec %= 1000000;
    t.stime_sec += t.stime_usec / 1000000;
    t.stime_usec %= 1000000;
    t.minflt += usage.ru_minflt;
    t.majflt += usage.ru_majflt;
}
