// IP addresses of both families as one ordered value, with their text
// forms. IPv4 addresses are held as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), so one range type and one comparison serve both.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IpAddress {
    std::array<uint8_t, 16> bytes{};

    static IpAddress from_v4(uint32_t host_order);
    // The all-ones address of the family (IPv4: 255.255.255.255).
    static IpAddress family_max(bool v4);
    // The all-zeros address of the family (IPv4: 0.0.0.0).
    static IpAddress family_min(bool v4);
    bool is_v4() const;
    uint32_t v4() const;  // host order; only meaningful when is_v4()
    auto operator<=>(const IpAddress&) const = default;
};

// A dotted quad or an IPv6 address in text form (RFC 4291; no brackets, no
// zone identifier). An IPv4-mapped IPv6 text gives the IPv4 address.
std::optional<IpAddress> ip_parse(std::string_view text);
// The standard text form: dotted quad for IPv4, RFC 5952 for IPv6.
std::string ip_text(const IpAddress& address);

// True for "[" IPv6-address "]" as a URL or Host header writes it.
bool ip_literal_valid(std::string_view bracketed);
// A host as the resolver takes it: a bracketed IPv6 literal loses its
// brackets, any other host is returned as it is.
std::string_view host_unbracket(std::string_view host);
// A host as an authority writes it: an IPv6 address gains brackets.
std::string host_bracket(std::string_view host);
