#include "admin/cgi.h"

#include <cctype>
#include <climits>

#include "logging/log.h"

namespace {

// Names whose values never reach a log line: passwords, and the editor's
// field values (any field may hold a password of an upstream peer or a
// directory bind).
bool secret_name(std::string_view name) {
    if (name.size() > 1 && name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1])))
        return true;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a blank, "%" and two hexadecimal digits a byte (a
// NUL too, so that the editor sees it and refuses it instead of keeping a
// cut value), anything else, a broken escape included, as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void CGIMap::parse(std::string_view text) {
    putlog(LOG_REQUESTS | LOG_DEBUG, "cgi arguments: %s", cgi_masked(text).c_str());
    std::string carried;  // pieces without "=" waiting for the next name
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        const std::size_t eq = piece.rfind('=');
        if (eq == std::string_view::npos) {
            if (end < text.size()) carried.append(piece).append("&");
        } else {
            std::string name = carried;
            name.append(piece.substr(0, eq));
            carried.clear();
            (*this)[form_decode(name)] = form_decode(piece.substr(eq + 1));
        }
        if (end == text.size()) break;
        start = end + 1;
    }
}

const std::string& CGIMap::get(std::string_view name) const {
    static const std::string empty;
    auto it = find(name);
    return it == end() ? empty : it->second;
}

int xatoi(std::string_view value) {
    if (value.empty()) return -1;
    std::size_t i = 0;
    bool negative = false;
    if (value[0] == '-' || value[0] == '+') {
        negative = value[0] == '-';
        i = 1;
    }
    long long n = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        n = n * 10 + (value[i] - '0');
        if (n > INT_MAX) return 0;
    }
    return static_cast<int>(negative ? -n : n);
}

std::string cgi_masked(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        const std::size_t eq = piece.rfind('=');
        if (!out.empty() || start > 0) out += '&';
        if (eq != std::string_view::npos && secret_name(form_decode(piece.substr(0, eq))))
            out.append(piece.substr(0, eq + 1)).append("*****");
        else
            out.append(piece);
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}
