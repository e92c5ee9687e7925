// Bounded dispatch of ready client connections to workers.
//
// Workers block on sockets, so the process may hold many of them; what keeps
// the latency tail short under load is how many of them run at once. A
// worker counts as running while it serves a connection, except while it
// waits in `blocking_poll` or a `WaitScope` (for a client, a server, a
// scanner, a name look-up). Connections whose request head has arrived go to
// a worker while fewer than the running limit (two per core) run; otherwise
// they wait here, first in first out, and the next worker that finishes or
// starts to wait takes the oldest. When no worker moves for the grace
// period while connections wait, one more worker is started, so work that
// blocks elsewhere (an authentication service, say) cannot hold the queue
// up.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <vector>

struct CONNECTION_T;

namespace dispatch {

// Hands a connection to an idle or a new worker, which runs it and then asks
// `worker_next` for more; false when no worker could take it (the connection
// stays with the caller).
using Starter = std::function<bool(CONNECTION_T*)>;

// Closes a connection no worker could take (the thread table stayed full).
using Dropper = std::function<void(CONNECTION_T*)>;

// Installs the starter and the limits: `running_limit` workers run at once
// (0: two per core); when no worker moves for `grace` while connections
// wait, the workers are taken as held up.
void configure(Starter starter, Dropper dropper, int running_limit = 0,
               std::chrono::milliseconds grace = std::chrono::milliseconds(20));

// Takes a connection whose request head arrived: runs it now when the limit
// allows, else queues it. False when it had to run now and no worker took
// it; the connection stays with the caller then.
bool submit(CONNECTION_T* connection);

// Called by a worker that is done with its connection: the oldest queued
// connection, which the worker runs next, or null (the worker no longer
// counts as running and waits for a hand-over).
CONNECTION_T* worker_next();

// Called by a worker given a connection by the starter: from now on it
// counts as running (the count was taken when the connection was handed).
void worker_begin();

// Connections waiting for a worker.
int queued();

// True when the calling worker should not keep its connection waiting for
// the client's next request: others wait for a worker, or the running limit
// is reached without it.
bool busy();

// Called by the client pool's poll thread: when connections wait and no
// worker has finished a request or begun a wait for the grace period (all
// are held up outside a socket wait), the oldest waiting connection gets a
// worker of its own. Returns the milliseconds until the next look, or -1
// when none waits.
int dispatch_overdue();

// Marks the calling worker as waiting (not running) for the scope's length,
// so the queue moves meanwhile. For blocking calls other than poll: name
// look-ups, directory and authentication services.
class WaitScope {
  public:
    WaitScope();
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

  private:
    bool counted_;
};

// poll(2), which marks the calling worker as waiting for its length, so the
// queue moves meanwhile. Same result and errno as poll(2).
int blocking_poll(pollfd* fds, nfds_t count, int timeout_ms);

// The running limit in force and the number of workers running now (for
// the status page and the tests).
int running_limit();
int running();

// Forgets the starter and the limits and returns the queued connections,
// which the caller then owns (tests).
std::vector<CONNECTION_T*> reset_for_tests();

}  // namespace dispatch
