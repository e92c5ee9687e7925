#include "http/url.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "http/text.h"
#include "http/text_scan.h"
#include "runtime/ip_address.h"

namespace {

using text_scan::ascii_lower;
using text_scan::is_digit;
using text_scan::until_nul;

constexpr size_t URL_CREATE_MAX = 1023;
constexpr size_t URL_PATH_MAX = 2047;
constexpr size_t CREDENTIAL_MAX = 128;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string lower(std::string_view text) {
    std::string out(text);
    string_tolower(out);
    return out;
}

// Reads "user:password" (each 1..128 characters, the password cut at 128)
// into url; false when either part cannot be read.
bool parse_credentials(std::string_view cred, URL& url) {
    size_t colon = cred.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > CREDENTIAL_MAX) return false;
    std::string_view pass = cred.substr(colon + 1);
    if (pass.empty()) return false;
    url.username = std::string(cred.substr(0, colon));
    url.password = std::string(pass.substr(0, CREDENTIAL_MAX));
    return true;
}

// Reads ":port[/path]" (auth[colon] is the ":") into url; false for a port
// that is not a decimal number of at most 65535 followed by "/" or the end.
bool parse_port_path(std::string_view auth, size_t colon, URL& url) {
    size_t i = colon + 1;
    long port = 0;
    if (i >= auth.size() || !is_digit(auth[i])) return false;
    for (; i < auth.size() && is_digit(auth[i]); i++) {
        port = port * 10 + (auth[i] - '0');
        if (port > 65535) return false;
    }
    url.port = static_cast<int>(port);
    if (i == auth.size()) {
        url.file = "/";
        return true;
    }
    if (auth[i] != '/') return false;
    url.file = url_path_fix(auth.substr(i));
    return true;
}

// Reads "[IPv6]" with an optional ":port" and path into url. The host keeps
// its brackets, as an authority writes it. False for an unbalanced bracket,
// a text that is no IPv6 address, a zone identifier, or anything but ":",
// "/" or the end after the "]".
bool parse_ip_literal_authority(std::string_view rest, URL& url) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || !ip_literal_valid(rest.substr(0, close + 1)))
        return false;
    url.host = lower(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() == ':') return parse_port_path(after, 0, url);
    url.port = protocol_port(url.protocol);
    if (after.empty()) {
        url.file = "/";
        return true;
    }
    if (after.front() != '/') return false;
    url.file = url_path_fix(after);
    return true;
}

}  // namespace

std::unique_ptr<URL> url_parse(std::string_view input) {
    std::string_view text = until_nul(input);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 < 2) return nullptr;
    auto url = std::make_unique<URL>();
    url->protocol = lower(text.substr(0, colon));
    std::string_view rest = text.substr(std::min(text.size(), colon + 3));

    size_t stop = rest.find_first_of("/@");
    if (stop != std::string_view::npos && rest[stop] == '@') {
        if (!parse_credentials(rest.substr(0, stop), *url)) return nullptr;
        rest = rest.substr(stop + 1);
    }
    if (!rest.empty() && rest.front() == '[') {
        if (!parse_ip_literal_authority(rest, *url)) return nullptr;
        return url;
    }
    size_t port_colon = rest.find(':');
    if (port_colon != std::string_view::npos) {
        url->host = std::string(rest.substr(0, port_colon));
        if (!parse_port_path(rest, port_colon, *url)) return nullptr;
    } else {
        size_t slash = rest.find('/');
        url->host = std::string(rest.substr(0, slash));
        url->file = slash == std::string_view::npos ? "/" : url_path_fix(rest.substr(slash));
        url->port = protocol_port(url->protocol);
    }
    url_strip(url->host);
    if (!url_host_normalise(url->host)) return nullptr;
    return url;
}

bool url_host_normalise(std::string& host) {
    if (host.empty()) return true;
    string_tolower(host);
    if (host.back() == '.') host.pop_back();
    return !host.empty() && host.front() != '.' && host.back() != '.' &&
           host.find("..") == std::string::npos;
}

std::string url_create(const URL& url) {
    std::string out = url.protocol + "://" + url.host + ":" + std::to_string(url.port) + url.file;
    if (out.size() > URL_CREATE_MAX) out.resize(URL_CREATE_MAX);
    return out;
}

int urlcmp(const URL& a, const URL& b) {
    if (a.username && b.username && *a.username != *b.username) return 0;
    if (a.password && b.password && *a.password != *b.password) return 0;
    if (a.port != b.port) return 0;
    if (strcasecmp(a.protocol.c_str(), b.protocol.c_str()) != 0) return 0;
    if (strcasecmp(a.host.c_str(), b.host.c_str()) != 0) return 0;
    return a.file == b.file ? 1 : 0;
}

std::string url_path_fix(std::string_view path) {
    std::string out(until_nul(path).substr(0, URL_PATH_MAX));
    size_t hash = out.find('#');
    if (hash != std::string::npos) out.resize(hash);
    url_strip(out);
    return out;
}

void url_strip(std::string& text) {
    std::erase_if(text, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u > 0x7f;
    });
}

std::string url_encode(std::string_view text, int max) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    size_t n = max < 0 ? text.size() : std::min(text.size(), static_cast<size_t>(max));
    for (size_t i = 0; i < n && text[i]; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) || (c >= '+' && c <= '9') || c >= 0x80) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view text, int max) {
    size_t n = max < 0 ? text.size() : std::min(text.size(), static_cast<size_t>(max));
    text = until_nul(text.substr(0, n));
    // Most texts (host names) hold nothing to decode.
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; }))
        return std::string(text);
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 1 < text.size()) {
            size_t digits = std::min<size_t>(2, text.size() - i - 1);
            int value = 0;
            for (size_t k = 0; k < digits && hex_value(text[i + 1 + k]) >= 0; k++)
                value = value * 16 + hex_value(text[i + 1 + k]);
            if (value == 0) break;  // a decoded NUL ends the text
            out += static_cast<char>(value);
            i += digits;
        } else {
            out += c;
        }
    }
    return out;
}

int protocol_port(std::string_view protocol) {
    // Compared in place: this runs for every request parsed and sent.
    auto is = [protocol](std::string_view lower_name) {
        return protocol.size() == lower_name.size() &&
               std::equal(protocol.begin(), protocol.end(), lower_name.begin(),
                          [](char a, char b) { return ascii_lower(a) == b; });
    };
    if (is("http")) return 80;
    if (is("ftp")) return 21;
    return 0;
}

std::string path_to_url(std::string_view path) {
    std::string out;
    if (!path.empty() && path[0] == '/') out = "<a href=\"/\">/</a>";
    size_t pos = 0;
    while (pos < path.size()) {
        size_t start = path.find_first_not_of('/', pos);
        if (start == std::string_view::npos) break;
        size_t end = std::min(path.find('/', start), path.size());
        // Paths come from clients: escaped so a name cannot inject markup.
        std::string href = string_to_html(path.substr(0, end), 0, 0);
        std::string name = string_to_html(path.substr(start, end - start), 0, 0);
        out += "<a href=\"" + href + "\">" + name + "/</a>";
        pos = end;
    }
    return out;
}
