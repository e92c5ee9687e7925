// Upstream forwarding: which rule a request leaves through, how the CARP
// array ranks its members for a URL, and which ICP replies a query takes.
#include "forward/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "net/connection.h"
#include "net/unique_fd.h"
#include "policy/policy_fixture.h"
#include "proxy/object_cache.h"
#include "proxy/urlcommand.h"

using namespace policy_test;

namespace {

using Values = std::map<std::string, std::string>;

// A peer entry: an HTTP proxy without ICP for every protocol, changed by
// `extra`.
Values peer(const std::string& host, const Values& extra = {}) {
    Values v = {
        {"host", host}, {"icp", "none"}, {"type", "http"}, {"protocol_mask", "http,ftp,connect"}};
    for (const auto& [k, val] : extra) v[k] = val;
    return v;
}

class ForwardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<ForwardSection>();
        conn.client_ip = "127.0.0.9";
        conn.interface_ip = "127.0.0.1";
        conn.listen_port = 8080;
        conn.request_header = request_for("http", "www.example.org", 80, "/file");
    }
    void TearDown() override { conn.request_header = nullptr; }

    void configure(const std::vector<Values>& peers, bool carp = false, bool enabled = true) {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><carp>" + (carp ? "true" : "false") + "</carp>";
        for (const Values& v : peers) body += entry(*section, 0, v);
        section_values(*section, body);
    }

    // Routes the request afresh: "host:port" of the chosen peer, "" for
    // direct.
    std::string route() {
        conn.peer_reset();
        conn.flags &= ~FLAG_CARP;
        conn.log_entry.peer_code = LOG_PEER_NONE;
        section->forward_do(&conn);
        if (conn.proxy_type == PROXY_DIRECT) return "";
        return conn.proxy_host + ":" + std::to_string(conn.proxy_port);
    }

    std::unique_ptr<ForwardSection> section;
    CONNECTION_T conn;
};

// ------------------------------------------------------------- rule choice

struct Request {
    std::string scheme = "http";
    bool connect = false;
    std::vector<std::string> profiles;
    std::vector<std::string> groups;
    int flags = 0;
    int bypass = 0;
};

struct RuleCase {
    const char* name;
    std::vector<Values> peers;
    Request request;
    std::string expected;  // "host:port", or "" for direct
    bool enabled = true;
};

TEST_F(ForwardTest, RuleChoiceTable) {
    const RuleCase cases[] = {
        {"one matching peer", {peer("a.example")}, {}, "a.example:3128"},
        {"the configured port", {peer("a.example", {{"port", "8000"}})}, {}, "a.example:8000"},
        {"forwarding off", {peer("a.example")}, {}, "", false},
        {"bypass letter p", {peer("a.example")}, {.bypass = BYPASS_FORWARD}, ""},
        {"a disabled rule is skipped",
         {peer("a.example", {{"enabled", "false"}}), peer("b.example")},
         {},
         "b.example:3128"},
        {"http missing from the protocols",
         {peer("a.example", {{"protocol_mask", "ftp,connect"}})},
         {},
         ""},
        {"ftp takes the ftp peer",
         {peer("a.example", {{"protocol_mask", "http"}}),
          peer("b.example", {{"protocol_mask", "ftp"}})},
         {.scheme = "ftp"},
         "b.example:3128"},
        {"CONNECT takes only CONNECT peers",
         {peer("a.example", {{"protocol_mask", "http,ftp"}}),
          peer("t.example", {{"type", "connect"}, {"protocol_mask", "connect"}})},
         {.scheme = "https", .connect = true},
         "t.example:443"},
        {"profile present",
         {peer("a.example", {{"profiles", "staff"}})},
         {.profiles = {"staff"}},
         "a.example:3128"},
        {"profile absent",
         {peer("a.example", {{"profiles", "staff"}})},
         {.profiles = {"guest"}},
         ""},
        {"negated group present",
         {peer("a.example", {{"groups", "!guests"}})},
         {.groups = {"guests"}},
         ""},
        {"negated group absent",
         {peer("a.example", {{"groups", "!guests"}})},
         {.groups = {"staff"}},
         "a.example:3128"},
        {"a direct rule ends the walk", {peer(""), peer("a.example")}, {}, ""},
        {"a direct rule that does not match is passed",
         {peer("", {{"profiles", "guest"}}), peer("a.example")},
         {.profiles = {"staff"}},
         "a.example:3128"},
        {"a direct rule keeps the peers before it",
         {peer("a.example"), peer(""), peer("b.example")},
         {},
         "a.example:3128"},
        {"never back to the listener the request came in on",
         {peer("127.0.0.1", {{"port", "8080"}}), peer("b.example")},
         {},
         "b.example:3128"},
        {"a TLS fetch passes plain HTTP peers",
         {peer("a.example"), peer("s.example", {{"type", "socks5"}})},
         {.flags = FLAG_HTTPS},
         "s.example:3128"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.peers, false, c.enabled);
        const Request& r = c.request;
        conn.request_header =
            request_for(r.scheme, "www.example.org", r.scheme == "ftp" ? 21 : 80, "/file");
        if (r.connect) conn.request_header->type = HEADER_CONNECT;
        static_cast<std::vector<std::string>&>(conn.profiles) = r.profiles;
        static_cast<std::vector<std::string>&>(conn.user_groups) = r.groups;
        conn.flags = r.flags;
        conn.bypass_flags = r.bypass;
        EXPECT_EQ(route(), c.expected);
        if (!c.expected.empty()) {
            EXPECT_EQ(conn.log_entry.peer_code, LOG_PEER_DEFAULT_PARENT);
        }
    }
}

// ------------------------------------------------------------ CARP ranking

struct HashCase {
    const char* url;
    const char* name;
    uint32_t modulus;
    uint32_t score;
};

// Every member of an array must score a URL alike, whatever software it
// runs: the scores are pinned.
TEST(CarpHash, ScoresOfTheArray) {
    const HashCase cases[] = {
        {"http://www.example.org/", "", 0, 0x565f86e5u},
        {"http://www.example.org/", "cache1.example.net", 0, 0x08d8be2eu},
        {"http://www.example.org/index.html", "cache2.example.net", 0, 0xfcd3e603u},
        {"ftp://ftp.example.org/pub/x", "10.0.0.1", 0, 0xa70262ecu},
        {"http://www.example.org/\xc3\xa9t\xc3\xa9", "cache1.example.net", 0,
         0xfa0398f4u},  // signed bytes
        {"http://www.example.org/", "cache1.example.net", 1000, 190u},
    };
    for (const HashCase& c : cases)
        EXPECT_EQ(carp_hash(c.url, c.name, c.modulus), c.score) << c.url << " " << c.name;
}

constexpr int CARP_URLS = 200;
const char* const MEMBERS[] = {"cache1.example.net", "cache2.example.net", "cache3.example.net",
                               "cache4.example.net"};

class CarpTest : public ForwardTest {
  protected:
    void configure_members(const std::vector<const char*>& hosts) {
        std::vector<Values> peers;
        for (const char* h : hosts) peers.push_back(peer(h, {{"port", "3128"}}));
        configure(peers, true);
    }
    // The route of each test URL, "" where this proxy serves it itself.
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (int i = 0; i < CARP_URLS; ++i) {
            conn.request_header =
                request_for("http", "www.example.org", 80, "/object/" + std::to_string(i));
            std::string r = route();
            EXPECT_EQ((conn.flags & FLAG_CARP) != 0, !r.empty()) << i;
            if (!r.empty()) {
                EXPECT_EQ(conn.log_entry.peer_code, LOG_PEER_CARP) << i;
            }
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(CarpTest, RankingIsStableAndSpread) {
    configure_members({MEMBERS[0], MEMBERS[1], MEMBERS[2], MEMBERS[3]});
    const std::vector<std::string> first = routes();
    EXPECT_EQ(routes(), first);
    // The rank depends on the member's name, not on its place in the list.
    configure_members({MEMBERS[3], MEMBERS[1], MEMBERS[0], MEMBERS[2]});
    EXPECT_EQ(routes(), first);

    std::map<std::string, int> share;
    for (const std::string& r : first) ++share[r];
    EXPECT_GT(share[""], 0) << "this proxy is a member too";
    for (const char* m : MEMBERS) EXPECT_GE(share[std::string(m) + ":3128"], CARP_URLS / 10) << m;
}

// A member that leaves (stopped: it refused a connection; or removed from
// the list) hands on its own URLs only; every other URL keeps its member.
TEST_F(CarpTest, AMemberThatLeavesMovesOnlyItsOwnUrls) {
    const std::string gone = std::string(MEMBERS[2]) + ":3128";
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "removed");
        configure_members({MEMBERS[0], MEMBERS[1], MEMBERS[2], MEMBERS[3]});
        const std::vector<std::string> before = routes();
        ASSERT_NE(std::count(before.begin(), before.end(), gone), 0);
        if (stopped) {
            const int i =
                static_cast<int>(std::find(before.begin(), before.end(), gone) - before.begin());
            conn.request_header =
                request_for("http", "www.example.org", 80, "/object/" + std::to_string(i));
            route();
            section->forward_failed(&conn);
            EXPECT_NE(route(), gone);
        } else {
            configure_members({MEMBERS[0], MEMBERS[1], MEMBERS[3]});
        }
        const std::vector<std::string> after = routes();
        for (int i = 0; i < CARP_URLS; ++i) {
            if (before[i] == gone) {
                EXPECT_NE(after[i], gone) << i;
            } else {
                EXPECT_EQ(after[i], before[i]) << i;
            }
        }
    }
}

// -------------------------------------------------------------- ICP replies

constexpr size_t ICP_HEADER = 20;
constexpr uint8_t OP_HIT = 2;
constexpr uint8_t OP_MISS = 3;

UniqueFd udp_bound(const char* address) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One datagram the test peer sends back to the querying proxy.
struct Datagram {
    enum From { PEER, OTHER_PORT, OTHER_ADDRESS } from = PEER;
    uint8_t opcode = OP_MISS;
    uint32_t number_offset = 0;  // added to the query's request number
    size_t length = 0;           // cut to this many bytes when non-zero
};

// An ICP peer on loopback: answers the first query it gets with a script
// of datagrams, sent in order, then ends. Waits a bounded time for the
// query.
class IcpPeer {
  public:
    explicit IcpPeer(std::vector<Datagram> script)
        : sock_(udp_bound("127.0.0.1")),
          other_port_(udp_bound("127.0.0.1")),
          other_address_(udp_bound("127.0.0.2")),
          thread_([this, script = std::move(script)] { serve(script); }) {}
    ~IcpPeer() { thread_.join(); }
    int port() const { return port_of(sock_.get()); }

  private:
    void serve(const std::vector<Datagram>& script) {
        pollfd p{sock_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        std::vector<unsigned char> query(65546);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(sock_.get(), query.data(), query.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < static_cast<ssize_t>(ICP_HEADER + 5)) return;
        uint32_t number;
        std::memcpy(&number, &query[4], 4);
        const char* url = reinterpret_cast<const char*>(&query[ICP_HEADER + 4]);
        for (const Datagram& d : script) {
            std::vector<unsigned char> reply(query.begin(), query.begin() + ICP_HEADER);
            reply.insert(reply.end(), url, url + std::strlen(url) + 1);
            reply[0] = d.opcode;
            reply[2] = static_cast<unsigned char>(reply.size() >> 8);
            reply[3] = static_cast<unsigned char>(reply.size() & 0xff);
            const uint32_t n = htonl(ntohl(number) + d.number_offset);
            std::memcpy(&reply[4], &n, 4);
            if (d.length != 0) reply.resize(d.length);
            const int fd = d.from == Datagram::PEER         ? sock_.get()
                           : d.from == Datagram::OTHER_PORT ? other_port_.get()
                                                            : other_address_.get();
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     sizeof from);
        }
    }

    UniqueFd sock_;
    UniqueFd other_port_;
    UniqueFd other_address_;
    std::thread thread_;
};

struct IcpCase {
    const char* name;
    const char* icp;  // "parent" or "sibling"
    std::vector<Datagram> script;
    bool forwarded;
    unsigned peer_code;
    bool marked_down = false;
    int timeout_ms = 10000;  // the query ends at the first reply taken
};

// Every spoofed or malformed datagram carries a HIT and comes before the
// peer's own MISS: taking it would show as a hit.
// An object cache that only holds the ICP query time-out.
class IcpSettingsCache final : public EmptyObjectCache {
  public:
    explicit IcpSettingsCache(int timeout_ms) : timeout_ms_(timeout_ms) {}
    IcpSettings Icp() override { return {.port = 0, .timeout_ms = timeout_ms_}; }

  private:
    int timeout_ms_;
};

TEST_F(ForwardTest, IcpReplyAcceptanceTable) {
    const Datagram miss{};
    const IcpCase cases[] = {
        {"parent hit", "parent", {{.opcode = OP_HIT}}, true, LOG_PEER_PARENT_HIT},
        {"parent miss", "parent", {miss}, true, LOG_PEER_FIRST_PARENT_MISS},
        {"another request number",
         "parent",
         {{.opcode = OP_HIT, .number_offset = 1}, miss},
         true,
         LOG_PEER_FIRST_PARENT_MISS},
        {"from another port",
         "parent",
         {{.from = Datagram::OTHER_PORT, .opcode = OP_HIT}, miss},
         true,
         LOG_PEER_FIRST_PARENT_MISS},
        {"from another address",
         "parent",
         {{.from = Datagram::OTHER_ADDRESS, .opcode = OP_HIT}, miss},
         true,
         LOG_PEER_FIRST_PARENT_MISS},
        {"shorter than a header",
         "parent",
         {{.opcode = OP_HIT, .length = ICP_HEADER - 1}, miss},
         true,
         LOG_PEER_FIRST_PARENT_MISS},
        {"sibling hit", "sibling", {{.opcode = OP_HIT}}, true, LOG_PEER_SIBLING_HIT},
        {"sibling miss", "sibling", {miss}, false, LOG_PEER_NONE},
        {"no reply", "parent", {}, false, LOG_PEER_NONE, true, 200},
        {"only a spoofed reply",
         "parent",
         {{.from = Datagram::OTHER_PORT, .opcode = OP_HIT}},
         false,
         LOG_PEER_NONE,
         true,
         500},
    };
    for (const IcpCase& c : cases) {
        SCOPED_TRACE(c.name);
        IcpSettingsCache cache(c.timeout_ms);
        object_cache_register(&cache);
        {
            IcpPeer icp_peer(c.script);
            configure({peer("127.0.0.1", {{"port", "3128"},
                                          {"icp", c.icp},
                                          {"peer_icp_port", std::to_string(icp_peer.port())}})});
            EXPECT_EQ(route(), c.forwarded ? "127.0.0.1:3128" : "");
        }
        object_cache_register(nullptr);
        EXPECT_EQ(conn.log_entry.peer_code, c.peer_code);
        EXPECT_EQ(section->get_status(0) != 0, c.marked_down);
    }
}

}  // namespace
