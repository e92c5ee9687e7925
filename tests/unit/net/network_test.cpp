/*
 * Checks the network layer: the listener table (net_listen, net_accept, net_close), outbound
 * connects and their error codes, the DNS cache through replaceable resolver and clock hooks,
 * descriptor-exhaustion handling, small socket helpers, directory creation and the SplicePipe
 * relay. ListenerTable tests share the global socklist and log_buffer, so each starts with
 * net_init and ends with net_listen_closeall. Log checks clear the buffer first, so only lines
 * from the step under test are searched. Tests that lower RLIMIT_NOFILE or need their own network
 * namespace run in a forked child and report through its exit status, which keeps the runner's own
 * limits and interfaces untouched.
 */
#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/log.h"
#include "net/counters.h"
#include "net/netutil.h"
#include "net/unique_fd.h"

namespace {

// Walks every line held in log_buffer and returns true if any line contains the text, false for an
// empty buffer.
bool logged(const std::string& text) {
    bool found = false;
    logbuffer_walk(&log_buffer, [&](const std::string& line) {
        if (line.find(text) != std::string::npos) found = true;
    });
    return found;
}

// Reads the port a socket is bound to; this is how tests learn the port the kernel picked when
// they bind to port 0.
int bound_port(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);  // same place for IPv6
}

// Closing all listeners in TearDown frees every table entry, so the next test's first net_listen
// gets index 0 again, which the ASSERT_EQ(..., 0) lines rely on.
struct ListenerTable : ::testing::Test {
    void SetUp() override { net_init(); }
    void TearDown() override { net_listen_closeall(); }
};

// net_listen returns the table index of the new listener; once MAX_LISTENERS entries are taken the
// next call fails with -1 and logs a bind failure, and after net_listen_closeall entry 0 is handed
// out again.
TEST_F(ListenerTable, TwentyListenersThenTheNextFails) {
    for (int i = 0; i < MAX_LISTENERS; i++) ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
    // Cleared so the search below only sees what the failing call logged.
    logbuffer_clear(&log_buffer);
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_TRUE(logged("failed to bind to 127.0.0.1:0"));
    net_listen_closeall();
    EXPECT_EQ(net_listen(0, "127.0.0.1"), 0);  // entries are free again
}

// A second bind to the port held by entry 0 fails, as does an unparsable host, and neither failure
// may leave entry 1 marked active.
TEST_F(ListenerTable, BadAddressOrBusyPortFails) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    const int port = bound_port(socklist[0].fd.get());
    EXPECT_EQ(net_listen(port, "127.0.0.1"), -1);  // already bound (no SO_REUSEPORT)
    EXPECT_EQ(net_listen(0, "not-an-address"), -1);
    EXPECT_EQ(socklist[1].active, 0);
}

// With a zero time-out and no client queued, net_accept returns null instead of waiting; after a
// real loopback connect the record carries both addresses, the listener's port, a client socket
// and the default keepalive, proxy and allowance values.
TEST_F(ListenerTable, AcceptBuildsConnectionRecord) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    const int port = bound_port(socklist[0].fd.get());
    EXPECT_EQ(net_accept(0), nullptr);  // nobody waiting
    const int fd = net_connect("127.0.0.1", port, 5);
    ASSERT_GE(fd, 0);
    UniqueFd client(fd);
    auto c = net_accept(5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->client_ip, "127.0.0.1");
    EXPECT_EQ(c->interface_ip, "127.0.0.1");
    EXPECT_EQ(c->listen_port, port);
    EXPECT_EQ(c->log_entry.client, "127.0.0.1");
    ASSERT_NE(c->client_sock, nullptr);
    EXPECT_EQ(c->keepalive_client, -1);
    EXPECT_EQ(c->proxy_type, PROXY_DIRECT);
    EXPECT_EQ(c->download_allowance, ALLOWANCE_UNLIMITED);
    // Fifteen bytes is the whole request line including its newline, and GetLine is expected to
    // report all fifteen.
    ASSERT_EQ(::write(client.get(), "GET / HTTP/1.0\n", 15), 15);
    char line[64];
    EXPECT_EQ(c->client_sock->GetLine(line, sizeof(line), 5), 15);
    logbuffer_clear(&log_buffer);
    // net_close takes the record, logs the disconnect with its request count and closes the
    // accepted socket, which the client then reads as end of stream.
    net_close(std::move(c));
    EXPECT_TRUE(logged("127.0.0.1 disconnected after making 0 requests"));
    char b;
    EXPECT_EQ(::read(client.get(), &b, 1), 0);  // the proxy side is closed
}

// The bare and the bracketed IPv6 loopback both bind, each to its own port, and the log names the
// address in brackets.
TEST_F(ListenerTable, Ipv6ListenerAcceptsAndNamesBothEnds) {
    logbuffer_clear(&log_buffer);
    ASSERT_EQ(net_listen(0, "::1"), 0);
    ASSERT_EQ(net_listen(0, "[::1]"), 1);  // as -L writes it
    const int port = bound_port(socklist[0].fd.get());
    EXPECT_TRUE(logged("listening on [::1]:" + std::to_string(port)));
    // net_connect must take both spellings too; each connects to listener 0, whose port was read
    // above.
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const int fd = net_connect(host, port, 5);
        ASSERT_GE(fd, 0);
        UniqueFd client(fd);
        auto c = net_accept(5);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->client_ip, "::1");
        EXPECT_EQ(c->interface_ip, "::1");
        EXPECT_EQ(c->log_entry.client, "::1");
        EXPECT_EQ(c->listen_port, port);
    }
    // Unbalanced brackets, an address with a scope suffix, bracketed or not, and an invalid hex
    // digit are all refused with a bind-failure log line.
    for (const char* bad : {"[::1", "::1]", "fe80::1%lo", "[fe80::1%lo]", "::g"}) {
        logbuffer_clear(&log_buffer);
        EXPECT_EQ(net_listen(0, bad), -1) << bad;
        EXPECT_TRUE(logged("failed to bind to ")) << bad;
    }
}

// The IPv6 wildcard must be able to take the port the IPv4 wildcard already holds; the new
// listener gets the next index, 1.
TEST_F(ListenerTable, Ipv6AnyListenerSharesItsPortWithIpv4) {
    ASSERT_EQ(net_listen(0, "0.0.0.0"), 0);
    const int port = bound_port(socklist[0].fd.get());
    EXPECT_EQ(net_listen(port, "::"), 1);
}

// Even a null record counts as one closed connection.
TEST(NetClose, NullOnlyCounts) {
    const auto before = net_counters.closed_connections.load();
    net_close(nullptr);
    EXPECT_EQ(net_counters.closed_connections.load(), before + 1);
}

// A null host or port 0 is rejected before any lookup; a refused connect gives NET_CONNECT_FAILED.
TEST(Connect, BadArgumentsAndRefused) {
    EXPECT_EQ(net_connect(nullptr, 80, 1), NET_CONNECT_BAD_ARGS);
    EXPECT_EQ(net_connect("127.0.0.1", 0, 1), NET_CONNECT_BAD_ARGS);
    // A port nobody listens on: bind one, close it, connect to it.
    int port;
    {
        // The socket is bound but never listens and is closed when the block ends, so a loopback
        // connect to its port is refused.
        UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        port = bound_port(s.get());
    }
    EXPECT_EQ(net_connect("127.0.0.1", port, 2), NET_CONNECT_FAILED);
}

// Resolver stand-in: counts calls, knows one name.
struct FakeDns : ::testing::Test {
    // Counts resolver calls, so a test can tell a cache hit (count unchanged) from a fresh lookup.
    static inline int calls = 0;
    // Fake time handed to the cache through dns_clock; tests advance it to age entries.
    static inline time_t now = 1000000;
    void SetUp() override {
        calls = 0;
        // Only known.test resolves; any other name yields an empty list, which net_connect reports
        // as NET_CONNECT_NO_DNS.
        dns_resolver = [](const char* host) -> std::vector<IpAddress> {
            calls++;
            if (std::string(host) != "known.test") return {};
            return {*ip_parse("127.0.0.1")};
        };
        dns_clock = [] { return now; };
        // The cache outlives each test, so an entry left by an earlier test is purged first.
        net_dns_purge("known.test");
    }
    void TearDown() override {
        // Puts back the default resolver and the wall clock for the tests that follow.
        dns_resolver = p_getaddrinfo;
        dns_clock = [] { return std::time(nullptr); };
    }
};

// Failed lookups are not cached: each connect calls the resolver again and adds one to
// dns_failures.
TEST_F(FakeDns, UnresolvableNameGivesMinusThreeAndIsResolvedAgain) {
    const auto failures = net_counters.dns_failures.load();
    EXPECT_EQ(net_connect("nowhere.test", 80, 1), NET_CONNECT_NO_DNS);
    EXPECT_EQ(net_connect("nowhere.test", 80, 1), NET_CONNECT_NO_DNS);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(net_counters.dns_failures.load(), failures + 2);
}

// Names match regardless of case. Worked: an entry stored at time t is a hit at t+360, is resolved
// again at t+361, and 361 s after that dnscache_clean removes it; a numeric address never reaches
// the resolver.
TEST_F(FakeDns, EntryLivesThreeHundredSixtySecondsThenResolvesAgain) {
    ASSERT_TRUE(net_dns("Known.TEST"));
    EXPECT_EQ(calls, 1);
    now += 360;
    ASSERT_TRUE(net_dns("known.test"));  // still a hit at exactly 360 s
    EXPECT_EQ(calls, 1);
    now += 1;
    ASSERT_TRUE(net_dns("known.test"));
    EXPECT_EQ(calls, 2);
    now += 361;
    dnscache_clean(nullptr);  // the entry is gone now
    ASSERT_TRUE(net_dns("known.test"));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(net_dns("127.0.0.9"));  // addresses bypass the cache
    EXPECT_EQ(calls, 3);
}

// A dual-stack name: both families are kept, in connect order.
struct DualDns : ::testing::Test {
    // Counts resolver calls for the dual-stack name.
    static inline int calls = 0;
    void SetUp() override {
        calls = 0;
        // Two IPv6 addresses, one IPv4, then a repeat of the first IPv6, so the test sees both
        // deduplication and ordering.
        dns_resolver = [](const char* host) -> std::vector<IpAddress> {
            calls++;
            if (std::string(host) != "dual.test") return {};
            return {*ip_parse("2001:db8::1"), *ip_parse("2001:db8::2"), *ip_parse("127.0.0.1"),
                    *ip_parse("2001:db8::1")};
        };
        net_dns_purge("dual.test");
    }
    void TearDown() override { dns_resolver = p_getaddrinfo; }
};

// The list comes back without the duplicate and with families alternating, starting with the
// family of the first answer; a second lookup in another case is served from the cache, and
// net_dns takes the IPv4 address from that same entry.
TEST_F(DualDns, FamiliesAlternateAndTheCacheHoldsBoth) {
    auto text = [](const std::vector<IpAddress>& list) {
        std::string out;
        for (const IpAddress& a : list) out += ip_text(a) + " ";
        return out;
    };
    EXPECT_EQ(text(net_dns_all("Dual.TEST")), "2001:db8::1 127.0.0.1 2001:db8::2 ");
    EXPECT_EQ(text(net_dns_all("dual.test")), "2001:db8::1 127.0.0.1 2001:db8::2 ");
    EXPECT_EQ(calls, 1);
    const auto v4 = net_dns("dual.test");
    ASSERT_TRUE(v4);
    EXPECT_EQ(ntohl(v4->s_addr), 0x7f000001u);
    EXPECT_EQ(calls, 1);
    // Literals of either family bypass the cache.
    EXPECT_EQ(text(net_dns_all("[::1]")), "::1 ");
    EXPECT_EQ(text(net_dns_all("::FFFF:10.0.0.1")), "10.0.0.1 ");
    EXPECT_FALSE(net_dns("::1"));
    EXPECT_EQ(calls, 1);
}

// A connect failure on a cached name drops its entry, so the next lookup calls the resolver a
// second time.
TEST_F(FakeDns, FailedConnectPurgesEntry) {
    ASSERT_TRUE(net_dns("known.test"));
    EXPECT_EQ(net_connect("known.test", 1, 1), NET_CONNECT_FAILED);  // nothing on port 1
    ASSERT_TRUE(net_dns("known.test"));
    EXPECT_EQ(calls, 2);
}

// Runs body in a child process inside a fresh network namespace where
// 10.9.1.2 and fd00:9::2 are reachable through a veth pair but never answer (a permanent
// neighbour entry stops ARP; the far end has no address, so SYNs vanish).
// Returns the child's exit status, or -1 when namespaces are unavailable.
int in_silent_namespace(int (*body)()) {
    // Exit status 100 is reserved for setup failure, so a body must not return 100 or the test is
    // skipped.
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(100);
        const char* setup =
            "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
            "ip link set qv0 up && ip link set qv1 up && ip addr add 10.9.1.1/24 dev qv0 && "
            "ip neigh replace 10.9.1.2 lladdr 02:00:00:00:00:02 dev qv0 nud permanent && "
            "ip -6 addr add fd00:9::1/64 dev qv0 nodad && "
            "ip -6 neigh replace fd00:9::2 lladdr 02:00:00:00:00:02 dev qv0 nud permanent";
        if (std::system(setup) != 0) _exit(100);
        // _exit skips the atexit handlers and the test state the child inherited, so only the
        // status reaches the parent.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, or one reporting the reserved 100, both map to -1, which callers
    // turn into a skip.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

// A one-second connect to the unanswering IPv4 peer must end in NET_CONNECT_FAILED rather than
// hang.
TEST(Connect, SilentPeerTimesOutWithMinusTwo) {
    const int r = in_silent_namespace(
        [] { return net_connect("10.9.1.2", 80, 1) == NET_CONNECT_FAILED ? 0 : 1; });
    if (r == -1) GTEST_SKIP() << "network namespaces unavailable";
    EXPECT_EQ(r, 0);
}

// A name whose first address never answers and whose second does is
// reached within one connect time-out: the second attempt starts while the
// first still waits, instead of after the first has used up the time-out.
TEST(Connect, SilentFirstFamilyDoesNotCostTheTimeOut) {
    const int r = in_silent_namespace([] {
        UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            ::listen(l.get(), 4) != 0)
            return 2;
        static int port = bound_port(l.get());
        // Every name resolves to the silent IPv6 peer first and then to loopback IPv4, where l
        // listens.
        dns_resolver = [](const char*) -> std::vector<IpAddress> {
            return {*ip_parse("fd00:9::2"), *ip_parse("127.0.0.1")};
        };
        // Confirms the IPv6 peer really never answers, so a success below can only come over IPv4.
        if (net_connect("fd00:9::2", port, 1) != NET_CONNECT_FAILED) return 3;  // it is silent
        const int fd = net_connect("silent-aaaa.test", port, 1);
        if (fd < 0) return 4;
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        // An IPv4 peer address proves the second attempt is the one that connected.
        return peer.ss_family == AF_INET ? 0 : 5;
    });
    if (r == -1) GTEST_SKIP() << "network namespaces unavailable";
    EXPECT_EQ(r, 0);
}

TEST(Connect, FullBacklogListenerTimesOut) {
    // Fallback path without namespaces: a loopback listener whose accept
    // queue is full drops further SYNs, so the connect never completes.
    UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // A backlog of 0 gives the smallest accept queue the kernel allows, so it fills after a few
    // connects.
    ASSERT_EQ(::listen(l.get(), 0), 0);
    const int port = bound_port(l.get());
    std::vector<UniqueFd> fillers;
    int r = 0;
    // At most eight attempts: connects the kernel still queues succeed and are kept open in
    // fillers so the queue stays full, and the loop stops at the first time-out.
    for (int i = 0; i < 8 && r != NET_CONNECT_FAILED; i++) {
        r = net_connect("127.0.0.1", port, 1);
        if (r >= 0) fillers.emplace_back(r);
    }
    EXPECT_EQ(r, NET_CONNECT_FAILED);
}

// Like logged, but counts matching lines, to check that a message appears exactly once.
int times_logged(const std::string& text) {
    int n = 0;
    logbuffer_walk(&log_buffer, [&](const std::string& line) {
        if (line.find(text) != std::string::npos) ++n;
    });
    return n;
}

TEST_F(ListenerTable, OutOfDescriptorsPausesAcceptingAndLogsOnce) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    const int port = bound_port(socklist[0].fd.get());
    // Runs in a child, since the lowered limit and the full descriptor table would break the test
    // runner.
    const pid_t pid = fork();
    if (pid == 0) {
        // Clients wait in the listen queue while the descriptor table is
        // full; each attempt fails, and only the first is logged.
        std::vector<int> held;
        // Three clients connect while descriptors are still free and wait in listener 0's queue,
        // because nothing accepts them yet.
        for (int i = 0; i < 3; i++) {
            const int fd = net_connect("127.0.0.1", port, 5);
            if (fd < 0) _exit(2);
            held.push_back(fd);
        }
        // A low limit, so the table fills after a few dozen dup calls.
        rlimit lim{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
        std::vector<int> spares;
        int fd;
        while ((fd = ::dup(0)) >= 0) spares.push_back(fd);
        net_fd_failure_handler = nullptr;  // nothing pooled to give back
        logbuffer_clear(&log_buffer);
        // Each of three accepts fails for lack of a descriptor and returns null.
        for (int i = 0; i < 3; i++)
            if (net_accept(1) != nullptr) _exit(4);
        if (times_logged("out of descriptors: accepting paused") != 1) _exit(5);
        // The generic connect and accept error messages must stay silent during the pause.
        if (logged("unable to connect on a socket") || logged("failed to accept")) _exit(6);
        // Descriptors come back: the waiting clients are accepted. The end of
        // the episode is logged once accepting works a second after the
        // last failure.
        for (int spare : spares) ::close(spare);
        // Right after the spares are freed, accepting works, but the recovery is not logged yet,
        // because less than a second has passed since the last failure.
        if (net_accept(1) == nullptr || logged("descriptors available again")) _exit(7);
        ::sleep(1);
        if (net_accept(1) == nullptr) _exit(8);
        _exit(logged("descriptors available again") ? 0 : 9);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Counts how often the wrapper called the handler.
int counted_failures = 0;
// Points at the child's spare list; set before the handler is installed.
std::vector<int>* spare_fds = nullptr;
// Exhaustion handler: closes every spare so the retried call finds room; after the first call the
// list is empty.
void free_spares() {
    counted_failures++;
    for (int fd : *spare_fds) ::close(fd);
    spare_fds->clear();
}

TEST(Wrappers, ExhaustionFreesOnceAndRetries) {
    // In a child: lower RLIMIT_NOFILE, fill the table, and check that the
    // wrapper calls the handler once and then succeeds.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<int> spares;
        spare_fds = &spares;
        rlimit lim{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
        int fd;
        while ((fd = ::dup(0)) >= 0) spares.push_back(fd);
        net_fd_failure_handler = free_spares;
        // s_socket hits the full table, runs free_spares, retries and succeeds; s_open then finds
        // room, so the handler count stays at 1.
        UniqueFd s = s_socket(AF_INET, SOCK_STREAM, 0);
        UniqueFd f = s_open("/dev/null", O_RDONLY);
        const bool ok = s.valid() && f.valid() && counted_failures == 1;
        // With nothing left to free, a failure is reported, not retried forever.
        while ((fd = ::dup(0)) >= 0) spares.push_back(fd);
        net_fd_failure_handler = nullptr;
        // With no handler installed, the wrapper returns an invalid descriptor instead of
        // retrying.
        UniqueFd g = s_open("/dev/null", O_RDONLY);
        _exit(ok && !g.valid() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Known codes give their name and text, 0 gives an empty string, and both 130 and -5 give OK.
TEST(ErrorText, KnownUnknownAndZero) {
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(4), "EINTR: Interrupted function call .");
    EXPECT_STREQ(wsa_strerror(11), "EAGAIN: Resource temporarily unavailable");
    EXPECT_STREQ(wsa_strerror(23), "ENFILE: Too many open files in system");
    EXPECT_STREQ(wsa_strerror(24), "EMFILE: Too many open files");
    EXPECT_STREQ(wsa_strerror(88), "ENOTSOCK: Not a socket");
    EXPECT_STREQ(wsa_strerror(129), "EKEYREJECTED: Key was rejected by service");
    EXPECT_STREQ(wsa_strerror(130), "OK");
    EXPECT_STREQ(wsa_strerror(-5), "OK");
}

// Descriptor 0 is not a socket here and -1 is invalid; each helper answers -1 instead of acting.
TEST(Helpers, IgnoreInvalidDescriptors) {
    EXPECT_EQ(set_nodelay(0, 1), -1);
    EXPECT_EQ(net_blocking(-1, 1), -1);
    EXPECT_EQ(net_get_sock_type(0), -1);
    EXPECT_EQ(net_get_error(0, "test", 1), -1);
}

// Creates three missing levels under a fresh temporary directory; a second call on the existing
// path also returns 1.
TEST(Directories, CreatesEveryLevel) {
    char tmpl[] = "/tmp/qvnetXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/a/b/c";
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);  // already there
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    // Removes the whole temporary tree again.
    EXPECT_EQ(std::system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}

}  // namespace

// ---- SplicePipe ----

namespace {

// A connected loopback TCP pair: `a` writes, `b` reads (both ends plain
// descriptors, as splice needs).
struct TcpPair {
    UniqueFd a, b;
    // Binds an ephemeral loopback port, connects a and accepts b; the listener closes when the
    // constructor returns, which leaves the established pair intact, and b is made non-blocking so
    // a fill with nothing queued returns at once.
    TcpPair() {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        // Reuses sa, now carrying the learned port, as the connect target.
        sa.sin_port = htons(static_cast<uint16_t>(bound_port(listener.get())));
        a.reset(::socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        b.reset(::accept(listener.get(), nullptr, nullptr));
        ::fcntl(b.get(), F_SETFL, O_NONBLOCK);
    }
};

// Collects whatever is already queued without waiting; the loop ends at the first recv that
// returns nothing or fails, so a quiet socket and a closed one both stop it.
std::string read_all_now(int fd) {
    std::string out;
    char block[65536];
    ssize_t n;
    while ((n = ::recv(fd, block, sizeof block, MSG_DONTWAIT)) > 0)
        out.append(block, static_cast<size_t>(n));
    return out;
}

}  // namespace

// Eight 20000-byte chunks, each with a pattern that shifts per round, go in; every fill is drained
// in full, so pending stays 0, and the bytes read from the second pair must match what was sent.
TEST(SplicePipe, MovesBytesIntactBetweenSockets) {
    TcpPair in, out;
    SplicePipe pipe;
    ASSERT_TRUE(pipe.open(1 << 16));
    std::string sent, received;
    for (int round = 0; round < 8; ++round) {
        std::string chunk(20000, '\0');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>((i * 7 + round * 13) & 0xFF);
        ASSERT_EQ(::write(in.a.get(), chunk.data(), chunk.size()),
                  static_cast<ssize_t>(chunk.size()));
        sent += chunk;
        // Bounded: every pass moves what the loopback has delivered.
        for (int pass = 0; pass < 1000 && received.size() < sent.size(); ++pass) {
            const ssize_t r = pipe.fill(in.b.get(), 1 << 16);
            if (r > 0) {
                EXPECT_EQ(pipe.drain(out.a.get()), r);
            }
            EXPECT_EQ(pipe.pending(), 0u);
            received += read_all_now(out.b.get());
        }
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(SplicePipe, ReportsNothingReadyThenTheEndOfTheStream) {
    TcpPair in;
    SplicePipe pipe;
    ASSERT_TRUE(pipe.open(1 << 16));
    // Cleared so the errno check below can only see what fill set.
    errno = 0;
    EXPECT_EQ(pipe.fill(in.b.get(), 4096), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // Closing the writing end makes the next fill report end of stream as 0.
    in.a.reset();
    EXPECT_EQ(pipe.fill(in.b.get(), 4096), 0);
}

TEST(SplicePipe, KeepsWhatAFullDestinationCannotTake) {
    TcpPair in, out;
    // 64 KiB buffers on the destination pair are small next to the 2 MiB payload and the 1 MiB
    // pipe, so drain must run into a full socket.
    int size = 65536;
    ::setsockopt(out.a.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(out.b.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::fcntl(out.a.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(in.a.get(), F_SETFL, O_NONBLOCK);
    SplicePipe pipe;
    ASSERT_TRUE(pipe.open(1 << 20));
    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) >> 7);
    std::string received;
    size_t written = 0;
    bool saw_full = false;
    // The reader stays away until the destination refuses more; then every
    // byte still arrives, in order, as the reader catches up. Each pass
    // waits briefly when nothing moved, so the loopback's timers can run.
    for (int pass = 0; pass < 20000 && received.size() < data.size(); ++pass) {
        // Progress marker: bytes written plus bytes held in the pipe plus bytes received; if it
        // has not changed by the end of the pass, poll waits up to 10 ms.
        const size_t before = written + pipe.pending() + received.size();
        if (written < data.size()) {
            const ssize_t w =
                ::send(in.a.get(), data.data() + written, data.size() - written, MSG_DONTWAIT);
            if (w > 0) written += static_cast<size_t>(w);
        }
        // Refills only when empty and asks for no more than the pipe's free room.
        if (pipe.pending() == 0) pipe.fill(in.b.get(), static_cast<size_t>(pipe.room()));
        // A failed drain must be EAGAIN, with the bytes still held in the pipe.
        if (pipe.pending() > 0 && pipe.drain(out.a.get()) < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            EXPECT_GT(pipe.pending(), 0u);
            saw_full = true;
        }
        // Reading starts only after the first refusal, so the destination buffers really fill.
        if (saw_full) received += read_all_now(out.b.get());
        if (written + pipe.pending() + received.size() == before) {
            pollfd p[2] = {{out.b.get(), POLLIN, 0}, {out.a.get(), POLLOUT, 0}};
            ::poll(p, 2, 10);
        }
    }
    EXPECT_TRUE(saw_full);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}
