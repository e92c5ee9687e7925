// The thread table: every thread of the process (the main thread, connection
// workers and background threads) holds one slot, which carries the client id
// its log lines show and what the status page lists. New connections go to
// an idle worker when there is one, else to a new worker.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

struct CONNECTION_T;

// Slot states.
constexpr int THREAD_FREE = 0;          // no thread
constexpr int THREAD_BUSY = 1;          // serving a request
constexpr int THREAD_IDLE = 2;          // worker waiting for a hand-over
constexpr int THREAD_ASSIGNED = 3;      // reserved, handed a connection, or background
constexpr int THREAD_TRANSFERRING = 4;  // prefetch worker fetching a URL

// Stack size of background threads.
constexpr std::size_t INTERNAL_STACK_SIZE = 10485760;

// One slot. Every field is guarded by `threadlistlock`, except `client_id`,
// which its own thread writes and others (the logger, the status page) read.
struct THREAD_SLOT {
    pthread_t thread_id{};
    std::condition_variable wakeup;      // signalled on a hand-over
    CONNECTION_T* handoff = nullptr;     // connection handed to the worker; the
                                         // worker owns it once it takes it
    std::atomic<uint32_t> client_id{0};  // connection being served (0: none)
    int state = THREAD_FREE;
    int request_no = 0;           // request number on its connection
    std::string ip, url, method;  // the current request
    time_t started = 0;           // when the current request began
};

// Counts of slots by state, in state order 0..4.
struct thread_repo_t {
    int counts[5] = {0, 0, 0, 0, 0};
};

extern std::mutex threadlistlock;
// The table; the first MAXTHREADS slots are in use.
extern THREAD_SLOT threads[];

// Marks every slot free and puts the calling (main) thread into slot 0 in
// state 3 with client id 0. Call once before any other thread exists.
void threads_init();

// Creates a detached worker running `start(connection)` in the first free
// slot from 1 upward (stack `max_opt_stack`). Returns the slot or -1 (table
// full: no log line; system failure: logged).
int thread_create(void (*start)(CONNECTION_T*), CONNECTION_T* connection);

// Creates a detached background thread running `start(arg)` in the first free
// slot from 0 upward (10 MiB stack); it stays in state 3. Returns the slot or
// -1 (logged).
int thread_create_internal(void (*start)(void*), void* arg);

// Gives `connection` to the first idle worker: `assign(slot)` runs under the
// table lock before the worker is woken (to record the slot in the
// connection). Returns the slot, or -1 when no worker is idle.
int thread_handoff_idle(CONNECTION_T* connection, const std::function<void(int)>& assign);

// Called by a worker that is done with its connection: marks its slot idle
// and waits up to THREAD_TIMEOUT seconds for a hand-over. Returns the handed
// connection (the slot is then busy), or null when none came: the caller
// then returns from its start function, which frees the slot.
CONNECTION_T* thread_wait_handoff();

// Slot index of the calling thread. A thread without a slot takes the
// fatal-assertion path.
int thread_find();
uint32_t thread_get_clientid();
void thread_set_clientid(uint32_t id);

// The calling thread's client id, or 0 for a thread without a slot. This is
// what the logger uses: it must never fail.
uint32_t thread_clientid_or_zero();

// Records the start of a request in the calling thread's slot (state busy,
// request number, client address, start time; url and method cleared).
void thread_request_begin(int request_no, const std::string& ip);
// Records the URL and method of the calling thread's request.
void thread_request_set(const std::string& url, const std::string& method);

// Counts the slots in use by state.
void thread_report(thread_repo_t& repo);

// Adds the process's resource usage to the totals `rusage_totals` returns.
void rusage_update();

// Process resource usage, summed over every worker that ended.
struct RusageTotals {
    long utime_sec = 0, utime_usec = 0;  // user CPU time
    long stime_sec = 0, stime_usec = 0;  // system CPU time
    long minflt = 0, majflt = 0;         // minor and major page faults
};
RusageTotals rusage_totals();

// Frees descriptors by flushing the client and server connection pools.
void fd_failure();
