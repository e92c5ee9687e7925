#include "net/clientpool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "net/connection.h"
#include "runtime/dispatch.h"
#include "runtime/perflog.h"
#include "runtime/threads.h"

namespace {

// The head of a request ends with an empty line. Blank lines in front of it
// (left over after a previous request) do not count.
bool request_head_complete(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && (p[i] == '\r' || p[i] == '\n')) ++i;
    for (; i + 1 < n; ++i) {
        if (p[i] != '\n') continue;
        if (p[i + 1] == '\n') return true;
        if (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n') return true;
    }
    return false;
}

// A head this long goes to a worker as it is: the header reader judges it.
constexpr unsigned HEAD_HANDOFF_LIMIT = 65536;
constexpr int EVENTS_PER_ROUND = 256;

}  // namespace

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
    epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) {
        putlog(LOG_ERRORS,
               "[system: epoll_create:%d:%s], in %s, unable to create the readiness set", errno,
               strerror(errno), "ClientPool");
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = -1;  // the wake-up pipe
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake_read.get(), &ev);
}

ClientPool::~ClientPool() = default;

time_t ClientPool::now() const {
    return clock ? clock() : time(nullptr);
}

std::size_t ClientPool::size_get() {
    std::lock_guard<std::mutex> guard(pool_lock);
    return pool.size();
}

void ClientPool::Add(std::unique_ptr<CONNECTION_T> connection) {
    Socket* sock = connection->client_sock.get();
    int fd = sock ? sock->fd_get() : -1;
    if (fd < 0 || !epoll.valid()) {
        queue_close(std::move(connection), false);
        closure_cond.notify_one();
        return;
    }
    sock->Blocking(false);
    // An idle client holds no buffer memory while it rests here, nor the
    // storage its last request's variables grew to.
    sock->ReleaseBuffers();
    connection->variables.release();
    // In the table first, then armed: no event can come for a descriptor
    // the table does not hold, and the system call is made after the lock,
    // which the poller and every parking worker take, is released.
    const CONNECTION_T* parked = connection.get();
    const bool watched = connection->client_pool_watched;
    connection->client_pool_watched = true;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        pool[fd] = Entry{std::move(connection), now(), 0};
    }
    if (watch(fd, watched)) return;
    const int err = errno;
    std::unique_ptr<CONNECTION_T> unwatched = take_back(fd, parked);
    putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] socket unavailable", "Add", err,
           strerror(err));
    if (!unwatched) return;  // the sweep or load shedding took it meanwhile
    unwatched->client_pool_watched = false;
    queue_close(std::move(unwatched), false);
    closure_cond.notify_one();
}

// Takes a connection back out of the table when it is still there under
// `fd` (its descriptor could not be armed).
std::unique_ptr<CONNECTION_T> ClientPool::take_back(int fd, const CONNECTION_T* connection) {
    std::lock_guard<std::mutex> guard(pool_lock);
    auto it = pool.find(fd);
    if (it == pool.end() || it->second.connection.get() != connection) return nullptr;
    std::unique_ptr<CONNECTION_T> back = std::move(it->second.connection);
    pool.erase(it);
    return back;
}

// Arms the descriptor for one readiness event: a descriptor still in the set
// from an earlier stay is armed again, a new one added. The set drops a
// descriptor by itself when it is closed, so either guess may be stale.
bool ClientPool::watch(int fd, bool watched) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (epoll_ctl(epoll.get(), watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    if (errno != (watched ? ENOENT : EEXIST)) return false;
    return epoll_ctl(epoll.get(), watched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ClientPool::Wakeup() {
    if (!wake_write.valid()) return;
    char zero = 0;
    // A full pipe already holds a pending wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = write(wake_write.get(), &zero, 1);
}

// Time a waiting connection may take: from its first byte for a partial
// head, else from when it came (the idle time between requests, or the
// read time-out before a first request).
bool ClientPool::expired(const Entry& e, time_t t) const {
    const CONNECTION_T& c = *e.connection;
    if (e.first_byte != 0) return t - e.first_byte >= c.read_timeout;
    int allowed = c.request_count > 0 ? c.keepalive_timeout : c.read_timeout;
    return t - e.added >= allowed;
}

void ClientPool::unwatch(int fd) {
    epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// Reads what the client sent. The head is complete, or still partial
// (waiting), or the client went away or failed (gone).
ClientPool::Readiness ClientPool::gather(Entry& e, time_t t) {
    Socket& sock = *e.connection->client_sock;
    int r = sock.Read(nullptr, -1);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Readiness::waiting;
    if (r <= 0) {
        // Bytes read before the client closed still make a request to answer.
        return sock.in_count_get() > 0 ? Readiness::head_complete : Readiness::gone;
    }
    if (e.first_byte == 0) e.first_byte = t;
    if (sock.in_count_get() >= HEAD_HANDOFF_LIMIT ||
        request_head_complete(sock.in_data(), sock.in_count_get()))
        return Readiness::head_complete;
    return Readiness::waiting;
}

void ClientPool::queue_close(std::unique_ptr<CONNECTION_T> connection, bool late_head) {
    if (!connection) return;
    if (!(connection->flags & FLAG_CLIENT_DONE) && connection->client_sock) {
        shutdown(connection->client_sock->fd_get(), SHUT_RDWR);
    }
    std::lock_guard<std::mutex> guard(close_lock);
    close_queue.push_back({std::move(connection), late_head});
}

// Hands connections whose request head arrived to workers and queues the
// ones whose client went away. The sockets are read outside the pool's
// lock, so a worker parking a connection meanwhile does not wait for it.
void ClientPool::handle_events(const int* fds, int count, time_t t) {
    std::vector<std::pair<int, Entry>> taken;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        for (int i = 0; i < count; ++i) {
            auto it = pool.find(fds[i]);
            if (it == pool.end()) continue;  // taken out meanwhile
            taken.emplace_back(it->first, std::move(it->second));
            pool.erase(it);
        }
    }
    std::vector<std::unique_ptr<CONNECTION_T>> ready, gone;
    std::vector<std::pair<int, Entry>> still_waiting;
    for (auto& [fd, entry] : taken) {
        Readiness state = gather(entry, t);
        if (state == Readiness::waiting) {
            still_waiting.emplace_back(fd, std::move(entry));
            continue;
        }
        // The one-shot event disarmed the descriptor; a client that went
        // away leaves the set for good.
        if (state == Readiness::gone) {
            unwatch(fd);
            entry.connection->client_pool_watched = false;
        }
        (state == Readiness::head_complete ? ready : gone).push_back(std::move(entry.connection));
    }
    if (!still_waiting.empty()) {
        // Back into the table, then armed again after the lock.
        std::vector<std::pair<int, const CONNECTION_T*>> rearm;
        {
            std::lock_guard<std::mutex> guard(pool_lock);
            for (auto& [fd, entry] : still_waiting) {
                rearm.emplace_back(fd, entry.connection.get());
                pool[fd] = std::move(entry);
            }
        }
        for (const auto& [fd, connection] : rearm) {
            if (watch(fd, true)) continue;
            if (std::unique_ptr<CONNECTION_T> back = take_back(fd, connection)) {
                back->client_pool_watched = false;
                gone.push_back(std::move(back));
            }
        }
    }
    for (auto& c : ready) {
        uint32_t id = c->client_id;
        if (!handoff || !handoff(c)) {
            putlog(LOG_ERRORS, "client pool: no worker could take client %u", id);
            gone.push_back(std::move(c));
        }
    }
    // A new client that went away before sending anything is logged as a
    // request head that never came.
    for (auto& c : gone) {
        bool never_asked =
            c->request_count == 0 && c->client_sock && c->client_sock->in_count_get() == 0;
        queue_close(std::move(c), never_asked);
    }
    if (!gone.empty()) closure_cond.notify_one();
}

// Gives up the connections that waited too long. A head that never came (on
// a new connection) or came only in part is closed with the time-out's log
// lines; an idle kept-alive client is simply closed.
void ClientPool::sweep_expired(time_t t) {
    std::vector<Closing> late;
    std::vector<int> watched;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        for (auto it = pool.begin(); it != pool.end();) {
            Entry& e = it->second;
            if (!expired(e, t)) {
                ++it;
                continue;
            }
            bool head_late = e.first_byte != 0 || e.connection->request_count == 0;
            e.connection->client_pool_watched = false;
            late.push_back({std::move(e.connection), head_late});
            watched.push_back(it->first);
            it = pool.erase(it);
        }
    }
    // Unwatched after the lock; each connection still holds its descriptor.
    for (const int fd : watched) unwatch(fd);
    for (auto& c : late) queue_close(std::move(c.connection), c.header_timeout);
    if (!late.empty()) closure_cond.notify_one();
}

void ClientPool::PollRound(int max_wait_ms) {
    if (!epoll.valid()) return;
    // Expiry is counted in whole seconds; a non-empty pool is looked over
    // once a second.
    const std::size_t pooled = size_get();
    performance_log.set_clients_in_pool(pooled);
    int wait_ms = pooled == 0 ? -1 : 1000;
    // Connections queued for a worker come due after a short grace.
    const int due_ms = dispatch::dispatch_overdue();
    if (due_ms >= 0 && (wait_ms < 0 || wait_ms > due_ms)) wait_ms = due_ms;
    if (max_wait_ms >= 0 && (wait_ms < 0 || wait_ms > max_wait_ms)) wait_ms = max_wait_ms;
    epoll_event events[EVENTS_PER_ROUND];
    int rc = epoll_wait(epoll.get(), events, EVENTS_PER_ROUND, wait_ms);
    if (rc < 0) {
        if (errno != EINTR) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   errno, strerror(errno));
            fd_failure();
        }
        return;
    }
    int fds[EVENTS_PER_ROUND];
    int count = 0;
    wakepipe_calls = 0;
    for (int i = 0; i < rc; ++i) {
        if (events[i].data.fd >= 0) {
            fds[count++] = events[i].data.fd;
            continue;
        }
        char byte;
        if (read(wake_read.get(), &byte, 1) < 0 && errno != EAGAIN) {
            putlog(LOG_ERRORS, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll",
                   errno, strerror(errno));
            putlog(LOG_ERRORS, "system unstable, please restart the service");
        } else {
            ++wakepipe_calls;
            putlog(LOG_DEBUG | LOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals",
                   size_get(), wakepipe_calls);
        }
    }
    time_t t = now();
    handle_events(fds, count, t);
    if (t != last_sweep) {
        last_sweep = t;
        sweep_expired(t);
    }
}

void ClientPool::Poll() {
    for (;;) PollRound(-1);
}

void ClientPool::ADD_close_item(std::unique_ptr<CONNECTION_T> connection, const char* /*reason*/) {
    // Shut down at once so the client sees the close before the closing
    // thread gets to it.
    queue_close(std::move(connection), false);
}

int ClientPool::CloseQueued() {
    std::vector<Closing> batch;
    {
        std::lock_guard<std::mutex> guard(close_lock);
        batch.swap(close_queue);
    }
    int n = 0;
    for (auto& c : batch) {
        if (c.header_timeout && header_timeout) {
            header_timeout(std::move(c.connection));
        } else if (closer) {
            closer(std::move(c.connection));
        } else {
            c.connection.reset();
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
            closure_cond.wait_for(guard, std::chrono::seconds(10),
                                  [this] { return !close_queue.empty(); });
        }
        CloseQueued();
    }
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::vector<std::unique_ptr<CONNECTION_T>> all;
    std::vector<int> watched;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        for (auto& [fd, e] : pool) {
            watched.push_back(fd);
            e.connection->client_pool_watched = false;
            all.push_back(std::move(e.connection));
        }
        pool.clear();
    }
    for (const int fd : watched) unwatch(fd);
    for (auto& c : all) ADD_close_item(std::move(c), "clean");
    Wakeup();
    closure_cond.notify_one();
}

void ClientPool::show_connections(std::string& page) {
    std::lock_guard<std::mutex> guard(pool_lock);
    time_t t = now();
    page += "<table><tr><th>Client ID</th><th>IP</th><th>Requests</th><th>Idle</th></tr>\n";
    std::vector<const Entry*> rows;
    for (const auto& [fd, e] : pool) rows.push_back(&e);
    // Oldest first.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Entry* a, const Entry* b) { return a->added < b->added; });
    int row = 0;
    for (const Entry* entry : rows) {
        const Entry& e = *entry;
        const CONNECTION_T& c = *e.connection;
        page += std::string("<tr class=\"") + (row++ % 2 == 0 ? "listeven" : "listodd") +
                "\"><td>" + std::to_string(c.client_id) + "</td><td>" + c.client_ip + "</td><td>" +
                std::to_string(c.request_count) + "</td><td>" + std::to_string(t - e.added) +
                "</td></tr>\n";
    }
    page +=
        "</table>\n<script>document.getElementById(\"client pool\").innerHTML = "
        "\"Total Client Connections in pool: " +
        std::to_string(pool.size()) + "\";</script>\n";
}

namespace {
std::unique_ptr<ClientPool> process_clientpool;
}  // namespace

ClientPool* clientpool_get() {
    return process_clientpool.get();
}

void clientpool_install(std::unique_ptr<ClientPool> pool) {
    process_clientpool = std::move(pool);
}
