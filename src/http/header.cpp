#include "http/header.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "http/misc.h"
#include "logging/log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Text up to (not including) its first NUL: parsers read C-string semantics.
std::string_view until_nul(std::string_view text) {
    std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Leading decimal digits, saturating instead of overflowing.
unsigned long parse_digits(std::string_view s, unsigned long cap) {
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > cap) return cap;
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
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Document Moved";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Error";
        case 501: return "Not Implemented";
        case 502: return "Service Temporarily Unavailable";
        case 503: return "Connection Failed";
        case 530: return "Login incorrect";
        default: return "Unknown";
    }
}

HeaderPtr header_new() { return std::make_unique<HEADER>(); }

HeaderPtr http_header_dup(const HEADER* h) {
    if (h == nullptr) return nullptr;
    return std::make_unique<HEADER>(*h);
}

std::size_t header_length(std::string_view text, std::size_t max) {
    std::size_t limit = std::min(max, text.size());
    for (std::size_t i = 0; i < limit; ++i) {
        if (text[i] != '\n') continue;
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
    std::snprintf(port, sizeof port, "%d", h->port);
    h->url = h->protocol.value_or("") + "://" + h->host.value_or("") + ":" + port + h->file.value_or("");
}

// ---------------------------------------------------------------------------
// Header lines

namespace {

// Well-known headers that are lifted into a plain text field (the last
// occurrence wins) and are not written back from the list.
struct TextField {
    const char* name;
    HeaderText HEADER::*field;
    int flags;  // set on the header when the line is seen
};

constexpr TextField TEXT_FIELDS[] = {
    {"Content-Encoding", &HEADER::content_encoding, 0},
    {"Accept-Encoding", &HEADER::accept_encoding, 0},
    {"Location", &HEADER::location, 0},
    {"Host", &HEADER::host_header, 0},
    {"Authorization", &HEADER::authorization, HEADER_HAS_AUTH},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate_value, 0},
    {"Proxy-Authorization", &HEADER::proxy_authorization, 0},
    {"Referer", &HEADER::referer, 0},
    {"User-Agent", &HEADER::user_agent, 0},
    {"Cache-Control", &HEADER::cache_control, 0},
    {"Expires", &HEADER::expires, 0},
    {"If-Modified-Since", &HEADER::if_modified_since, 0},
    {"Last-Modified", &HEADER::last_modified, 0},
    {"Range", &HEADER::range, 0},
    {"Via", &HEADER::via, 0},
    {"Encapsulated", &HEADER::encapsulated, 0},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, 0},
};

// keep-alive / close prefix of a Connection or Proxy-Connection value.
void set_persistence(int& field, std::string_view value) {
    if (istarts_with(value, "keep-alive")) {
        field = 1;
    } else if (istarts_with(value, "close")) {
        field = 0;
    }
}

// Applies one header line to the fields of `h`; returns the line's
// `forward` value (0 when a field holds it or it must not pass).
int apply_known_header(HEADER& h, std::string_view name, const std::string& value) {
    for (const TextField& f : TEXT_FIELDS) {
        if (iequals(name, f.name)) {
            h.*f.field = value;
            h.flags |= f.flags;
            return 0;
        }
    }
    if (iequals(name, "Content-Length")) {
        h.content_length = static_cast<unsigned>(parse_digits(value, UINT_MAX));
        h.flags |= HEADER_HAS_LENGTH;
    } else if (iequals(name, "Transfer-Encoding")) {
        if (!iequals(value, "chunked")) return 1;
        h.chunked = 1;
    } else if (iequals(name, "Content-Type")) {
        h.content_type = value;
        h.mime = value.substr(0, value.find(';'));
    } else if (iequals(name, "WWW-Authenticate")) {
        h.flags |= HEADER_HAS_AUTH;
        if (h.www_authenticate) {
            *h.www_authenticate += "\r\nWWW-Authenticate: " + value;
        } else {
            h.www_authenticate = value;
        }
    } else if (iequals(name, "X-Cache")) {
        if (h.x_cache) return 1;
        h.x_cache = value;
    } else if (iequals(name, "Keep-Alive")) {
        h.keep_alive = 1;
    } else if (iequals(name, "Connection")) {
        set_persistence(h.keep_alive, value);
    } else if (iequals(name, "Proxy-Connection")) {
        set_persistence(h.proxy_keep_alive, value);
    } else if (!iequals(name, "TE") && !iequals(name, "Trailers") && !iequals(name, "Upgrade")) {
        return 1;
    }
    return 0;
}

// One header line without its line end: split at the first ":" and add it.
void parse_header_line(HEADER& h, std::string_view line) {
    line = line.substr(0, std::min(line.size(), HEADER_LINE_MAX));
    line = line.substr(0, std::min(line.size(), line.find_first_of("\r\n")));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 >= line.size()) return;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
    HTTP_HEADER entry;
    entry.name = std::string(line.substr(0, colon));
    entry.value = std::string(value);
    entry.forward = apply_known_header(h, entry.name, entry.value);
    h.headers.push_back(std::move(entry));
}

}  // namespace

void http_header_list_parse(HEADER* h, std::string_view text) {
    text = until_nul(text);
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return;
    ++pos;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) return;  // an unterminated last line is ignored
        parse_header_line(*h, text.substr(pos, lf - pos));
        pos = lf + 1;
    }
}

// ---------------------------------------------------------------------------
// Request and response parsing

namespace {

// The first three blank-separated pieces of the whole text.
std::vector<std::string_view> first_pieces(std::string_view text, std::size_t count) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (pieces.size() < count) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i >= text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

std::string_view cut(std::string_view s, std::size_t max) { return s.substr(0, std::min(s.size(), max)); }

// "user:password@" before the first "@" of the authority; both must be
// non-empty. Each is cut to HEADER_CREDENTIAL_MAX.
void parse_credentials(HEADER& h, std::string_view authority) {
    std::size_t colon = authority.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= authority.size()) return;
    h.username = url_decode(cut(authority.substr(0, colon), HEADER_CREDENTIAL_MAX));
    h.password = url_decode(cut(authority.substr(colon + 1), HEADER_CREDENTIAL_MAX));
    h.flags |= HEADER_HAS_AUTH;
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
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        h.port = static_cast<int>(parse_number(rest.substr(colon + 1)));
        rest = rest.substr(0, colon);
    } else {
        h.flags |= HEADER_DEFAULT_PORT;
        h.port = h.type == HEADER_CONNECT ? 443 : protocol_port(*h.protocol);
    }
    h.host = lower(url_decode(rest));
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
    std::vector<std::string_view> pieces = first_pieces(text, 3);
    if (pieces.size() < 2) return malformed_request();
    auto h = header_new();
    std::string_view method = cut(pieces[0], HEADER_METHOD_MAX);
    std::string_view url = cut(pieces[1], HEADER_URL_MAX);
    if (iequals(method, "CONNECT")) {
        h->type = HEADER_CONNECT;
    } else {
        h->type = url.front() == '/' ? HEADER_ORIGIN_FORM : HEADER_PROXY_FORM;
    }
    bool http11 = pieces.size() == 3 && istarts_with(cut(pieces[2], HEADER_VERSION_MAX), "HTTP/1.1");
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
    http_header_list_parse(h.get(), text);
    if (h->flags & HEADER_HAS_LENGTH) h->flags |= HEADER_BODY_PENDING;
    h->raw = std::string(text.substr(0, header_length(text, text.size())));
    return h;
}

namespace {

HeaderPtr malformed_response(std::string_view text) {
    putlog(LOG_ERRORS | LOG_HEADER, "malformatted server response:\n%.*s", static_cast<int>(text.size()),
           text.data());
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

}  // namespace

HeaderPtr http_header_parse_response(std::string_view text) {
    text = until_nul(text);
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos || lf + 1 > HEADER_STATUS_LINE_MAX) return malformed_response(text);
    std::string_view first = text.substr(0, lf);
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    if (!looks_like_status_line(first)) {
        h->version = 0;
        h->code = 200;
        h->raw = "HTTP/1.1 200 OK\r\n\r\n";
        putlog(LOG_DEBUG | LOG_REQUESTS, "HTTP/0.9 header");
        return h;
    }
    std::vector<std::string_view> words = first_pieces(first, 2);
    if (words.size() < 2) return malformed_response(text);
    h->version = iequals(cut(words[0], 10), "HTTP/1.1") ? 2 : 1;
    long code = parse_number(cut(words[1], 10));
    if (code < 1) return malformed_response(text);
    h->code = static_cast<int>(code);
    http_header_list_parse(h.get(), text);
    h->raw = std::string(text.substr(0, header_length(text, text.size())));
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

void add_if_set(std::string& out, std::string_view name, const HeaderText& value) {
    if (value) add_line(out, name, *value);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

const char* str(const HeaderText& t) { return t ? t->c_str() : ""; }

void add_start_line(std::string& out, const HEADER& h, int kind) {
    if (h.type == HEADER_RESPONSE) {
        out += format("HTTP/1.1 %d %s", h.code, code_to_error(h.code));
    } else if (h.type == HEADER_ICAP_REQUEST) {
        out += format("%s %s ICAP/1.0", str(h.method), str(h.url));
    } else if (h.type == HEADER_ICAP_RESPONSE || h.type == HEADER_ICAP_RESPONSE2) {
        out += format("ICAP/1.0 %d %s", h.code, code_to_error(h.code));
    } else if (kind == HEADER_KIND_TO_SERVER) {
        out += format("%s %s HTTP/1.1", str(h.method), str(h.file));
    } else if (h.type == HEADER_CONNECT) {
        out += format("CONNECT %s:%d HTTP/1.1", str(h.host), h.port);
    } else if (h.username && h.password) {
        out += format("%s %s://%s:%s@%s:%d%s HTTP/1.1", str(h.method), str(h.protocol),
                      url_encode(*h.username).c_str(), url_encode(*h.password).c_str(), str(h.host),
                      h.port, str(h.file));
    } else {
        out += format("%s %s HTTP/1.1", str(h.method), str(h.url));
    }
    out += "\r\n";
}

bool is_cookie_line(const HTTP_HEADER& e) {
    return istarts_with(e.name, "Set-Cookie") || istarts_with(e.name, "Cookie");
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
                putlog(LOG_COOKIE, direction ? "blocked: incoming from %s" : "blocked: outgoing to %s", str(h.host));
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
    add_if_set(out, "Cache-Control", h.cache_control);
    add_if_set(out, "Expires", h.expires);
    add_if_set(out, "Last-Modified", h.last_modified);
    add_if_set(out, "Location", h.location);
    add_if_set(out, "WWW-Authenticate", h.www_authenticate);
    add_if_set(out, "Proxy-Authenticate", h.proxy_authenticate_value);
    add_if_set(out, "Content-Encoding", h.content_encoding);
    // Without a length or chunking the body ends with the connection.
    if (!(h.flags & HEADER_HAS_LENGTH) && !h.chunked && ctx.keepalive_client) *ctx.keepalive_client = 0;
    bool keep = ctx.keepalive_client && *ctx.keepalive_client > 0;
    add_line(out, ctx.client_request_type == HEADER_ORIGIN_FORM ? "Connection" : "Proxy-Connection",
             keep ? "keep-alive" : "close");
    add_if_set(out, "X-Cache", h.x_cache);
    add_if_set(out, "Age", h.age);
    add_if_set(out, "Warning", h.warning);
    if (h.www_authenticate) add_line(out, "Proxy-support", "Session-Based-Authentication");
}

void add_request_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    add_if_set(out, "Authorization", h.authorization);
    add_if_set(out, "If-Modified-Since", h.if_modified_since);
    add_if_set(out, "Referer", h.referer);
    add_if_set(out, "User-Agent", h.user_agent);
    add_if_set(out, "Range", h.range);
    add_if_set(out, "Accept-Encoding", h.accept_encoding);
    if (h.type != HEADER_CONNECT && h.port == protocol_port(h.protocol.value_or(""))) {
        add_line(out, "Host", str(h.host));
    } else {
        add_line(out, "Host", format("%s:%d", str(h.host), h.port));
    }
    add_line(out, "Connection", ctx.keepalive_server > 0 ? "keep-alive" : "close");
    add_if_set(out, "X-Forwarded-For", h.x_forwarded_for);
    add_if_set(out, "Via", h.via);
    add_if_set(out, "Encapsulated", h.encapsulated);
}

void add_proxy_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    add_line(out, "Proxy-Connection", "keep-alive");
    const HeaderText* auth = ctx.conn_proxy_authorization;
    if (auth == nullptr || !*auth || (*auth)->empty()) auth = ctx.request_proxy_authorization;
    if (auth != nullptr && *auth) add_line(out, "Proxy-Authorization", **auth);
    add_if_set(out, "Cache-Control", h.cache_control);
}

}  // namespace

void header_cookie_hook_set(CookieFilterHook hook) { cookie_hook = std::move(hook); }

void header_serialise(std::string& out, HEADER& h, HeaderSendContext& ctx, int kind) {
    add_start_line(out, h, kind);
    add_list(out, h, ctx);
    if (h.content_type && !h.content_type->empty()) add_line(out, "Content-Type", *h.content_type);
    if (h.flags & HEADER_HAS_LENGTH) add_line(out, "Content-Length", std::to_string(h.content_length));
    if (h.chunked) add_line(out, "Transfer-Encoding", "chunked");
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
    std::string basic = format("Basic realm=\"%s\"", realm ? realm : "");
    h->headers.push_back({1, name, basic.substr(0, std::min<std::size_t>(basic.size(), 8190))});
    return h;
}

void conditional_header(HEADER* h, std::time_t modified) {
    std::tm tm{};
    localtime_r(&modified, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
    h->if_modified_since = text;
}
