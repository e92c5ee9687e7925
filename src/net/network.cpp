// Listeners, accept, outgoing connects and the DNS cache.
#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "logging/log.h"
#include "logging/stats.h"
#include "net/hash.h"
#include "net/netutil.h"
#include "runtime/settings.h"

NetCounters net_counters;
Listener socklist[MAX_LISTENERS];

std::function<std::optional<in_addr>(const char*)> dns_resolver = p_gethostbyname;
std::function<time_t()> dns_clock = [] { return std::time(nullptr); };

namespace {

constexpr int DEFAULT_BACKLOG = 25;

// The DNS cache: host name (lower case) -> dotted quad, with store time.
struct DnsCache {
    std::mutex lock;
    std::unique_ptr<HASH_TABLE> table = hash_create(DNS_CACHE_BUCKETS);
};
DnsCache dns_cache;

int get_int_opt(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : 0;
}

void set_int_opt(int fd, int level, int name, int v) { ::setsockopt(fd, level, name, &v, sizeof(v)); }

int listen_backlog() {
    int backlog = DEFAULT_BACKLOG;
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value) {
        backlog = value;
        putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
    } else {
        putlog(LOG_ERRORS, "default system somaxconn: %d", backlog);
    }
    backlog = std::min(backlog, settings().MAXTHREADS);
    putlog(LOG_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

// Logs the system's buffer sizes, applies RCV_BUF / SND_BUF and raises
// BLOCKSIZE to what the kernel allows.
void tune_buffers(int fd) {
    const int rcv = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
    const int snd = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quarvelin->website %d bytes", rcv);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quarvelin<-website %d bytes ", snd);
    if (rcv > 0) mutable_settings().BLOCKSIZE = rcv;
    mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, snd);
    if (settings().RCV_BUF > 0) {
        // The kernel doubles what is asked for.
        set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, settings().RCV_BUF / 2);
        const int allowed = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]", settings().RCV_BUF, allowed);
        mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, allowed);
    }
    if (settings().SND_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, settings().SND_BUF / 2);
        const int allowed = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]", settings().SND_BUF, allowed);
        mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, allowed);
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", settings().BLOCKSIZE);
}

void tune_keepalive(int fd) {
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (settings().TCP_KEEPIDLE_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, settings().TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", settings().TCP_KEEPIDLE_TIME);
    }
    if (settings().TCP_KEEPINTVL_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, settings().TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds", settings().TCP_KEEPINTVL_TIME);
        if (settings().TCP_KEEPCNT_COUNTS > 0) {
            set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, settings().TCP_KEEPCNT_COUNTS);
            putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", settings().TCP_KEEPCNT_COUNTS);
        }
    }
}

bool is_dotted_quad(const char* host, in_addr* out) { return inet_pton(AF_INET, host, out) == 1; }

std::string lower(const char* s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(::tolower(c)); });
    return r;
}

std::string addr_text(in_addr a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // namespace

// ---- listeners ----

void net_init() {
    for (auto& l : socklist) {
        l.active = 0;
        l.fd.reset();
        l.port = 0;
        l.address.clear();
    }
}

int net_listen(int port, const std::string& address) {
    const int backlog = listen_backlog();
    const char* shown = address.empty() ? "0.0.0.0" : address.c_str();
    auto fail = [&] {
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind to %s:%d", shown, port);
        return -1;
    };
    Listener* slot = nullptr;
    int index = 0;
    for (; index < MAX_LISTENERS; index++) {
        if (!socklist[index].active) {
            slot = &socklist[index];
            break;
        }
    }
    if (!slot) return fail();
    UniqueFd fd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fd.valid()) return fail();
    set_int_opt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_opt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    tune_buffers(fd.get());
    tune_keepalive(fd.get());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return fail();
    if (port < 0 || port > 65535 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 ||
        ::listen(fd.get(), backlog) < 0)
        return fail();
    if (port == 0) {
        // An ephemeral port (tests): record the one the kernel chose.
        socklen_t len = sizeof(sa);
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    }
    slot->active = 1;
    slot->fd = std::move(fd);
    slot->port = port;
    slot->address = address;
    putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
    return index;
}

void net_listen_closeall() {
    for (auto& l : socklist) {
        l.fd.reset();
        l.active = 0;
        l.address.clear();
    }
}

int net_listening() {
    int n = 0;
    for (const auto& l : socklist) n += l.active;
    return n;
}

namespace {

// While the process has no descriptor left for a new connection, accepting
// pauses this long between attempts: the clients stay queued by the kernel,
// and the accept loop does not spin on a listener that stays readable.
constexpr int ACCEPT_PAUSE_MS = 100;
// A shortage ends with the first accept that succeeds this long after the
// last failure, so that descriptors freed one at a time under load do not
// start a new episode (and two log lines) each.
constexpr std::chrono::milliseconds ACCEPT_QUIET{1000};

using AcceptClock = std::chrono::steady_clock;

// A descriptor shortage of the accept loop (only that thread accepts): it is
// logged once when it starts and once when it ends.
std::atomic<bool> accept_starved{false};
std::atomic<AcceptClock::rep> accept_last_failure{0};

bool no_descriptors(int err) { return err == EMFILE || err == ENFILE; }

void accept_succeeded() {
    if (!accept_starved.load()) return;
    const AcceptClock::duration since =
        AcceptClock::now().time_since_epoch() - AcceptClock::duration(accept_last_failure.load());
    if (since < ACCEPT_QUIET) return;
    accept_starved = false;
    putlog(LOG_WARNINGS | LOG_NETWORK, "descriptors available again: accepting new connections");
}

// s_accept with descriptor exhaustion handled as an episode: at its start
// the pooled connections are given back and the accept is tried once more;
// while it lasts, each failed attempt is followed by a pause.
UniqueFd accept_client(const Listener& l, sockaddr_in& peer) {
    socklen_t len = sizeof(peer);
    UniqueFd fd = s_accept(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd.valid()) accept_succeeded();
    if (fd.valid() || !no_descriptors(errno)) return fd;
    const int err = errno;
    accept_last_failure = AcceptClock::now().time_since_epoch().count();
    if (!accept_starved.exchange(true)) {
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[system: accept:%d:%s], in %s, out of descriptors: accepting paused until some are free", err,
               std::strerror(err), "net_accept");
        if (void (*handler)() = net_fd_failure_handler.load()) {
            handler();
            len = sizeof(peer);
            fd = s_accept(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len);
            if (fd.valid()) return fd;  // on what the pools gave back: the shortage goes on
        }
    }
    ::poll(nullptr, 0, ACCEPT_PAUSE_MS);
    errno = err;
    return fd;
}

}  // namespace

// Accepts one client on listener l; null when the accept or the address
// look-ups fail (the descriptor is then closed).
static std::unique_ptr<CONNECTION_T> accept_one(const Listener& l) {
    sockaddr_in peer{};
    UniqueFd fd = accept_client(l, peer);
    if (!fd.valid()) {
        if (errno != ENOTSOCK && !no_descriptors(errno))
            putlog(LOG_ERRORS | LOG_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection",
                   errno, std::strerror(errno), "net_accept");
        return nullptr;
    }
    const std::string client = addr_text(peer.sin_addr);
    if (client.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, "client ip identification failed");
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
               errno, std::strerror(errno), "net_accept");
        return nullptr;
    }
    const std::string iface = addr_text(local.sin_addr);
    if (iface.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, "interface ip identification failed");
        return nullptr;
    }
    auto connection = connection_new();
    connection->client_sock = std::make_unique<Socket>(fd.release());
    connection->listen_port = l.port;
    connection->client_ip = client;
    connection->interface_ip = iface;
    connection->log_entry.client = client;
    return connection;
}

std::unique_ptr<CONNECTION_T> net_accept(int timeout) {
    pollfd polls[MAX_LISTENERS];
    int owners[MAX_LISTENERS];
    int n = 0;
    for (int i = 0; i < MAX_LISTENERS; i++) {
        if (socklist[i].active && socklist[i].fd.valid()) {
            polls[n] = pollfd{socklist[i].fd.get(), POLLIN, 0};
            owners[n++] = i;
        }
    }
    if (n == 0) return nullptr;
    int r;
    do {
        r = ::poll(polls, static_cast<nfds_t>(n), timeout < 0 ? -1 : timeout * 1000);
    } while (r < 0 && errno == EINTR && timeout < 0);
    if (r <= 0) return nullptr;
    for (int i = 0; i < n; i++) {
        if (!(polls[i].revents & POLLIN)) continue;
        if (auto c = accept_one(socklist[owners[i]])) return c;
    }
    return nullptr;
}

// ---- DNS cache ----

std::optional<in_addr> p_gethostbyname(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);
    return reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
}

std::optional<in_addr> net_dns(const char* host) {
    if (!host || !*host) return std::nullopt;
    in_addr a;
    if (is_dotted_quad(host, &a)) return a;
    const std::string name = lower(host);
    {
        std::lock_guard<std::mutex> guard(dns_cache.lock);
        if (HASH_ENTRY* e = hash_search(*dns_cache.table, name)) {
            if (dns_clock() - e->stored <= DNS_CACHE_TTL && is_dotted_quad(e->value.c_str(), &a)) {
                net_counters.dns_hits++;
                global_stats().Increment("DNS cache", "hit");
                putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", name.c_str(), e->value.c_str());
                return a;
            }
            hash_purge(*dns_cache.table, name);
        }
    }
    // The resolver may take seconds: never call it under the cache mutex.
    const auto resolved = dns_resolver(name.c_str());
    if (!resolved) {
        net_counters.dns_failures++;
        global_stats().Increment("network", "DNS failures");
        putlog(LOG_ERRORS, "DNS: failed: %s", name.c_str());
        return std::nullopt;
    }
    const std::string text = addr_text(*resolved);
    {
        std::lock_guard<std::mutex> guard(dns_cache.lock);
        hash_insert(*dns_cache.table, name, text, dns_clock());
    }
    net_counters.dns_misses++;
    global_stats().Increment("DNS cache", "miss");
    putlog(LOG_NETWORK, "DNS: cache: insert: %s -> %s", name.c_str(), text.c_str());
    return resolved;
}

void net_dns_purge(const char* host) {
    in_addr a;
    if (!host || !*host || is_dotted_quad(host, &a)) return;
    const std::string name = lower(host);
    putlog(LOG_NETWORK, "purged dns: %s", name.c_str());
    std::lock_guard<std::mutex> guard(dns_cache.lock);
    hash_purge(*dns_cache.table, name);
}

void dnscache_walk(const std::function<void(const std::string&, const std::string&, time_t)>& visit) {
    std::lock_guard<std::mutex> guard(dns_cache.lock);
    for (const auto& bucket : dns_cache.table->buckets)
        for (const HASH_ENTRY& e : bucket) visit(e.name, e.value, e.stored);
}

void dnscache_clean(void*) {
    std::lock_guard<std::mutex> guard(dns_cache.lock);
    hash_expire(*dns_cache.table, DNS_CACHE_TTL, dns_clock());
}

// ---- outgoing connects ----

namespace {

// Socket options of every outgoing connection.
void tune_outgoing(int fd) {
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (settings().RCV_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, settings().RCV_BUF / 2);
    if (settings().SND_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, settings().SND_BUF / 2);
    if (settings().TCP_KEEPIDLE_TIME > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, settings().TCP_KEEPIDLE_TIME);
    if (settings().TCP_KEEPINTVL_TIME > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, settings().TCP_KEEPINTVL_TIME);
    if (settings().TCP_KEEPCNT_COUNTS > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, settings().TCP_KEEPCNT_COUNTS);
    net_blocking(fd, 0);
}

void bind_source(int fd, in_addr_t source) {
    if (source == 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = source;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind on %s for outgoing connection", addr_text(sa.sin_addr).c_str());
    }
}

// Waits for a non-blocking connect to finish. True when connected.
bool wait_connected(int fd, const char* host, int timeout) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout < 0 ? -1 : timeout * 1000);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return net_get_error(fd, "net_connect", __LINE__) == 0;
    if (r < 0) putlog(LOG_ERRORS | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, r, wsa_strerror(errno));
    net_get_error(fd, "net_connect", __LINE__);
    putlog(LOG_ERRORS | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
    return false;
}

int connect_failed(const char* host, int result) {
    net_dns_purge(host);
    net_counters.failed_connections++;
    global_stats().Increment("network", "failed connections");
    return result;
}

}  // namespace

int net_connect(const char* host, int port, in_addr_t source, int timeout) {
    if (!host || !*host || port <= 0) return connect_failed(host, NET_CONNECT_BAD_ARGS);
    const auto address = net_dns(host);
    if (!address) return connect_failed(host, NET_CONNECT_NO_DNS);
    UniqueFd fd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fd.valid()) return connect_failed(host, NET_CONNECT_FAILED);
    tune_outgoing(fd.get());
    bind_source(fd.get(), source);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = *address;
    const std::string target = addr_text(*address);
    const std::string port_text = std::to_string(port);
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno != EINPROGRESS) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s %s:%s", wsa_strerror(errno), target.c_str(), port_text.c_str());
            return connect_failed(host, NET_CONNECT_FAILED);
        }
        putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", wsa_strerror(errno), target.c_str(), port_text.c_str());
        if (!wait_connected(fd.get(), host, timeout)) return connect_failed(host, NET_CONNECT_FAILED);
    }
    net_blocking(fd.get(), 1);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd.get(), host, port);
    net_counters.successful_connections++;
    global_stats().Increment("network", "successful connections");
    return fd.release();
}

int net_connect(const char* host, int port, int timeout) { return net_connect(host, port, 0, timeout); }
int net_connect(const char* host, int port) { return net_connect(host, port, 0, -1); }

// ---- body transfers ----
