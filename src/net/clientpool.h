// Client keep-alive pool: client connections waiting for their next request
// (new connections and kept-alive ones between requests), all watched by one
// thread through a single readiness set (epoll). The thread gathers the bytes
// of the next request head as they arrive and hands the connection to a
// worker once the head is complete, so a silent or slow client holds no
// worker; a second thread closes the connections given up.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/connection.h"
#include "net/unique_fd.h"

class ClientPool {
  public:
    // Gives a connection to a worker; true when one took it (the pointer is
    // then moved from). The runtime wires this to process_new.
    using Handoff = std::function<bool(std::unique_ptr<CONNECTION_T>&)>;
    // Closes a connection for good (net_close).
    using Closer = std::function<void(std::unique_ptr<CONNECTION_T>)>;
    using Clock = std::function<time_t()>;
    // Closes a connection whose request head did not arrive in time, with
    // the time-out's log lines (the request pipeline provides it).
    using HeaderTimeout = std::function<void(std::unique_ptr<CONNECTION_T>)>;

    ClientPool(Handoff handoff, Closer closer, Clock clock = nullptr);
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    ~ClientPool();

    // Without one, a late request head is closed like any expired client.
    void set_header_timeout(HeaderTimeout fn) { header_timeout = std::move(fn); }

    // Parks a client connection (makes its socket non-blocking: the pool
    // reads what arrives without waiting). A new connection is parked here
    // straight from the accept loop.
    void Add(std::unique_ptr<CONNECTION_T> connection);
    // Body of clientpool_thread; never returns.
    [[noreturn]] void Poll();
    // One round of the poll thread. max_wait_ms >= 0 bounds the wait (for
    // tests and shutdown); -1 waits as the pool's time-outs say.
    void PollRound(int max_wait_ms = -1);
    // Body of clientclose_thread; never returns.
    [[noreturn]] void client_close();
    // Closes everything queued for closing now; returns how many.
    int CloseQueued();
    // Shuts the client socket down (unless the client is finished) and
    // queues the connection for closing.
    void ADD_close_item(std::unique_ptr<CONNECTION_T> connection, const char* reason);
    // Queues every pooled connection for closing (load shedding).
    void Clean();
    // Writes one zero byte into the wake-up pipe.
    void Wakeup();
    // Appends the pool table to a status page.
    void show_connections(std::string& page);

    std::size_t size_get();

  private:
    struct Entry {
        std::unique_ptr<CONNECTION_T> connection;
        time_t added = 0;
        time_t first_byte = 0;  // when the first byte of a partial head came
    };
    enum class Readiness { waiting, head_complete, gone };
    struct Closing {
        std::unique_ptr<CONNECTION_T> connection;
        bool header_timeout = false;
    };

    time_t now() const;
    Readiness gather(Entry& e, time_t t);
    void handle_events(const int* fds, int count, time_t t);
    void sweep_expired(time_t t);
    bool expired(const Entry& e, time_t t) const;
    bool watch(int fd, bool watched);
    std::unique_ptr<CONNECTION_T> take_back(int fd, const CONNECTION_T* connection);
    void unwatch(int fd);
    void queue_close(std::unique_ptr<CONNECTION_T> connection, bool header_timeout);

    Handoff handoff;
    Closer closer;
    Clock clock;
    HeaderTimeout header_timeout;
    UniqueFd wake_read, wake_write;
    UniqueFd epoll;

    std::mutex pool_lock;
    // Waiting connections by client descriptor; the readiness set holds the
    // same descriptors.
    std::unordered_map<int, Entry> pool;
    time_t last_sweep = 0;
    std::mutex close_lock;
    std::condition_variable closure_cond;
    std::vector<Closing> close_queue;
    int wakepipe_calls = 0;
};

// The process's pool of idle keep-alive client connections; null until the
// composition root installs it at start-up.
ClientPool* clientpool_get();
void clientpool_install(std::unique_ptr<ClientPool> pool);
