#include "http/response_framing.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/header.h"
#include "net/socket.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters of a field name (RFC 9110 "tchar"), as a table: every byte of
// every name of a response passes this test.
constexpr std::array<bool, 256> TCHARS = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_tchar(char c) {
    return TCHARS[static_cast<unsigned char>(c)];
}

bool iequals(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// "HTTP/1.x", blanks, a three-digit code from 100 to 599, then the end or a
// blank before the reason phrase (which is not looked at).
bool status_line_ok(std::string_view line) {
    if (line.size() < 12 || !iequals(line.substr(0, 5), "http/")) return false;
    if (line[5] != '1' || line[6] != '.' || !is_digit(line[7]) || !is_blank(line[8])) return false;
    std::size_t i = 9;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i + 3 > line.size() || !is_digit(line[i]) || !is_digit(line[i + 1]) ||
        !is_digit(line[i + 2]))
        return false;
    if (i + 3 < line.size() && !is_blank(line[i + 3])) return false;
    const int code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    return code >= 100 && code <= 599;
}

// Folds one Content-Length value (a list of equal numbers is allowed) into
// `length`. False when a value is not a number or differs from the others.
bool merge_length(std::optional<std::uint64_t>& length, std::string_view value) {
    if (trim_blanks(value).empty()) return false;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (item.empty()) return false;
        std::uint64_t v = 0;
        for (char c : item) {
            if (!is_digit(c)) return false;
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        if (length && *length != v) return false;
        length = v;
    }
    return true;
}

// Counts the codings of one Transfer-Encoding value. False when one of
// them is not "chunked": the proxy decodes no other transfer coding, and a
// body whose end it cannot find is not relayed.
bool count_codings(int& chunked, std::string_view value) {
    bool any = false;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (item.empty()) continue;  // empty list elements are allowed and ignored
        if (!iequals(item, "chunked")) return false;
        ++chunked;
        any = true;
    }
    return any;
}

// Checks one field line (without its line end) and takes what it says
// about framing. The problem text, or null.
const char* field_line(std::string_view line, ResponseFraming& out, int& chunked) {
    if (line.size() > HEADER_LINE_MAX) return "response header line too long";
    if (is_blank(line.front())) return "folded response header line";
    // Usually the name is all tchar up to the first colon (which is none):
    // one pass finds both. Otherwise the checks below name the fault.
    std::size_t colon = 0;
    while (colon < line.size() && is_tchar(line[colon])) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return "response header line without a name";
        for (char c : line.substr(0, colon))
            if (!is_tchar(c)) return "invalid response header name";
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (iequals(name, "content-length") && !merge_length(out.length, value))
        return "invalid Content-Length";
    if (iequals(name, "transfer-encoding") && !count_codings(chunked, value))
        return "unsupported Transfer-Encoding";
    return nullptr;
}

ResponseFraming refused(const char* problem) {
    ResponseFraming out;
    out.problem = problem;
    return out;
}

}  // namespace

ResponseFraming response_head_check(std::string_view head) {
    if (head.find('\0') != std::string_view::npos) return refused("NUL byte in the response head");
    ResponseFraming out;
    int chunked = 0;
    bool first = true;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lf = head.find('\n', pos);
        if (lf == std::string_view::npos) return refused("response head without its empty line");
        std::string_view line = head.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos)
            return refused("bare CR in the response head");
        if (first) {
            if (!status_line_ok(line)) return refused("malformed status line");
            first = false;
            continue;
        }
        if (line.empty()) break;  // the empty line: the head is complete
        if (const char* problem = field_line(line, out, chunked)) return refused(problem);
    }
    if (chunked > 1) return refused("chunked coding applied more than once");
    out.chunked = chunked == 1;
    return out;
}

std::optional<std::uint64_t> chunk_size_parse(std::string_view line, std::uint64_t max) {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
        const auto digit = static_cast<std::uint64_t>(hex_value(line[i]));
        if (size > (max - digit) / 16) return std::nullopt;
        size = size * 16 + digit;
    }
    if (i == 0) return std::nullopt;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i < line.size() && line[i] != ';') return std::nullopt;
    return size;
}

bool chunk_data_end(std::string_view line) {
    return line.empty() || line == "\r";
}

LineWait line_wait(Socket& sock, std::size_t limit, LineDeadline deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (sock.in_count > 0 && std::memchr(sock.in_data(), '\n', sock.in_count) != nullptr)
            return LineWait::ready;
        if (sock.in_count >= limit) return LineWait::too_long;
        int wait_ms = INT_MAX;  // "no deadline": a wait that does not end on its own
        if (deadline != LINE_NO_DEADLINE) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return LineWait::timed_out;
            // Rounded up, so that the wait does not end just before the deadline.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        errno = 0;
        const int r = sock.ReadWithin(nullptr, -1, wait_ms);
        if (r > 0) continue;
        if (deadline != LINE_NO_DEADLINE && Clock::now() >= deadline) return LineWait::timed_out;
        // A wait that ended early without input (the deadline was not yet
        // reached) is repeated; an end of stream or a failure is not.
        if (r < 0 && !sock.closed && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return LineWait::closed;
    }
}
