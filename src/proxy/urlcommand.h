// URL commands: instructions a user writes in front of the host name of a
// request URL, as "xx--" name ["[" value "]"] ".", for example
// http://xx--bypass[-f].xx--template[blocked].site.example/ . They are taken
// out of the request before it goes any further and kept with it, and each
// part of the proxy looks up the commands that concern it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

// The prefix that starts a command, compared without regard to case.
inline constexpr std::string_view URL_COMMAND_PREFIX = "xx--";

// Bits of CONNECTION_T::bypass_flags switched by the "bypass" command.
constexpr int BYPASS_URLFILTER = 1;     // f
constexpr int BYPASS_HEADER = 2;        // h
constexpr int BYPASS_MIME = 4;          // m
constexpr int BYPASS_REDIRECT = 8;      // r
constexpr int BYPASS_COOKIE = 16;       // c
constexpr int BYPASS_W = 32;            // w (read by no filter)
constexpr int BYPASS_EXTERNAL = 64;     // e
constexpr int BYPASS_FORWARD = 128;     // p
constexpr int BYPASS_KEYWORD = 256;     // k
constexpr int BYPASS_DNSBL = 512;       // d
constexpr int BYPASS_LIMITS = 1024;     // granted by access entries only
constexpr int BYPASS_ANTIVIRUS = 2048;  // a
constexpr int BYPASS_I = 4096;          // i (read by no filter)
constexpr int BYPASS_URLBL = 8192;      // granted by access entries only
constexpr int BYPASS_ALL = -1;

// Removes every leading command from `text` (in place) and returns them in
// the order they appeared; empty when the text does not start with a
// command. A "xx--" with no "." after it is not a command and stays.
UrlCommands url_command_parse(std::string& text);

// The first command called `name` (without regard to case), or null; a null
// list gives null.
const url_command_t* url_command_find(const UrlCommands* commands, std::string_view name);
const url_command_t* url_command_find(const UrlCommands& commands, std::string_view name);

// Text form of a list: "xx--%s[%s]." or "xx--%s." per command.
std::string url_command_create(const UrlCommands& commands);

// Results of url_command_extract.
constexpr int URLCMD_CONTINUE = 1;    // go on with the request
constexpr int URLCMD_ANSWERED = 0;    // a 302 carrying the Referer's commands was sent
constexpr int URLCMD_MALFORMED = -1;  // the commands left the request without a host

// Takes the commands out of the request (host, Host header of an origin-form
// request, or its first path segment) into conn->url_commands, replacing
// those of an earlier request, and rewrites the request without them. A
// Referer that carries commands passes them on: to a GET without commands of
// its own by a 302 to the same URL with the commands (URLCMD_ANSWERED), to
// any other request directly. Needs conn->request_header.
int url_command_extract(CONNECTION_T* conn);

// The pure part of url_command_add: `link` with the command text put into it
// (absolute links after "://"; links starting with "/" as
// scheme "://" commands host ":" port link; other links the same with the
// directory of `path` in front of the link).
std::string url_command_insert(std::string_view commands_text, std::string_view link,
                               std::string_view scheme, std::string_view host, int port,
                               std::string_view path);

// A copy of `link` carrying the request's commands, so that links in pages
// keep them. Without commands or request the link is returned unchanged.
std::string url_command_add(const CONNECTION_T* conn, std::string_view link);

// Logs each command as "command: %s" or "command: %s, options: %s".
void url_command_log(const UrlCommands& commands);

// Drops the request's commands.
void url_command_free(CONNECTION_T* conn);

// New bypass bits after applying the value of a "bypass" command: no value
// sets every bit; otherwise letters are read left to right, "+" switching
// the following letters' filters off (the default) and "-" back on; other
// characters are ignored.
int bypass_apply(int bypass_flags, const std::optional<std::string>& value);

// Applies the request's "bypass" command to conn->bypass_flags when the
// access entry grants PERM_BYPASS; otherwise changes nothing.
void bypass_check(CONNECTION_T* conn);
