#include "http/framing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "http/text_scan.h"
#include "runtime/ip_address.h"

namespace {

// tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
// "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool all_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

std::size_t skip_ows(std::string_view s, std::size_t p) {
    while (p < s.size() && is_ows(s[p])) ++p;
    return p;
}

std::size_t skip_token(std::string_view s, std::size_t p) {
    while (p < s.size() && is_token_char(s[p])) ++p;
    return p;
}

// Index after the quoted-string that starts at s[p] (a DQUOTE), or npos.
std::size_t quoted_string_end(std::string_view s, std::size_t p) {
    for (++p; p < s.size(); ++p) {
        const auto c = static_cast<unsigned char>(s[p]);
        if (c == '"') return p + 1;
        if (c == '\\') {
            if (++p >= s.size()) return std::string_view::npos;
            const auto q = static_cast<unsigned char>(s[p]);
            if (q != '\t' && (q < 0x20 || q == 0x7F)) return std::string_view::npos;
            continue;
        }
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// A parameter value: token or quoted-string. Index after it, or npos.
std::size_t skip_parameter_value(std::string_view s, std::size_t p) {
    if (p < s.size() && s[p] == '"') return quoted_string_end(s, p);
    const std::size_t end = skip_token(s, p);
    return end == p ? std::string_view::npos : end;
}

// The transfer codings named by the Transfer-Encoding lines, in order.
struct Codings {
    std::vector<std::string_view> names;
    bool chunked_with_parameters = false;
};

// Parses one Transfer-Encoding value (a list of transfer-coding, empty
// elements allowed) into `out`. False when it does not follow the grammar.
bool parse_codings(std::string_view s, Codings& out) {
    std::size_t p = 0;
    for (;;) {
        p = skip_ows(s, p);
        if (p >= s.size()) return true;
        if (s[p] == ',') {
            ++p;
            continue;
        }
        const std::size_t name_end = skip_token(s, p);
        if (name_end == p) return false;
        const std::string_view name = s.substr(p, name_end - p);
        out.names.push_back(name);
        p = skip_ows(s, name_end);
        while (p < s.size() && s[p] == ';') {
            // transfer-parameter = token BWS "=" BWS ( token / quoted-string )
            p = skip_ows(s, p + 1);
            const std::size_t param_end = skip_token(s, p);
            if (param_end == p) return false;
            p = skip_ows(s, param_end);
            if (p >= s.size() || s[p] != '=') return false;
            p = skip_parameter_value(s, skip_ows(s, p + 1));
            if (p == std::string_view::npos) return false;
            p = skip_ows(s, p);
            if (iequals(name, "chunked")) out.chunked_with_parameters = true;
        }
        if (p < s.size() && s[p] != ',') return false;
    }
}

Framing invalid(std::string_view reason) {
    Framing f;
    f.kind = BodyFraming::invalid;
    f.reason = reason;
    return f;
}

Framing transfer_coding_framing(const FramingInput& in) {
    Framing out;
    out.length_dropped = !in.content_length.empty();
    Codings codings;
    for (std::string_view value : in.transfer_encoding)
        if (!parse_codings(value, codings)) return invalid("invalid Transfer-Encoding");
    if (codings.names.empty()) return invalid("empty Transfer-Encoding");
    if (codings.chunked_with_parameters) return invalid("invalid Transfer-Encoding");
    if (in.http10) {
        if (in.request) return invalid("Transfer-Encoding in an HTTP/1.0 request");
        out.kind = BodyFraming::until_close;
        return out;
    }
    int chunked = 0;
    for (std::string_view name : codings.names) {
        if (iequals(name, "chunked")) {
            ++chunked;
        } else if (!iequals(name, "identity")) {
            out.other_codings = true;
        }
    }
    if (chunked > 1) return invalid("chunked applied more than once");
    if (!iequals(codings.names.back(), "chunked")) {
        if (in.request) return invalid("Transfer-Encoding does not end in chunked");
        out.kind = BodyFraming::until_close;
        out.other_codings = true;
        return out;
    }
    out.kind = BodyFraming::chunked;
    return out;
}

// Lines of a text: LF ends a line, a CR right before it is not part of it.
struct LineCursor {
    std::string_view text;
    std::size_t pos = 0;

    bool next(std::string_view& line) {
        if (pos >= text.size()) return false;
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        line = line_content(text.substr(pos, end - pos));
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        return true;
    }
};

// NUL or CR in a line (its line end already taken off). A plain loop:
// find_first_of with a set looks the set up once per byte.
bool has_bad_byte(std::string_view line) {
    for (char c : line)
        if (c == '\0' || c == '\r') return true;
    return false;
}

bool is_http_version(std::string_view v) {
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && is_digit(v[5]) && v[6] == '.' &&
           is_digit(v[7]);
}

// Bytes of a request target: visible ASCII, and DEL, which the path
// clean-up keeps (and the logs escape). Blanks, other control characters
// and bytes from 0x80 up are refused rather than dropped from the path,
// which would name another resource.
bool is_target_text(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7F) return false;
    }
    return true;
}

// Characters of a host name (after percent-decoding) and of a Host field:
// unreserved, sub-delims but "+" (which decodes to a space), ":" and the
// brackets of URL commands. Nothing that could end a line, a field or the
// authority when the proxy writes the host out again.
constexpr std::array<bool, 256> HOST_CHARS = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("-._~!$&'()*,;=[]")) table[c] = true;
    return table;
}();

bool is_host_char(char c) {
    return HOST_CHARS[static_cast<unsigned char>(c)];
}

// Characters of userinfo (before percent-decoding): the proxy decodes it and
// encodes it again, so any decoded byte is safe.
bool is_userinfo_char(char c) {
    return is_host_char(c) || c == '+' || c == ':' || c == '%';
}

// Whether a decoded host has no empty label: the parser keeps a name only
// in the one form every check and the resolver read alike (one trailing dot
// allowed and dropped; "a..b", ".a" and "a.." refused).
bool labels_valid(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return !host.empty() && host.front() != '.' && host.back() != '.' &&
           host.find("..") == std::string_view::npos;
}

// A host as the request parser reads it: percent-escapes are decoded, and
// every resulting character must be a host character. Not empty, and no
// empty label.
bool host_valid(std::string_view host) {
    if (host.empty()) return false;
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size()) return false;
            const int hi = hex_value(host[i + 1]);
            const int lo = hex_value(host[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (!is_host_char(c)) return false;
        decoded += c;
    }
    return labels_valid(decoded);
}

// A port: one to five digits, at most 65535.
bool port_valid(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// "[userinfo@]host[:port]" as the request parser splits it: userinfo up to
// the first "@", the port after the first ":" of the rest, or after the "]"
// of an IPv6 literal.
bool authority_valid(std::string_view authority, bool userinfo_allowed) {
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!userinfo_allowed) return false;
        for (char c : authority.substr(0, at))
            if (!is_userinfo_char(c)) return false;
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 literal: "[address]" and an optional ":port".
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !ip_literal_valid(authority.substr(0, close + 1)))
            return false;
        const std::string_view after = authority.substr(close + 1);
        return after.empty() || (after.front() == ':' && port_valid(after.substr(1)));
    }
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && !port_valid(authority.substr(colon + 1))) return false;
    return host_valid(authority.substr(0, colon));
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool scheme_valid(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// The request target in the form its method calls for: authority-form
// ("host[:port]") for CONNECT, else origin-form ("/path") or absolute-form
// ("scheme://authority[/path]"). The authority ends at the first "/", as the
// request parser reads it, so "?" or "#" before it are refused rather than
// read as part of the host.
bool target_valid(std::string_view method, std::string_view target) {
    if (iequals(method, "connect")) return authority_valid(target, false);
    if (target.front() == '/') return true;
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || !scheme_valid(target.substr(0, colon))) return false;
    if (target.substr(colon + 1, 2) != "//") return false;
    const std::string_view rest = target.substr(colon + 3);
    return authority_valid(rest.substr(0, rest.find('/')), true);
}

// The request line: "method SP request-target SP HTTP-version".
RequestProblem check_request_line(std::string_view line, FramingInput& framing) {
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {HEAD_NOT_HTTP, "invalid request line"};
    const std::string_view method = line.substr(0, sp1);
    const std::string_view rest = line.substr(sp1 + 1);
    const std::size_t sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return {HEAD_NOT_HTTP, "invalid request line"};
    const std::string_view target = rest.substr(0, sp2);
    const std::string_view version = rest.substr(sp2 + 1);
    if (!all_token(method) || target.empty() || !is_http_version(version))
        return {HEAD_NOT_HTTP, "invalid request line"};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return {505, "unsupported HTTP version"};
    if (method.size() > HEADER_METHOD_MAX) return {501, "method too long"};
    if (target.size() > HEADER_URL_MAX) return {414, "URL too long"};
    if (!is_target_text(target) || !target_valid(method, target))
        return {400, "invalid request target"};
    framing.http10 = version == "HTTP/1.0";
    return {};
}

// A Host field value: host characters, percent-escapes and a port.
bool host_field_valid(std::string_view value) {
    for (char c : value)
        if (!is_host_char(c) && c != ':' && c != '%') return false;
    return true;
}

// One field line (not empty). Counts Host lines and collects the framing
// fields.
RequestProblem check_field_line(std::string_view line, int& hosts, FramingInput& framing) {
    if (is_ows(line.front())) return {400, "obsolete line folding"};
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {400, "header line without a colon"};
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return {400, "empty header name"};
    if (is_ows(name.back())) return {400, "whitespace before colon"};
    if (!all_token(name)) return {400, "invalid header name"};
    // NUL, CR and LF never reach a value (see has_bad_byte). Other control
    // characters are kept, as RFC 9110 section 5.5 allows: they end no line
    // and no field, and the logs escape them.
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "host")) {
        if (++hosts > 1) return {400, "more than one Host"};
        if (!value.empty() && !host_field_valid(value)) return {400, "invalid Host"};
    }
    if (iequals(name, "content-length")) {
        if (value.empty()) return {400, "invalid Content-Length"};
        framing.content_length.push_back(value);
    } else if (iequals(name, "transfer-encoding")) {
        if (value.empty()) return {400, "invalid Transfer-Encoding"};
        framing.transfer_encoding.push_back(value);
    }
    return {};
}

}  // namespace

bool is_token_char(char c) {
    return TOKEN_CHARS[static_cast<unsigned char>(c)];
}

std::string_view trim_ows(std::string_view value) {
    while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
    return value;
}

std::string_view line_content(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<std::uint64_t> content_length_parse(std::string_view value, std::uint64_t max) {
    std::optional<std::uint64_t> result;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = trim_ows(value.substr(0, comma));
        const std::optional<std::uint64_t> v = text_scan::decimal(element, max);
        if (!v || (result && *result != *v)) return std::nullopt;
        result = v;
        if (comma == std::string_view::npos) return result;
        value.remove_prefix(comma + 1);
    }
}

Framing framing_decide(const FramingInput& in, std::uint64_t max_length) {
    if (!in.transfer_encoding.empty()) return transfer_coding_framing(in);
    Framing out;
    if (!in.content_length.empty()) {
        std::optional<std::uint64_t> length;
        for (std::string_view value : in.content_length) {
            const std::optional<std::uint64_t> v = content_length_parse(value, max_length);
            if (!v) return invalid("invalid Content-Length");
            if (length && *length != *v) return invalid("conflicting Content-Length");
            length = v;
        }
        out.kind = BodyFraming::length;
        out.length = *length;
        return out;
    }
    out.kind = in.request ? BodyFraming::none : BodyFraming::until_close;
    return out;
}

FramingInput framing_input(const HEADER& h) {
    FramingInput in;
    in.request = h.type != HEADER_RESPONSE;
    in.http10 = h.version != 2;
    for (const HTTP_HEADER& line : h.headers) {
        if (iequals(line.name, "content-length")) {
            in.content_length.push_back(line.value);
        } else if (iequals(line.name, "transfer-encoding")) {
            in.transfer_encoding.push_back(line.value);
        }
    }
    return in;
}

HeadCheck request_head_check(std::string_view head) {
    HeadCheck out;
    LineCursor cursor{head};
    std::string_view line;
    do {
        if (!cursor.next(line)) {
            out.problem = {HEAD_NOT_HTTP, "no request line"};
            return out;
        }
        if (has_bad_byte(line)) {
            out.problem = {400, "NUL or bare CR in the request head"};
            return out;
        }
    } while (line.empty());
    out.problem = check_request_line(line, out.framing);
    if (out.problem) return out;
    int hosts = 0;
    while (cursor.next(line)) {
        if (has_bad_byte(line)) {
            out.problem = {400, "NUL or bare CR in the request head"};
            return out;
        }
        if (line.empty()) break;  // the end of the head
        out.problem = check_field_line(line, hosts, out.framing);
        if (out.problem) return out;
    }
    return out;
}

RequestProblem request_framing_apply(HEADER& h, const FramingInput& in) {
    const Framing framing = framing_decide(in, REQUEST_LENGTH_MAX);
    if (framing.kind == BodyFraming::invalid) return {400, framing.reason};
    if (framing.kind == BodyFraming::chunked && framing.other_codings)
        return {501, "unsupported transfer coding"};
    const bool body = framing.kind == BodyFraming::chunked ||
                      (framing.kind == BodyFraming::length && framing.length > 0);
    if (h.type == HEADER_CONNECT && body) return {400, "CONNECT with a body"};
    for (HTTP_HEADER& line : h.headers)
        if (iequals(line.name, "content-length") || iequals(line.name, "transfer-encoding"))
            line.forward = 0;
    h.flags &= ~(HEADER_HAS_LENGTH | HEADER_BODY_PENDING);
    h.chunked = 0;
    h.content_length = 0;
    if (framing.kind == BodyFraming::chunked) {
        h.chunked = 1;
    } else if (framing.kind == BodyFraming::length) {
        h.content_length = static_cast<decltype(h.content_length)>(framing.length);
        h.flags |= HEADER_HAS_LENGTH | HEADER_BODY_PENDING;
    }
    return {};
}

namespace {

// The bytes the head scanner must look at one by one: line feed, NUL, CR.
constexpr std::array<bool, 256> SCAN_STOPS = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'\n', '\0', '\r'}) table[c] = true;
    return table;
}();

}  // namespace

HeadScan HeadScanner::scan(std::string_view received) {
    std::size_t i = checked_;
    while (i < received.size()) {
        // Other bytes only count against the limits: they are skipped up to
        // the first byte at which a limit would be passed, and the checks
        // below see that byte as they would have.
        const std::size_t limit = request_line_ ? HEADER_LINE_MAX : REQUEST_LINE_MAX;
        const std::size_t stop = std::min({received.size(), HEADER_BLOCK_MAX, line_start_ + limit});
        while (i < stop && !SCAN_STOPS[static_cast<unsigned char>(received[i])]) ++i;
        if (i >= received.size()) break;
        if (i >= HEADER_BLOCK_MAX) return HeadScan::block_too_long;
        const char c = received[i];
        if (c == '\n') {
            std::size_t content_end = i;
            if (content_end > line_start_ && received[content_end - 1] == '\r') --content_end;
            const bool empty = content_end == line_start_;
            ++lines_;
            line_start_ = checked_ = i + 1;
            if (empty && request_line_) {
                end_ = i + 1;
                return HeadScan::complete;
            }
            if (empty) {
                start_ = i + 1;  // an empty line before the request line is skipped
            } else {
                request_line_ = true;
            }
            i = line_start_;
            continue;
        }
        if (c == '\0') return HeadScan::bad_byte;
        if (c == '\r') {
            if (i + 1 >= received.size()) break;  // what follows decides
            if (received[i + 1] != '\n') return HeadScan::bad_byte;
            ++i;
            continue;
        }
        if (i + 1 - line_start_ > limit)
            return request_line_ ? HeadScan::field_line_too_long : HeadScan::request_line_too_long;
        ++i;
    }
    checked_ = i;
    return HeadScan::more;
}
