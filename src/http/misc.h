// URL model and small shared text, number, time and encoding helpers.
#pragma once

#include <sys/time.h>
#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request_variables.h"

class Filebuf;

// ---------------------------------------------------------------- URLs

struct URL {
  std::optional<std::string> username;  // before "@", as written
  std::optional<std::string> password;  // before "@", as written
  std::string protocol;                 // scheme, lower case
  std::string host;                     // lower case, bytes outside 0x21..0x7F removed
  std::string file = "/";               // path and query, "/" at least
  int port = 0;                         // explicit port or the protocol's default
};

// Parses an absolute URL; null for a text without ":", a rest shorter than
// two characters, unreadable credentials or a port not followed by "/" or
// the end.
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

// ---------------------------------------------------------------- text

// Copies at most n-1 characters and always terminates (n >= 1).
void s_strncpy(char* dst, const char* src, size_t n);
// Appends keeping the whole text at most n-1 characters; always terminates.
void s_strncat(char* dst, const char* src, size_t n);
// Length, at most n; 0 for null.
size_t s_strnlen(const char* text, size_t n);
// First occurrence of word in text ignoring case, or null.
const char* s_strcasestr(const char* text, const char* word);
void string_tolower(std::string& text);
// The non-empty pieces between runs of c.
std::vector<std::string> string_break(std::string_view text, char c);
// The strings joined with c.
std::string array_merge(const std::vector<std::string>& array, char c);
// True if the text is only digits and exactly three dots.
bool isip(std::string_view text);
// True if none of the first n characters is printable other than a blank.
bool isempty(const char* text, size_t n);

// string_to_html flags.
constexpr int HTML_BR = 1;      // line feed as "<br>"
constexpr int HTML_NBSP = 2;    // blank as "&nbsp;"
constexpr int HTML_REGEX = 4;   // backslash before pattern characters
// HTML-escapes text. With flags exactly HTML_BR also breaks after every
// linelength consecutive non-blank characters (the General `linelength`;
// 0 or less: no breaking).
std::string string_to_html(std::string_view text, int flags, int linelength);
// The same with the configured General `linelength`.
std::string string_to_html(std::string_view text, int flags);

// Words split at blanks with "..." / '...' quoting and backslash escapes;
// a word keeps at most CMDLINE_WORD_MAX characters.
constexpr size_t CMDLINE_WORD_MAX = 254;
std::vector<std::string> cmdline_parse(std::string_view text);

// Template variables: name to value.
using Variables = VariableMap;
// Replaces "@NAME@" by its value, "@@" by "@"; unknown names are added with
// an empty value and vanish; an unclosed "@" swallows up to 64 bytes.
void variables_parse(Variables& map, Filebuf& buf);

// ---------------------------------------------------------------- numbers

std::string filesize(uint64_t n);  // "%.1f GB" / MB / KB / B
// The same scaling as a number and a unit letter 'G', 'M', 'K' or 'B'.
double s_filesize(uint64_t n, char* unit);
const char* unit_to_string(char unit);  // "GB", "MB", "KB", "B"

// ---------------------------------------------------------------- times

int64_t timeval_diff_us(const timeval& a, const timeval& b);  // b - a
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
int timeval_cmp(const timeval& a, const timeval& b);  // sign of a - b
std::string timeval_to_string(const timeval& t);   // "hh:mm:ss.cc"

// Seconds added to the system time so that its local-time conversion yields
// the UTC wall-clock fields of HTTP dates: 0 on a host in UTC. Set once at
// start-up (gmtoffset_init); subtract it from mktime of a parsed date.
extern long gmtoffset;
// The offset for the local zone at time now (daylight saving included).
long gmtoffset_compute(time_t now);
// Sets gmtoffset for the current time; returns it.
long gmtoffset_init();
// time(nullptr) + gmtoffset, also stored in out when not null.
time_t utc_time(time_t* out);

// ---------------------------------------------------------------- encodings

// MD5 (RFC 1321) of text as 32 lower-case hex digits.
std::string md5_string(std::string_view text);
// Base64 (RFC 4648) of n bytes.
std::string to64frombits(const unsigned char* bytes, size_t n);
// Decodes Base64 into out: a leading "+ " is skipped; stops at the end, a
// CR, or after a group holding "=". Byte count, 0 for a text beginning with
// CR, -1 for a character outside the alphabet.
int from64tobits(std::string& out, std::string_view text);

// ---------------------------------------------------------------- FTP

// Permission bits of a listing mode such as "drwxr-xr-x"; 0 if shorter.
unsigned mode_parse(std::string_view text);
// "h1,h2,h3,h4,p1,p2" to an IPv4 address; nullopt unless exactly six
// numbers 0..255.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);
std::string ftpport_create(const sockaddr_in& address);

// Block template for a connection failure code: -4 "badauth", -3 "nodns",
// -2 "noconnect", else "unknown".
const char* error_to_template(int code);

