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
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "logging/stats.h"
#include "net/counters.h"
#include "net/hash.h"
#include "net/netutil.h"
#include "runtime/dispatch.h"
#include "runtime/ip_address.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"

Listener socklist[MAX_LISTENERS];

std::function<std::vector<IpAddress>(const char*)> dns_resolver = p_getaddrinfo;
std::function<time_t()> dns_clock = [] { return std::time(nullptr); };

namespace {

constexpr int DEFAULT_BACKLOG = 25;

// The DNS cache: host name (lower case) -> its addresses in connect order,
// as texts separated by blanks, with store time.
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

void set_int_opt(int fd, int level, int name, int v) {
    ::setsockopt(fd, level, name, &v, sizeof(v));
}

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
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quarvelin->website %d bytes",
           rcv);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quarvelin<-website %d bytes ",
           snd);
    if (rcv > 0) mutable_settings().BLOCKSIZE = rcv;
    mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, snd);
    if (settings().RCV_BUF > 0) {
        // The kernel doubles what is asked for.
        set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, settings().RCV_BUF / 2);
        const int allowed = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               settings().RCV_BUF, allowed);
        mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, allowed);
    }
    if (settings().SND_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, settings().SND_BUF / 2);
        const int allowed = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               settings().SND_BUF, allowed);
        mutable_settings().BLOCKSIZE = std::max(settings().BLOCKSIZE, allowed);
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", settings().BLOCKSIZE);
}

void tune_keepalive(int fd) {
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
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

// An address written as a host: a dotted quad, or IPv6 text with or without
// brackets. Such hosts bypass the DNS cache.
std::optional<IpAddress> host_address(const char* host) {
    return ip_parse(host_unbracket(host));
}

std::string lower(const char* s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(::tolower(c)); });
    return r;
}

std::string addr_text(in_addr a) {
    return ip_text(IpAddress::from_v4(ntohl(a.s_addr)));
}

// The address of a socket address of either family (an IPv4-mapped IPv6
// address reads as IPv4).
std::optional<IpAddress> sockaddr_address(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET)
        return IpAddress::from_v4(ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr));
    if (sa.ss_family != AF_INET6) return std::nullopt;
    IpAddress a;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(a.bytes.data(), &in6.sin6_addr, a.bytes.size());
    return a;
}

// The socket address of address:port; returns its length.
socklen_t fill_sockaddr(const IpAddress& a, int port, sockaddr_storage& sa) {
    sa = sockaddr_storage{};
    if (a.is_v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(sa);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(a.v4());
        return sizeof(sockaddr_in);
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6.sin6_addr, a.bytes.data(), a.bytes.size());
    return sizeof(sockaddr_in6);
}

int family_of(const IpAddress& a) {
    return a.is_v4() ? AF_INET : AF_INET6;
}

// Connect order of a resolver's answer (RFC 8305, section 4): its first
// address first, then the families alternate, each in the resolver's order.
std::vector<IpAddress> interleave_families(const std::vector<IpAddress>& in) {
    if (in.empty()) return {};
    std::vector<IpAddress> first, other;
    for (const IpAddress& a : in) {
        if (std::find(first.begin(), first.end(), a) != first.end() ||
            std::find(other.begin(), other.end(), a) != other.end())
            continue;
        (a.is_v4() == in.front().is_v4() ? first : other).push_back(a);
    }
    std::vector<IpAddress> out;
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

std::string addresses_text(const std::vector<IpAddress>& addresses) {
    std::string out;
    for (const IpAddress& a : addresses) out += (out.empty() ? "" : " ") + ip_text(a);
    return out;
}

std::vector<IpAddress> addresses_parse(const std::string& text) {
    std::vector<IpAddress> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find(' ', pos), text.size());
        if (auto a = ip_parse(std::string_view(text).substr(pos, end - pos))) out.push_back(*a);
        pos = end + 1;
    }
    return out;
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
    // An IPv6 address is shown in brackets so that the port stays readable.
    const std::string shown = address.empty() ? "0.0.0.0" : host_bracket(host_unbracket(address));
    auto fail = [&] {
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind to %s:%d", shown.c_str(), port);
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
    const std::optional<IpAddress> bind_address =
        address.empty() ? IpAddress::from_v4(INADDR_ANY) : ip_parse(host_unbracket(address));
    if (!bind_address) return fail();
    UniqueFd fd = s_socket(family_of(*bind_address), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fd.valid()) return fail();
    // "::" means the IPv6 addresses only, so that it can share a port with
    // an IPv4 listener and IPv4 clients keep their dotted-quad addresses.
    if (!bind_address->is_v4()) set_int_opt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    set_int_opt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_opt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    tune_buffers(fd.get());
    tune_keepalive(fd.get());
    if (port < 0 || port > 65535) return fail();
    sockaddr_storage sa{};
    const socklen_t sa_len = fill_sockaddr(*bind_address, port, sa);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sa_len) < 0 ||
        ::listen(fd.get(), backlog) < 0)
        return fail();
    if (port == 0) {
        // An ephemeral port (tests): record the one the kernel chose. The
        // port field sits at the same place in both families' addresses.
        socklen_t len = sizeof(sa);
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
    }
    slot->active = 1;
    slot->fd = std::move(fd);
    slot->port = port;
    slot->address = address;
    putlog(LOG_NETWORK, "listening on %s:%d", shown.c_str(), port);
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

bool no_descriptors(int err) {
    return err == EMFILE || err == ENFILE;
}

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
UniqueFd accept_client(const Listener& l, sockaddr_storage& peer) {
    socklen_t len = sizeof(peer);
    UniqueFd fd = s_accept(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd.valid()) accept_succeeded();
    if (fd.valid() || !no_descriptors(errno)) return fd;
    const int err = errno;
    accept_last_failure = AcceptClock::now().time_since_epoch().count();
    if (!accept_starved.exchange(true)) {
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[system: accept:%d:%s], in %s, out of descriptors: accepting paused until some are "
               "free",
               err, std::strerror(err), "net_accept");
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
    sockaddr_storage peer{};
    UniqueFd fd = accept_client(l, peer);
    if (!fd.valid()) {
        if (errno != ENOTSOCK && !no_descriptors(errno))
            putlog(LOG_ERRORS | LOG_NETWORK,
                   "[system: accept:%d:%s], in %s, failed to accept a new connection", errno,
                   std::strerror(errno), "net_accept");
        return nullptr;
    }
    const std::optional<IpAddress> peer_address = sockaddr_address(peer);
    const std::string client = peer_address ? ip_text(*peer_address) : std::string();
    if (client.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, "client ip identification failed");
        return nullptr;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", errno,
               std::strerror(errno), "net_accept");
        return nullptr;
    }
    const std::optional<IpAddress> local_address = sockaddr_address(local);
    const std::string iface = local_address ? ip_text(*local_address) : std::string();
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
    global_stats().Increment("network", "client connections");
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

std::vector<IpAddress> p_getaddrinfo(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc;
    {
        dispatch::WaitScope waiting;  // a look-up may wait on a name server
        rc = ::getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0 || !res) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);
    std::vector<IpAddress> out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage sa{};
        std::memcpy(&sa, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(sa)));
        if (auto a = sockaddr_address(sa)) out.push_back(*a);
    }
    return out;
}

std::vector<IpAddress> net_dns_all(const char* host) {
    if (!host || !*host) return {};
    if (auto a = host_address(host)) return {*a};
    const std::string name = lower(host);
    std::vector<IpAddress> cached;
    {
        // Only the look-up under the mutex: the counters, the statistics'
        // own lock and the log line's write come after it.
        std::lock_guard<std::mutex> guard(dns_cache.lock);
        if (HASH_ENTRY* e = hash_search(*dns_cache.table, name)) {
            cached = addresses_parse(e->value);
            if (dns_clock() - e->stored > DNS_CACHE_TTL || cached.empty()) {
                cached.clear();
                hash_purge(*dns_cache.table, name);
            }
        }
    }
    if (!cached.empty()) {
        net_counters.dns_hits++;
        performance_log.set_dns_hit(1);
        global_stats().Increment("DNS cache", "hit");
        if (log_wants(LOG_DEBUG | LOG_NETWORK))
            putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", name.c_str(),
                   addresses_text(cached).c_str());
        return cached;
    }
    // The resolver may take seconds: never call it under the cache mutex.
    const std::vector<IpAddress> resolved = interleave_families(dns_resolver(name.c_str()));
    if (resolved.empty()) {
        net_counters.dns_failures++;
        performance_log.set_dns_fail(1);
        global_stats().Increment("network", "DNS failures");
        putlog(LOG_ERRORS, "DNS: failed: %s", name.c_str());
        return {};
    }
    const std::string text = addresses_text(resolved);
    {
        std::lock_guard<std::mutex> guard(dns_cache.lock);
        hash_insert(*dns_cache.table, name, text, dns_clock());
    }
    net_counters.dns_misses++;
    performance_log.set_dns_miss(1);
    global_stats().Increment("DNS cache", "miss");
    putlog(LOG_NETWORK, "DNS: cache: insert: %s -> %s", name.c_str(), text.c_str());
    return resolved;
}

std::optional<in_addr> net_dns(const char* host) {
    for (const IpAddress& a : net_dns_all(host)) {
        if (a.is_v4()) return in_addr{htonl(a.v4())};
    }
    return std::nullopt;
}

void net_dns_purge(const char* host) {
    if (!host || !*host || host_address(host)) return;
    const std::string name = lower(host);
    putlog(LOG_NETWORK, "purged dns: %s", name.c_str());
    std::lock_guard<std::mutex> guard(dns_cache.lock);
    hash_purge(*dns_cache.table, name);
}

void dnscache_walk(
    const std::function<void(const std::string&, const std::string&, time_t)>& visit) {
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
    if (settings().TCP_KEEPIDLE_TIME > 0)
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, settings().TCP_KEEPIDLE_TIME);
    if (settings().TCP_KEEPINTVL_TIME > 0)
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, settings().TCP_KEEPINTVL_TIME);
    if (settings().TCP_KEEPCNT_COUNTS > 0)
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, settings().TCP_KEEPCNT_COUNTS);
    net_blocking(fd, 0);
}

void bind_source(int fd, in_addr_t source) {
    if (source == 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = source;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind on %s for outgoing connection",
               addr_text(sa.sin_addr).c_str());
    }
}

int connect_failed(const char* host, int result) {
    net_dns_purge(host);
    net_counters.failed_connections++;
    performance_log.set_connection_fail(1);
    global_stats().Increment("network", "failed connections");
    return result;
}

// How long one connect attempt runs alone before the next address is tried
// alongside it (RFC 8305, "Connection Attempt Delay").
constexpr std::chrono::milliseconds ATTEMPT_DELAY{250};

using ConnectClock = std::chrono::steady_clock;

// One outgoing connect in flight.
struct Attempt {
    UniqueFd fd;
    IpAddress address;
};

enum class Started { pending, connected, failed };

// Opens a socket for at.address and starts a non-blocking connect.
Started start_attempt(Attempt& at, int port, in_addr_t source) {
    at.fd = s_socket(family_of(at.address), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!at.fd.valid()) return Started::failed;
    tune_outgoing(at.fd.get());
    // The outgoing interfaces are IPv4 addresses.
    if (at.address.is_v4()) bind_source(at.fd.get(), source);
    sockaddr_storage sa{};
    const socklen_t len = fill_sockaddr(at.address, port, sa);
    int r;
    do {
        r = ::connect(at.fd.get(), reinterpret_cast<sockaddr*>(&sa), len);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Started::connected;
    const std::string target = host_bracket(ip_text(at.address));
    const std::string port_text = std::to_string(port);
    if (errno != EINPROGRESS) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s %s:%s", wsa_strerror(errno), target.c_str(),
               port_text.c_str());
        return Started::failed;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", wsa_strerror(errno), target.c_str(),
           port_text.c_str());
    return Started::pending;
}

int millis_until(ConnectClock::time_point when) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(when - ConnectClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// Connects to the first of `addresses` that answers, within one time-out
// for all of them (-1: no limit). The first attempt runs alone for
// ATTEMPT_DELAY; then the next address is tried alongside it, and so on,
// and an attempt that fails starts the next one at once. So an address
// family that never answers costs a quarter of a second, not a time-out.
UniqueFd connect_any(const std::vector<IpAddress>& addresses, const char* host, int port,
                     in_addr_t source, int timeout) {
    const bool limited = timeout >= 0;
    const ConnectClock::time_point deadline =
        ConnectClock::now() + std::chrono::seconds(std::max(timeout, 0));
    std::vector<Attempt> pending;
    size_t next = 0;
    ConnectClock::time_point next_start = ConnectClock::now();
    for (;;) {
        if (next < addresses.size() && (pending.empty() || ConnectClock::now() >= next_start)) {
            Attempt at{UniqueFd(), addresses[next++]};
            const Started started = start_attempt(at, port, source);
            if (started == Started::connected) return std::move(at.fd);
            if (started == Started::pending) pending.push_back(std::move(at));
            // A refusal hands its turn on at once.
            next_start = ConnectClock::now();
            if (started == Started::pending) next_start += ATTEMPT_DELAY;
            continue;
        }
        if (pending.empty()) return UniqueFd();  // every address refused
        if (limited && ConnectClock::now() >= deadline) break;
        int wait = limited ? millis_until(deadline) : -1;
        if (next < addresses.size()) {
            const int until_next = millis_until(next_start);
            wait = wait < 0 ? until_next : std::min(wait, until_next);
        }
        std::vector<pollfd> polls;
        for (const Attempt& at : pending) polls.push_back(pollfd{at.fd.get(), POLLOUT, 0});
        const int r =
            dispatch::blocking_poll(polls.data(), static_cast<nfds_t>(polls.size()), wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, r,
                   wsa_strerror(errno));
            break;
        }
        for (size_t i = polls.size(); i-- > 0;) {
            if (polls[i].revents == 0) continue;
            if (net_get_error(pending[i].fd.get(), "net_connect", __LINE__) == 0)
                return std::move(pending[i].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            next_start = ConnectClock::now();  // a refusal hands its turn on at once
        }
    }
    for (const Attempt& at : pending) net_get_error(at.fd.get(), "net_connect", __LINE__);
    putlog(LOG_ERRORS | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
    return UniqueFd();
}

}  // namespace

int net_connect(const char* host, int port, in_addr_t source, int timeout) {
    if (!host || !*host || port <= 0) return connect_failed(host, NET_CONNECT_BAD_ARGS);
    const std::vector<IpAddress> addresses = net_dns_all(host);
    if (addresses.empty()) return connect_failed(host, NET_CONNECT_NO_DNS);
    UniqueFd fd = connect_any(addresses, host, port, source, timeout);
    if (!fd.valid()) return connect_failed(host, NET_CONNECT_FAILED);
    net_blocking(fd.get(), 1);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd.get(),
           host, port);
    net_counters.successful_connections++;
    performance_log.set_new_connection(1);
    global_stats().Increment("network", "successful connections");
    return fd.release();
}

int net_connect(const char* host, int port, int timeout) {
    return net_connect(host, port, 0, timeout);
}
int net_connect(const char* host, int port) {
    return net_connect(host, port, 0, -1);
}

// ---- body transfers ----
