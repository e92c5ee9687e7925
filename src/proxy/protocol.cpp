#include "proxy/protocol.h"

#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "http/credentials_mask.h"
#include "http/filebuf.h"
#include "http/framing.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/request_head.h"
#include "logging/histogram.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/clientpool.h"
#include "net/serverpool.h"
#include "proxy/admission.h"
#include "proxy/keepalive.h"
#include "proxy/pipeline.h"
#include "proxy/registries.h"
#include "proxy/tunnel.h"
#include "proxy/urlcommand.h"
#include "runtime/dispatch.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

namespace {

bool first_request(const CONNECTION_T* conn) {
    return conn->request_count == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Replaces the connection's parsed request; the previous one is freed.
void request_header_set(CONNECTION_T* conn, HeaderPtr header) {
    conn->request_header = std::move(header);
}

// Variables every request starts with; the log record takes its interface
// texts and client id from them.
void set_request_variables(CONNECTION_T* conn) {
    auto& vars = conn->variables;
    std::string port = std::to_string(conn->listen_port);
    vars.set("IP", conn->client_ip);
    vars.set("PORT", port);
    vars.set("TIME", std::to_string(static_cast<long long>(std::time(nullptr))));
    vars.set("INTERFACE", conn->interface_ip);
    vars.set("VERSION", QV_VERSION_STRING);
    vars.set("CLIENTID", std::to_string(conn->client_id));
    conn->log_entry.interface_ip = conn->interface_ip;
    conn->log_entry.interface_port = port;
    conn->log_entry.client_id = conn->client_id;
}

// No request header arrived (time-out, or the client went away).
void request_header_missing(CONNECTION_T* conn) {
    bool first = first_request(conn);
    if (first) conn->keepalive_client = 0;
    putlog(LOG_WARNINGS | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
           conn->request_count, conn->client_ip.c_str());
    // Status 0: no access-log line for a request that never came.
    refuse(conn, {.logged_status = 0, .reason = first ? "header timeout" : "keepalive timeout"});
}

void copy_request_to_log(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    LogEntry& entry = conn->log_entry;
    if (request.method) entry.method = *request.method;
    if (request.url) entry.url = *request.url;
    if (request.user_agent) entry.user_agent = *request.user_agent;
    if (request.referer) entry.referer = *request.referer;
}

// A request that breaks the protocol: the client gets `status` with the
// "badrequest" page, the log record says why, and the connection closes,
// since what follows on it can no longer be told apart reliably. The parsed
// request (if any) only lends its method and URL to the log record: its
// body, whose framing is not to be trusted, is never read.
void refuse_protocol_error(CONNECTION_T* conn, const RequestProblem& problem) {
    if (conn->request_header) copy_request_to_log(conn);
    request_header_set(conn, nullptr);
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] request refused: %d %.*s", conn->client_ip.c_str(),
           problem.status, static_cast<int>(problem.reason.size()), problem.reason.data());
    refuse(conn, {.page = "badrequest",
                  .page_status = problem.status,
                  .logged_status = problem.status,
                  .reason = std::string(problem.reason),
                  .close = true});
    client_drain_before_close(conn);
}

// Text that is not an HTTP request, or does not parse: logged with
// `message` (first request only), no answer, the client side closes.
void refuse_unparsed(CONNECTION_T* conn, const char* message) {
    request_header_set(conn, nullptr);
    if (first_request(conn)) putlog(LOG_WARNINGS | LOG_REQUESTS, message, conn->client_ip.c_str());
    refuse(conn, {.logged_status = 400, .reason = "invalid headers", .close = true});
}

// The status of a request head that could not be read whole.
RequestProblem head_read_problem(HeadScan scan) {
    switch (scan) {
        case HeadScan::request_line_too_long:
            return {414, "request line too long"};
        case HeadScan::field_line_too_long:
            return {431, "header line too long"};
        case HeadScan::block_too_long:
            return {431, "request header too long"};
        case HeadScan::bad_byte:
            return {400, "NUL or bare CR in the request head"};
        case HeadScan::more:
        case HeadScan::complete:
            break;
    }
    return {};
}

// Takes the result of reading a request head. False when the request has
// ended here: nothing came in time (a head that did not arrive whole within
// the time-out is no request either), an incomplete head from a client that
// closed (never served: what is missing could change its meaning), or a
// head over the limits or with bytes that end lines differently for
// different parsers.
bool take_request_head(CONNECTION_T* conn, const RequestHead& head) {
    if (head.scan == HeadScan::complete) return true;
    if (head.scan == HeadScan::more) {
        if (!head.received || head.timed_out) {
            request_header_missing(conn);
        } else {
            refuse_unparsed(conn, "invalid header recieved from %s");
        }
        return false;
    }
    refuse_protocol_error(conn, head_read_problem(head.scan));
    return false;
}

// Checks and parses `text` into conn->request_header and settles the one
// framing of its body. On failure the request has ended: text that is not
// an HTTP request is logged with `message` and closed without an answer, a
// request that breaks the protocol is answered with its status.
bool parse_request(CONNECTION_T* conn, std::string_view text, const char* message) {
    const HeadCheck check = request_head_check(text);
    request_header_set(conn, http_header_parse_request(text));
    if (check.problem.status == HEAD_NOT_HTTP) {
        refuse_unparsed(conn, message);
        return false;
    }
    if (check.problem) {
        refuse_protocol_error(conn, check.problem);
        return false;
    }
    if (!conn->request_header) {
        refuse_unparsed(conn, message);
        return false;
    }
    if (const RequestProblem problem =
            request_framing_apply(*conn->request_header, check.framing)) {
        refuse_protocol_error(conn, problem);
        return false;
    }
    return true;
}

void apply_forwarded_for(CONNECTION_T* conn) {
    access_defaults.LogClient(conn);
}

// Takes the URL commands out of the request. False when the request has
// ended: the commands were malformed (no answer; the client side closes,
// since it would otherwise wait for an answer that never comes) or a 302
// carrying the Referer's commands was sent.
bool extract_commands(CONNECTION_T* conn) {
    int result = url_command_extract(conn);
    if (result == URLCMD_CONTINUE) return true;
    if (result == URLCMD_ANSWERED) {
        refuse(conn,
               {.logged_status = 302, .filter = "-", .reason = "-", .cache_code = LOG_CACHE_MISS});
    } else {
        refuse(conn, {.logged_status = 400, .reason = "invalid url command", .close = true});
    }
    request_header_set(conn, nullptr);
    return false;
}

void profiles_update(CONNECTION_T* conn) {
    pipeline_stages.Run(Stage::profiles, conn);
}

// Lets the header-rewriting processors replace the raw request header and
// parses the result. False when the request has ended.
bool rewrite_request(CONNECTION_T* conn, const std::string& text) {
    // With no processor to rewrite it the text stays as it came, and its
    // parse would be the one already made: that one is kept, unless URL
    // commands were taken out of it (they are extracted again from the
    // text as it came).
    if (!processors.Has(STAGE_REQHEADER) && conn->url_commands.empty()) return true;
    request_header_set(conn, nullptr);
    Filebuf buf;
    buf.Add(text);
    processors.Execute(STAGE_REQHEADER, conn, &buf);
    if (buf.size == 0) {
        if (first_request(conn)) {
            putlog(LOG_ADVICE, "[IP:%s] processors: headers: invalid results",
                   conn->client_ip.c_str());
            conn->keepalive_client = 0;
        }
        refuse(conn, {.logged_status = 400, .reason = "invalid headers"});
        return false;
    }
    return parse_request(conn, std::string_view(buf.data, buf.size),
                         "invalid header received from %s");
}

}  // namespace

void handle_request(CONNECTION_T* conn) {
    conn->profiles.clear();
    // Allowances belong to the request: the limits set them from their rules
    // for each one, and without a limit they stay unlimited.
    conn->download_allowance = ALLOWANCE_UNLIMITED;
    conn->upload_allowance = ALLOWANCE_UNLIMITED;
    thread_request_begin(conn->request_count, conn->client_ip);
    if (first_request(conn))
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ",
               conn->client_sock->fd_get(), conn->client_ip.c_str(), conn->listen_port);
    set_request_variables(conn);
    conn->client_sock->Set_timeout(settings().CLIENT_POOL_TIMEOUT);
    const RequestHead head = request_head_get(conn, conn->read_timeout);
    conn->log_entry.Reset();
    if (!take_request_head(conn, head)) return;
    const std::string& text = head.text;

    if (log_wants(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s",
               conn->client_ip.c_str(), conn->request_count, header_text_masked(text).c_str());
    if (!parse_request(conn, text, "invalid header recieved from %s")) return;
    if (!tunnel_request_adopt(conn)) return;
    apply_forwarded_for(conn);
    keepalive_check_client(conn);
    if (!extract_commands(conn)) return;
    pipeline_stages.Run(Stage::arrival, conn);
    profiles_update(conn);

    if (!rewrite_request(conn, text)) return;
    if (!tunnel_request_adopt(conn)) return;
    apply_forwarded_for(conn);
    profiles_update(conn);
    copy_request_to_log(conn);
    if (!extract_commands(conn)) return;
    url_command_log(conn->url_commands);
    header_variables(conn, "CLIENT", conn->request_header->headers);

    const HEADER& request = *conn->request_header;
    if (request.method && iequals(*request.method, "HEAD")) conn->flags |= FLAG_HEAD;
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d", "handle_request", __LINE__);
    admission_run(conn);
}

// ---------------------------------------------------------------- request loop

namespace {

// Pool adapters. Without the process's pools (unit tests, or before
// start-up created them) a reusable server connection is closed, and a
// keep-alive client is given back to the caller, which then waits for it on
// this thread.
void server_pool_add(std::unique_ptr<Socket> socket, const char* scheme, const char* host, int port,
                     const char* user, const char* password, int owner) {
    if (ServerPool* pool = serverpool_get())
        pool->Add(std::move(socket), scheme, host, port, user, password, owner);
}

std::unique_ptr<CONNECTION_T> client_pool_add(std::unique_ptr<CONNECTION_T> conn) {
    ClientPool* pool = clientpool_get();
    if (!pool) return conn;
    pool->Add(std::move(conn));
    return nullptr;
}

// After the request: the transfer-limit note, the limits' accounting and
// the end of the cache object.
void account_request(CONNECTION_T* conn) {
    if (conn->bytes_to_client > 0 && conn->download_allowance == 0)
        putlog(LOG_LIMITS,
               "[IP:%s] process: transfer prematurely terminated due to transfer limit "
               "restrictions",
               conn->client_ip.c_str());
    pipeline_stages.Run(Stage::end, conn);
    if (conn->flags & FLAG_TRANSFER_FAILED) {
        putlog(LOG_WARNINGS, "[IP:%s] process: transfer failed", conn->client_ip.c_str());
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    }
    if (conn->cache_use != CacheUse::none) object_cache().Finish(conn);
    // A request body that was neither relayed nor dropped is still on its
    // way: its bytes must not be read as the next request.
    const HEADER* request = conn->request_header.get();
    if (request && (request->flags & HEADER_BODY_PENDING) && request->content_length > 0)
        conn->keepalive_client = 0;
}

// The server connection goes back to the server pool when it may be reused,
// keyed by where it is connected to (an inspected tunnel keeps its own);
// otherwise it is closed. Bytes already read beyond the response, here or
// inside the TLS layer, would be taken as the answer to the next request
// sent on it: such a connection is closed too.
void release_server_socket(CONNECTION_T* conn) {
    std::unique_ptr<Socket> socket = std::move(conn->server_sock);
    if (!socket || conn->keepalive_server != 1 || !conn->request_header) return;
    if (socket->InputPending()) return;
    const HEADER& request = *conn->request_header;
    if (!conn->tunnel_host.empty() && conn->proxy_type == PROXY_DIRECT && socket->tls_active &&
        request.host == conn->tunnel_host && request.port == conn->tunnel_port) {
        conn->tunnel_server = std::move(socket);
        return;
    }
    std::string host = conn->proxy_type != PROXY_HTTP || conn->proxy_host.empty()
                           ? (request.host ? *request.host : std::string())
                           : conn->proxy_host;
    int port = conn->proxy_type != PROXY_HTTP || conn->proxy_host.empty() ? request.port
                                                                          : conn->proxy_port;
    if (host.empty()) return;
    server_pool_add(std::move(socket), request.protocol ? request.protocol->c_str() : "http",
                    host.c_str(), port, request.username ? request.username->c_str() : nullptr,
                    request.password ? request.password->c_str() : nullptr, conn->tunnel_owner);
}

// Closes the client connection. The origin connection an inspected tunnel
// kept goes to the server pool first, where the next tunnel to that origin
// saves a TLS handshake.
void client_close(std::unique_ptr<CONNECTION_T> conn) {
    std::unique_ptr<Socket> kept = std::move(conn->tunnel_server);
    if (kept && kept->tls_active && !kept->InputPending() && !kept->closed)
        server_pool_add(std::move(kept), "https", conn->tunnel_host.c_str(), conn->tunnel_port,
                        nullptr, nullptr, -1);
    net_close(std::move(conn));
}

}  // namespace

void request_reset(CONNECTION_T* conn) {
    url_command_free(conn);
    release_server_socket(conn);
    conn->request_body.reset();
    conn->response_header.reset();
    request_header_set(conn, nullptr);
    conn->cache_use = CacheUse::none;
    conn->peer_reset();
    conn->client_proxy_authorization.clear();
    conn->variables.clear();
    conn->user_groups.clear();
    conn->permissions = 0;
    conn->bytes_to_client = 0;
    conn->bytes_from_client = 0;
    // Every area's request state goes with the request.
    conn->rooms.end_request();
}

namespace {

enum class NextStep { serve, done };

// When the keep-alive wait comes to less than a second, the worker still
// looks for the next request for this long before parking the connection:
// a busy client sends its next request within milliseconds, even when the
// machine is loaded, and serving it here saves the hand-over through the
// client pool (two thread switches and half a dozen system calls per
// request). Idle clients are parked after this short wait as before.
constexpr int KEEPALIVE_GRACE_MS = 20;

// Decides what follows a served request: serve the next one on this thread
// (pipelined or quickly sent), park the connection in the client pool, or
// close it. `conn` is consumed unless the result is NextStep::serve.
NextStep after_request(std::unique_ptr<CONNECTION_T>& conn) {
    performance_log.set_requests_completed(1);
    if (conn->flags & FLAG_CLIENT_DONE) {
        client_close(std::move(conn));
        return NextStep::done;
    }
    conn->request_count++;
    conn->flags = 0;
    conn->client_sock->Flush();
    if (conn->keepalive_client != 1 || conn->client_sock->closed) {
        client_close(std::move(conn));
        return NextStep::done;
    }
    conn->keepalive_client = 0;
    int wait = keepalive_wait(settings().MAXTHREADS, conn->thread_index,
                              settings().CLIENT_POOL_TIMEOUT, settings().overload_factor);
    if (conn->client_sock->InputPending()) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", "process_entry", __LINE__);
        return NextStep::serve;
    }
    // While other connections wait for a worker, or more workers run than
    // the cores can serve, this connection waits for its next request in
    // the pool like the others, and the worker takes the oldest waiting.
    const int wait_ms = dispatch::busy() ? 0 : wait > 0 ? wait * 1000 : KEEPALIVE_GRACE_MS;
    // A client just answered has seldom sent its next request yet: the
    // wait comes before the read (measured: a read first found nothing for
    // nearly every request of a keep-alive load).
    if (wait_ms > 0 && conn->client_sock->ReadWithin(nullptr, -1, wait_ms, true) > 0) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry", __LINE__);
        return NextStep::serve;
    }
    if (conn->client_sock->closed) {
        client_close(std::move(conn));
        return NextStep::done;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
    conn = client_pool_add(std::move(conn));
    if (!conn) return NextStep::done;
    // No pool took it: wait for the next request here, up to the idle time
    // allowed between requests.
    if (conn->client_sock->Read(nullptr, -1, conn->keepalive_timeout) > 0) return NextStep::serve;
    client_close(std::move(conn));
    return NextStep::done;
}

// Counts a request for the metrics where its access record is written: its
// duration, and the filter that answered it instead of the origin.
void metrics_record(const LogEntry& entry) {
    if (entry.status == 0) return;
    const long long micros =
        (static_cast<long long>(entry.end_time.tv_sec) - entry.start_time.tv_sec) * 1'000'000LL +
        (entry.end_time.tv_usec - entry.start_time.tv_usec);
    // A wall clock set back during the request must not count as an
    // enormous duration.
    request_latency().observe(micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
    if (!entry.filter_name.empty() && entry.filter_name != "-")
        stat_count_name(nullptr, "refusals", entry.filter_name);
}

}  // namespace

void process_entry(std::unique_ptr<CONNECTION_T> conn) {
    for (;;) {
        thread_set_clientid(conn->client_id);
        if (conn->client_sock->closed) {
            // Handed over after its client went away.
            thread_request_begin(conn->request_count, conn->client_ip);
            client_close(std::move(conn));
            return;
        }
        handle_request(conn.get());
        conn->log_entry.Write();
        conn->log_entry.apache_Write();
        metrics_record(conn->log_entry);
        account_request(conn.get());
        request_reset(conn.get());
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry", __LINE__,
               conn->keepalive_client == 1 ? "TRUE" : "FALSE");
        if (after_request(conn) == NextStep::done) return;
    }
}

void pipeline_serve_internal(CONNECTION_T* conn) {
    thread_set_clientid(conn->client_id);
    handle_request(conn);
    account_request(conn);
    request_reset(conn);
}

void request_head_timeout(std::unique_ptr<CONNECTION_T> conn) {
    uint32_t previous = thread_get_clientid();
    thread_set_clientid(conn->client_id);
    if (first_request(conn.get()))
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ",
               conn->client_sock->fd_get(), conn->client_ip.c_str(), conn->listen_port);
    set_request_variables(conn.get());
    conn->log_entry.Reset();
    // The request ends as one served by process_entry whose header read
    // timed out: logged, accounted, counted, and the connection closed.
    request_header_missing(conn.get());
    conn->log_entry.Write();
    conn->log_entry.apache_Write();
    metrics_record(conn->log_entry);
    account_request(conn.get());
    request_reset(conn.get());
    conn->request_count++;
    client_close(std::move(conn));
    thread_set_clientid(previous);
}
