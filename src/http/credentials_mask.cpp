/*
 * Masks credentials in HTTP header text so it can be logged. The first line goes through
 * request_line_masked, which hides the password in a URL's userinfo. Each later line that is an
 * Authorization or Proxy-Authorization field keeps its name and scheme, and the rest is replaced
 * by asterisks. Line ends are kept as they came.
 */
#include "http/credentials_mask.h"

#include <strings.h>

#include <algorithm>

namespace {

// Prefix match that ignores case, so "authorization: x" counts; the size test keeps strncasecmp
// inside the line.
bool names_credentials(std::string_view line) {
    for (std::string_view name :
         {std::string_view("Authorization:"), std::string_view("Proxy-Authorization:")})
        if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

// The password of a URL's "user:password@" in a request line, masked.
std::string request_line_masked(std::string_view line) {
    std::string out(line);
    const std::size_t scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const std::size_t host = scheme + 3;
    const std::size_t authority_end = std::min(out.find('/', host), out.find(' ', host));
    const std::size_t at = out.find('@', host);
    const std::size_t colon = out.find(':', host);
    if (at < authority_end && colon < at) out.replace(colon + 1, at - colon - 1, "********");
    return out;
}

}  // namespace

std::string header_text_masked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The start line: a request's URL may carry a password.
    const auto first_end = text.find('\n');
    const std::string_view first =
        text.substr(0, first_end == std::string_view::npos ? text.size() : first_end + 1);
    // A first line that is itself a credentials field stays in text, so the loop masks it like any
    // other line.
    if (!names_credentials(first)) {
        text.remove_prefix(first.size());
        out += request_line_masked(first);
    }
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (!names_credentials(line)) {
            out += line;
            continue;
        }
        // Keep the name and the scheme; mask what follows the scheme.
        const auto colon = line.find(':');
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        if (value == std::string_view::npos) value = line.size();
        // The scheme is the first word of the value: "Authorization: Basic abc\r\n" keeps
        // "Authorization: Basic", then gets " ********" and its CRLF back.
        std::size_t scheme_end = line.find_first_of(" \r\n", value);
        if (scheme_end == std::string_view::npos) scheme_end = line.size();
        out += line.substr(0, scheme_end);
        out += " ********";
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
            out += "\r\n";
        else if (!line.empty() && line.back() == '\n')
            out += "\n";
    }
    return out;
}
