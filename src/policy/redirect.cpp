/*
 * Rewrites requests and Location headers using the redirect section's entries. update rebuilds the
 * entry list from the first subsection. redirect_do builds a subject (the request URL, or the
 * response's Location cut to 1023 characters) and, under the section's read lock, asks rewrite for
 * the first enabled entry whose side, groups, profiles and pattern fit; redirect_result_valid then
 * checks the result. A request result is either answered with a 302 or written into the request
 * header (scheme, host, port, path); a Location result replaces the Location. An unusable result
 * is logged, and for a request it is answered with a 500 page.
 */
#include "policy/redirect.h"

#include <cctype>

#include "config/entry_fields.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/network.h"
#include "proxy/pipeline.h"

RedirectSection* redirect_section = nullptr;

namespace ef = entry_fields;

namespace {

enum RedirectField : size_t {
    RF_ENABLED = 0,
    RF_COMMENT = 1,
    RF_GROUPS = 2,
    RF_PROFILES = 3,
    RF_URL = 4,
    RF_REPLACEMENT = 5,
    RF_PORT = 6,
    RF_SEND_302 = 7,
    RF_ENCODING = 8,
    RF_APPLY_TO = 9,
};

// Longest part of a Location header used as the subject; longer values are cut before matching.
constexpr size_t LOCATION_SUBJECT_MAX = 1023;

// The subject of a request: scheme://host path, or the path alone.
std::string request_subject(const HEADER& request) {
    if (!request.host) return request.file.value_or("");
    return request.protocol.value_or("http") + "://" + *request.host + request.file.value_or("");
}

// The text of a new URL with its path URL-encoded or -decoded as `encoding`
// asks.
std::string recode_path(std::string url, int encoding) {
    const std::size_t slash = redirect_path_start(url);
    // With no path, or neither path bit set, the URL comes back untouched; with both bits set,
    // encoding wins over decoding.
    if (slash == std::string::npos || !(encoding & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH)))
        return url;
    const std::string tail = url.substr(slash + 1);
    url.resize(slash + 1);
    url += (encoding & REDIRECT_ENCODE_PATH) ? url_encode(tail) : url_decode(tail);
    return url;
}

// "host" or "host:port" of an authority; the port when one is named.
std::optional<int> split_port(std::string& host) {
    // The last colon is taken, so host:8080 splits into host and 8080; a trailing colon, a
    // non-digit after it or a value above 65535 gives no port and leaves `host` as it was.
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon + 1 == host.size()) return std::nullopt;
    int port = 0;
    for (std::size_t i = colon + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9') return std::nullopt;
        port = port * 10 + (host[i] - '0');
        // Checked after each digit, so the running value stays far below int overflow.
        if (port > 65535) return std::nullopt;
    }
    host.resize(colon);
    return port;
}

// Answers the client with a 302 to `location` and no body.
void send_redirect(CONNECTION_T* conn, const std::string& location) {
    // Nothing is written when the client side is finished or its socket is missing or closed.
    if ((conn->flags & FLAG_CLIENT_DONE) || !conn->client_sock || conn->client_sock->closed) return;
    // A request body still on its way would be read as the next request.
    if (conn->request_header->flags & HEADER_BODY_PENDING) http_transfer_discard(conn, SIDE_CLIENT);
    redirect_reply(conn, location, {{"Cache-Control", "no-cache"}});
}

}  // namespace

std::size_t redirect_path_start(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    return url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
}

bool redirect_result_valid(std::string_view url) {
    // Any byte up to and including space, or DEL, rejects the whole result.
    if (url.empty()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    if (url.front() == '/')
        return url.size() < 2 || url[1] != '/';  // not a scheme-relative "//host"
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || protocol_port(url.substr(0, scheme_end)) == 0)
        return false;
    const std::size_t path = redirect_path_start(url);
    const std::string_view authority = url.substr(
        scheme_end + 3, (path == std::string_view::npos ? url.size() : path) - scheme_end - 3);
    return !authority.empty() && authority.front() != ':' &&
           authority.find('@') == std::string_view::npos;
}

// Fields are read by their position in the entry (RedirectField). An empty URL pattern leaves
// `url` null, which rewrite treats as an entry that never applies; port -1 means the entry names
// no port.
Redirect::Redirect(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::flag(fv, RF_ENABLED, false);
    comment = ef::text(fv, RF_COMMENT);
    groups = ef::strings(fv, RF_GROUPS);
    profiles = ef::strings(fv, RF_PROFILES);
    const std::string pattern = ef::text(fv, RF_URL);
    if (!pattern.empty()) url = reg_sub_compile(pattern, REGSUB_REDIRECT);
    replacement = ef::text(fv, RF_REPLACEMENT);
    port = ef::number(fv, RF_PORT, -1);
    send_302 = ef::flag(fv, RF_SEND_302, false);
    encoding = ef::number(fv, RF_ENCODING, 0);
    apply_to = ef::number(fv, RF_APPLY_TO, REDIRECT_REQUEST);
}

RedirectSection::RedirectSection() : Section("redirect") {
    redirect_section = this;
}

RedirectSection::~RedirectSection() {
    if (redirect_section == this) redirect_section = nullptr;
}

void RedirectSection::update() {
    // Field 0 of the section is its on/off switch; entries come from the first subsection only.
    enabled_ = ef::flag(fields, 0, false);
    std::vector<Redirect> entries;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) entries.emplace_back(item);
    // The list is built aside and moved in, so entries_ is replaced in one step.
    entries_ = std::move(entries);
}

std::optional<std::string> RedirectSection::rewrite(CONNECTION_T* conn, int kind,
                                                    const std::string& subject,
                                                    const Redirect** entry) {
    // Entries with REDIRECT_BOTH fit either kind; the others fit only their own side.
    const int side = kind == 0 ? REDIRECT_REQUEST : REDIRECT_LOCATION;
    for (const Redirect& e : entries_) {
        if (!e.enabled || !e.url || (e.apply_to != REDIRECT_BOTH && e.apply_to != side)) continue;
        // Both the user's directory groups and the request's profiles must fit the entry.
        if (!profile_find(conn->user_groups, e.groups) || !profile_find(conn->profiles, e.profiles))
            continue;
        std::string decoded;
        // With REDIRECT_DECODE_URL the pattern sees the URL-decoded subject, e.g. %2F as a slash.
        if (e.encoding & REDIRECT_DECODE_URL) decoded = url_decode(subject);
        const std::string_view text = (e.encoding & REDIRECT_DECODE_URL) ? decoded : subject;
        RegMatchSubPtr match = reg_sub_exec(e.url.get(), text);
        if (!match) continue;
        Variables variables = conn->variables;
        *entry = &e;
        // The replacement may use captures and connection variables; the result's path is then
        // recoded as the entry's encoding bits ask.
        return recode_path(reg_sub_parse(match.get(), e.replacement, &variables), e.encoding);
    }
    return std::nullopt;
}

int RedirectSection::redirect_do(CONNECTION_T* conn, int kind) {
    HEADER* request = conn->request_header.get();
    HEADER* response = conn->response_header.get();
    // A Location rewrite needs a response that carries a Location.
    if (request == nullptr || (kind != 0 && (response == nullptr || !response->location)))
        return POLICY_CONTINUE;
    if (conn->bypass_flags & BYPASS_REDIRECT) return POLICY_CONTINUE;
    const std::string subject =
        kind != 0 ? response->location->substr(0, LOCATION_SUBJECT_MAX) : request_subject(*request);
    const Redirect* entry = nullptr;
    std::optional<std::string> target;
    {
        // The read lock is held only while the switch and entries are read; logging and header
        // changes come after it is released.
        SectionReadGuard guard(*this);
        if (!enabled_) return POLICY_CONTINUE;
        target = rewrite(conn, kind, subject, &entry);
    }
    if (!target) return POLICY_CONTINUE;
    const char* client = conn->client_ip.c_str();
    // A substitution with captured text can produce anything; what is no
    // usable URL is never sent on.
    auto unusable = [&]() {
        putlog(LOG_ERRORS | LOG_REDIRECT,
               "[IP:%s] redirect for %s: result is not a usable URL, not used", client,
               subject.c_str());
        // A bad Location result leaves the Location as it was; a bad request result ends the
        // request with a 500 page.
        if (kind != 0) return POLICY_CONTINUE;
        refuse(conn, {.page = "unknown",
                      .page_status = 500,
                      .logged_status = 500,
                      .filter = "redirect",
                      .reason = "invalid redirect result",
                      .logged_size = VERDICT_PAGE_SIZE});
        return POLICY_ANSWERED;
    };
    if (!redirect_result_valid(*target)) return unusable();
    // Location rewrites replace the header in place and never answer the client.
    if (kind != 0) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", client, subject.c_str(),
               target->c_str());
        response->location = *target;
        return POLICY_CONTINUE;
    }
    if (entry->send_302) {
        putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", client,
               subject.c_str(), target->c_str());
        // Absolute targets keep the request's URL commands in force.
        const std::string location =
            target->front() != '/' ? url_command_add(conn, *target) : *target;
        // The client gets the 302 first; refuse then records the request as finished, with status
        // 302 in the log.
        send_redirect(conn, location);
        refuse(conn, {.logged_status = 302,
                      .filter = "redirect",
                      .reason = "-",
                      .cache_code = LOG_CACHE_NONE});
        return POLICY_ANSWERED;
    }
    // Silent rewrite of the request.
    const std::string& url = *target;
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t path_start = redirect_path_start(url);
    std::optional<int> named_port;
    if (scheme_end != std::string::npos) {
        std::string scheme = url.substr(0, scheme_end);
        // Stored lower-cased, e.g. HTTP becomes http.
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request->protocol = scheme;
    }
    // Taken when the target names an authority: a URL with no path, or text that does not start
    // with a slash.
    if (path_start == std::string::npos || url.front() != '/') {
        std::string host = url.substr(authority_start, path_start == std::string::npos
                                                           ? std::string::npos
                                                           : path_start - authority_start);
        named_port = split_port(host);
        // A host that url_host_normalise rejects makes the whole result unusable.
        if (!url_host_normalise(host)) return unusable();
        if (request->host != host) {
            // Credentials belong to the host they were given for: the
            // client's user and password never go to another host.
            request->username.reset();
            request->password.reset();
            request->authorization.reset();
        }
        request->host = host;
        // A new host without a port of its own takes its scheme's.
        if (!named_port) named_port = protocol_port(request->protocol.value_or("http"));
    }
    // A target without a path asks for /.
    request->file = path_start == std::string::npos ? std::string("/") : url.substr(path_start);
    // An entry's own port outranks one named in the target or taken from the scheme.
    if (entry->port != -1) named_port = entry->port;
    if (named_port) {
        request->port = *named_port;
        // HEADER_DEFAULT_PORT records whether the chosen port is the scheme's own; it is set or
        // cleared whenever a port is chosen.
        if (*named_port == protocol_port(request->protocol.value_or("http")))
            request->flags |= HEADER_DEFAULT_PORT;
        else
            request->flags &= ~HEADER_DEFAULT_PORT;
    }
    if (request->host) {
        // An origin-form request that now carries a host is turned into proxy form before
        // header_complete runs.
        if (request->type == HEADER_ORIGIN_FORM) {
            putlog(LOG_WARNINGS | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
            request->type = HEADER_PROXY_FORM;
        }
        header_complete(request);
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", client, subject.c_str(),
               request->protocol.value_or("").c_str(), request->host->c_str(),
               request->file->c_str());
    } else {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", client, subject.c_str(),
               request->file->c_str());
    }
    return POLICY_CONTINUE;
}
