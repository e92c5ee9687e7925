// Character tests shared by the URL, text, encoding and FTP parsers of this
// folder; not for use outside src/http.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text_scan {

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Text up to its first NUL: the parsers here read C-string semantics.
inline std::string_view until_nul(std::string_view text) {
    size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A whole text of decimal digits as a number no larger than `max`; nullopt
// for an empty text, any other character (signs, blanks, separators) or a
// value above `max`.
inline std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace text_scan
