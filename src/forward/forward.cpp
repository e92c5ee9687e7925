/*
 * Chooses an upstream peer for each request from the forward section's rules and stores it in the
 * connection's proxy fields. update() rebuilds rules_ and the parallel down_since_ table.
 * forward_do filters the rules against the connection, and proxy_select ranks the survivors by
 * CARP hash or by ICP replies, then picks at random among the highest. A failed peer comes back
 * through forward_failed, which marks its rules down for ICP_DOWN_SECONDS and reruns the choice.
 * Rules are read under SectionReadGuard, and down times are read and written under status_mutex_.
 */
#include "forward/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/entry_fields.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/general.h"
#include "net/network.h"
#include "net/unique_fd.h"
#include "proxy/pipeline.h"
#include "runtime/random.h"
#include "runtime/settings.h"

// The constructor sets this pointer and the destructor clears it; the pipeline hooks read it.
ForwardSection* forward_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions in one rule Item's field vector, read by the Forward constructor.
enum ForwardField : size_t {
    FF_ENABLED = 0,
    FF_COMMENT = 1,
    FF_GROUPS = 2,
    FF_PROFILES = 3,
    FF_HOST = 4,
    FF_USER = 5,
    FF_PASSWORD = 6,
    FF_DOMAIN = 7,
    FF_PORT = 8,
    FF_ICP = 9,
    FF_PEER_ICP_PORT = 10,
    FF_TYPE = 11,
    FF_PROTOCOL_MASK = 12,
    FF_CLIENT_CREDENTIALS = 13,
};
// Positions in the section's own fields, read by update().
enum ForwardGlobal : size_t { FG_ENABLED = 0, FG_CARP = 1, FG_CARP_MODULUS = 2 };

// A peer that did not answer an ICP query is left out this long.
constexpr time_t ICP_DOWN_SECONDS = 30;
// ICP time-out when the cache section does not say (milliseconds).
constexpr int ICP_TIMEOUT_DEFAULT_MS = 500;
constexpr size_t ICP_HEADER_SIZE = 20;
// Size of the reply buffer and upper bound on a query's size.
constexpr size_t ICP_BUFFER_SIZE = 65546;
constexpr uint8_t ICP_OP_QUERY = 1;
constexpr uint8_t ICP_OP_HIT = 2;
constexpr uint8_t ICP_OP_MISS = 3;
// Queries carry version 2, the version of RFC 2186: the Harvest version 3
// takes another path in peers, and Squid 5 dies on it.
constexpr uint8_t ICP_QUERY_VERSION = 2;

bool equal_nocase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// n must be 1..31, because a shift by 32 is undefined; the callers use 13 and 11.
uint32_t rotate_right(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

// The CARP running hash of a text, characters taken as signed bytes.
uint32_t carp_text_hash(const char* text) {
    // Example: for "a", h = 0 + rotate_right(0, 13) + 97 = 97. A byte above 0x7f adds a negative
    // value, which wraps modulo 2^32.
    uint32_t h = 0;
    for (const char* p = text; *p != '\0'; ++p)
        h += rotate_right(h, 13) +
             static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

// The proxy's own name: -H when given, else the general section's host name.
std::string own_name_get() {
    // With neither set the name is empty, and rule_is_self then matches no rule by name, since
    // hostless rules are rejected first.
    if (!settings().proxyhost.empty()) return settings().proxyhost;
    return general_section != nullptr ? general_section->hostname_get() : std::string();
}

// Whether a rule names this node: by its own name, by the address and port
// of its -L listener (array members on one host told apart by address), or
// by the address and port the request arrived at. The last one makes a
// forwarding loop impossible: a request is never sent back to the listener
// it came in on.
bool rule_is_self(const Forward& rule, const std::string& own_name, const CONNECTION_T& conn) {
    if (rule.host.empty()) return false;
    if (rule.host == own_name) return true;
    const int port = rule.port_get();
    // port_get supplies the default, so a rule without a port compares as 3128 (or 443 for a
    // tunnel).
    if (rule.host == conn.interface_ip && port == conn.listen_port) return true;
    const Settings& s = settings();
    // A listenport of 0 means there is no -L listener.
    return s.listenport != 0 && rule.host == s.listenip && port == s.listenport;
}

int default_port(const std::string& scheme) {
    // The comparison ignores case, and any other scheme, including an empty one, takes 80.
    if (equal_nocase(scheme, "ftp")) return 21;
    if (equal_nocase(scheme, "https")) return 443;
    return 80;
}

// The URL an ICP query carries: without the port when it is the scheme's
// default.
std::string icp_url(const HEADER& request) {
    const std::string scheme = request.protocol.value_or("http");
    // Built by appending: GCC 12 at -O3 misreads chained operator+ here.
    std::string url;
    url.append(scheme).append("://").append(request.host.value_or(""));
    if (request.port != 0 && request.port != default_port(scheme))
        url.append(":").append(std::to_string(request.port));
    url.append(request.file.value_or("/"));
    return url;
}

in_addr_t address_of(const std::string& text) {
    in_addr a{};
    // The result is in network order; text that is not a dotted IPv4 address, such as a host name,
    // gives INADDR_ANY.
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : htonl(INADDR_ANY);
}

// Big-endian through memcpy, so p need not be aligned.
void put32(unsigned char* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

uint32_t get32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

}  // namespace

// Used only for log lines; an unlisted value such as 5 gives "ICP_OP_UNKNOWN".
const char* icp_opcode_name(int opcode) {
    switch (opcode) {
        case 0:
            return "ICP_OP_INVALID";
        case 1:
            return "ICP_OP_QUERY";
        case 2:
            return "ICP_OP_HIT";
        case 3:
            return "ICP_OP_MISS";
        case 4:
            return "ICP_OP_ERR";
        case 10:
            return "ICP_OP_SECHO";
        case 11:
            return "ICP_OP_DECHO";
        case 21:
            return "ICP_OP_MISS_NOFETCH";
        case 22:
            return "ICP_OP_DENIED";
        case 23:
            return "ICP_OP_HIT_OBJ";
        default:
            return "ICP_OP_UNKNOWN";
    }
}

// The CARP score of the member `name` for `url`, where higher wins. An empty name adds 0 to the
// mix. A modulus of 0 keeps the full 32-bit range; otherwise, for example, 1234 with modulus 1000
// becomes 234.
uint32_t carp_hash(const char* url, const char* name, uint32_t modulus) {
    constexpr uint32_t kMultiplier = 0x62531966u;
    const uint32_t url_hash = carp_text_hash(url);
    uint32_t name_hash = 0;
    if (*name != '\0') name_hash = rotate_right(carp_text_hash(name) * kMultiplier, 11);
    uint32_t score = rotate_right((url_hash ^ name_hash) * kMultiplier, 11);
    if (modulus != 0) score %= modulus;
    return score;
}

// ---------------------------------------------------------------- rules

Forward::Forward(const Item& item) {
    const FieldVector& fv = item.fields;
    // An absent field means disabled.
    enabled = ef::number(fv, FF_ENABLED, 0) != 0;
    comment = ef::text(fv, FF_COMMENT);
    if (const Field* f = ef::at(fv, FF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, FF_PROFILES)) profiles = f->strings;
    host = ef::text(fv, FF_HOST);
    user = ef::text(fv, FF_USER);
    password = ef::text(fv, FF_PASSWORD);
    domain = ef::text(fv, FF_DOMAIN);
    // -1 means no port was configured; port_get then picks the default.
    port = ef::number(fv, FF_PORT, -1);
    icp = ef::number(fv, FF_ICP, 0);
    peer_icp_port = ef::number(fv, FF_PEER_ICP_PORT, 3130);
    type = ef::number(fv, FF_TYPE, 0);
    // The member's own initial value is passed as the fallback, so an absent field leaves it
    // unchanged.
    protocol_mask = ef::number(fv, FF_PROTOCOL_MASK, protocol_mask);
    client_credentials = ef::number(fv, FF_CLIENT_CREDENTIALS, 0) != 0;
}

int Forward::port_get() const {
    // Tunnel peers default to 443 and every other type to 3128.
    if (port != -1) return port;
    return type == PROXY_HTTP_TUNNEL ? 443 : 3128;
}

// ---------------------------------------------------------------- section

ForwardSection::ForwardSection() : Section("forward") {
    forward_section = this;
}

ForwardSection::~ForwardSection() {
    // The pointer is cleared only if it still names this instance, so destroying an older section
    // leaves a newer one registered.
    if (forward_section == this) forward_section = nullptr;
}

// The new list is built outside the lock and swapped in under it. down_since_ is resized to match
// because rule indexes address it, and this clears every down mark.
void ForwardSection::update() {
    enabled_ = ef::number(fields, FG_ENABLED, 0) != 0;
    carp_ = ef::number(fields, FG_CARP, 0) != 0;
    const Field* modulus = ef::at(fields, FG_CARP_MODULUS);
    carp_modulus_ = modulus != nullptr ? modulus->uvalue : 0;
    std::vector<Forward> rules;
    // Only the first subsection holds rules; with none the list is empty.
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.emplace_back(item);
    std::lock_guard<std::mutex> lock(status_mutex_);
    rules_ = std::move(rules);
    down_since_.assign(rules_.size(), 0);
    generation_.fetch_add(1, std::memory_order_release);
}

// Duplicate hosts are kept.
std::vector<std::string> ForwardSection::peer_hosts_get() {
    SectionReadGuard guard(*this);
    std::vector<std::string> hosts;
    for (const Forward& rule : rules_)
        if (rule.enabled && !rule.host.empty()) hosts.push_back(rule.host);
    return hosts;
}

int ForwardSection::icpport_get() {
    return object_cache().Icp().port;
}

// A timeout of 0 or below falls back to 500 ms.
int ForwardSection::icptimeout_get() {
    const int ms = object_cache().Icp().timeout_ms;
    return ms > 0 ? ms : ICP_TIMEOUT_DEFAULT_MS;
}

time_t ForwardSection::get_status(size_t rule) const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    // An index outside the table, for example after update() shrank it, reads as up (0);
    // set_status drops such writes.
    return rule < down_since_.size() ? down_since_[rule] : 0;
}

void ForwardSection::set_status(size_t rule, time_t down_since) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (rule < down_since_.size()) down_since_[rule] = down_since;
}

// Always returns 0. A choice shows only in the proxy_* fields; going direct leaves the connection
// untouched.
int ForwardSection::forward_do(CONNECTION_T* conn) {
    if (conn == nullptr || !conn->request_header || (conn->bypass_flags & BYPASS_FORWARD)) return 0;
    SectionReadGuard guard(*this);
    if (!enabled_) return 0;
    const HEADER& request = *conn->request_header;
    const std::string own_name = own_name_get();
    // Starts as the proxy's own name; a self rule replaces it with that rule's host.
    std::string array_name = own_name;  // the name this node competes under
    const bool is_connect = request.type == HEADER_CONNECT;
    const std::string scheme = request.protocol.value_or("");
    std::vector<proxy_candidate> candidates;
    const time_t now = time(nullptr);
    for (const Forward& rule : rules_) {
        if (!rule.enabled) continue;
        // No forwarding to itself. In a CARP array this node competes under
        // the name the other members know it by, so that every member ranks
        // a URL alike and the owner, asked by another, serves it direct.
        if (rule_is_self(rule, own_name, *conn)) {
            array_name = rule.host;
            continue;
        }
        // A CARP member that refused a connection is left out for a while.
        if (carp_ && member_down(static_cast<size_t>(&rule - rules_.data()), now)) continue;
        // CONNECT needs the CONNECT bit, and http and ftp need their own bits. Any other scheme
        // passes untested.
        if (is_connect) {
            if (!(rule.protocol_mask & FORWARD_PROTO_CONNECT)) continue;
        } else if (equal_nocase(scheme, "http")) {
            if (!(rule.protocol_mask & FORWARD_PROTO_HTTP)) continue;
        } else if (equal_nocase(scheme, "ftp")) {
            if (!(rule.protocol_mask & FORWARD_PROTO_FTP)) continue;
        }
        if (!profile_find(conn->user_groups, rule.groups) ||
            !profile_find(conn->profiles, rule.profiles))
            continue;
        // A matching rule without a host sends the request direct unless an
        // earlier rule already offered a peer.
        if (rule.host.empty()) break;
        // HTTP-type peers are skipped on HTTPS connections, and, while revalidating, when they
        // take ICP.
        if (rule.type == PROXY_HTTP &&
            (((conn->cache_use == CacheUse::revalidate) && rule.icp != FORWARD_ICP_NONE) ||
             (conn->flags & FLAG_HTTPS)))
            continue;
        // The pointer into rules_ stays valid only while the guard is held; proxy_select and the
        // peer read below rely on it.
        candidates.push_back({.forward = &rule});
    }
    if (candidates.empty()) return 0;
    const proxy_candidate* chosen = proxy_select(conn, candidates, array_name);
    if (chosen == nullptr) return 0;
    const Forward& peer = *chosen->forward;
    // Every value comes from this peer alone: an empty user or password
    // means none, never the one an earlier peer of the connection had.
    conn->peer_reset();
    conn->proxy_type = peer.type;
    conn->proxy_host = peer.host;
    conn->proxy_user = peer.user;
    conn->proxy_password = peer.password;
    conn->proxy_domain = peer.domain;
    conn->proxy_port = peer.port_get();
    conn->proxy_client_credentials = peer.client_credentials;
    putlog(LOG_FORWARD, "[IP:%s] proxy %s:%d", conn->client_ip.c_str(), conn->proxy_host.c_str(),
           conn->proxy_port);
    return 0;
}

// Example: a member marked down at 1000 is still down at 1029. At 1030 its mark is cleared and it
// counts again.
bool ForwardSection::member_down(size_t rule, time_t now) {
    const time_t down = get_status(rule);
    if (down == 0) return false;
    if (now - down < ICP_DOWN_SECONDS) return true;
    set_status(rule, 0);
    return false;
}

void ForwardSection::forward_failed(CONNECTION_T* conn) {
    {
        SectionReadGuard guard(*this);
        // Every rule with the failed host and port is marked, since several rules can name one
        // peer. The guard's scope ends before forward_do takes its own.
        for (size_t k = 0; k < rules_.size(); ++k)
            if (rules_[k].host == conn->proxy_host && rules_[k].port_get() == conn->proxy_port)
                set_status(k, time(nullptr));
    }
    putlog(LOG_ERRORS | LOG_FORWARD, "[IP:%s] array member %s:%d is down", conn->client_ip.c_str(),
           conn->proxy_host.c_str(), conn->proxy_port);
    // Clearing FLAG_CARP makes the rerun start fresh; proxy_select sets it again if a CARP peer
    // wins.
    conn->flags &= ~FLAG_CARP;
    conn->peer_reset();
    // Under CARP the marked member is now skipped by member_down, so another peer or direct is
    // chosen.
    forward_do(conn);
}

// Candidates are updated in place with their priority and reply opcode. A null result means the
// request goes direct.
const proxy_candidate* ForwardSection::proxy_select(CONNECTION_T* conn,
                                                    std::vector<proxy_candidate>& candidates,
                                                    const std::string& own_name) {
    const HEADER& request = *conn->request_header;
    // CONNECT requests get no CARP scores and no ICP queries.
    if (request.type != HEADER_CONNECT) {
        if (carp_)
            peer_select_carp(conn, candidates);
        else
            peer_select_icp(conn, candidates);
    }
    // Without CARP, a peer that takes no ICP gets priority 1. It beats a sibling miss or a silent
    // peer (0) but loses to a parent miss (10).
    if (!carp_)
        for (proxy_candidate& c : candidates)
            if (c.forward->icp == FORWARD_ICP_NONE) c.priority = 1;
    uint32_t highest = 0;
    for (const proxy_candidate& c : candidates) highest = std::max(highest, c.priority);
    // The node's own score uses array_name. Example: own 700 against a best peer of 650 goes
    // direct, and a tie also goes direct.
    if (carp_) {
        // This proxy is a member of the array too: when its own score wins
        // it fetches (and may store) the object itself.
        if (request.type == HEADER_CONNECT) return nullptr;
        const uint32_t own =
            carp_hash(request.url.value_or("").c_str(), own_name.c_str(), carp_modulus_);
        if (own >= highest) return nullptr;
        conn->flags |= FLAG_CARP;
    } else if (highest == 0) {
        // Without CARP, when every priority is 0 the request goes direct.
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_FORWARD, "[IP:%s] highest peer priority: %u", conn->client_ip.c_str(),
           highest);
    std::vector<const proxy_candidate*> best;
    for (const proxy_candidate& c : candidates)
        if (c.priority == highest) best.push_back(&c);
    // best is never empty, since highest is the maximum over a non-empty list. Ties are broken at
    // random.
    const proxy_candidate* chosen = best[thread_random() % best.size()];
    unsigned code = LOG_PEER_DEFAULT_PARENT;
    if (carp_)
        code = LOG_PEER_CARP;
    else if (chosen->forward->icp == FORWARD_ICP_PARENT)
        code =
            chosen->reply_opcode == ICP_OP_HIT ? LOG_PEER_PARENT_HIT : LOG_PEER_FIRST_PARENT_MISS;
    else if (chosen->forward->icp == FORWARD_ICP_SIBLING)
        code = LOG_PEER_SIBLING_HIT;
    conn->log_entry.set_peercode(static_cast<int>(code));
    return chosen;
}

void ForwardSection::peer_select_carp(CONNECTION_T* conn,
                                      std::vector<proxy_candidate>& candidates) {
    const std::string url = conn->request_header->url.value_or("");
    for (proxy_candidate& c : candidates)
        c.priority = carp_hash(url.c_str(), c.forward->host.c_str(), carp_modulus_);
}

// Sends one UDP ICP query to each ICP candidate that is not down, and waits up to the timeout for
// replies. A sibling hit scores 1000, a parent hit 100 and a parent miss 10; other replies leave
// the priority alone, and peers that do not answer are marked down.
void ForwardSection::peer_select_icp(CONNECTION_T* conn, std::vector<proxy_candidate>& candidates) {
    const HEADER& request = *conn->request_header;
    const std::string url = icp_url(request);
    // The 25 bytes are 24 bytes of header and requester address, plus the URL's NUL. A 30-byte URL
    // gives a 55-byte query.
    if (url.size() + 25 > ICP_BUFFER_SIZE) return;
    std::vector<unsigned char> query(url.size() + 25, 0);
    query[0] = ICP_OP_QUERY;
    query[1] = ICP_QUERY_VERSION;
    // The total length goes in bytes 2..3, big-endian: 55 becomes 0x00, 0x37.
    query[2] = static_cast<unsigned char>(query.size() >> 8);
    query[3] = static_cast<unsigned char>(query.size() & 0xff);
    // Bytes 16..19 hold the sender's interface address and bytes 20..23 the client's. ntohl undoes
    // address_of's network order before put32 applies it again.
    put32(&query[16], ntohl(address_of(conn->interface_ip)));
    put32(&query[20], ntohl(address_of(conn->client_ip)));
    // The copy includes the NUL.
    std::memcpy(&query[24], url.c_str(), url.size() + 1);

    struct Queried {
        proxy_candidate* candidate;
        size_t rule;
        sockaddr_in peer;
    };
    std::vector<Queried> queried;
    UniqueFd sock;
    const time_t now = time(nullptr);
    for (proxy_candidate& c : candidates) {
        if (c.forward->icp == FORWARD_ICP_NONE) continue;
        const size_t rule = static_cast<size_t>(c.forward - rules_.data());
        const time_t down = get_status(rule);
        if (down != 0) {
            if (now - down < ICP_DOWN_SECONDS) continue;
            // An expired mark is cleared so the peer is queried again.
            set_status(rule, 0);
        }
        // 255 means queried but not yet answered. A candidate whose query cannot be sent keeps 255
        // but is not listed in queried, so it is not marked down.
        c.reply_opcode = 255;
        // One socket is created on first need and shared by every query; all replies arrive on it.
        if (!sock.valid()) {
            sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!sock.valid()) continue;
        }
        const std::optional<in_addr> address = net_dns(c.forward->host.c_str());
        if (!address) continue;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr = *address;
        peer.sin_port = htons(static_cast<uint16_t>(c.forward->peer_icp_port));
        // The shared buffer gets each peer's own random number in bytes 4..7 just before its send.
        c.request_number = thread_random();
        put32(&query[4], c.request_number);
        if (::sendto(sock.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     sizeof peer) < 0)
            continue;
        queried.push_back({&c, rule, peer});
    }
    // With nothing sent, every priority stays as it was.
    if (queried.empty()) return;

    const int timeout_ms = icptimeout_get();
    // Example: with a 500 ms timeout and 120 ms already spent, poll waits at most 380 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t answered = 0;
    bool stray_logged = false;
    std::vector<unsigned char> reply(ICP_BUFFER_SIZE);
    while (answered < queried.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // On EINTR the loop retries with the remaining time recomputed; any other error or a
        // timeout ends the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps a readiness that has since vanished from blocking past the deadline.
        const ssize_t got = ::recvfrom(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            putlog(LOG_ERRORS | LOG_ICP, "[IP:%s] failed to receive ICP packet",
                   conn->client_ip.c_str());
            break;
        }
        if (static_cast<size_t>(got) < ICP_HEADER_SIZE) continue;
        const uint32_t number = get32(&reply[4]);
        // Only a configured peer answering the query it was sent counts: a
        // reply from anywhere else, or for another number, is dropped.
        auto match = std::find_if(queried.begin(), queried.end(), [&](const Queried& q) {
            // Requiring 255 means a duplicate reply cannot count a peer as answered twice.
            return q.candidate->request_number == number &&
                   q.peer.sin_addr.s_addr == from.sin_addr.s_addr &&
                   q.peer.sin_port == from.sin_port && q.candidate->reply_opcode == 255;
        });
        if (match == queried.end()) {
            // Logged once per query: a flood of stray replies must not
            // flood the log too.
            if (!stray_logged)
                putlog(LOG_ERRORS | LOG_ICP, "[IP:%s] received unknown ICP response number",
                       conn->client_ip.c_str());
            stray_logged = true;
            continue;
        }
        char from_text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
        putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", conn->client_ip.c_str(),
               from_text, ntohs(from.sin_port), icp_opcode_name(reply[0]));
        // Any opcode is stored, but only hit and miss change priorities below.
        match->candidate->reply_opcode = reply[0];
        ++answered;
    }

    for (const Queried& q : queried) {
        proxy_candidate& c = *q.candidate;
        // A silent peer is marked down now and skipped by later queries for ICP_DOWN_SECONDS.
        if (c.reply_opcode == 255) {
            putlog(LOG_ERRORS | LOG_FORWARD, "[IP:%s] no ICP response received from %s",
                   conn->client_ip.c_str(), c.forward->host.c_str());
            set_status(q.rule, time(nullptr));
        } else if (c.forward->icp == FORWARD_ICP_PARENT) {
            if (c.reply_opcode == ICP_OP_HIT) c.priority = 100;
            if (c.reply_opcode == ICP_OP_MISS) c.priority = 10;
        } else if (c.forward->icp == FORWARD_ICP_SIBLING && c.reply_opcode == ICP_OP_HIT) {
            c.priority = 1000;
        }
    }
}
