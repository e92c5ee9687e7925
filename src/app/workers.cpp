#include "app/workers.h"

#include <pthread.h>
#include <sched.h>

#include "logging/log.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/general.h"
#include "net/serverpool.h"
#include "proxy/protocol.h"
#include "runtime/dispatch.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

namespace {

// A connection worker: serves its first connection, then whatever is handed
// over to it while it is idle, until it waits THREAD_TIMEOUT seconds for
// nothing. Returning frees the slot.
// Request workers run under SCHED_BATCH: a worker woken by its socket
// then waits its turn instead of preempting another worker in the middle of
// a request. Each serves a request in a short burst and blocks again, so
// bursts run to their end, there are fewer switches, and the requests of
// many busy connections are served closer to the order they came in. A
// system that refuses the policy leaves the worker as it was.
void batch_scheduling() {
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

void worker_main(CONNECTION_T* first);

// Hands a connection the dispatcher lets run to an idle worker, else to a
// new one.
bool start_worker(CONNECTION_T* raw) {
    int slot = thread_handoff_idle(raw, [raw](int index) { raw->thread_index = index; });
    if (slot < 0) slot = thread_create(worker_main, raw);
    if (slot < 0) performance_log.set_threading_error(1);
    return slot >= 0;
}

// Serves the connection it was started with, then the oldest one queued for
// a worker, or whatever is handed over while it is idle, until it waits
// THREAD_TIMEOUT seconds for nothing. Returning frees the slot.
void worker_main(CONNECTION_T* first) {
    batch_scheduling();
    CONNECTION_T* raw = first;
    while (raw) {
        dispatch::worker_begin();
        std::unique_ptr<CONNECTION_T> connection(raw);
        connection->thread_index = thread_find();
        thread_set_clientid(connection->client_id);
        process_entry(std::move(connection));
        thread_set_clientid(0);
        raw = dispatch::worker_next();
        if (!raw) raw = thread_wait_handoff();
    }
}

}  // namespace

void workers_init() {
    dispatch::configure(start_worker, [](CONNECTION_T* raw) {
        putlog(LOG_ERRORS, "no worker could take client %u; connection closed", raw->client_id);
        net_close(std::unique_ptr<CONNECTION_T>(raw));
    });
}

int process_new(std::unique_ptr<CONNECTION_T>& connection) {
    if (!dispatch::submit(connection.get())) return -1;
    (void)connection.release();  // a worker or the dispatch queue owns it now
    return 0;
}

void add_new_connection(std::unique_ptr<CONNECTION_T> connection) {
    // Its first request head is waited for with the General section's
    // time-outs for a request not yet known, not the record's defaults.
    if (general_section) general_section->set_general_properties(connection.get());
    // A new connection waits in the client pool, costing no thread, until
    // the head of its first request has arrived; a worker then takes it.
    if (ClientPool* pool = clientpool_get()) {
        pool->Add(std::move(connection));
        return;
    }
    // Log lines written meanwhile carry the new connection's id.
    thread_set_clientid(connection->client_id);
    int slot = process_new(connection);
    if (slot < 0) net_close(std::move(connection));
    thread_set_clientid(0);
}

void fd_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK,
           "failure opening file descriptor, attempting to free resources");
    if (ClientPool* pool = clientpool_get()) pool->Clean();
    if (ServerPool* pool = serverpool_get()) pool->Clean(1);
}
