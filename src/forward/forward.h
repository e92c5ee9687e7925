// Upstream forwarding: which peer (HTTP proxy, SOCKS4 or SOCKS5 server, or
// an HTTP proxy used through CONNECT) a request leaves through, chosen among
// the rules of the "forward" section by profile, group, protocol and
// priority, or by the Cache Array Routing Protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"

struct CONNECTION_T;

// Values of a rule's `icp` field.
constexpr int FORWARD_ICP_NONE = 0;
constexpr int FORWARD_ICP_PARENT = 1;
constexpr int FORWARD_ICP_SIBLING = 2;

// Bits of a rule's `protocol_mask`.
constexpr int FORWARD_PROTO_HTTP = 1;
constexpr int FORWARD_PROTO_FTP = 2;
constexpr int FORWARD_PROTO_CONNECT = 4;

// One peer rule, copied from its configured entry by position.
struct Forward {
    explicit Forward(const Item& item);
    Forward() = default;

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string host;
    std::string user;
    std::string password;
    std::string domain;
    int port = -1;
    int icp = FORWARD_ICP_NONE;
    int peer_icp_port = 3130;
    int type = 0;
    int protocol_mask = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT;
    // The client's own Proxy-Authorization is sent on to this peer (an HTTP
    // parent that authenticates the users itself). Off: the client's
    // credentials stay here.
    bool client_credentials = false;
    // Port actually used: `port`, or 443 for a CONNECT peer and 3128 for
    // the others when it is -1.
    int port_get() const;
};

// One peer under consideration for one request.
struct proxy_candidate {
    uint32_t request_number = 0;
    uint32_t priority = 0;
    int reply_opcode = 255;  // 255 until an ICP reply arrives
    const Forward* forward = nullptr;
};

// Name of an ICP opcode ("ICP_OP_HIT"...); "ICP_OP_UNKNOWN" for others.
const char* icp_opcode_name(int opcode);

// The CARP score of `url` for the array member `name`; taken modulo
// `modulus` when that is non-zero.
uint32_t carp_hash(const char* url, const char* name, uint32_t modulus = 0);

// Section "forward".
class ForwardSection : public Section {
  public:
    // Registers the section and its pipeline entry (forward_do).
    ForwardSection();
    ~ForwardSection() override;
    void update() override;

    // Chooses the route of the request before it connects: fills the
    // connection's proxy fields when a peer is chosen, leaves them (direct)
    // otherwise. Returns 0.
    int forward_do(CONNECTION_T* conn);
    // The CARP member conn was routed to did not accept the connection:
    // marks it down (left out for 30 seconds) and chooses the route again.
    void forward_failed(CONNECTION_T* conn);

    // The ICP settings kept with the object cache: the port of the ICP
    // server (0: none) and the query time-out in milliseconds (the default
    // when unset). Without a cache: no ICP server, the default time-out.
    int icpport_get();
    int icptimeout_get();

    // ICP down marks, kept under their own mutex.
    time_t get_status(size_t rule) const;
    void set_status(size_t rule, time_t down_since);

    // The hosts of the enabled peer entries, whether forwarding is on or
    // not: the caches the ICP server answers. Taken under the read lock.
    std::vector<std::string> peer_hosts_get();
    // Changes whenever the rules are rebuilt, so that the ICP server knows
    // when to look at the peers again.
    uint64_t generation_get() const { return generation_.load(std::memory_order_acquire); }

  private:
    // Whether rule `rule` is marked down and less than 30 seconds ago;
    // an older mark is cleared.
    bool member_down(size_t rule, time_t now);
    // The chosen candidate, or null for direct.
    const proxy_candidate* proxy_select(CONNECTION_T* conn,
                                        std::vector<proxy_candidate>& candidates,
                                        const std::string& own_name);
    void peer_select_carp(CONNECTION_T* conn, std::vector<proxy_candidate>& candidates);
    void peer_select_icp(CONNECTION_T* conn, std::vector<proxy_candidate>& candidates);

    bool enabled_ = false;
    bool carp_ = false;
    uint32_t carp_modulus_ = 0;
    std::vector<Forward> rules_;
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex status_mutex_;
    std::vector<time_t> down_since_;
};

extern ForwardSection* forward_section;

// Body of the ICP server thread, started once at start-up: answers ICP
// queries on the cache section's ICP port until the process ends; returns
// at once when the port is 0. Only the configured peers are answered: a
// datagram from any other address is dropped unanswered, so that outsiders
// can neither probe what the cache holds nor use the port for reflection.
void icp_thread(void* unused);
