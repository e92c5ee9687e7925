// ICP server: answers other caches' queries (RFC 2186) from the object
// cache, through the object cache interface (misses without a cache).
// Only the peers of the forwarding section are answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "forward/forward.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/unique_fd.h"
#include "proxy/pipeline.h"

namespace {

constexpr size_t ICP_HEADER = 20;
constexpr size_t ICP_MAX = 65546;
constexpr uint8_t OP_INVALID = 0;
constexpr uint8_t OP_QUERY = 1;
constexpr uint8_t OP_HIT = 2;
constexpr uint8_t OP_MISS = 3;

void send_reply(int fd, const sockaddr_in& to, const unsigned char* header, uint8_t opcode,
                const std::string& url) {
    std::vector<unsigned char> reply(header, header + ICP_HEADER);
    reply[0] = opcode;
    if (opcode != OP_INVALID) reply.insert(reply.end(), url.c_str(), url.c_str() + url.size() + 1);
    reply[2] = static_cast<unsigned char>(reply.size() >> 8);
    reply[3] = static_cast<unsigned char>(reply.size() & 0xff);
    (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

// Answers one datagram of `len` bytes.
void icp_answer(int fd, const sockaddr_in& from, const unsigned char* packet, size_t len) {
    const size_t stated = (static_cast<size_t>(packet[2]) << 8) | packet[3];
    if (len < ICP_HEADER || stated < ICP_HEADER) {
        putlog(LOG_ERRORS | LOG_ICP, "ICP packet too short");
        return;
    }
    if (packet[0] != OP_QUERY) {
        putlog(LOG_ERRORS | LOG_ICP, "unhandled ICP opcode: %s", icp_opcode_name(packet[0]));
        send_reply(fd, from, packet, OP_INVALID, "");
        return;
    }
    const size_t end = std::min(len, stated);
    const unsigned char* url_start = packet + ICP_HEADER + 4;
    const void* nul =
        end > ICP_HEADER + 4 ? std::memchr(url_start, '\0', end - ICP_HEADER - 4) : nullptr;
    if (nul == nullptr) {
        putlog(LOG_ERRORS | LOG_ICP, "received ICP QUERY with no payload");
        send_reply(fd, from, packet, OP_INVALID, "");
        return;
    }
    const std::string text(reinterpret_cast<const char*>(url_start));
    std::unique_ptr<URL> parsed = url_parse(text);
    if (!parsed) {
        putlog(LOG_ERRORS | LOG_ICP, "received invalid URL in query");
        send_reply(fd, from, packet, OP_INVALID, "");
        return;
    }
    const std::string url = url_create(*parsed);
    const bool hit = object_cache().Exists(url);
    putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", url.c_str());
    // The reply echoes the query's header fields and carries the URL as
    // it was asked.
    send_reply(fd, from, packet, hit ? OP_HIT : OP_MISS, text);
}

// Names may move: the peers' addresses are looked up again after this long
// even when the configuration did not change.
constexpr time_t PEER_REFRESH_SECONDS = 60;
// At most one line about dropped datagrams in this many seconds.
constexpr time_t DROP_LOG_SECONDS = 10;

// The IPv4 addresses of the configured peers. Resolved in the ICP thread,
// outside every lock, when the rules change and at most once a minute
// otherwise, so that a flood from outsiders costs one look-up in a short
// list per datagram and never a DNS query.
class PeerAddresses {
  public:
    bool contains(in_addr address) {
        refresh();
        return std::find(addresses_.begin(), addresses_.end(), address.s_addr) != addresses_.end();
    }

  private:
    void refresh() {
        const uint64_t generation = forward_section->generation_get();
        const time_t now = time(nullptr);
        if (resolved_ && generation == generation_ && now - resolved_at_ < PEER_REFRESH_SECONDS)
            return;
        resolved_ = true;
        generation_ = generation;
        resolved_at_ = now;
        addresses_.clear();
        for (const std::string& host : forward_section->peer_hosts_get())
            for (const IpAddress& ip : net_dns_all(host.c_str()))
                if (ip.is_v4()) addresses_.push_back(htonl(ip.v4()));
    }

    bool resolved_ = false;
    uint64_t generation_ = 0;
    time_t resolved_at_ = 0;
    std::vector<in_addr_t> addresses_;
};

// Datagrams from addresses that are not peers are logged at debug level,
// one line per DROP_LOG_SECONDS at most, with the number left unlogged: a
// flood must not flood the log too.
class DropLog {
  public:
    void note(const sockaddr_in& from) {
        const time_t now = time(nullptr);
        if (logged_ && now - last_ < DROP_LOG_SECONDS) {
            ++unlogged_;
            return;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (unlogged_ == 0)
            putlog(LOG_DEBUG | LOG_ICP, "ICP packet from %s:%d dropped: not a configured peer",
                   text, ntohs(from.sin_port));
        else
            putlog(
                LOG_DEBUG | LOG_ICP,
                "ICP packet from %s:%d dropped: not a configured peer (%u more dropped unlogged)",
                text, ntohs(from.sin_port), unlogged_);
        logged_ = true;
        last_ = now;
        unlogged_ = 0;
    }

  private:
    bool logged_ = false;
    time_t last_ = 0;
    unsigned unlogged_ = 0;
};

}  // namespace

void icp_thread(void*) {
    const int port = forward_section != nullptr ? forward_section->icpport_get() : 0;
    if (port <= 0) return;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    const int one = 1;
    if (sock.valid()) (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!sock.valid() || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        putlog(LOG_ERRORS | LOG_ICP, "failed to start ICP thread");
        return;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    std::vector<unsigned char> packet(ICP_MAX);
    PeerAddresses peers;
    DropLog dropped;
    for (;;) {
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(sock.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) continue;
        if (from_len != sizeof from || from.sin_family != AF_INET ||
            !peers.contains(from.sin_addr)) {
            dropped.note(from);
            continue;
        }
        icp_answer(sock.get(), from, packet.data(), static_cast<size_t>(got));
    }
}
