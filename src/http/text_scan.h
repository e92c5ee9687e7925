// Character tests shared by the URL, text, encoding and FTP parsers of this
// folder; not for use outside src/http.
#pragma once

#include <string_view>

namespace text_scan {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text up to its first NUL: the parsers here read C-string semantics.
inline std::string_view until_nul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace text_scan
