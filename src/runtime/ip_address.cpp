/*
 * Builds IpAddress values by storing IPv4 as the twelve-byte mapped prefix followed by the four
 * address bytes in network order. It converts them to and from text with inet_pton and inet_ntop.
 * Parsing tries IPv4 first, so a dotted quad yields a mapped value; the bracket helpers add or
 * strip the brackets that authorities put around IPv6 hosts.
 */
#include "runtime/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 12> V4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::from_v4(uint32_t host_order) {
    IpAddress a;
    std::copy(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), a.bytes.begin());
    // The most significant byte goes first: 0x01020304 fills bytes 12 to 15 with 1, 2, 3, 4.
    for (int i = 0; i < 4; ++i) a.bytes[12 + i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
    return a;
}

IpAddress IpAddress::family_max(bool v4) {
    if (v4) return from_v4(0xffffffffu);
    IpAddress a;
    a.bytes.fill(0xff);
    return a;
}

IpAddress IpAddress::family_min(bool v4) {
    return v4 ? from_v4(0) : IpAddress{};
}

bool IpAddress::is_v4() const {
    return std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), bytes.begin());
}

uint32_t IpAddress::v4() const {
    return static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
           static_cast<uint32_t>(bytes[14]) << 8 | bytes[15];
}

std::optional<IpAddress> ip_parse(std::string_view text) {
    // inet_pton needs a terminated text; the longest IPv6 text is 45 bytes.
    char buf[INET6_ADDRSTRLEN + 1];
    // Empty text, or text too long to fit with its terminator, fails before inet_pton is called.
    if (text.empty() || text.size() >= sizeof(buf)) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr v4;
    if (inet_pton(AF_INET, buf, &v4) == 1) return IpAddress::from_v4(ntohl(v4.s_addr));
    IpAddress a;
    // An IPv6 text whose value is IPv4-mapped yields the same bytes as the dotted quad, so both
    // compare equal.
    if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.is_v4()) {
        in_addr v4{htonl(address.v4())};
        inet_ntop(AF_INET, &v4, text, sizeof(text));
    } else {
        inet_ntop(AF_INET6, address.bytes.data(), text, sizeof(text));
    }
    return text;
}

bool ip_literal_valid(std::string_view bracketed) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
    std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
    // Only IPv6 belongs in brackets; a dotted quad there is no IP-literal.
    if (inner.find(':') == std::string_view::npos) return false;
    return ip_parse(inner).has_value();
}

std::string_view host_unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string host_bracket(std::string_view host) {
    // A host without a colon (a name or dotted quad), or one already starting with a bracket, is
    // returned unchanged.
    if (host.find(':') == std::string_view::npos || host.front() == '[') return std::string(host);
    return "[" + std::string(host) + "]";
}
