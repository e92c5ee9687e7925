#include "http/header.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>

#include "http/text.h"
#include "http/time_util.h"
#include "http/url.h"
#include "logging/log.h"
#include "runtime/ip_address.h"

namespace {

// Blanks that separate the words of a start line, as a table: the scan over
// a URL is the longest character loop of request parsing.
constexpr std::array<bool, 256> BLANKS = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = true;
    return table;
}();

bool is_blank(char c) {
    return BLANKS[static_cast<unsigned char>(c)];
}

// ASCII lower case as a table: one load per character in the name
// comparisons below, which run for every header line.
constexpr std::array<char, 256> ASCII_LOWER = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return table;
}();

constexpr char ascii_lower(char c) {
    return ASCII_LOWER[static_cast<unsigned char>(c)];
}

std::string lower(std::string_view s) {
    std::string out(s);
    string_tolower(out);
    return out;
}

// Case-insensitive comparisons with a text known to hold no upper-case
// letter. They fold ASCII letters only, as strncasecmp does in the C locale
// the proxy runs in, without a library call per comparison.
constexpr bool iequals_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (ascii_lower(s[i]) != lower[i]) return false;
    }
    return true;
}

constexpr bool istarts_with_lower(std::string_view s, std::string_view lower_prefix) {
    return s.size() >= lower_prefix.size() &&
           iequals_lower(s.substr(0, lower_prefix.size()), lower_prefix);
}

// Text up to (not including) its first NUL: parsers read C-string semantics.
std::string_view until_nul(std::string_view text) {
    std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Leading decimal digits, saturating instead of overflowing.
std::uint64_t parse_digits(std::string_view s, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (cap - digit) / 10) return cap;
        v = v * 10 + digit;
    }
    return v;
}

// Signed decimal number after optional blanks, as atoi reads it, saturated.
long parse_number(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long v = static_cast<long>(parse_digits(s.substr(i), INT_MAX));
    return negative ? -v : v;
}

}  // namespace

const char* code_to_error(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Document Moved";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Service Temporarily Unavailable";
        case 503:
            return "Connection Failed";
        case 505:
            return "HTTP Version Not Supported";
        case 530:
            return "Login incorrect";
        default:
            return "Unknown";
    }
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

// Storage of released header records, kept per thread for the next ones: a
// worker makes a request and a response record for every exchange, and at
// about 1.3 KiB a record is past the allocator's per-thread caches, which
// makes its allocation and release cost more than its parse. Records are
// always destroyed before their storage is kept; the blocks come from (and
// go back to) the plain operator new of a HEADER.
class SpareHeaders {
  public:
    void* take() { return count_ > 0 ? blocks_[--count_] : ::operator new(sizeof(HEADER)); }
    void give(void* block) {
        if (count_ != MAX) {
            blocks_[count_++] = block;
        } else {
            ::operator delete(block);
        }
    }
    ~SpareHeaders();

  private:
    // Under AddressSanitizer nothing is kept, so that a record used after
    // its release is still caught.
    static constexpr std::size_t MAX = UNDER_ASAN ? 0 : 4;
    void* blocks_[MAX + 1] = {};
    std::size_t count_ = 0;
};

// Set when the calling thread's SpareHeaders is gone (the thread ends):
// records released by later thread-exit code are freed at once.
thread_local bool spare_headers_gone = false;
thread_local SpareHeaders spare_headers;

SpareHeaders::~SpareHeaders() {
    spare_headers_gone = true;
    while (count_ > 0) ::operator delete(blocks_[--count_]);
}

}  // namespace

void HeaderDelete::operator()(HEADER* header) const {
    header->~HEADER();
    if (spare_headers_gone) {
        ::operator delete(header);
    } else {
        spare_headers.give(header);
    }
}

// Every member of HEADER has its own initialiser, so default-initialisation
// gives the same record as value-initialisation without first zeroing its
// 1.3 KiB.
HeaderPtr header_new() {
    void* block = spare_headers_gone ? ::operator new(sizeof(HEADER)) : spare_headers.take();
    return HeaderPtr(new (block) HEADER);
}

HeaderPtr http_header_dup(const HEADER* h) {
    if (h == nullptr) return nullptr;
    return std::make_unique<HEADER>(*h);
}

std::size_t header_length(std::string_view text, std::size_t max) {
    std::size_t limit = std::min(max, text.size());
    std::string_view head = text.substr(0, limit);
    for (std::size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] == '\r') ++j;
        if (j < text.size() && text[j] == '\n') return std::min(j + 1, limit);
    }
    return limit;
}

bool detect_end_of_headers(const char* buf, std::size_t n) {
    if (n <= 3) return false;
    for (std::size_t i = n - 3; i <= n; ++i) {
        if (buf[i] != '\r' && buf[i] != '\n' && buf[i] != '\0') return false;
    }
    return true;
}

int header_type(const char* text, std::size_t len) {
    return strncasecmp(text, "HTTP/", std::min<std::size_t>(5, len)) == 0 ? 1 : 3;
}

void header_complete(HEADER* h) {
    char port[16];
    char* port_end = std::to_chars(port, port + sizeof port, h->port).ptr;
    std::string_view protocol = h->protocol ? std::string_view(*h->protocol) : "";
    std::string_view host = h->host ? std::string_view(*h->host) : "";
    std::string_view file = h->file ? std::string_view(*h->file) : "";
    std::string& url = h->url.emplace();
    url.reserve(protocol.size() + host.size() + file.size() + 4 +
                static_cast<std::size_t>(port_end - port));
    url.append(protocol)
        .append("://")
        .append(host)
        .append(1, ':')
        .append(port, port_end)
        .append(file);
}

// ---------------------------------------------------------------------------
// Header lines

namespace {

// How a well-known header line is applied to the fields of HEADER.
enum class Known : unsigned char {
    text,  // a text field; the last occurrence wins
    content_length,
    transfer_encoding,  // only the value "chunked" is taken
    content_type,
    www_authenticate,  // occurrences accumulate
    x_cache,           // only the first occurrence is taken
    keep_alive,
    connection,
    proxy_connection,
    dropped,  // no field, never forwarded
};

struct KnownHeader {
    std::string_view name;  // in lower case
    Known kind;
    HeaderText HEADER::*field = nullptr;  // for Known::text
    int flags = 0;                        // set on the header when the line is seen
};

// Ordered by name length, so that a lookup compares only the names of the
// line's length (see KNOWN_BY_LENGTH).
constexpr KnownHeader KNOWN_HEADERS[] = {
    {"te", Known::dropped},
    {"via", Known::text, &HEADER::via},
    {"host", Known::text, &HEADER::host_header},
    {"range", Known::text, &HEADER::range},
    {"expires", Known::text, &HEADER::expires},
    {"referer", Known::text, &HEADER::referer},
    {"upgrade", Known::dropped},
    {"x-cache", Known::x_cache},
    {"location", Known::text, &HEADER::location},
    {"trailers", Known::dropped},
    {"keep-alive", Known::keep_alive},
    {"user-agent", Known::text, &HEADER::user_agent},
    {"connection", Known::connection},
    {"content-type", Known::content_type},
    {"encapsulated", Known::text, &HEADER::encapsulated},
    {"authorization", Known::text, &HEADER::authorization, HEADER_HAS_AUTH},
    {"cache-control", Known::text, &HEADER::cache_control},
    {"last-modified", Known::text, &HEADER::last_modified},
    {"content-length", Known::content_length},
    {"accept-encoding", Known::text, &HEADER::accept_encoding},
    {"x-forwarded-for", Known::text, &HEADER::x_forwarded_for},
    {"content-encoding", Known::text, &HEADER::content_encoding},
    {"proxy-connection", Known::proxy_connection},
    {"www-authenticate", Known::www_authenticate},
    {"if-modified-since", Known::text, &HEADER::if_modified_since},
    {"transfer-encoding", Known::transfer_encoding},
    {"proxy-authenticate", Known::text, &HEADER::proxy_authenticate_value},
    {"proxy-authorization", Known::text, &HEADER::proxy_authorization},
};

constexpr std::size_t KNOWN_NAME_MAX = 19;

// KNOWN_BY_LENGTH[n]: the range of KNOWN_HEADERS whose names are n long.
struct KnownRange {
    unsigned char begin = 0, end = 0;
};
constexpr std::array<KnownRange, KNOWN_NAME_MAX + 1> KNOWN_BY_LENGTH = [] {
    std::array<KnownRange, KNOWN_NAME_MAX + 1> ranges{};
    for (unsigned char i = 0; i < std::size(KNOWN_HEADERS); ++i) {
        KnownRange& r = ranges[KNOWN_HEADERS[i].name.size()];
        if (r.end == 0) r.begin = i;
        r.end = static_cast<unsigned char>(i + 1);
    }
    return ranges;
}();

constexpr bool known_headers_ordered() {
    for (std::size_t i = 1; i < std::size(KNOWN_HEADERS); ++i) {
        if (KNOWN_HEADERS[i - 1].name.size() > KNOWN_HEADERS[i].name.size()) return false;
    }
    return KNOWN_HEADERS[std::size(KNOWN_HEADERS) - 1].name.size() == KNOWN_NAME_MAX;
}
static_assert(known_headers_ordered(), "KNOWN_HEADERS must be ordered by name length");

const KnownHeader* known_header(std::string_view name) {
    if (name.size() > KNOWN_NAME_MAX) return nullptr;
    KnownRange r = KNOWN_BY_LENGTH[name.size()];
    for (unsigned i = r.begin; i < r.end; ++i) {
        if (iequals_lower(name, KNOWN_HEADERS[i].name)) return &KNOWN_HEADERS[i];
    }
    return nullptr;
}

// keep-alive / close prefix of a Connection or Proxy-Connection value.
void set_persistence(int& field, std::string_view value) {
    if (istarts_with_lower(value, "keep-alive")) {
        field = 1;
    } else if (istarts_with_lower(value, "close")) {
        field = 0;
    }
}

// Applies one header line to the fields of `h`; returns the line's
// `forward` value (0 when a field holds it or it must not pass).
int apply_known_header(HEADER& h, std::string_view name, const std::string& value) {
    const KnownHeader* known = known_header(name);
    if (known == nullptr) return 1;
    switch (known->kind) {
        case Known::text:
            // Cache-Control is a list: its lines add up (RFC 9110 section
            // 5.3); every other field keeps its last line.
            if (known->field == &HEADER::cache_control && h.cache_control)
                *h.cache_control += ", " + value;
            else
                h.*known->field = value;
            h.flags |= known->flags;
            break;
        case Known::content_length:
            h.content_length = parse_digits(value, BODY_LENGTH_MAX);
            h.flags |= HEADER_HAS_LENGTH;
            break;
        case Known::transfer_encoding:
            if (!iequals_lower(value, "chunked")) return 1;
            h.chunked = 1;
            break;
        case Known::content_type:
            h.content_type = value;
            h.mime = std::string_view(value).substr(0, value.find(';'));
            break;
        case Known::www_authenticate:
            h.flags |= HEADER_HAS_AUTH;
            if (h.www_authenticate) {
                h.www_authenticate->append("\r\nWWW-Authenticate: ").append(value);
            } else {
                h.www_authenticate = value;
            }
            break;
        case Known::x_cache:
            if (h.x_cache) return 1;
            h.x_cache = value;
            break;
        case Known::keep_alive:
            h.keep_alive = 1;
            break;
        case Known::connection:
            set_persistence(h.keep_alive, value);
            break;
        case Known::proxy_connection:
            set_persistence(h.proxy_keep_alive, value);
            break;
        case Known::dropped:
            break;
    }
    return 0;
}

// Room for the lines of a typical message, so that the list does not grow
// line by line (and stays within the allocator's small-block cache).
constexpr std::size_t TYPICAL_HEADER_LINES = 12;

// One header line without its line feed: split at the first ":" and add it.
void parse_header_line(HEADER& h, std::string_view line) {
    line = line.substr(0, std::min(line.size(), HEADER_LINE_MAX));
    line = line.substr(0, line.find('\r'));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 >= line.size()) return;
    std::size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    if (h.headers.capacity() == 0) h.headers.reserve(TYPICAL_HEADER_LINES);
    h.headers.push_back(
        HTTP_HEADER{1, std::string(line.data(), colon), std::string(line.substr(value_start))});
    HTTP_HEADER& entry = h.headers.back();
    entry.forward = apply_known_header(h, entry.name, entry.value);
}

// http_header_list_parse on a text already cut at its first NUL. Returns
// where the loop stopped: the start of the line that ended it (an empty
// line, or a last line without a line feed), text.size(), or npos when the
// text has no line feed at all.
std::size_t parse_header_lines(HEADER& h, std::string_view text) {
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return pos;
    ++pos;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) return pos;  // an unterminated last line is ignored
        parse_header_line(h, text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return pos;
}

// header_length(text, text.size()) given where parse_header_lines stopped,
// without scanning the lines again: every line feed before `stop` is
// followed by a line that begins with neither CR nor LF, so only the line
// at `stop` can be the empty line.
std::size_t block_length(std::string_view text, std::size_t stop) {
    if (stop >= text.size() || (text[stop] != '\r' && text[stop] != '\n')) return text.size();
    std::size_t j = stop;
    while (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') return j + 1;
    return header_length(text, text.size());  // a stray CR: the search goes on
}

}  // namespace

void http_header_list_parse(HEADER* h, std::string_view text) {
    parse_header_lines(*h, until_nul(text));
}

// ---------------------------------------------------------------------------
// Request and response parsing

namespace {

// Up to three blank-separated pieces of a text.
struct Pieces {
    std::array<std::string_view, 3> piece;
    std::size_t count = 0;
};

// The first `wanted` (at most 3) blank-separated pieces of the whole text.
Pieces first_pieces(std::string_view text, std::size_t wanted) {
    Pieces pieces;
    std::size_t i = 0;
    while (pieces.count < wanted) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i >= text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        pieces.piece[pieces.count++] = text.substr(start, i - start);
    }
    return pieces;
}

std::string_view cut(std::string_view s, std::size_t max) {
    return s.substr(0, std::min(s.size(), max));
}

// "user:password@" before the first "@" of the authority; both must be
// non-empty. Each is cut to HEADER_CREDENTIAL_MAX.
void parse_credentials(HEADER& h, std::string_view authority) {
    std::size_t colon = authority.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= authority.size()) return;
    h.username = url_decode(cut(authority.substr(0, colon), HEADER_CREDENTIAL_MAX));
    h.password = url_decode(cut(authority.substr(colon + 1), HEADER_CREDENTIAL_MAX));
    h.flags |= HEADER_HAS_AUTH;
}

// The default port of a request without one in its URL.
int default_port(const HEADER& h) {
    return h.type == HEADER_CONNECT ? 443 : protocol_port(*h.protocol);
}

// "[IPv6]" or "[IPv6]:port" (credentials and path already taken off). The
// host keeps its brackets, so that every "host:port" the proxy writes from
// it stays readable. False for an unbalanced bracket, a text that is no IPv6
// address, a zone identifier, anything but ":port" after the "]", or a port
// that is not a number up to 65535 (0 reads as for a named host, and fails
// at the connect).
bool parse_ip_literal_host(HEADER& h, std::string_view authority) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !ip_literal_valid(authority.substr(0, close + 1)))
        return false;
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) {
        h.flags |= HEADER_DEFAULT_PORT;
        h.port = default_port(h);
    } else {
        std::string_view digits = after.substr(1);
        if (after.front() != ':' || digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        long port = parse_number(digits);
        if (port > 65535) return false;
        h.port = static_cast<int>(port);
    }
    h.host = lower(authority.substr(0, close + 1));
    header_complete(&h);
    return true;
}

// Authority and path of an absolute-form or CONNECT URL. False if malformed.
bool parse_absolute_url(HEADER& h, std::string_view url) {
    std::string_view rest = url;
    if (h.type == HEADER_PROXY_FORM) {
        std::size_t colon = url.find(':');
        if (colon == std::string_view::npos || url.size() - colon - 1 < 2) return false;
        h.protocol = lower(url.substr(0, colon));
        rest = url.substr(std::min(url.size(), colon + 3));  // past "://"
    } else {
        h.protocol = "connect";
    }
    std::size_t slash = rest.find('/');
    h.file = slash == std::string_view::npos ? std::string("/") : url_path_fix(rest.substr(slash));
    rest = rest.substr(0, std::min(rest.size(), slash));
    std::size_t at = rest.find('@');
    if (at != std::string_view::npos) {
        parse_credentials(h, rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    if (!rest.empty() && rest.front() == '[') return parse_ip_literal_host(h, rest);
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        h.port = static_cast<int>(parse_number(rest.substr(colon + 1)));
        rest = rest.substr(0, colon);
    } else {
        h.flags |= HEADER_DEFAULT_PORT;
        h.port = default_port(h);
    }
    std::string host = url_decode(rest);
    if (!url_host_normalise(host)) return false;
    h.host = std::move(host);
    header_complete(&h);
    return true;
}

HeaderPtr malformed_request() {
    putlog(LOG_ERRORS | LOG_SECURITY, "malformatted request header");
    return nullptr;
}

}  // namespace

HeaderPtr http_header_parse_request(std::string_view text) {
    text = until_nul(text);
    Pieces pieces = first_pieces(text, 3);
    if (pieces.count < 2) return malformed_request();
    auto h = header_new();
    std::string_view method = cut(pieces.piece[0], HEADER_METHOD_MAX);
    std::string_view url = cut(pieces.piece[1], HEADER_URL_MAX);
    if (iequals_lower(method, "connect")) {
        h->type = HEADER_CONNECT;
    } else {
        h->type = url.front() == '/' ? HEADER_ORIGIN_FORM : HEADER_PROXY_FORM;
    }
    bool http11 = pieces.count == 3 &&
                  istarts_with_lower(cut(pieces.piece[2], HEADER_VERSION_MAX), "http/1.1");
    h->version = http11 ? 2 : 1;
    if (http11) {
        if (h->type == HEADER_ORIGIN_FORM) {
            h->keep_alive = 1;
        } else {
            h->proxy_keep_alive = 1;
        }
    }
    if (h->type == HEADER_ORIGIN_FORM) {
        h->protocol = "http";
        h->port = 80;
        h->file = url_path_fix(url);
    } else if (!parse_absolute_url(*h, url)) {
        return malformed_request();
    }
    h->method = std::string(method);
    std::size_t stop = parse_header_lines(*h, text);
    if (h->flags & HEADER_HAS_LENGTH) h->flags |= HEADER_BODY_PENDING;
    h->raw = std::string(text.substr(0, block_length(text, stop)));
    return h;
}

namespace {

HeaderPtr malformed_response(std::string_view text) {
    putlog(LOG_ERRORS | LOG_HEADER, "malformatted server response:\n%.*s",
           static_cast<int>(text.size()), text.data());
    return nullptr;
}

// True when the status line reads as up to 10 characters, "/", a
// character, ".", a character, blanks and a number.
bool looks_like_status_line(std::string_view line) {
    std::size_t slash = line.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash > 10) return false;
    std::size_t i = slash + 1;
    if (i + 3 > line.size() || line[i + 1] != '.') return false;
    i += 3;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
    return i < line.size() && line[i] >= '0' && line[i] <= '9';
}

// A status code is exactly three digits, 100 to 999.
bool is_status_code(std::string_view s) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return s.size() == 3 && s[0] != '0' && digit(s[0]) && digit(s[1]) && digit(s[2]);
}

}  // namespace

HeaderPtr http_header_parse_response(std::string_view text) {
    text = until_nul(text);
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos || lf + 1 > HEADER_STATUS_LINE_MAX)
        return malformed_response(text);
    std::string_view first = text.substr(0, lf);
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    // A line that starts as an HTTP version is a status line, even a broken
    // one: taking it for the body of an HTTP/0.9 answer would pass garbage
    // on as a 200.
    if (!istarts_with_lower(first, "http/") && !looks_like_status_line(first)) {
        h->version = 0;
        h->code = 200;
        h->raw = "HTTP/1.1 200 OK\r\n\r\n";
        putlog(LOG_DEBUG | LOG_REQUESTS, "HTTP/0.9 header");
        return h;
    }
    Pieces words = first_pieces(first, 2);
    if (words.count < 2) return malformed_response(text);
    h->version = iequals_lower(cut(words.piece[0], 10), "http/1.1") ? 2 : 1;
    if (!is_status_code(words.piece[1])) return malformed_response(text);
    h->code = static_cast<int>(parse_number(words.piece[1]));
    std::size_t stop = parse_header_lines(*h, text);
    h->raw = std::string(text.substr(0, block_length(text, stop)));
    if (h->code == 401 || h->code == 407) h->flags |= HEADER_HAS_AUTH;
    return h;
}

// ---------------------------------------------------------------------------
// Serialisation

namespace {

// Set once at start-up by the cookie filter, before any worker runs.
CookieFilterHook cookie_hook;

void add_line(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

// A line of a fixed name: `label` is the name with its ": ".
void add_labelled(std::string& out, std::string_view label, std::string_view value) {
    out.append(label).append(value).append("\r\n");
}

void add_if_set(std::string& out, std::string_view label, const HeaderText& value) {
    if (value) add_labelled(out, label, *value);
}

// A text field as a C string, as the start line has always written it
// (up to a NUL, empty when absent).
std::string_view str(const HeaderText& t) {
    return t ? std::string_view(t->c_str()) : std::string_view();
}

void add_number(std::string& out, long value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "host:port"
void add_host_port(std::string& out, const HEADER& h) {
    out.append(str(h.host)).append(1, ':');
    add_number(out, h.port);
}

void add_status(std::string& out, std::string_view protocol, int code) {
    out.append(protocol).append(1, ' ');
    add_number(out, code);
    out.append(1, ' ').append(code_to_error(code));
}

// User name or password in the start line to an upstream proxy, encoded as
// url_encode does, except that "/", "+" and bytes from 0x80 up are escaped
// too: a decoded "/" must not end the authority early (and send the request
// elsewhere), a "+" must not come back as a blank, and the line stays ASCII.
std::string credential_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u == ',' || u == '-' || u == '.') {
            out += c;
        } else if (u == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out;
}

void add_start_line(std::string& out, const HEADER& h, int kind) {
    if (h.type == HEADER_RESPONSE) {
        add_status(out, "HTTP/1.1", h.code);
    } else if (h.type == HEADER_ICAP_REQUEST) {
        out.append(str(h.method)).append(1, ' ').append(str(h.url)).append(" ICAP/1.0");
    } else if (h.type == HEADER_ICAP_RESPONSE || h.type == HEADER_ICAP_RESPONSE2) {
        add_status(out, "ICAP/1.0", h.code);
    } else if (kind == HEADER_KIND_TO_SERVER) {
        out.append(str(h.method)).append(1, ' ').append(str(h.file)).append(" HTTP/1.1");
    } else if (h.type == HEADER_CONNECT) {
        out.append("CONNECT ");
        add_host_port(out, h);
        out.append(" HTTP/1.1");
    } else if (h.username && h.password) {
        out.append(str(h.method)).append(1, ' ').append(str(h.protocol)).append("://");
        out.append(credential_encode(*h.username))
            .append(1, ':')
            .append(credential_encode(*h.password))
            .append(1, '@');
        add_host_port(out, h);
        out.append(str(h.file)).append(" HTTP/1.1");
    } else {
        out.append(str(h.method)).append(1, ' ').append(str(h.url)).append(" HTTP/1.1");
    }
    out.append("\r\n");
}

bool is_cookie_line(const HTTP_HEADER& e) {
    return istarts_with_lower(e.name, "set-cookie") || istarts_with_lower(e.name, "cookie");
}

// Writes the header list; cookie lines of HTTP messages pass the cookie filter.
void add_list(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    const HeaderList& list = (h.flags & HEADER_FILTERED) ? h.filtered_headers : h.headers;
    bool http = h.type >= HEADER_CONNECT && h.type <= HEADER_ORIGIN_FORM;
    int direction = h.type == HEADER_RESPONSE ? 1 : 0;
    for (const HTTP_HEADER& e : list) {
        if (http && cookie_hook && is_cookie_line(e)) {
            std::string rebuilt;
            int verdict = cookie_hook(direction, ctx.conn, e, rebuilt);
            if (verdict < 0) {
                putlog(LOG_COOKIE,
                       direction ? "blocked: incoming from %s" : "blocked: outgoing to %s",
                       h.host ? h.host->c_str() : "");
                continue;
            }
            if (verdict > 0) {
                add_line(out, e.name, rebuilt);
                continue;
            }
        }
        if (e.forward == 1) add_line(out, e.name, e.value);
    }
}

void add_response_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    add_if_set(out, "Cache-Control: ", h.cache_control);
    add_if_set(out, "Expires: ", h.expires);
    add_if_set(out, "Last-Modified: ", h.last_modified);
    add_if_set(out, "Location: ", h.location);
    add_if_set(out, "WWW-Authenticate: ", h.www_authenticate);
    add_if_set(out, "Proxy-Authenticate: ", h.proxy_authenticate_value);
    add_if_set(out, "Content-Encoding: ", h.content_encoding);
    // Without a length or chunking the body ends with the connection.
    if (!(h.flags & HEADER_HAS_LENGTH) && !h.chunked && ctx.keepalive_client)
        *ctx.keepalive_client = 0;
    bool keep = ctx.keepalive_client && *ctx.keepalive_client > 0;
    out.append(ctx.client_request_type == HEADER_ORIGIN_FORM ? "Connection: "
                                                             : "Proxy-Connection: ");
    out.append(keep ? "keep-alive\r\n" : "close\r\n");
    add_if_set(out, "X-Cache: ", h.x_cache);
    add_if_set(out, "Age: ", h.age);
    add_if_set(out, "Warning: ", h.warning);
    if (h.www_authenticate) out.append("Proxy-support: Session-Based-Authentication\r\n");
}

void add_request_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    add_if_set(out, "Authorization: ", h.authorization);
    add_if_set(out, "If-Modified-Since: ", h.if_modified_since);
    add_if_set(out, "Referer: ", h.referer);
    add_if_set(out, "User-Agent: ", h.user_agent);
    add_if_set(out, "Range: ", h.range);
    add_if_set(out, "Accept-Encoding: ", h.accept_encoding);
    if (h.type != HEADER_CONNECT && h.port == protocol_port(h.protocol.value_or(""))) {
        add_labelled(out, "Host: ", str(h.host));
    } else {
        out.append("Host: ");
        add_host_port(out, h);
        out.append("\r\n");
    }
    out.append(ctx.keepalive_server > 0 ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    add_if_set(out, "X-Forwarded-For: ", h.x_forwarded_for);
    add_if_set(out, "Via: ", h.via);
    add_if_set(out, "Encapsulated: ", h.encapsulated);
}

void add_proxy_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    out.append("Proxy-Connection: keep-alive\r\n");
    const HeaderText* auth = ctx.conn_proxy_authorization;
    if (auth == nullptr || !*auth || (*auth)->empty()) auth = ctx.request_proxy_authorization;
    if (auth != nullptr && *auth) add_labelled(out, "Proxy-Authorization: ", **auth);
    add_if_set(out, "Cache-Control: ", h.cache_control);
}

// Room for the whole text in most cases: the lines of the list plus the
// start line and the lines written from fields.
std::size_t serialised_size_estimate(const HEADER& h) {
    const HeaderList& list = (h.flags & HEADER_FILTERED) ? h.filtered_headers : h.headers;
    std::size_t size = 512 + (h.url ? h.url->size() : 0);
    for (const HTTP_HEADER& e : list) size += e.name.size() + e.value.size() + 4;
    return size;
}

}  // namespace

bool header_field_clear(HEADER& h, std::string_view name) {
    const KnownHeader* known = known_header(name);
    if (known == nullptr) return true;
    switch (known->kind) {
        case Known::text:
            // Host is written from the request's host: a request needs it.
            if (known->field == &HEADER::host_header) return false;
            (h.*known->field).reset();
            return true;
        case Known::content_type:
            h.content_type.reset();
            return true;
        case Known::www_authenticate:
            h.www_authenticate.reset();
            return true;
        case Known::x_cache:
            h.x_cache.reset();
            return true;
        case Known::dropped:
            return true;
        case Known::content_length:
        case Known::transfer_encoding:
        case Known::keep_alive:
        case Known::connection:
        case Known::proxy_connection:
            break;
    }
    return false;
}

void header_cookie_hook_set(CookieFilterHook hook) {
    cookie_hook = std::move(hook);
}

void header_serialise(std::string& out, HEADER& h, HeaderSendContext& ctx, int kind) {
    out.reserve(out.size() + serialised_size_estimate(h));
    add_start_line(out, h, kind);
    add_list(out, h, ctx);
    if (h.content_type && !h.content_type->empty())
        add_labelled(out, "Content-Type: ", *h.content_type);
    if (h.flags & HEADER_HAS_LENGTH) {
        out.append("Content-Length: ");
        add_number(out, h.content_length);
        out.append("\r\n");
    }
    if (h.chunked) out.append("Transfer-Encoding: chunked\r\n");
    if (kind == HEADER_KIND_TO_CLIENT) {
        add_response_fields(out, h, ctx);
    } else if (kind == HEADER_KIND_TO_PROXY || kind == HEADER_KIND_TO_SERVER) {
        if (kind == HEADER_KIND_TO_PROXY) add_proxy_fields(out, h, ctx);
        add_request_fields(out, h, ctx);
    }
    out += "\r\n";
}

// ---------------------------------------------------------------------------
// Ready-made headers

HeaderPtr auth_header(bool www, bool negotiate, const char* realm) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->code = www ? 401 : 407;
    h->flags |= HEADER_HAS_LENGTH;
    h->content_length = 0;
    const char* name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (negotiate) {
        h->headers.push_back({1, name, "Negotiate"});
        h->headers.push_back({1, name, "NTLM"});
    }
    std::string basic = std::string("Basic realm=\"") + (realm ? realm : "") + "\"";
    h->headers.push_back({1, name, basic.substr(0, std::min<std::size_t>(basic.size(), 8190))});
    return h;
}

void conditional_header(HEADER* h, std::time_t modified) {
    h->if_modified_since = http_date_shifted(modified);
}

std::string header_text_without(std::string_view text, std::string_view name) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line =
            text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        const std::size_t colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        while (!field.empty() && blank(field.front())) field.remove_prefix(1);
        while (!field.empty() && blank(field.back())) field.remove_suffix(1);
        const bool drop = colon != std::string_view::npos && field.size() == name.size() &&
                          strncasecmp(field.data(), name.data(), name.size()) == 0;
        if (!drop) out.append(line);
        text.remove_prefix(line.size());
    }
    return out;
}

std::string header_text_without_proxy_credentials(std::string_view raw) {
    static constexpr std::string_view NAME = "proxy-authorization:";
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        end = end == std::string::npos ? raw.size() : end + 1;
        const std::string_view line(raw.data() + pos, end - pos);
        bool secret = line.size() > NAME.size();
        for (std::size_t i = 0; secret && i < NAME.size(); ++i)
            secret = std::tolower(static_cast<unsigned char>(line[i])) == NAME[i];
        if (secret)
            out.append("Proxy-Authorization: (hidden)\r\n");
        else
            out.append(line);
        pos = end;
    }
    return out;
}

void header_remove_proxy_credentials(HEADER& h) {
    h.proxy_authorization.reset();
    const auto named = [](const HTTP_HEADER& line) {
        return strcasecmp(line.name.c_str(), "Proxy-Authorization") == 0;
    };
    std::erase_if(h.headers, named);
    std::erase_if(h.filtered_headers, named);
    // The received text keeps a mark where the line was, so that the
    // headers page still shows that credentials came.
    if (h.raw) h.raw = header_text_without_proxy_credentials(*h.raw);
}
