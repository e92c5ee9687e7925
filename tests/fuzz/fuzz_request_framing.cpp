// Differential check of the request framing: for the same bytes, the proxy's
// path (HeadScanner, request_head_check, http_header_parse_request,
// request_framing_apply) must come to the same reading as an independent,
// deliberately plain strict reader written here from the grammar of RFC 9112
// and the proxy's limits: refuse, wait for more, or take the request with no
// body, a length, or chunked. The first byte chooses what is read: a request
// head (fed whole or in pieces) or a Content-Length value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.h"
#include "http/header.h"

namespace ref {

// ---------------------------------------------------------------- characters

bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool hexdigit(unsigned char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hexval(unsigned char c) {
    return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
bool tchar(unsigned char c) {
    return alpha(c) || digit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool hostchar(unsigned char c) {
    return alpha(c) || digit(c) ||
           std::string_view("-._~!$&'()*,;=[]").find(static_cast<char>(c)) !=
               std::string_view::npos;
}
bool ows(unsigned char c) {
    return c == ' ' || c == '\t';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && ows(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && ows(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts(1);
    for (char c : s) {
        if (c == sep)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool all_of(std::string_view s, bool (*pred)(unsigned char)) {
    for (char c : s)
        if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
}

// ---------------------------------------------------------------- numbers

// 1*DIGIT no greater than max.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
    if (s.empty() || !all_of(s, digit)) return std::nullopt;
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;  // leading zeros do not count
    s.remove_prefix(i);
    const std::string limit = std::to_string(max);
    if (s.size() > limit.size() || (s.size() == limit.size() && std::string(s) > limit))
        return std::nullopt;
    return std::stoull(std::string(s));
}

std::optional<std::uint64_t> content_length(std::string_view value) {
    std::optional<std::uint64_t> result;
    for (const std::string& element : split(value, ',')) {
        auto v = decimal(trim(element), REQUEST_LENGTH_MAX);
        if (!v || (result && *result != *v)) return std::nullopt;
        result = v;
    }
    return result;
}

// ---------------------------------------------------------------- tokens of parameter lists

// Lexes "token", quoted-string and the separators , ; = with OWS between.
struct Lexeme {
    char kind;  // 't' token, 'q' quoted string, or the separator itself
    std::string text;
};

std::optional<std::vector<Lexeme>> lex(std::string_view s) {
    std::vector<Lexeme> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (ows(c)) {
            ++i;
        } else if (c == ',' || c == ';' || c == '=') {
            out.push_back({static_cast<char>(c), {}});
            ++i;
        } else if (c == '"') {
            std::size_t j = i + 1;
            bool closed = false;
            while (j < s.size()) {
                const auto q = static_cast<unsigned char>(s[j]);
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q == '\\') ++j;
                if (j >= s.size()) break;
                const auto v = static_cast<unsigned char>(s[j]);
                if ((v < 0x20 && v != '\t') || v == 0x7F) return std::nullopt;
                ++j;
            }
            if (!closed) return std::nullopt;
            out.push_back({'q', std::string(s.substr(i, j + 1 - i))});
            i = j + 1;
        } else if (tchar(c)) {
            std::size_t j = i;
            while (j < s.size() && tchar(static_cast<unsigned char>(s[j]))) ++j;
            out.push_back({'t', std::string(s.substr(i, j - i))});
            i = j;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The codings of the Transfer-Encoding values: names in order; nullopt when
// the list does not follow "coding *( ; param = value )" elements.
struct Coding {
    std::string name;
    bool parameters = false;
};

std::optional<std::vector<Coding>> codings(const std::vector<std::string>& values) {
    std::vector<Coding> out;
    for (const std::string& value : values) {
        // Two tokens in a row (OWS between) are not one element.
        auto lexemes = lex(value);
        if (!lexemes) return std::nullopt;
        const std::vector<Lexeme>& l = *lexemes;
        std::size_t i = 0;
        while (i < l.size()) {
            if (l[i].kind == ',') {
                ++i;
                continue;
            }
            if (l[i].kind != 't') return std::nullopt;
            Coding coding{lower(l[i].text)};
            ++i;
            while (i < l.size() && l[i].kind == ';') {
                if (i + 4 > l.size() || l[i + 1].kind != 't' || l[i + 2].kind != '=' ||
                    (l[i + 3].kind != 't' && l[i + 3].kind != 'q'))
                    return std::nullopt;
                coding.parameters = true;
                i += 4;
            }
            if (i < l.size() && l[i].kind != ',') return std::nullopt;
            out.push_back(coding);
        }
    }
    return out;
}

// ---------------------------------------------------------------- request head

enum class Kind { incomplete, refuse, none, length, chunked };

struct Outcome {
    Kind kind = Kind::refuse;
    std::uint64_t length = 0;
    bool operator==(const Outcome& o) const {
        return kind == o.kind && (kind != Kind::length || length == o.length);
    }
};

Outcome refuse() {
    return {Kind::refuse};
}

// A host name whose labels are all non-empty once one trailing dot (the
// root) is dropped.
bool labels_nonempty(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    for (const std::string& label : split(name, '.'))
        if (label.empty()) return false;
    return true;
}

bool pct_host(std::string_view host) {
    if (host.empty()) return false;
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (i + 2 >= host.size() || !hexdigit(static_cast<unsigned char>(host[i + 1])) ||
                !hexdigit(static_cast<unsigned char>(host[i + 2])))
                return false;
            c = static_cast<unsigned char>(hexval(static_cast<unsigned char>(host[i + 1])) * 16 +
                                           hexval(static_cast<unsigned char>(host[i + 2])));
            i += 2;
        }
        if (!hostchar(c)) return false;
        decoded += static_cast<char>(c);
    }
    return labels_nonempty(decoded);
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet (RFC 3986): no
// leading zeros.
bool ipv4(std::string_view s) {
    const std::vector<std::string> parts = split(s, '.');
    if (parts.size() != 4) return false;
    for (const std::string& p : parts)
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0') || !decimal(p, 255))
            return false;
    return true;
}

// Groups "h16:h16:..." (empty text: none); the last may be an IPv4 address
// (two groups) when `v4_last` allows it. Adds the count to n.
bool h16_groups(std::string_view part, bool v4_last, int& n) {
    if (part.empty()) return true;
    const std::vector<std::string> pieces = split(part, ':');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        if (v4_last && i + 1 == pieces.size() && p.find('.') != std::string::npos) {
            if (!ipv4(p)) return false;
            n += 2;
        } else if (p.empty() || p.size() > 4 || !all_of(p, hexdigit)) {
            return false;
        } else {
            n += 1;
        }
    }
    return true;
}

// IPv6address (RFC 3986): eight groups, or fewer around one "::" that
// stands for at least one zero group.
bool ipv6(std::string_view s) {
    const std::size_t dbl = s.find("::");
    int n = 0;
    if (dbl == std::string_view::npos) return h16_groups(s, true, n) && n == 8;
    if (s.find("::", dbl + 1) != std::string_view::npos) return false;
    return h16_groups(s.substr(0, dbl), false, n) && h16_groups(s.substr(dbl + 2), true, n) &&
           n <= 7;
}

bool host_port(std::string_view hp) {
    if (!hp.empty() && hp[0] == '[') {
        // IP-literal of IPv6 only, no zone; then nothing or ":" port.
        const std::size_t close = hp.find(']');
        if (close == std::string_view::npos || !ipv6(hp.substr(1, close - 1))) return false;
        const std::string_view after = hp.substr(close + 1);
        if (after.empty()) return true;
        const std::string_view port = after.substr(1);
        return after[0] == ':' && !port.empty() && port.size() <= 5 && decimal(port, 65535);
    }
    const std::size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = hp.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !decimal(port, 65535)) return false;
    }
    return pct_host(hp.substr(0, colon));
}

bool userinfo_char(unsigned char c) {
    return hostchar(c) || c == '+' || c == ':' || c == '%';
}

bool target_ok(const std::string& method, std::string_view target) {
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7F)
            return false;
    if (lower(method) == "connect")
        return target.find('@') == std::string_view::npos && host_port(target);
    if (target[0] == '/') return true;
    const std::size_t sep = target.find("://");
    const std::size_t colon = target.find(':');
    if (sep == std::string_view::npos || sep != colon) return false;
    const std::string_view scheme = target.substr(0, colon);
    if (scheme.empty() || !alpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!alpha(static_cast<unsigned char>(c)) && !digit(static_cast<unsigned char>(c)) &&
            c != '+' && c != '-' && c != '.')
            return false;
    std::string_view authority = target.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!all_of(authority.substr(0, at), userinfo_char)) return false;
        authority.remove_prefix(at + 1);
    }
    return host_port(authority);
}

bool host_field_char(unsigned char c) {
    return hostchar(c) || c == ':' || c == '%';
}

// The lines of the head and where it ends, or the reason it is not one yet.
Outcome read(std::string_view bytes, std::vector<std::string>& lines) {
    // Whole lines first.
    std::size_t start = 0;
    bool seen_request_line = false;
    for (;;) {
        const std::size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos) break;
        std::string_view line = bytes.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            return refuse();
        const std::size_t limit = seen_request_line ? HEADER_LINE_MAX : REQUEST_LINE_MAX;
        if (line.size() > limit) return refuse();
        if (lf + 1 > HEADER_BLOCK_MAX) return refuse();
        start = lf + 1;
        if (line.empty() && !seen_request_line) continue;
        if (line.empty()) return {Kind::none};  // the head is complete
        seen_request_line = true;
        lines.emplace_back(line);
    }
    // The rest is an unfinished line.
    std::string_view tail = bytes.substr(start);
    if (bytes.size() > HEADER_BLOCK_MAX) return refuse();
    if (tail.find('\0') != std::string_view::npos) return refuse();
    const std::size_t cr = tail.find('\r');
    if (cr != std::string_view::npos && cr + 1 != tail.size()) return refuse();
    if (cr != std::string_view::npos) tail.remove_suffix(1);
    if (tail.size() > (seen_request_line ? HEADER_LINE_MAX : REQUEST_LINE_MAX)) return refuse();
    return {Kind::incomplete};
}

Outcome strict_request(std::string_view bytes) {
    std::vector<std::string> lines;
    const Outcome head = read(bytes, lines);
    if (head.kind != Kind::none) return head;

    const std::vector<std::string> words = split(lines[0], ' ');
    if (words.size() != 3) return refuse();
    const std::string& method = words[0];
    const std::string& target = words[1];
    const std::string& version = words[2];
    if (method.empty() || !all_of(method, tchar) || target.empty()) return refuse();
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse();
    if (method.size() > HEADER_METHOD_MAX || target.size() > HEADER_URL_MAX) return refuse();
    if (!target_ok(method, target)) return refuse();

    std::vector<std::string> lengths, encodings;
    int hosts = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return refuse();
        const std::string name = lower(line.substr(0, colon));
        if (!all_of(name, tchar)) return refuse();
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        if (name == "host") {
            if (++hosts > 1 || !all_of(value, host_field_char)) return refuse();
        } else if (name == "content-length") {
            if (value.empty()) return refuse();
            lengths.push_back(value);
        } else if (name == "transfer-encoding") {
            if (value.empty()) return refuse();
            encodings.push_back(value);
        }
    }

    Outcome out{Kind::none};
    if (!encodings.empty()) {
        auto list = codings(encodings);
        if (!list || list->empty() || version == "HTTP/1.0") return refuse();
        int chunked = 0;
        for (const Coding& c : *list) {
            if (c.name == "chunked") {
                if (c.parameters) return refuse();
                ++chunked;
            } else if (c.name != "identity") {
                return refuse();  // a coding the proxy does not apply (501), or not ending in
                                  // chunked (400)
            }
        }
        if (chunked != 1 || list->back().name != "chunked") return refuse();
        out.kind = Kind::chunked;
    } else if (!lengths.empty()) {
        for (const std::string& v : lengths) {
            auto n = content_length(v);
            if (!n || (out.kind == Kind::length && out.length != *n)) return refuse();
            out = {Kind::length, *n};
        }
    }
    const bool body = out.kind == Kind::chunked || (out.kind == Kind::length && out.length > 0);
    if (lower(method) == "connect" && body) return refuse();
    return out;
}

}  // namespace ref

namespace {

// The proxy's reading of the same bytes, fed to the scanner in pieces of
// `step` bytes (0: at once).
ref::Outcome proxy_request(std::string_view bytes, std::size_t step) {
    HeadScanner scanner;
    HeadScan scan = HeadScan::more;
    if (step == 0) {
        scan = scanner.scan(bytes);
    } else {
        for (std::size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
            scan = scanner.scan(bytes.substr(0, n));
            if (scan != HeadScan::more || n == bytes.size()) break;
        }
    }
    if (scan == HeadScan::more) return {ref::Kind::incomplete};
    if (scan != HeadScan::complete) return ref::refuse();
    const std::string_view head = bytes.substr(scanner.start(), scanner.end() - scanner.start());
    const HeadCheck check = request_head_check(head);
    if (check.problem) return ref::refuse();
    HeaderPtr h = http_header_parse_request(head);
    if (!h) abort();  // a head the check passes must parse
    if (request_framing_apply(*h, check.framing)) return ref::refuse();
    if (h->chunked && (h->flags & HEADER_HAS_LENGTH)) abort();  // never two framings
    if (h->chunked) return {ref::Kind::chunked};
    if (h->flags & HEADER_HAS_LENGTH) return {ref::Kind::length, h->content_length};
    return {ref::Kind::none};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0] % 3;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
        case 0:
        case 1: {
            const ref::Outcome expected = ref::strict_request(text);
            if (!(proxy_request(text, 0) == expected)) abort();
            // Incremental scanning reads the same as scanning at once.
            if (mode == 1 && !(proxy_request(text, 1 + data[0] / 4) == expected)) abort();
            break;
        }
        case 2:
            if (content_length_parse(text, REQUEST_LENGTH_MAX) != ref::content_length(text))
                abort();
            break;
    }
    return 0;
}
