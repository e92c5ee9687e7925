// Client keep-alive pool: idle client connections between requests, all
// watched by one thread with a single poll, handed back to a worker when the
// client sends its next request; a second thread closes the ones given up.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/unique_fd.h"

#include "net/connection.h"

class ClientPool {
public:
    // Gives a connection to a worker; true when one took it (the pointer is
    // then moved from). The runtime wires this to process_new.
    using Handoff = std::function<bool(std::unique_ptr<CONNECTION_T>&)>;
    // Closes a connection for good (net_close).
    using Closer = std::function<void(std::unique_ptr<CONNECTION_T>)>;
    using Clock = std::function<time_t()>;

    ClientPool(Handoff handoff, Closer closer, Clock clock = nullptr);
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks a client connection (makes its socket blocking).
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
    };

    time_t now() const;
    int take_incoming(std::vector<Entry>& moved_into);
    int poll_timeout_ms(int largest_keepalive);
    void handle_ready(const std::vector<short>& revents, std::size_t polled);
    bool expired(const Entry& e, time_t t) const;

    Handoff handoff;
    Closer closer;
    Clock clock;
    UniqueFd wake_read, wake_write;

    std::mutex pool_lock;  // taken before incoming_lock
    std::vector<Entry> pool;  // oldest first
    std::mutex incoming_lock;
    std::vector<Entry> incoming;
    std::mutex close_lock;
    std::condition_variable closure_cond;
    std::vector<std::unique_ptr<CONNECTION_T>> close_queue;
    int wakepipe_calls = 0;
};

// The process's pool of idle keep-alive client connections; null until the
// composition root installs it at start-up.
ClientPool* clientpool_get();
void clientpool_install(std::unique_ptr<ClientPool> pool);
