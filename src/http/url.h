// URL model: parsing, printing, comparing and escaping absolute URLs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct URL {
    std::optional<std::string> username;  // before "@", as written
    std::optional<std::string> password;  // before "@", as written
    std::string protocol;                 // scheme, lower case
    std::string host;                     // lower case, bytes outside 0x21..0x7F removed,
                                          // without a trailing dot (url_host_normalise);
                                          // an IPv6 literal keeps its brackets ("[::1]")
    std::string file = "/";               // path and query, "/" at least
    int port = 0;                         // explicit port or the protocol's default
};

// Brings a request's host name to the one form that every policy check
// (URL filter, URL and DNS blacklists, category service, profiles), the
// cache and the connect see: lower case, and one trailing dot (the DNS root
// of a fully qualified name) removed, so that "WWW.Example.ORG." and
// "www.example.org" are one host. False when the name then still has an
// empty label (".", ".a.test", "a..test", "a.test.."): no such host exists, and
// letting it through would give the checks a name the resolver reads
// otherwise. An empty host stays empty and is accepted.
[[nodiscard]] bool url_host_normalise(std::string& host);

// Parses an absolute URL; null for a text without ":", a rest shorter than
// two characters, unreadable credentials, a host with an empty label or a
// port not followed by "/" or the end. An IPv6 host is written in brackets ("http://[::1]:8080/");
// an unbalanced bracket, a text that is no IPv6 address or a zone identifier in them gives null.
std::unique_ptr<URL> url_parse(std::string_view text);
// "%s://%s:%d%s" of protocol, host, port, file (no credentials), at most
// 1023 characters.
std::string url_create(const URL& url);
// 1 if equal (credentials compared only when both present), else 0.
int urlcmp(const URL& a, const URL& b);
// The path cut to 2047 characters, cut at the first "#", then url_strip'ed.
std::string url_path_fix(std::string_view path);
// Removes in place every byte outside 0x21..0x7F.
void url_strip(std::string& text);
// Escapes for a URL: letters, digits, "+" to "9" and bytes >= 0x80 kept,
// blank as "+", others "%xx". Stops at a NUL or after max bytes (-1: all).
std::string url_encode(std::string_view text, int max = -1);
// Undoes "%xx" and "+"; stops at a NUL (also a decoded %00) or after max
// bytes (-1: all).
std::string url_decode(std::string_view text, int max = -1);
// 80 for "http", 21 for "ftp" (any case), else 0.
int protocol_port(std::string_view protocol);
// HTML trail of links to each level of path (FTP directory listings).
std::string path_to_url(std::string_view path);
