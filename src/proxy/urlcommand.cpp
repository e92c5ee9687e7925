#include "proxy/urlcommand.h"

#include <strings.h>

#include <array>
#include <utility>

#include "http/header.h"
#include "http/header_io.h"
#include "http/url.h"
#include "logging/log.h"
#include "proxy/reply.h"

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_prefix(std::string_view text) {
    return text.size() >= URL_COMMAND_PREFIX.size() &&
           iequals(text.substr(0, URL_COMMAND_PREFIX.size()), URL_COMMAND_PREFIX);
}

// One command from the text between "xx--" and its terminating ".".
url_command_t command_from_part(std::string_view part) {
    url_command_t command;
    std::string_view body = part.substr(URL_COMMAND_PREFIX.size());
    auto open = body.find('[');
    if (open == std::string_view::npos) {
        command.name = std::string(body);
        return command;
    }
    command.name = std::string(body.substr(0, open));
    auto close = body.find(']', open + 1);
    if (close != std::string_view::npos)
        command.value = std::string(body.substr(open + 1, close - open - 1));
    return command;
}

struct BypassLetter {
    char letter;
    int bit;
};

constexpr std::array<BypassLetter, 12> BYPASS_LETTERS = {{
    {'f', BYPASS_URLFILTER},
    {'h', BYPASS_HEADER},
    {'m', BYPASS_MIME},
    {'r', BYPASS_REDIRECT},
    {'c', BYPASS_COOKIE},
    {'w', BYPASS_W},
    {'e', BYPASS_EXTERNAL},
    {'p', BYPASS_FORWARD},
    {'k', BYPASS_KEYWORD},
    {'d', BYPASS_DNSBL},
    {'a', BYPASS_ANTIVIRUS},
    {'i', BYPASS_I},
}};

int bypass_bit(char letter) {
    for (const auto& entry : BYPASS_LETTERS)
        if (entry.letter == letter) return entry.bit;
    return 0;
}

std::string text_of(const HeaderText& text) {
    return text ? *text : std::string();
}

// Splits a Host header value "host" or "host:port"; the port stays
// `fallback_port` when none is named or it does not read as a number.
std::pair<std::string, int> split_host_header(std::string_view value, int fallback_port) {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos || value.find(']', colon) != std::string_view::npos)
        return {std::string(value), fallback_port};
    std::string_view digits = value.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        digits.size() > 5)
        return {std::string(value.substr(0, colon)), fallback_port};
    return {std::string(value.substr(0, colon)), std::stoi(std::string(digits))};
}

// Commands of an origin-form request: from its Host header, or, without
// one, from its URL-decoded first path segment, which then leaves the path.
UrlCommands extract_origin_form(HEADER& request) {
    if (request.host_header) return url_command_parse(*request.host_header);
    std::string file = text_of(request.file);
    if (file.size() < 2 || file[0] != '/') return {};
    auto next = file.find('/', 1);
    std::string segment =
        url_decode(file.substr(1, next == std::string::npos ? std::string::npos : next - 1));
    UrlCommands commands = url_command_parse(segment);
    if (!commands.empty()) request.file = next == std::string::npos ? "/" : file.substr(next);
    return commands;
}

// Commands of a proxy-form or CONNECT request, from its host; the URL is
// rebuilt without them. False when no host is left.
bool extract_host(HEADER& request, UrlCommands& commands) {
    if (!request.host) return true;
    commands = url_command_parse(*request.host);
    // A last command alone ("xx--filter." with its dot taken by the
    // parser as the root of the name) leaves no host either.
    if (starts_with_prefix(*request.host) && request.host->find('.') == std::string::npos)
        return false;
    if (commands.empty()) return true;
    if (request.host->empty()) return false;
    request.url = text_of(request.protocol) + "://" + *request.host + ":" +
                  std::to_string(request.port) + text_of(request.file);
    return true;
}

// The URL of `request` with `commands` in front of its host.
std::string redirect_location(const HEADER& request, const UrlCommands& commands) {
    std::string host = text_of(request.host);
    int port = request.port;
    if (host.empty() && request.host_header)
        std::tie(host, port) = split_host_header(*request.host_header, request.port);
    return text_of(request.protocol) + "://" + url_command_create(commands) + host + ":" +
           std::to_string(port) + text_of(request.file);
}

// Handles a Referer that carries commands (step 4 of the extraction).
int extract_referer(CONNECTION_T* conn, HEADER& request) {
    if (!request.referer) return URLCMD_CONTINUE;
    auto scheme_end = request.referer->find("://");
    if (scheme_end == std::string::npos) return URLCMD_CONTINUE;
    std::string rest = url_decode(std::string_view(*request.referer).substr(scheme_end + 3));
    UrlCommands commands = url_command_parse(rest);
    if (commands.empty()) return URLCMD_CONTINUE;
    request.referer = text_of(request.protocol) + "://" + url_encode(rest);
    if (!conn->url_commands.empty()) return URLCMD_CONTINUE;
    bool has_host = (request.host && !request.host->empty()) || request.host_header;
    if (request.method && iequals(*request.method, "GET") && has_host) {
        // A 302 without body: the client connection stays usable for the
        // next request.
        redirect_reply(conn, redirect_location(request, commands));
        return URLCMD_ANSWERED;
    }
    conn->url_commands = std::move(commands);
    return URLCMD_CONTINUE;
}

}  // namespace

UrlCommands url_command_parse(std::string& text) {
    UrlCommands commands;
    std::size_t consumed = 0;
    std::string_view rest(text);
    while (starts_with_prefix(rest)) {
        auto dot = rest.find('.', URL_COMMAND_PREFIX.size());
        if (dot == std::string_view::npos) break;
        commands.push_back(command_from_part(rest.substr(0, dot)));
        consumed += dot + 1;
        rest.remove_prefix(dot + 1);
    }
    text.erase(0, consumed);
    return commands;
}

const url_command_t* url_command_find(const UrlCommands* commands, std::string_view name) {
    if (!commands) return nullptr;
    return url_command_find(*commands, name);
}

const url_command_t* url_command_find(const UrlCommands& commands, std::string_view name) {
    for (const auto& command : commands)
        if (iequals(command.name, name)) return &command;
    return nullptr;
}

std::string url_command_create(const UrlCommands& commands) {
    std::string text;
    for (const auto& command : commands) {
        text += URL_COMMAND_PREFIX;
        text += command.name;
        if (command.value) text += "[" + *command.value + "]";
        text += ".";
    }
    return text;
}

int url_command_extract(CONNECTION_T* conn) {
    conn->url_commands.clear();
    if (!conn->request_header) return URLCMD_CONTINUE;
    HEADER& request = *conn->request_header;
    if (request.type == HEADER_ORIGIN_FORM) {
        conn->url_commands = extract_origin_form(request);
    } else if (!extract_host(request, conn->url_commands)) {
        conn->url_commands.clear();
        return URLCMD_MALFORMED;
    }
    return extract_referer(conn, request);
}

std::string url_command_insert(std::string_view commands_text, std::string_view link,
                               std::string_view scheme, std::string_view host, int port,
                               std::string_view path) {
    std::string result;
    auto scheme_end = link.find("://");
    bool absolute =
        scheme_end != std::string_view::npos && scheme_end > 0 &&
        link.substr(0, scheme_end)
                .find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos;
    if (absolute) {
        result.append(link.substr(0, scheme_end + 3));
        result.append(commands_text);
        result.append(link.substr(scheme_end + 3));
        return result;
    }
    result.append(scheme).append("://").append(commands_text).append(host);
    result.append(":").append(std::to_string(port));
    if (!link.empty() && link[0] == '/') return result.append(link);
    auto slash = path.rfind('/');
    result.append(slash == std::string_view::npos ? std::string_view("/")
                                                  : path.substr(0, slash + 1));
    return result.append(link);
}

std::string url_command_add(const CONNECTION_T* conn, std::string_view link) {
    if (!conn || conn->url_commands.empty() || !conn->request_header) return std::string(link);
    const HEADER& request = *conn->request_header;
    return url_command_insert(url_command_create(conn->url_commands), link,
                              text_of(request.protocol), text_of(request.host), request.port,
                              text_of(request.file));
}

void url_command_log(const UrlCommands& commands) {
    for (const auto& command : commands) {
        if (command.value)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", command.name.c_str(),
                   command.value->c_str());
        else
            putlog(LOG_URLCOMMAND, "command: %s", command.name.c_str());
    }
}

void url_command_free(CONNECTION_T* conn) {
    conn->url_commands.clear();
}

int bypass_apply(int bypass_flags, const std::optional<std::string>& value) {
    if (!value) return BYPASS_ALL;
    bool switch_off = true;
    for (char c : *value) {
        if (c == '+') {
            switch_off = true;
        } else if (c == '-') {
            switch_off = false;
        } else if (int bit = bypass_bit(c)) {
            bypass_flags = switch_off ? (bypass_flags | bit) : (bypass_flags & ~bit);
        }
    }
    return bypass_flags;
}

void bypass_check(CONNECTION_T* conn) {
    if (!(conn->permissions & PERM_BYPASS)) return;
    if (const url_command_t* command = url_command_find(conn->url_commands, "bypass"))
        conn->bypass_flags = bypass_apply(conn->bypass_flags, command->value);
}
