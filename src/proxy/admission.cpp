// The admission sequence. Its order is the design of the request path:
// upload limits, authentication and access before the body is read, request
// processors before the policy, the header filter before the admission of the request kind, URL
// commands before the cache, the cache before forwarding, and forwarding
// before the protocol handler. Each step may end the request with an answer.
#include "proxy/admission.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/url.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/general.h"
#include "net/network.h"
#include "proxy/admission_rules.h"
#include "proxy/keepalive.h"
#include "proxy/proto_http.h"
#include "proxy/registries.h"
#include "proxy/relay.h"
#include "proxy/reply.h"
#include "proxy/transfer.h"
#include "proxy/upstream.h"
#include "proxy/urlcommand.h"
#include "runtime/ip_address.h"
#include "runtime/threads.h"

namespace {

enum class Step { next, stop };

std::string text_of(const HeaderText& text) {
    return text ? *text : std::string();
}

HEADER& request_of(CONNECTION_T* conn) {
    return *conn->request_header;
}

const url_command_t* command(CONNECTION_T* conn, std::string_view name) {
    return url_command_find(conn->url_commands, name);
}

// ---------------------------------------------------------------- steps 1-2

Step upload_limit(CONNECTION_T* conn) {
    HEADER& request = request_of(conn);
    std::optional<Verdict> refusal = upload_limit_decide(
        (request.flags & HEADER_HAS_LENGTH) != 0, request.content_length, conn->upload_allowance);
    if (!refusal) return Step::next;
    conn->variables["LIMIT_TYPE"] = "Upload Limit";
    conn->variables["UPLOADLIMIT"] = refusal->reason;
    putlog(LOG_WARNINGS | LOG_LIMITS, "blocked: upload size: %zu limit: %zu",
           static_cast<std::size_t>(request.content_length),
           static_cast<std::size_t>(conn->upload_allowance));
    // The body over the limit is never read, not even to be discarded: the
    // connection closes after the page, and the bounded drain afterwards
    // keeps the close from resetting the page away under the client.
    request.flags &= ~HEADER_BODY_PENDING;
    refuse(conn, *refusal);
    client_drain_before_close(conn);
    return Step::stop;
}

unsigned upload_buffer_size(CONNECTION_T* conn) {
    return general_section ? general_section->maxubuffer_get(conn) : 0;
}

// Replaces the request body buffer (an empty one when `body` is null); the
// previous buffer is freed.
void set_request_body(CONNECTION_T* conn, std::unique_ptr<Filebuf> body) {
    if (!body) body = std::make_unique<Filebuf>();
    conn->request_body = std::move(body);
}

// A request body that ended short (the client closed or fell silent
// before the length it declared, or inside its chunked framing) is never
// passed on: the origin would take the part for the whole. The request ends
// with 400 and the connection closes.
Step body_complete(CONNECTION_T* conn) {
    if (!(conn->flags & FLAG_TRANSFER_FAILED)) return Step::next;
    putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] incomplete request body: %zu bytes received",
           conn->client_ip.c_str(),
           static_cast<std::size_t>(conn->request_body ? conn->request_body->size : 0));
    refuse(conn, incomplete_body_verdict());
    client_drain_before_close(conn);
    return Step::stop;
}

// A body that may not be held is refused with 413 before the rest of it is
// read; the connection closes after the page.
Step body_too_large(CONNECTION_T* conn, std::uint64_t limit) {
    conn->variables["LIMIT_TYPE"] = "Upload Buffer";
    conn->variables["UPLOADLIMIT"] = std::to_string(limit);
    request_of(conn).flags &= ~HEADER_BODY_PENDING;
    refuse(conn, body_too_large_verdict(limit));
    client_drain_before_close(conn);
    return Step::stop;
}

// A chunked body has no length to decide on: it is read whole, without its
// chunk framing, so that it is sent on with a Content-Length rather than
// lost (its bytes would otherwise be read as the next request), up to the
// upload buffer size (and never beyond what one buffer holds). A longer one
// is refused with 413. Returns Step::stop when refused.
Step chunked_request_body(CONNECTION_T* conn) {
    const std::uint64_t max = std::min<std::uint64_t>(upload_buffer_size(conn), FILEBUF_MAX);
    auto body = std::make_unique<Filebuf>();
    const bool fits = http_transfer_filebuf_within(conn, SIDE_CLIENT, *body, max);
    set_request_body(conn, std::move(body));
    conn->bytes_from_client = conn->request_body->size;
    if (!fits) {
        putlog(LOG_WARNINGS | LOG_REQUESTS,
               "chunked content exceeds maximum upload buffer size (%u)",
               static_cast<unsigned>(max));
        return body_too_large(conn, max);
    }
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d  buffered %zu bytes of POSTDATA", "request_body",
           __LINE__, static_cast<std::size_t>(conn->request_body->size));
    return Step::next;
}

// Reads the body whole, relays it later, or refuses it, by its declared
// length (request_body_intake). Runs once access has admitted the client.
Step request_body(CONNECTION_T* conn) {
    const HEADER& request = request_of(conn);
    if (request.chunked && !(request.flags & HEADER_HAS_LENGTH)) return chunked_request_body(conn);
    if (!(request.flags & HEADER_HAS_LENGTH) || request.content_length == 0) {
        set_request_body(conn, nullptr);
        return Step::next;
    }
    const std::size_t length = request.content_length;
    conn->bytes_from_client = request.content_length;
    const unsigned max = upload_buffer_size(conn);
    const bool origin_credentials = (request.flags & HEADER_HAS_AUTH) != 0;
    const bool resend = origin_credentials || !conn->proxy_user.empty();
    switch (request_body_intake(length, max, resend, conn->credentials_verified)) {
        case BodyIntake::buffer:
            set_request_body(conn, http_transfer_filebuf(conn, SIDE_CLIENT));
            if (length > max && !origin_credentials)
                putlog(LOG_REQUESTS,
                       "forced buffering of POST request for proxy that requries authentication");
            else
                putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d  buffered %zu bytes of POSTDATA",
                       "request_body", __LINE__,
                       static_cast<std::size_t>(conn->request_body->size));
            return Step::next;
        case BodyIntake::relay:
            set_request_body(conn, nullptr);
            conn->flags |= FLAG_UNBUFFERED_UPLOAD;
            putlog(LOG_WARNINGS | LOG_REQUESTS,
                   "content (%zu) exceeds maximum upload buffer size (%u)", length, max);
            return Step::next;
        case BodyIntake::refuse:
            putlog(LOG_WARNINGS | LOG_REQUESTS,
                   "content (%zu) exceeds what can be held in memory (%u)", length, FILEBUF_MAX);
            return body_too_large(conn, FILEBUF_MAX);
    }
    return Step::stop;
}

// ---------------------------------------------------------------- steps 3-4

void set_http_variables(CONNECTION_T* conn) {
    const HEADER& request = request_of(conn);
    auto& vars = conn->variables;
    auto view = [](const HeaderText& t) { return t ? std::string_view(*t) : std::string_view(); };
    if (request.host && !request.host->empty()) vars.set("HTTP_HOST", *request.host);
    vars.set("HTTP_FILE", view(request.file));
    vars.set("HTTP_METHOD", view(request.method));
    vars.set("HTTP_PROTO", view(request.protocol));
    vars.set("HTTP_PORT", std::to_string(request.port));
}

bool expects_continue(const HEADER& request) {
    for (const HTTP_HEADER& line : request.headers)
        if (strcasecmp(line.name.c_str(), "Expect") == 0) return true;
    return false;
}

// A request that a processor answered may still have its body on the way.
// One with a declared length is read in blocks and dropped, never held, so
// that a client still sending it can read the answer (a browser's 407
// retry) and the connection can serve the next request; a chunked one, or
// one the client holds back until it hears "100 Continue", is never read:
// the connection closes after the answer. True in that case. `body_read`:
// the body step has run (a chunked body is then read whole).
bool unread_body_closes(CONNECTION_T* conn, bool body_read) {
    HEADER& request = request_of(conn);
    const bool chunked = !body_read && request.chunked && !(request.flags & HEADER_HAS_LENGTH);
    const bool pending = (request.flags & HEADER_BODY_PENDING) && request.content_length > 0;
    if (!chunked && !pending) return false;
    if (pending && !expects_continue(request)) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d must recieve the POSTDATA and discard it",
               "process_request", __LINE__);
        http_transfer_discard(conn, SIDE_CLIENT);
        return false;
    }
    request.flags &= ~HEADER_BODY_PENDING;
    conn->keepalive_client = 0;
    return true;
}

// A processor produced the response itself: deal with an unread request
// body (what a client declares must not decide what the proxy holds), send
// that response with the reply body, release it. A processor that refused
// the request recorded its verdict (refuse); the log keeps that status,
// whatever the reply's status line says.
void send_processor_response(CONNECTION_T* conn, Filebuf* body, bool body_read) {
    const bool close = unread_body_closes(conn, body_read);
    HeaderPtr response = std::move(conn->response_header);
    // A processor's page refusing a CONNECT (the access policy's) must not
    // go out as a 2xx.
    response->code = refusal_status(
        conn, response->code,
        (conn->flags & FLAG_VERDICT) ? static_cast<int>(conn->log_entry.status) : 403);
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = body ? body->size : 0;
    header_send(response.get(), conn, 0, HEADER_KIND_TO_CLIENT);
    if (body && body->size > 0) conn->client_sock->Write(body->data, static_cast<int>(body->size));
    conn->client_sock->Flush();
    if (!(conn->flags & FLAG_VERDICT))
        conn->log_entry.status = static_cast<unsigned>(response->code);
    if (close) client_drain_before_close(conn);
}

// ---------------------------------------------------------------- steps 5-11

Step limits_and_bypass(CONNECTION_T* conn) {
    pipeline_stages.Run(Stage::profiles, conn);
    if (general_section) general_section->set_general_properties(conn);
    if (pipeline_stages.Run(Stage::limits, conn) == POLICY_ANSWERED) return Step::stop;
    // The limits now know the request's users and profiles: a body still
    // unread (relayed later) is refused here when it exceeds the allowance.
    if (upload_limit(conn) == Step::stop) return Step::stop;
    bypass_check(conn);
    if (!(conn->permissions & PERM_URLCOMMANDS)) url_command_free(conn);
    if (command(conn, "limits") && url_command_pages.Show("limits", conn)) return Step::stop;
    return Step::next;
}

Step redirections(CONNECTION_T* conn) {
    if (pipeline_stages.Run(Stage::request_redirect, conn) == POLICY_ANSWERED) return Step::stop;
    return Step::next;
}

void https_command(CONNECTION_T* conn) {
    if (!command(conn, "https")) return;
    HEADER& request = request_of(conn);
    if (request.flags & HEADER_DEFAULT_PORT) {
        request.port = 443;
        header_complete(&request);
    }
    conn->flags |= FLAG_HTTPS | FLAG_HTTPS2;
}

// ---------------------------------------------------------------- steps 12-13

void interface_not_available(CONNECTION_T* conn) {
    builtin_page("Web interface not available", conn, 503,
                 "The web administration interface is not available in this build.");
}

Step transparent_request(CONNECTION_T* conn);

Step admit_kind(CONNECTION_T* conn) {
    HEADER& request = request_of(conn);
    const bool connect = request.type == HEADER_CONNECT;
    const bool port_allowed =
        !connect || !general_section || general_section->cportrange_check(conn, request.port);
    const KindDecision decision =
        admit_kind_decide(request.type, conn->permissions, port_allowed, request.port,
                          !connect && isthis_interface_request(conn));
    switch (decision.outcome) {
        case KindOutcome::admit:
            return Step::next;
        case KindOutcome::transparent:
            return transparent_request(conn);
        case KindOutcome::interface:
            putlog(LOG_REQUESTS, "[IP: %s]request for web interface %s", conn->client_ip.c_str(),
                   text_of(request.url).c_str());
            if (!interface_pages.Serve(conn)) interface_not_available(conn);
            return Step::stop;
        case KindOutcome::refuse:
            if (!connect)
                putlog(LOG_SECURITY,
                       "Blocked: Security Breach: %s attempted an unacceptable protocol",
                       conn->client_ip.c_str());
            else if (!(conn->permissions & PERM_CONNECT))
                putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                       conn->client_ip.c_str());
            else
                putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                       conn->client_ip.c_str(), request.port);
            refuse(conn, decision.verdict);
            return Step::stop;
    }
    return Step::stop;
}

// Takes host and port of an origin-form request from its Host header.
bool host_from_header(HEADER& request) {
    std::string value = *request.host_header;
    auto colon = value.rfind(':');
    if (colon != std::string::npos && value.find(']', colon) == std::string::npos) {
        std::string digits = value.substr(colon + 1);
        value.resize(colon);
        if (!digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            request.port = std::stoi(digits);
    }
    if (!url_host_normalise(value) || value.empty()) return false;
    // An IPv6 host is a bracketed literal ("[::1]:8080"), kept with its brackets.
    if (value.front() == '[' && !ip_literal_valid(value)) return false;
    request.host = value;
    return true;
}

Step transparent_request(CONNECTION_T* conn) {
    HEADER& request = request_of(conn);
    if (!(conn->permissions & PERM_TRANSPARENT_HOST) || !request.host_header ||
        !host_from_header(request)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header",
               conn->client_ip.c_str());
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", conn->client_ip.c_str(),
               text_of(request.host).c_str(), text_of(request.file).c_str());
        refuse(conn, transparent_malformed_verdict());
        return Step::stop;
    }
    pipeline_stages.Run(Stage::profiles, conn);
    if (redirections(conn) == Step::stop) return Step::stop;
    if (request.port == conn->listen_port) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", conn->client_ip.c_str(),
               request.port);
        refuse(conn, transparent_own_port_verdict(request.port));
        return Step::stop;
    }
    header_complete(&request);
    request.type = HEADER_PROXY_FORM;
    return Step::next;
}

// ---------------------------------------------------------------- steps 14-15

void record_request(CONNECTION_T* conn) {
    set_http_variables(conn);
    const HEADER& request = request_of(conn);
    conn->variables.set("URL", text_of(request.url));
    LogEntry& entry = conn->log_entry;
    if (request.method) entry.method = *request.method;
    if (request.url) entry.url = *request.url;
    if (request.user_agent) entry.user_agent = *request.user_agent;
    if (request.referer) entry.referer = *request.referer;
}

// Commands that answer at once; an area that is not part of the build
// leaves its command without effect.
Step immediate_commands(CONNECTION_T* conn) {
    const url_command_t* tmpl = command(conn, "template");
    if (command(conn, "prefetch") && url_command_pages.Show("prefetch", conn)) {
        if (tmpl)
            template_send(tmpl->value ? *tmpl->value : "unknown", conn, 200);
        else
            template_send("unknown", conn, 404);
        return Step::stop;
    }
    if (tmpl) {
        template_send(tmpl->value ? *tmpl->value : "unknown", conn, 200);
        return Step::stop;
    }
    if (command(conn, "profiles") && url_command_pages.Show("profiles", conn)) return Step::stop;
    if (command(conn, "offline")) conn->flags |= FLAG_OFFLINE;
    if (command(conn, "cache") && url_command_pages.Show("cache", conn)) return Step::stop;
    if (command(conn, "filter") && url_command_pages.Show("filter", conn)) return Step::stop;
    return Step::next;
}

// ---------------------------------------------------------------- steps 16-19

Step request_checks(CONNECTION_T* conn) {
    if (processors.Execute(STAGE_REQCHECK, conn, nullptr) == 1) {
        // The processor answered and recorded its verdict.
        conn->log_entry.cache_code = LOG_CACHE_DENIED;
        return Step::stop;
    }
    return Step::next;
}

Step cache_lookup(CONNECTION_T* conn) {
    conn->log_entry.cache_code = LOG_CACHE_MISS;
    if (!command(conn, "fresh") && object_cache().Lookup(conn) == POLICY_ANSWERED)
        return Step::stop;
    if ((conn->flags & FLAG_OFFLINE) && conn->cache_use == CacheUse::none) {
        template_send("nocache", conn, 404);
        return Step::stop;
    }
    return Step::next;
}

void content_coding(CONNECTION_T* conn) {
    int mode = general_section ? general_section->compressin_get(conn) : 2;
    HEADER& request = request_of(conn);
    if (mode == 0) {
        request.accept_encoding.reset();
        putlog(LOG_DEBUG | LOG_REQUESTS, "disabled request for encoded content");
    } else if (mode == 1) {
        if (!accepts_encoded_content(conn)) {
            request.accept_encoding = "gzip, deflate";
            conn->flags |= FLAG_FORCED_ENCODING;
        }
        putlog(LOG_DEBUG | LOG_REQUESTS, "forced request for encoded content");
    } else {
        putlog(LOG_DEBUG | LOG_REQUESTS, "auto request for encoded content");
    }
}

// ---------------------------------------------------------------- steps 20-21

// Template shown for a failed connect.
const char* connect_error_page(int code) {
    switch (code) {
        case CONNECT_FAILED:
            return "noconnect";
        case CONNECT_NO_DNS:
            return "nodns";
        case CONNECT_AUTH_FAILED:
            return "badauth";
        case CONNECT_TLS_REFUSED:
            return "badcert";
        default:
            return "unknown";
    }
}

// A request inside an inspected tunnel: HTTP over TLS to the origin.
bool inspected_https(const CONNECTION_T* conn, const std::string& scheme) {
    return scheme == "https" && !conn->tunnel_host.empty();
}

bool connects_here(CONNECTION_T* conn) {
    const std::string scheme = text_of(request_of(conn).protocol);
    return conn->proxy_type == PROXY_HTTP || scheme == "http" || scheme == "connect" ||
           inspected_https(conn, scheme) || (scheme == "ftp" && gateway_protocols.Has(scheme));
}

Step connect_upstream(CONNECTION_T* conn) {
    while (!conn->server_sock &&
           (conn->cache_use == CacheUse::none || conn->cache_use == CacheUse::revalidate)) {
        conn->flags &= ~FLAG_POOLED_SERVER;
        conn->peer_reset();
        pipeline_stages.Run(Stage::route, conn);
        // Only the built-in handlers and an upstream HTTP proxy use a
        // connection made here; any other scheme goes to dispatch, where a
        // module's handler (which connects itself) or "badprotocol" answers.
        if (!connects_here(conn)) return Step::next;
        int result = protocol_start(conn);
        if (result >= 0 && conn->server_sock) return Step::next;
        const bool stale = conn->cache_use == CacheUse::revalidate;
        if (stale && object_cache().MayServeStale(conn)) {
            conn->cache_use = CacheUse::hit;
            putlog(LOG_WARNINGS | LOG_CACHE, "using unvalidated cache for failed connection");
            return Step::next;
        }
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] connection failed host: %s",
               conn->client_ip.c_str(), text_of(request_of(conn).host).c_str());
        // A stored response that must be revalidated is not served stale:
        // the client learns the origin is out of reach (504).
        if (stale)
            putlog(LOG_CACHE, "stale object may not be served unvalidated: %s",
                   text_of(request_of(conn).url).c_str());
        const int status = stale ? 504 : 503;
        refuse(conn, {.page = connect_error_page(result),
                      .page_status = status,
                      .logged_status = status,
                      .filter = "-",
                      .reason = "-",
                      .cache_code = LOG_CACHE_CONNECTION_FAILED});
        return Step::stop;
    }
    return Step::next;
}

void bad_protocol(CONNECTION_T* conn) {
    const HEADER& request = request_of(conn);
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", conn->client_ip.c_str(),
           text_of(request.protocol).c_str());
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", conn->client_ip.c_str(),
           text_of(request.host).c_str(), text_of(request.file).c_str());
    refuse(conn, bad_protocol_verdict());
}

// Counts an admitted request by kind, host and client address, in the
// process's statistics and in those of the access rule it matched.
void request_count(CONNECTION_T* conn, const char* kind) {
    const HEADER& request = request_of(conn);
    Stats* rule = conn->user_stats.get();
    stat_count(rule, "requests", kind);
    // The cache look-up has run for every request but a tunnel: its result
    // is in the log record.
    if (request.type != HEADER_CONNECT) {
        if (conn->log_entry.cache_code == LOG_CACHE_HIT)
            stat_count(rule, "cache", "hit");
        else if (conn->log_entry.cache_code == LOG_CACHE_MISS)
            stat_count(rule, "cache", "miss");
    }
    if (request.host) stat_count_name(rule, "hosts", *request.host);
    stat_count_name(nullptr, "ip addresses", conn->client_ip);
}

void dispatch(CONNECTION_T* conn) {
    const HEADER& request = request_of(conn);
    if (request.type == HEADER_CONNECT) {
        request_count(conn, "CONNECT requests");
        protocol_connect(conn);
        return;
    }
    if (command(conn, "proxytest") && url_command_pages.Show("proxytest", conn)) return;
    const bool ftp = text_of(request.protocol) == "ftp" && conn->proxy_type != PROXY_HTTP;
    request_count(conn, ftp ? "FTP requests" : "HTTP requests");
    conn->flags |= FLAG_PROCESS;
    bool from_cache = conn->cache_use == CacheUse::hit;
    if (conn->proxy_type == PROXY_HTTP || from_cache) {
        protocol_http(conn);
        return;
    }
    std::string scheme = text_of(request.protocol);
    if (protocols.Execute(scheme, conn) != -1) return;
    if (scheme == "http" || inspected_https(conn, scheme)) {
        protocol_http(conn);
    } else if (scheme == "ftp" && gateway_protocols.Has(scheme)) {
        gateway_protocols.Execute(scheme, conn);
    } else {
        bad_protocol(conn);
    }
}

}  // namespace

bool authorise_request(CONNECTION_T* conn) {
    set_request_body(conn, nullptr);
    conn->credentials_verified = false;
    processors.Execute(STAGE_AUTH, conn, conn->request_body.get());
    if (!conn->log_user.empty()) {
        conn->log_entry.username = conn->log_user;
        conn->variables["USERNAME"] = conn->log_user;
    }
    if (!conn->response_header) return true;
    send_processor_response(conn, conn->request_body.get(), false);
    return false;
}

bool process_request(CONNECTION_T* conn, Filebuf* body) {
    processors.Execute(STAGE_REQMOD, conn, body);
    if (conn->response_header) {
        send_processor_response(conn, body, true);
        return false;
    }
    HEADER& request = request_of(conn);
    // A chunked body was read whole: it leaves with its length, even an
    // empty one, so that the origin sees the same single framing.
    const bool was_chunked = request.chunked != 0;
    request.chunked = 0;
    if ((body && body->size > 0) || was_chunked) {
        request.flags |= HEADER_HAS_LENGTH;
        request.content_length = body ? body->size : 0;
    }
    return true;
}

void admission_run(CONNECTION_T* conn) {
    pipeline_stages.Run(Stage::admission, conn);
    if (upload_limit(conn) == Step::stop) return;
    set_http_variables(conn);
    conn->permissions = access_defaults.InitialPermissions();
    if (!authorise_request(conn)) return;
    if (request_body(conn) == Step::stop) return;
    if (body_complete(conn) == Step::stop) return;
    if (!process_request(conn, conn->request_body.get())) return;
    if (limits_and_bypass(conn) == Step::stop) return;
    if (redirections(conn) == Step::stop) return;
    https_command(conn);
    const HEADER& request = request_of(conn);
    thread_request_set(text_of(request.url), text_of(request.method));
    pipeline_stages.Run(Stage::request_filter, conn);
    if (admit_kind(conn) == Step::stop) return;
    record_request(conn);
    if (immediate_commands(conn) == Step::stop) return;
    if (request_checks(conn) == Step::stop) return;
    if (cache_lookup(conn) == Step::stop) return;
    content_coding(conn);
    if (connect_upstream(conn) == Step::stop) return;
    dispatch(conn);
}
