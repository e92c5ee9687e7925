// Texts of the FTP control connection: listing modes and PORT/PASV addresses.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

// Permission bits of a listing mode such as "drwxr-xr-x"; 0 if shorter.
unsigned mode_parse(std::string_view text);
// "h1,h2,h3,h4,p1,p2" to an IPv4 address; nullopt unless exactly six
// numbers 0..255.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);
std::string ftpport_create(const sockaddr_in& address);
