#include "http/credentials_mask.h"

#include <strings.h>

namespace {

bool names_credentials(std::string_view line) {
    for (std::string_view name : {std::string_view("Authorization:"), std::string_view("Proxy-Authorization:")})
        if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

}  // namespace

std::string header_text_masked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (!names_credentials(line)) {
            out += line;
            continue;
        }
        // Keep the name and the scheme; mask what follows the scheme.
        const auto colon = line.find(':');
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        if (value == std::string_view::npos) value = line.size();
        std::size_t scheme_end = line.find_first_of(" \r\n", value);
        if (scheme_end == std::string_view::npos) scheme_end = line.size();
        out += line.substr(0, scheme_end);
        out += " ********";
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") out += "\r\n";
        else if (!line.empty() && line.back() == '\n') out += "\n";
    }
    return out;
}
