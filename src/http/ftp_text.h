// Texts of the FTP control connection: listing modes and sizes, SIZE
// replies and PORT/PASV addresses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Permission bits of a listing mode such as "drwxr-xr-x"; 0 if shorter.
unsigned mode_parse(std::string_view text);
// "h1,h2,h3,h4,p1,p2" to an IPv4 address; nullopt unless exactly six
// numbers 0..255.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);
std::string ftpport_create(const sockaddr_in& address);
// The port of an EPSV reply line (RFC 2428: "229 ... (|||6446|)"): between
// the first "(" and the ")" that follows, the same delimiter (printable
// ASCII, 33 to 126) three times, a decimal port from 1 to 65535 and the
// delimiter again, nothing else: the protocol and address fields stay
// empty, since the data connection goes to the control connection's
// address anyway. Nullopt for any other reply.
std::optional<std::uint16_t> epsv_port_parse(std::string_view reply);
// The argument of EPRT for an IPv4 or IPv6 address and its port
// ("|1|127.0.0.1|2049|", "|2|::1|2049|"); empty for another family.
std::string eprt_create(const sockaddr_storage& address);

// The modification time in a reply line to MDTM (RFC 3659 section 3:
// "213 YYYYMMDDHHMMSS", UTC, optionally followed by "." and decimal
// fractions of a second, which are dropped): nullopt unless the code is
// 213 and the fourteen digits name a real date and time (trailing blanks
// allowed).
std::optional<std::time_t> ftp_mdtm_reply_parse(std::string_view line);

// The largest size either parser accepts: what a signed file offset holds.
constexpr std::uint64_t FTP_SIZE_MAX = INT64_MAX;
// A size column of a listing: decimal digits only ("1234"); nullopt for
// "1,234", "-1", "abc" or a number above FTP_SIZE_MAX.
std::optional<std::uint64_t> ftp_listing_size(std::string_view column);
// The size in a reply line to SIZE (RFC 3659 section 4: "213 1234"):
// nullopt unless the code is 213 and the rest is one decimal number, as
// for a listing's size. Trailing blanks are allowed.
std::optional<std::uint64_t> ftp_size_reply_parse(std::string_view line);

// The Content-Type an FTP file is served with, guessed from the extension
// of its name (an FTP server names no type): the common text, image,
// document and archive types, "application/octet-stream" for the rest.
std::string ftp_content_type(std::string_view name);
