#include "net/clientpool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/log.h"
#include "net/connection.h"
#include "runtime/threads.h"

ClientPool::ClientPool(Handoff h, Closer c, Clock k)
    : handoff(std::move(h)), closer(std::move(c)), clock(std::move(k)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        putlog(LOG_ERRORS, "[system: pipe:%d:%s], in %s, unable to create the wake-up pipe", errno,
               strerror(errno), "ClientPool");
        return;
    }
    wake_read.reset(fds[0]);
    wake_write.reset(fds[1]);
}

time_t ClientPool::now() const { return clock ? clock() : time(nullptr); }

std::size_t ClientPool::size_get() {
    std::lock_guard<std::mutex> guard(pool_lock);
    return pool.size();
}

void ClientPool::Add(std::unique_ptr<CONNECTION_T> connection) {
    if (connection->client_sock) {
        connection->client_sock->Blocking(true);
        // An idle client holds no buffer memory while it rests here.
        connection->client_sock->ReleaseBuffers();
    }
    bool was_empty;
    {
        std::lock_guard<std::mutex> guard(incoming_lock);
        was_empty = incoming.empty();
        incoming.push_back({std::move(connection), now()});
    }
    // One byte per batch: the poll thread takes the whole list at once.
    if (was_empty) Wakeup();
}

void ClientPool::Wakeup() {
    if (!wake_write.valid()) return;
    char zero = 0;
    // A full pipe already holds a pending wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = write(wake_write.get(), &zero, 1);
}

// Moves the incoming list to the end of the pool (caller holds pool_lock);
// returns the largest keep-alive time-out among the moved connections.
int ClientPool::take_incoming(std::vector<Entry>& into) {
    std::lock_guard<std::mutex> guard(incoming_lock);
    int largest = 0;
    for (Entry& e : incoming) {
        largest = std::max(largest, e.connection->keepalive_timeout);
        into.push_back(std::move(e));
    }
    incoming.clear();
    wakepipe_calls = 0;
    return largest;
}

bool ClientPool::expired(const Entry& e, time_t t) const {
    const CONNECTION_T& c = *e.connection;
    int allowed = c.request_count > 0 ? c.keepalive_timeout : c.read_timeout;
    return t - e.added >= allowed;
}

// Wait for the poll: the largest new keep-alive time-out, lowered to the
// smallest time any pooled connection has left; no limit with an empty pool.
int ClientPool::poll_timeout_ms(int largest_keepalive) {
    if (pool.empty()) return -1;
    time_t t = now();
    long wait = largest_keepalive > 0 ? largest_keepalive : 60;
    for (const Entry& e : pool) {
        const CONNECTION_T& c = *e.connection;
        int allowed = c.request_count > 0 ? c.keepalive_timeout : c.read_timeout;
        long left = static_cast<long>(e.added + allowed - t);
        wait = std::min(wait, std::max(left, 0L));
    }
    return static_cast<int>(wait * 1000);
}

void ClientPool::PollRound(int max_wait_ms) {
    std::vector<pollfd> fds;
    int wait_ms;
    std::size_t polled;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        int largest = take_incoming(pool);
        wait_ms = poll_timeout_ms(largest);
        fds.push_back({wake_read.get(), POLLIN, 0});
        for (const Entry& e : pool) {
            int fd = e.connection->client_sock ? e.connection->client_sock->fd_get() : -1;
            fds.push_back({fd, POLLIN | POLLERR | POLLHUP, 0});
        }
        polled = pool.size();
    }
    if (max_wait_ms >= 0 && (wait_ms < 0 || wait_ms > max_wait_ms)) wait_ms = max_wait_ms;
    // The pool list is only changed by this thread, so the entries polled
    // are still the first `polled` ones after the wait.
    int rc = poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
        if (errno != EINTR) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll", errno,
                   strerror(errno));
            fd_failure();
        }
        return;
    }
    if (fds[0].revents & POLLIN) {
        char byte;
        if (read(wake_read.get(), &byte, 1) < 0 && errno != EAGAIN) {
            putlog(LOG_ERRORS, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", errno,
                   strerror(errno));
            putlog(LOG_ERRORS, "system unstable, please restart the service");
        } else {
            ++wakepipe_calls;
            putlog(LOG_DEBUG | LOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals", polled,
                   wakepipe_calls);
        }
    }
    std::vector<short> revents;
    for (std::size_t i = 1; i < fds.size(); ++i) revents.push_back(fds[i].revents);
    handle_ready(revents, polled);
}

// Hands readable connections to workers and queues closed or expired ones.
void ClientPool::handle_ready(const std::vector<short>& revents, std::size_t polled) {
    std::vector<std::unique_ptr<CONNECTION_T>> to_close;
    time_t t = now();
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        std::vector<Entry> kept;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            Entry& e = pool[i];
            short ev = i < polled ? revents[i] : 0;
            int pending = 0;
            int fd = e.connection->client_sock ? e.connection->client_sock->fd_get() : -1;
            if ((ev & POLLIN) && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
                if (!handoff || !handoff(e.connection)) {
                    putlog(LOG_ERRORS, "client pool: no worker could take client %u", e.connection->client_id);
                    to_close.push_back(std::move(e.connection));
                }
            } else if (i < polled && ((ev & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) || expired(e, t))) {
                to_close.push_back(std::move(e.connection));
            } else {
                kept.push_back(std::move(e));
            }
        }
        pool = std::move(kept);
    }
    for (auto& c : to_close) ADD_close_item(std::move(c), "pool");
    if (!to_close.empty()) closure_cond.notify_one();
}

void ClientPool::Poll() {
    for (;;) PollRound(-1);
}

void ClientPool::ADD_close_item(std::unique_ptr<CONNECTION_T> connection, const char* reason) {
    if (!connection) return;
    // Shut down at once so the client sees the close before the closing
    // thread gets to it.
    if (!(connection->flags & FLAG_CLIENT_DONE) && connection->client_sock) {
        shutdown(connection->client_sock->fd_get(), SHUT_RDWR);
    }
    std::lock_guard<std::mutex> guard(close_lock);
    close_queue.push_back(std::move(connection));
}

int ClientPool::CloseQueued() {
    std::vector<std::unique_ptr<CONNECTION_T>> batch;
    {
        std::lock_guard<std::mutex> guard(close_lock);
        batch.swap(close_queue);
    }
    int n = 0;
    for (auto& c : batch) {
        if (closer) {
            closer(std::move(c));
        } else {
            c.reset();
        }
        ++n;
        std::this_thread::yield();
    }
    return n;
}

void ClientPool::client_close() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(close_lock);
            closure_cond.wait_for(guard, std::chrono::seconds(10), [this] { return !close_queue.empty(); });
        }
        CloseQueued();
    }
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::vector<Entry> all;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        all.swap(pool);
    }
    for (Entry& e : all) ADD_close_item(std::move(e.connection), "clean");
    Wakeup();
    closure_cond.notify_one();
}

void ClientPool::show_connections(std::string& page) {
    std::lock_guard<std::mutex> guard(pool_lock);
    time_t t = now();
    page += "<table><tr><th>Client ID</th><th>IP</th><th>Requests</th><th>Idle</th></tr>\n";
    int row = 0;
    for (const Entry& e : pool) {
        const CONNECTION_T& c = *e.connection;
        page += std::string("<tr class=\"") + (row++ % 2 == 0 ? "listeven" : "listodd") + "\"><td>" +
                std::to_string(c.client_id) + "</td><td>" + c.client_ip + "</td><td>" +
                std::to_string(c.request_count) + "</td><td>" + std::to_string(t - e.added) + "</td></tr>\n";
    }
    page += "</table>\n<script>document.getElementById(\"client pool\").innerHTML = "
            "\"Total Client Connections in pool: " +
            std::to_string(pool.size()) + "\";</script>\n";
}

namespace {
std::unique_ptr<ClientPool> process_clientpool;
}  // namespace

ClientPool* clientpool_get() { return process_clientpool.get(); }

void clientpool_install(std::unique_ptr<ClientPool> pool) { process_clientpool = std::move(pool); }
