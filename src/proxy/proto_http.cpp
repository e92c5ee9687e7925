// The HTTP exchange with the origin server or upstream proxy, from the
// response's side: the request goes out and the response header comes back
// (upstream.cpp), interim answers and an upstream 407 are dealt with, and the
// response is delivered: its body (transfer.cpp) streamed to the client or
// read whole for decoding, checking and re-encoding, or served from the
// cache.
#include "proxy/proto_http.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "http/encoding.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/response_framing.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/general.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/exchange_fields.h"
#include "proxy/keepalive.h"
#include "proxy/pipeline.h"
#include "proxy/registries.h"
#include "proxy/transfer.h"
#include "proxy/upstream.h"
#include "proxy/urlcommand.h"

using exchange_fields::has_length;
using exchange_fields::request_host;
using exchange_fields::text;

namespace {

bool has_command(const CONNECTION_T* conn, const char* name) {
    return url_command_find(conn->url_commands, name) != nullptr;
}

// The response record of the exchange: owned by the connection while the
// exchange runs and released at every end.
class ResponseHolder {
  public:
    explicit ResponseHolder(CONNECTION_T* conn) : conn_(conn) {}
    ~ResponseHolder() { reset(); }
    ResponseHolder(const ResponseHolder&) = delete;
    ResponseHolder& operator=(const ResponseHolder&) = delete;

    void set(HeaderPtr h) { conn_->response_header = std::move(h); }
    void reset() { conn_->response_header.reset(); }

  private:
    CONNECTION_T* conn_;
};

// Runs the response check (stage 2) on a buffered response body; false when
// the response is blocked (log record: cache code 9, status 403). Otherwise
// runs the response modification (stage 3) and returns true.
bool process_response(CONNECTION_T* conn, Filebuf* body) {
    if (processors.Execute(STAGE_RESPCHECK, conn, body) == 1) {
        // The processor answered and recorded its verdict.
        conn->log_entry.cache_code = LOG_CACHE_DENIED;
        conn->log_entry.status = 403;
        return false;
    }
    processors.Execute(STAGE_RESPMOD, conn, body);
    return true;
}

bool icontains(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
    return false;
}

// False (and the client answered with "downloadlimit") when the response's
// Content-Length exceeds the download allowance.
bool transfer_limit_check(CONNECTION_T* conn) {
    if (isthis_interface_request(conn)) return true;
    const HEADER* response = conn->response_header.get();
    if (!response || !has_length(*response) || response->content_length <= conn->download_allowance)
        return true;
    const bool from_cache = conn->cache_use == CacheUse::hit;
    if (from_cache && !(conn->flags & FLAG_LIMIT_CACHED)) return true;
    putlog(LOG_WARNINGS | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit",
           conn->client_ip.c_str());
    const std::string limit = std::to_string(conn->download_allowance);
    conn->variables["LIMIT_TYPE"] = "Download Limit";
    conn->variables["DOWNLOADLIMIT"] = limit;
    refuse(conn, {.page = "downloadlimit",
                  .page_filter = "Download Limits",
                  .page_reason = limit,
                  .filter = "limit_section",
                  .reason = limit,
                  .close = true,
                  .logged_size = static_cast<std::int64_t>(response->content_length)});
    return false;
}

// Whether the response body is read whole before it is sent.
bool buffer_check(CONNECTION_T* conn) {
    const HEADER& response = *conn->response_header;
    const HEADER& request = *conn->request_header;
    const unsigned maxdbuffer = general_section ? general_section->maxdbuffer_get(conn) : 0;
    if (has_length(response) && response.content_length > maxdbuffer &&
        !has_command(conn, "process")) {
        putlog(LOG_DEBUG | LOG_REQUESTS,
               "warn: [IP:%s] response exceeds maximum download buffer size",
               conn->client_ip.c_str());
        return false;
    }
    const bool encoded = response.content_encoding.has_value();
    if (conn->flags & FLAG_PREFETCH) return encoded && response_block_readers.ParsesBody(conn);
    if (encoded && !accepts_encoded_content(conn)) return true;
    if ((response.chunked && request.version < 2) ||
        processors.Execute(STAGE_BUFFCHECK, conn, nullptr) == 1)
        return true;
    conn->flags &= ~FLAG_PROCESS;
    if (has_command(conn, "raw") || has_command(conn, "htmltree")) return true;
    if (encoded && response_block_readers.ParsesBody(conn)) return true;
    if (!general_section || general_section->compressout_get(conn) != 1) return false;
    return request.accept_encoding && response.content_type && !encoded &&
           accepts_encoded_content(conn) &&
           general_section->encodemime_check(conn, *response.content_type);
}

// The response comes from a cache object rather than from the origin.
bool served_from_cache(const CONNECTION_T* conn) {
    return conn->cache_use == CacheUse::hit;
}

// Time limit for the response header: the connect time-out before any body
// was sent; once a body went out the server may think for as long as the
// read time-out allows (never without limit: a silent server must not hold
// the worker for ever).
int response_wait(const CONNECTION_T* conn, bool body_sent) {
    return body_sent ? conn->read_timeout : conn->connect_timeout;
}

// What the response-header loop does next.
enum class Next { deliver, read_again, end };

// Runs the response-header processors on a status-line header text, which
// they may replace: the text to take is `header`, or `rewritten` when the
// processors ran. Without any, the text stays as it came and is not copied.
const std::string& rewrite_response_header(CONNECTION_T* conn, const std::string& header,
                                           std::string& rewritten) {
    if (!processors.Has(STAGE_RESPHEADER)) return header;
    if (header.size() < 5 || strncasecmp(header.c_str(), "HTTP/", 5) != 0) return header;
    Filebuf buffer;
    buffer.Add(header);
    processors.Execute(STAGE_RESPHEADER, conn, &buffer);
    rewritten.assign(buffer.view());
    return rewritten;
}

// The server's answer cannot be passed on as it came: the client gets the
// "badresponse" page with 502, and neither connection is kept (what the
// server sent after the head cannot be told apart from a next answer).
void bad_response(CONNECTION_T* conn, const char* problem) {
    putlog(LOG_ERRORS, "[IP:%s] Bad response from server", conn->client_ip.c_str());
    if (problem)
        putlog(LOG_ERRORS | LOG_HEADER, "[IP:%s] %s: %s", conn->client_ip.c_str(),
               request_host(conn), problem);
    conn->keepalive_server = 0;
    refuse(conn, {.page = "badresponse",
                  .page_status = 502,
                  .logged_status = 502,
                  .filter = "-",
                  .reason = "-",
                  .close = true,
                  .logged_size = VERDICT_PAGE_SIZE,
                  .cache_code = LOG_CACHE_MISS});
}

// Checks the framing of a response head and makes the record follow it:
// Content-Length and chunked coding as validated, never both. False (the
// client answered) when the head is refused.
bool frame_response(CONNECTION_T* conn, HEADER& response, std::string_view head) {
    const ResponseFraming framing = response_head_check(head);
    if (framing.problem) {
        bad_response(conn, framing.problem);
        return false;
    }
    response.chunked = framing.chunked ? 1 : 0;
    response.content_length = 0;
    response.flags &= ~HEADER_HAS_LENGTH;
    if (framing.conflicting()) {
        // Chunked coding wins and the length is not passed on; a response
        // framed both ways may be an attempt at response splitting, so its
        // connection is not used again.
        putlog(LOG_WARNINGS | LOG_NETWORK,
               "[IP:%s] %s: Content-Length with chunked coding, the length is dropped",
               conn->client_ip.c_str(), request_host(conn));
        response.keep_alive = 0;
    } else if (framing.length && *framing.length <= BODY_LENGTH_MAX) {
        response.content_length = *framing.length;
        response.flags |= HEADER_HAS_LENGTH;
    } else if (framing.length) {
        // Longer than the proxy counts: the body is relayed until the
        // server closes, and the client learns its end the same way.
        putlog(LOG_WARNINGS | LOG_NETWORK,
               "[IP:%s] %s: Content-Length %llu relayed until the server closes",
               conn->client_ip.c_str(), request_host(conn),
               static_cast<unsigned long long>(*framing.length));
        response.keep_alive = 0;
    }
    return true;
}

// Parses one response header text into conn->response_header, after the
// response-header processors rewrote it, and checks its framing. False when
// it is unusable; the client has then been answered.
bool take_response(CONNECTION_T* conn, ResponseHolder& holder, const std::string& raw) {
    std::string rewritten;
    const std::string& header = rewrite_response_header(conn, raw, rewritten);
    HeaderPtr response = http_header_parse_response(header);
    if (!response) {
        bad_response(conn, nullptr);
        return false;
    }
    // A text without a status line (HTTP/0.9) has no head to check.
    if (response->version != 0 && !frame_response(conn, *response, header)) return false;
    const auto owner = static_cast<int>(conn->client_id);
    if (response->version == 0) {
        // No status line: what was read is the start of the body.
        conn->server_sock->PushFront(header.data(), static_cast<int>(header.size()));
        putlog(LOG_WARNINGS | LOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
               request_host(conn), header.c_str());
        conn->tunnel_owner = owner;
    }
    // Connection-bound origin authentication must stay on one connection.
    if (response->code == 401) conn->tunnel_owner = owner;
    conn->log_entry.status = static_cast<unsigned>(response->code);
    response->host = conn->request_header->host;
    response->file = conn->request_header->file;
    header_variables(conn, "SERVER", response->headers);
    holder.set(std::move(response));
    if (!(conn->flags & FLAG_PREFETCH)) pipeline_stages.Run(Stage::profiles, conn);
    return true;
}

// Diagnostic URL commands that answer with a page instead of the response.
bool show_diagnostic_page(CONNECTION_T* conn) {
    for (const char* command : {"mimeprofiles", "variables", "cookies", "headers"})
        if (has_command(conn, command) && url_command_pages.Show(command, conn)) return true;
    return false;
}

// A 407 from the upstream HTTP proxy: authenticate once per request with
// this peer's own credentials. Returns read_again when the request was sent
// again with them, deliver when the 407 goes to the client. The client is
// asked (the challenge kept) only by a peer that takes the client's own
// credentials: no other peer ever receives the client's answer, and the
// user must not be asked for a password meant for the peer.
Next upstream_authentication(CONNECTION_T* conn, HEADER& response) {
    const bool configured = !conn->proxy_user.empty() && !conn->proxy_password.empty();
    if (configured && !(conn->flags & FLAG_PROXY_AUTH_TRIED) &&
        upstream_peers.Authenticate(conn, &response)) {
        conn->flags |= FLAG_PROXY_AUTH_TRIED;
        resend_buffered_body(conn);
        return Next::read_again;
    }
    // An exchange that failed half-way dropped the parent connection: the
    // 407 it answered is gone with it.
    if (!conn->server_sock) {
        bad_response(conn, "authentication with the upstream proxy failed");
        return Next::end;
    }
    if (configured && (conn->flags & FLAG_PROXY_AUTH_TRIED))
        putlog(LOG_ERRORS | LOG_REQUESTS, "[IP:%s] upstream proxy %s:%d refused the credentials",
               conn->client_ip.c_str(), conn->proxy_host.c_str(), conn->proxy_port);
    if (!conn->proxy_client_credentials) response.proxy_authenticate_value.reset();
    return conn->server_sock ? Next::deliver : Next::end;
}

// What a parsed response leads to: a diagnostic page, another read for an
// interim answer, the answer to a parent's 407, or delivery.
Next classify_response(CONNECTION_T* conn) {
    HEADER& response = *conn->response_header;
    if (show_diagnostic_page(conn)) return Next::end;
    keepalive_check_server(conn);
    if (response.code == 100) return Next::read_again;
    if (response.code > 101 && response.code < 200) {
        // Other interim answers (102, 103) go to the client, and the final
        // response follows on the same connection.
        header_send(conn->response_header.get(), conn, SIDE_CLIENT, HEADER_KIND_TO_CLIENT);
        return Next::read_again;
    }
    if (response.code == 407 && conn->proxy_type == PROXY_HTTP)
        return upstream_authentication(conn, response);
    return conn->server_sock ? Next::deliver : Next::end;
}

// Sends a request and reads its response header, skipping interim 100s and
// answering an upstream 407. True with conn->response_header set when there
// is a response to deliver.
bool exchange_headers(CONNECTION_T* conn, ResponseHolder& holder) {
    HEADER& request = *conn->request_header;
    if (general_section && general_section->xforwardedfor_get(conn) == 1)
        request.x_forwarded_for = conn->client_ip;
    if (general_section && general_section->via_get(conn) == 1) via_header_update(conn);
    conn->keepalive_server = 1;
    send_request_header(conn);
    const BodySent body = send_request_body(conn);
    if (body == BodySent::client_short) return false;
    const bool body_sent = body == BodySent::sent;
    for (;;) {
        auto header = header_get_reconnect(conn, response_wait(conn, body_sent));
        if (!header) return false;
        if (!take_response(conn, holder, *header)) return false;
        const Next next = classify_response(conn);
        if (next == Next::deliver) return true;
        if (next == Next::end) return false;
        holder.reset();
    }
}

// Responses that never carry a body, whatever their header says.
bool response_has_body(const HEADER& response) {
    if (response.code == 204 || response.code == 304 ||
        (response.code >= 100 && response.code < 200))
        return false;
    return !(has_length(response) && response.content_length == 0);
}

void log_body_expectation(CONNECTION_T* conn, const HEADER& response) {
    const char* host = request_host(conn);
    const int port = conn->request_header->port;
    if (response_has_body(response))
        putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d %s content body expected", host, port,
               response.chunked ? "chunked" : "standard");
    else
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d no content body expected", host, port);
}

void send_response_header(CONNECTION_T* conn) {
    header_send(conn->response_header.get(), conn, SIDE_CLIENT, HEADER_KIND_TO_CLIENT);
}

// Redirections and URL commands on a Location, then the response header
// filter.
void rewrite_response(CONNECTION_T* conn) {
    HEADER& response = *conn->response_header;
    if ((response.code == 301 || response.code == 302) && response.location) {
        pipeline_stages.Run(Stage::response_redirect, conn);
        if (!conn->url_commands.empty())
            response.location = url_command_add(conn, *response.location);
    }
    pipeline_stages.Run(Stage::response_filter, conn);
}

// Decodes, checks, rewrites and re-encodes a buffered body.
// False when the exchange ends without sending it.
bool process_buffered_body(CONNECTION_T* conn, Filebuf& body) {
    HEADER& response = *conn->response_header;
    if (response.content_encoding) {
        // A body that does not decode (an unknown coding, corrupt data) goes
        // to the client as it came, with its Content-Encoding: the hooks and
        // processors work on content, and would misread or even rewrite the
        // coded bytes.
        if (body.Decode(response.content_encoding->c_str()) != 1) return true;
        response.content_encoding.reset();
    }
    if (hooks.Execute(EVENT_PRERESPONSE, conn, &body) == 1) return false;
    if (!process_response(conn, &body)) {
        conn->log_entry.size = conn->bytes_to_client;
        return false;
    }
    if (hooks.Execute(EVENT_POSTRESPONSE, conn, &body) != 0) return false;
    if (!response.content_encoding) {
        const bool forced = conn->flags & FLAG_FORCED_ENCODING;
        const int compressout = general_section ? general_section->compressout_get(conn) : 0;
        const char* request_coding = conn->request_header->accept_encoding
                                         ? conn->request_header->accept_encoding->c_str()
                                         : nullptr;
        if (const char* coding = body.Encode(request_coding, forced, compressout))
            response.content_encoding = coding;
    }
    return true;
}

// Sends a buffered body with its exact length.
void send_buffered(CONNECTION_T* conn, const Filebuf& body) {
    HEADER& response = *conn->response_header;
    response.chunked = 0;
    response.content_length = body.size;
    response.flags |= HEADER_HAS_LENGTH;
    keepalive_check_client(conn);
    send_response_header(conn);
    http_send_body(conn, &body);
    if (conn->client_sock) conn->client_sock->Flush();
    conn->bytes_to_client = body.size;
}

// Sends a buffered body whose transfer broke off. It is never made to look
// complete: an HTTP/1.1 client gets it as chunked data without the last
// chunk, an HTTP/1.0 client without a length, and the connection closes.
void send_cut(CONNECTION_T* conn, const Filebuf& body) {
    HEADER& response = *conn->response_header;
    const bool chunked = conn->request_header->version == 2;
    response.chunked = chunked ? 1 : 0;
    response.content_length = 0;
    response.flags &= ~HEADER_HAS_LENGTH;
    conn->keepalive_client = 0;
    send_response_header(conn);
    Socket* client = conn->client_sock.get();
    if (client && chunked && body.size > 0) {
        char head[24];
        const int n = std::snprintf(head, sizeof head, "%zx\r\n", static_cast<size_t>(body.size));
        client->Write(head, n);
    }
    http_send_body(conn, &body);
    if (client && chunked && body.size > 0) client->Write("\r\n", 2);
    if (client) client->Flush();
    conn->bytes_to_client = body.size;
}

// Reads the body whole, then processes and sends it. True when the
// response was read to its exact end.
bool deliver_buffered(CONNECTION_T* conn) {
    buffertimeout_set(conn);
    Filebuf body;
    bool ended;
    if (served_from_cache(conn)) {
        ended = object_cache().ReadBody(conn, body);
        if (!ended) conn->flags |= FLAG_TRANSFER_FAILED;
    } else {
        ended = conn->server_sock && body_move(conn, SIDE_SERVER, BodyMode::store, &body).ended;
    }
    if (conn->flags & FLAG_CLIENT_DONE) return ended;
    if (has_command(conn, "raw") && url_command_pages.Show("raw", conn, &body)) return ended;
    if (body.size > 0 && !process_buffered_body(conn, body)) return ended;
    if (conn->flags & FLAG_TRANSFER_FAILED)
        send_cut(conn, body);
    else
        send_buffered(conn, body);
    return ended;
}

// Sends the header and relays the body. True when the response was read to
// its exact end.
bool deliver_streamed(CONNECTION_T* conn) {
    keepalive_check_client(conn);
    // When the start of the body came in with the header, the header waits
    // in the client socket and leaves together with the first body bytes: one
    // write and one packet instead of two. Otherwise it goes out at once, so a
    // client sees the header of a slow body without waiting for the body.
    Socket* client = conn->client_sock.get();
    if (served_from_cache(conn)) {
        // The header waits for the first body bytes here too.
        if (client) client->Freeze(true);
        send_response_header(conn);
        if (client) client->Freeze(false);
        const long long sent = object_cache().SendBody(conn);
        conn->bytes_to_client = sent > 0 ? static_cast<uint64_t>(sent) : 0;
        return true;
    }
    const bool coalesce = client && conn->server_sock && conn->server_sock->in_count > 0;
    if (coalesce) client->Freeze(true);
    send_response_header(conn);
    if (coalesce) client->Freeze(false);
    const bool ended = body_move(conn, SIDE_SERVER, BodyMode::relay, nullptr).ended;
    if (conn->client_sock && !(conn->flags & FLAG_CLIENT_DONE)) conn->client_sock->Flush();
    return ended;
}

void record_response(CONNECTION_T* conn) {
    // A response refused while it was processed (a body check) keeps the
    // verdict's status and size in the log record.
    if (conn->flags & FLAG_VERDICT) return;
    const HEADER& response = *conn->response_header;
    LogEntry& entry = conn->log_entry;
    entry.status = static_cast<unsigned>(response.code);
    entry.size = conn->bytes_to_client;
    if (response.content_type) {
        entry.mime = *response.content_type;
        // Counted by type without parameters ("text/html; charset=..." is text/html).
        std::string type = entry.mime.substr(0, entry.mime.find(';'));
        while (!type.empty() && type.back() == ' ') type.pop_back();
        stat_count_name(conn->user_stats.get(), "mimes", type);
    }
    if (response.user_agent) entry.user_agent = *response.user_agent;
    if (response.referer) entry.referer = *response.referer;
}

// The server connection may go back to the pool only when the response was
// read to its exact end. Every other end of the exchange (a page of the
// proxy's own in place of the response, a refusal, a transfer cut short)
// leaves bytes of it on the connection, and the next request sent there
// would take them for its answer: such a connection is closed.
class ServerReuse {
  public:
    explicit ServerReuse(CONNECTION_T* conn) : conn_(conn) {}
    ~ServerReuse() {
        if (!ended_) conn_->keepalive_server = 0;
    }
    ServerReuse(const ServerReuse&) = delete;
    ServerReuse& operator=(const ServerReuse&) = delete;
    void message_ended(bool ended) { ended_ = ended; }
    bool ended() const { return ended_; }

  private:
    CONNECTION_T* conn_;
    bool ended_ = false;
};

// The pages of the "mime" and "headers" URL commands, else the MIME
// filter. False when a page went out in place of the response; the server
// connection then still holds the unread body and is not reused
// (ServerReuse).
bool mime_allows(CONNECTION_T* conn) {
    if (has_command(conn, "mime") && url_command_pages.Show("mime", conn)) return false;
    if (pipeline_stages.Run(Stage::response_check, conn) != POLICY_ANSWERED) return true;
    const HEADER& response = *conn->response_header;
    LogEntry& entry = conn->log_entry;
    if (response.content_type) entry.mime = *response.content_type;
    if (response.user_agent) entry.user_agent = *response.user_agent;
    if (response.referer) entry.referer = *response.referer;
    return false;
}

// The stored header of the request's cache object becomes the response,
// taken and checked as one from the origin would be. False when there is
// none.
bool take_cached_response(CONNECTION_T* conn, ResponseHolder& holder) {
    std::string text;
    if (!object_cache().StoredHeader(conn, text)) return false;
    if (!take_response(conn, holder, text)) return false;
    return !show_diagnostic_page(conn);
}

// Delivery of a response: limits, the cache store, error templates, header
// rewriting, then the body as the request needs it (none for HEAD or a
// bodiless status, buffered for processing or prefetching, else streamed).
// Returns 1.
int deliver(CONNECTION_T* conn, ServerReuse& reuse) {
    HEADER& response = *conn->response_header;
    if (!transfer_limit_check(conn)) return 1;
    const bool cached = served_from_cache(conn);
    if (!cached) object_cache().StoreOpen(conn);
    xcache_header_update(conn, !cached);
    const std::string status = std::to_string(response.code);
    if (template_sender && template_sender(status, conn, response.code) == 1) return 1;
    rewrite_response(conn);
    const char* host = request_host(conn);
    const int port = conn->request_header->port;
    if (conn->flags & FLAG_HEAD) {
        keepalive_check_client(conn);
        send_response_header(conn);
        if (conn->client_sock) conn->client_sock->Flush();
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d no content body expected", host, port);
        record_response(conn);
        reuse.message_ended(true);
        return 1;
    }
    log_body_expectation(conn, response);
    if (!mime_allows(conn)) return 1;
    if (!response_has_body(response)) {
        keepalive_check_client(conn);
        send_response_header(conn);
        if (conn->client_sock) conn->client_sock->Flush();
        record_response(conn);
        reuse.message_ended(true);
        return 1;
    }
    putlog(LOG_REQUESTS, "%s %s", text(conn->request_header->method),
           text(conn->request_header->url));
    if ((conn->flags & (FLAG_PROCESS | FLAG_PREFETCH)) && buffer_check(conn))
        conn->flags |= FLAG_BUFFERED;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffering: %s processing: %s",
           conn->client_ip.c_str(), (conn->flags & FLAG_BUFFERED) ? "TRUE" : "FALSE",
           (conn->flags & FLAG_PROCESS) ? "TRUE" : "FALSE");
    const bool buffered = conn->flags & FLAG_BUFFERED;
    reuse.message_ended(buffered ? deliver_buffered(conn) : deliver_streamed(conn));
    record_response(conn);
    return 1;
}

}  // namespace

bool accepts_encoded_content(CONNECTION_T* conn) {
    if (conn->flags & FLAG_FORCED_ENCODING) return false;
    const HEADER* request = conn->request_header.get();
    if (request && request->accept_encoding &&
        (icontains(*request->accept_encoding, "gzip") ||
         icontains(*request->accept_encoding, "deflate")))
        return true;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] client doesn't support encoded content",
           conn->client_ip.c_str());
    return false;
}

int protocol_http(CONNECTION_T* conn) {
    if (!conn->request_header) return -1;
    ServerReuse reuse(conn);
    ResponseHolder holder(conn);
    if (!served_from_cache(conn)) {
        if (!conn->server_sock || !exchange_headers(conn, holder)) return -1;
        if (conn->cache_use != CacheUse::revalidate) return deliver(conn, reuse);
        // The origin answered a revalidation: a validated object is served
        // in place of its answer, which carried no body (304) or is left
        // unread on a connection that is then closed.
        if (!object_cache().Revalidated(conn)) return deliver(conn, reuse);
        reuse.message_ended(conn->response_header->code == 304);
        holder.reset();
    }
    if (!take_cached_response(conn, holder)) return -1;
    return deliver(conn, reuse);
}

namespace {

// The body source of a gateway's response stands in for the server socket
// while it is read; the control connection is back in place afterwards.
class ServerSocketSwap {
  public:
    ServerSocketSwap(CONNECTION_T* conn, std::unique_ptr<Socket>& other)
        : conn_(conn), other_(other) {
        conn_->server_sock.swap(other_);
    }
    ~ServerSocketSwap() { conn_->server_sock.swap(other_); }
    ServerSocketSwap(const ServerSocketSwap&) = delete;
    ServerSocketSwap& operator=(const ServerSocketSwap&) = delete;

  private:
    CONNECTION_T* conn_;
    std::unique_ptr<Socket>& other_;
};

}  // namespace

int protocol_gateway_respond(CONNECTION_T* conn, const std::string& head,
                             const std::function<std::unique_ptr<Socket>()>& open_body,
                             std::unique_ptr<Socket>& body, GatewayEnd& end) {
    if (!conn->request_header) return -1;
    // The gateway decides about its own control connection.
    const int keep_control = conn->keepalive_server;
    const bool verdict_before = conn->flags & FLAG_VERDICT;
    ResponseHolder holder(conn);
    if (!take_response(conn, holder, head)) return -1;
    if (show_diagnostic_page(conn)) return 1;
    ServerReuse reuse(conn);
    int result = 1;
    if (conn->cache_use == CacheUse::revalidate && object_cache().Revalidated(conn)) {
        holder.reset();
        result = take_cached_response(conn, holder) ? deliver(conn, reuse) : -1;
    } else if (conn->flags & FLAG_HEAD) {
        result = deliver(conn, reuse);
    } else {
        body = open_body();
        if (!body) return -1;
        end.body_opened = true;
        ServerSocketSwap swap(conn, body);
        result = deliver(conn, reuse);
    }
    end.body_ended = reuse.ended();
    end.refused = !verdict_before && (conn->flags & FLAG_VERDICT);
    reuse.message_ended(true);
    conn->keepalive_server = keep_control;
    return result;
}
