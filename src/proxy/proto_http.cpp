// The HTTP exchange with the origin server or upstream proxy: connect (or
// reuse), send the request and its body, read the response header with
// retries on stale pooled connections, then stream the body to the client or
// read it whole for decoding, checking and re-encoding.
#include "proxy/proto_http.h"

#include <sys/socket.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/general.h"
#include "http/body_io.h"
#include "http/connect_error.h"
#include "http/encoding.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "logging/log.h"
#include "net/netutil.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "proxy/urlcommand.h"
#include "proxy/admission.h"
#include "proxy/protocol.h"
#include "proxy/relay.h"
#include "runtime/settings.h"
#include "proxy/registries.h"

namespace {

const char* text(const HeaderText& t) { return t ? t->c_str() : ""; }

bool has_length(const HEADER& h) { return (h.flags & HEADER_HAS_LENGTH) != 0; }

const char* request_host(const CONNECTION_T* conn) {
    return conn->request_header ? text(conn->request_header->host) : "";
}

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

// ---------------------------------------------------------------- connect

int pool_port(const CONNECTION_T* conn) {
    return conn->proxy_type == PROXY_HTTP ? conn->proxy_port : conn->request_header->port;
}

const char* pool_host(const CONNECTION_T* conn) {
    return conn->proxy_type == PROXY_HTTP ? conn->proxy_host.c_str() : request_host(conn);
}

// An idle server connection has nothing to read: the end of the stream
// means the server closed it, and bytes no request asked for make it
// unusable too. One non-blocking peek tells both, and unlike a writability
// poll it also sees a connection the server has half-closed. A TLS
// connection may hold records of its own (session tickets), so there only
// the end of the stream or an error counts.
bool idle_socket_usable(const Socket& sock) {
    char byte;
    const ssize_t r = ::recv(sock.fd_get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (r == 0) return false;
    return sock.tls_active != 0;
}

// Takes an idle connection to the same place from the server pool when it is
// still usable. Returns its descriptor, or -1 when a new connect is due.
int reuse_pooled(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    ServerPool* pool = serverpool_get();
    if (request.type == HEADER_CONNECT || has_length(request) || !pool) return -1;
    const int owner = static_cast<int>(conn->client_id);
    std::unique_ptr<Socket> sock =
        pool->Find(text(request.protocol), pool_host(conn), pool_port(conn),
                          request.username ? request.username->c_str() : nullptr,
                          request.password ? request.password->c_str() : nullptr, conn->tunnel_owner);
    if (!sock) return -1;
    if (!idle_socket_usable(*sock)) {
        net_linger_off(sock->fd_get());
        putlog(LOG_WARNINGS | LOG_NETWORK, "server pool returned an unusable socket");
        return -1;
    }
    conn->server_sock = std::move(sock);
    conn->flags |= FLAG_POOLED_SERVER;
    conn->keepalive_server = 1;
    putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
           conn->tunnel_owner == owner ? "private" : "common", "");
    return conn->server_sock->fd_get();
}

// Connects along the chosen route. Returns the descriptor or a negative code.
int connect_route(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    const bool upstream = conn->proxy_type != PROXY_DIRECT;
    const char* host = upstream ? conn->proxy_host.c_str() : request_host(conn);
    const int port = upstream ? conn->proxy_port : request.port;
    const int fd = net_connect(host, port, conn->connect_timeout);
    if (fd < 0) {
        if (conn->proxy_type == PROXY_HTTP)
            putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s]connection to proxy server failed", conn->client_ip.c_str());
        return fd;
    }
    conn->server_sock = std::make_unique<Socket>(fd);
    if (conn->proxy_type == PROXY_HTTP || conn->proxy_type == PROXY_DIRECT) return fd;
    // SOCKS and upstream CONNECT negotiations belong to the forwarding rules.
    const bool negotiated = pipeline_areas.proxy_negotiate && pipeline_areas.proxy_negotiate(conn);
    if (negotiated) return fd;
    const char* what = conn->proxy_type == PROXY_SOCKS4   ? "[IP:%s] connection to socks4 server failed"
                       : conn->proxy_type == PROXY_SOCKS5 ? "[IP:%s] connection to socks5 server failed"
                                                          : "[IP:%s] connection to proxy failed";
    putlog(LOG_ERRORS | LOG_NETWORK, what, conn->client_ip.c_str());
    conn->server_sock.reset();
    return CONNECT_FAILED;
}

}  // namespace

int protocol_start(CONNECTION_T* conn) {
    if (!conn->request_header) return CONNECT_BAD_TARGET;
    conn->keepalive_server = 0;
    const bool named_peer = conn->proxy_type == PROXY_HTTP || conn->proxy_type == PROXY_SOCKS4 ||
                            conn->proxy_type == PROXY_HTTP_TUNNEL;
    conn->log_entry.peer = named_peer ? conn->proxy_host : request_host(conn);
    if (!named_peer) conn->log_entry.peer_code = LOG_PEER_DIRECT;
    const int reused = reuse_pooled(conn);
    if (reused >= 0) return reused;
    const int fd = connect_route(conn);
    if (fd < 0) return fd;
    if ((conn->flags & FLAG_HTTPS2) && !conn->server_sock->Encrypt(1, request_host(conn))) {
        conn->server_sock.reset();
        return CONNECT_FAILED;
    }
    return fd;
}

int protocol_reconnect(CONNECTION_T* conn) {
    conn->server_sock.reset();
    if (conn->client_sock) conn->client_sock->Flush();
    return protocol_start(conn);
}

// ---------------------------------------------------------------- bodies

namespace {

// Read callback on the server socket: counts the bytes towards the client
// and the download allowance, and stops the transfer once the allowance is
// used up.
int response_read_callback(void* arg, int len, const char* bytes) {
    auto* conn = static_cast<CONNECTION_T*>(arg);
    if (pipeline_areas.response_block) pipeline_areas.response_block(conn, bytes, len);
    const auto n = static_cast<uint32_t>(len);
    conn->bytes_to_client += n;
    const bool exhausted = n >= conn->download_allowance;
    conn->download_allowance = exhausted ? 0 : conn->download_allowance - n;
    buffertimeout_check(conn);
    if (exhausted && conn->download_allowance != ALLOWANCE_UNLIMITED) {
        conn->flags |= FLAG_TRANSFER_FAILED;
        return -1;
    }
    return 0;
}

// Registers the read callback for the duration of one body transfer.
class ReadCallback {
public:
    ReadCallback(CONNECTION_T* conn, int side) {
        if (side != SIDE_SERVER || !conn->server_sock) return;
        sock_ = conn->server_sock.get();
        // Without a body check the callback only counts, and the body may
        // be spliced from socket to socket.
        id_ = sock_->CallBackAdd(response_read_callback, conn, SOCKET_EVENT_READ,
                                 pipeline_areas.response_block != nullptr);
    }
    ~ReadCallback() {
        if (sock_) sock_->CallBackRemove(id_);
    }
    ReadCallback(const ReadCallback&) = delete;
    ReadCallback& operator=(const ReadCallback&) = delete;
    // Control lines of a chunked body never reach the counters.
    void mask(bool on) {
        if (sock_) sock_->CallBackMaskSet(id_, on ? 0 : SOCKET_EVENT_READ);
    }

private:
    Socket* sock_ = nullptr;
    int id_ = -1;
};

Socket* side_socket(CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->server_sock.get() : conn->client_sock.get();
}

const HEADER* side_message(const CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->response_header.get() : conn->request_header.get();
}

// Reads the line that ends a chunk's data.
bool read_chunk_end(CONNECTION_T* conn, int side) {
    Socket* sock = side_socket(conn, side);
    char line[64];
    return sock && sock->GetLine(line, sizeof line, conn->read_timeout) > 0;
}

// Writes chunk framing to the destination of a relay.
void write_to_other(CONNECTION_T* conn, int side, const char* bytes, int len) {
    Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE)) return;
    if (dst && !dst->closed) dst->Write(bytes, len);
}

// Moves a chunked body chunk by chunk. `into` null relays (re-framed),
// otherwise the chunk data is appended to it. Returns the data bytes moved.
size_t chunked_transfer(CONNECTION_T* conn, int side, Filebuf* into, ReadCallback& callback) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer", __LINE__);
    size_t total = 0;
    for (;;) {
        callback.mask(true);
        const unsigned size = next_chunksize(conn, side);
        callback.mask(false);
        if (size == 0) break;
        if (!into) {
            char head[16];
            const int n = std::snprintf(head, sizeof head, "%x\r\n", size);
            write_to_other(conn, side, head, n);
        }
        const size_t before = total;
        if (into) total += static_cast<size_t>(net_filebuf_read(into, conn, side, size));
        else total += net_transfer(conn, side, size);
        if (total - before < size) break;  // a short chunk ends the transfer
        if (!into) write_to_other(conn, side, "\r\n", 2);
        callback.mask(true);
        const bool ok = read_chunk_end(conn, side);
        callback.mask(false);
        if (!ok) break;
    }
    // The last chunk's trailer fields end at an empty line; they are dropped.
    Socket* src = side_socket(conn, side);
    char line[256];
    callback.mask(true);
    while (src && src->GetLine(line, sizeof line, conn->read_timeout) > 0 && line[0] != '\r' && line[0] != '\n') {
    }
    callback.mask(false);
    if (!into) {
        write_to_other(conn, side, "0\r\n\r\n", 5);
        Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
        if (dst && !(side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE))) dst->Flush();
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "http_transfer", __LINE__);
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer", "http_transfer", __LINE__,
               static_cast<ssize_t>(total));
    }
    return total;
}

// Length of the body on `side`: its Content-Length, or -1 (until close).
ssize_t body_length(const HEADER* h) { return h && has_length(*h) ? static_cast<ssize_t>(h->content_length) : -1; }

void clear_body_pending(CONNECTION_T* conn, int side) {
    if (side == SIDE_CLIENT && conn->request_header) conn->request_header->flags &= ~HEADER_BODY_PENDING;
}

// Moves a body into `into` (null: relay to the other side, or drop when
// `discard`). Returns the bytes moved.
size_t body_move(CONNECTION_T* conn, int side, Filebuf* into, bool discard) {
    const HEADER* message = side_message(conn, side);
    ReadCallback callback(conn, side);
    size_t moved;
    Filebuf sink;
    Filebuf* target = discard ? &sink : into;
    if (message && message->chunked) {
        moved = chunked_transfer(conn, side, target, callback);
    } else if (target) {
        const ssize_t r = net_filebuf_read(target, conn, side, body_length(message));
        moved = r > 0 ? static_cast<size_t>(r) : 0;
    } else {
        moved = net_transfer(conn, side, body_length(message));
    }
    clear_body_pending(conn, side);
    return moved;
}

}  // namespace

unsigned next_chunksize(CONNECTION_T* conn, int side) {
    Socket* sock = side_socket(conn, side);
    if (!sock) return 0;
    char line[65];
    const int r = sock->GetLine(line, sizeof line, conn->connect_timeout);
    if (r <= 0) return 0;
    char* end = nullptr;
    const unsigned long size = std::strtoul(line, &end, 16);
    if (end == line || size > 0x7FFFFFFFUL) return 0;
    return static_cast<unsigned>(size);
}

size_t http_transfer(CONNECTION_T* conn, int side) { return body_move(conn, side, nullptr, false); }

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side) {
    if (!side_socket(conn, side)) return nullptr;
    auto buffer = std::make_unique<Filebuf>();
    body_move(conn, side, buffer.get(), false);
    return buffer;
}

void http_transfer_discard(CONNECTION_T* conn, int side) { body_move(conn, side, nullptr, true); }

int http_send_body(CONNECTION_T* conn, const Filebuf* body) {
    if ((conn->flags & FLAG_HEAD) || !body || body->size == 0) return 0;
    return net_filebuf_send(*body, conn, SIDE_CLIENT);
}

// ---------------------------------------------------------------- limits

void buffertimeout_set(CONNECTION_T* conn) {
    const int wait = general_section ? general_section->bufferwait_get(conn) : 0;
    conn->buffer_deadline = wait > 0 ? std::time(nullptr) + wait : 0;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffer timeout: %u", conn->client_ip.c_str(),
           static_cast<unsigned>(conn->buffer_deadline));
}

void buffertimeout_check(CONNECTION_T* conn) {
    const int wanted = FLAG_BUFFERED | FLAG_CACHE_STORE;
    if ((conn->flags & wanted) != wanted || (conn->flags & FLAG_CLIENT_DONE)) return;
    if (conn->buffer_deadline == 0 || std::time(nullptr) < conn->buffer_deadline) return;
    if (pipeline_areas.cache_send_status) pipeline_areas.cache_send_status(conn);
    conn->keepalive_client = 0;
    conn->client_sock.reset();
    conn->flags |= FLAG_CLIENT_DONE;
}

bool transfer_limit_check(CONNECTION_T* conn) {
    if (isthis_interface_request(conn)) return true;
    const HEADER* response = conn->response_header.get();
    if (!response || !has_length(*response) || response->content_length <= conn->download_allowance) return true;
    const bool from_cache = conn->cache_object && !(conn->flags & FLAG_REVALIDATE);
    if (from_cache && !(conn->flags & FLAG_LIMIT_CACHED)) return true;
    putlog(LOG_WARNINGS | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", conn->client_ip.c_str());
    const std::string limit = std::to_string(conn->download_allowance);
    conn->variables["LIMIT_TYPE"] = "Download Limit";
    conn->variables["DOWNLOADLIMIT"] = limit;
    refuse(conn, {.page = "downloadlimit", .page_filter = "Download Limits", .page_reason = limit,
                  .filter = "limit_section", .reason = limit, .close = true,
                  .logged_size = static_cast<std::int64_t>(response->content_length)});
    return false;
}

bool buffer_check(CONNECTION_T* conn) {
    const HEADER& response = *conn->response_header;
    const HEADER& request = *conn->request_header;
    const unsigned maxdbuffer = general_section ? general_section->maxdbuffer_get(conn) : 0;
    if (has_length(response) && response.content_length > maxdbuffer && !has_command(conn, "process")) {
        putlog(LOG_DEBUG | LOG_REQUESTS, "warn: [IP:%s] response exceeds maximum download buffer size",
               conn->client_ip.c_str());
        return false;
    }
    const bool encoded = response.content_encoding.has_value();
    if (conn->flags & FLAG_PREFETCH) return conn->html_stream && encoded;
    if (encoded && !accepts_encoded_content(conn)) return true;
    if ((response.chunked && request.version < 2) || processors.Execute(STAGE_BUFFCHECK, conn, nullptr) == 1)
        return true;
    conn->flags &= ~FLAG_PROCESS;
    if (has_command(conn, "raw") || has_command(conn, "htmltree")) return true;
    if (encoded && conn->html_stream) return true;
    if (!general_section || general_section->compressout_get(conn) != 1) return false;
    return request.accept_encoding && response.content_type && !encoded && accepts_encoded_content(conn) &&
           general_section->encodemime_check(conn, *response.content_type);
}

// ---------------------------------------------------------------- request

void authenicate_basic_response(CONNECTION_T* conn) {
    HEADER* request = conn->request_header.get();
    const std::string credentials = request->username.value_or("") + ":" + request->password.value_or("");
    request->authorization =
        "Basic " + to64frombits(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
    header_send(request, conn, SIDE_SERVER,
                conn->proxy_type == PROXY_HTTP ? HEADER_KIND_TO_PROXY : HEADER_KIND_TO_SERVER);
    request->authorization.reset();
}

void send_basic_response(CONNECTION_T* conn) {
    http_transfer_discard(conn, SIDE_SERVER);
    const std::string credentials = conn->proxy_user + ":" + conn->proxy_password;
    conn->proxy_authorization =
        "Basic " + to64frombits(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
    header_send(conn->request_header.get(), conn, SIDE_SERVER, HEADER_KIND_TO_PROXY);
    conn->proxy_authorization.clear();
}

namespace {

int request_kind(const CONNECTION_T* conn) {
    return conn->proxy_type == PROXY_HTTP ? HEADER_KIND_TO_PROXY : HEADER_KIND_TO_SERVER;
}

void send_request_header(CONNECTION_T* conn) {
    header_send(conn->request_header.get(), conn, SIDE_SERVER, request_kind(conn));
}

// Sends the buffered request body again after a reconnect or an upstream
// authentication.
void resend_buffered_body(CONNECTION_T* conn) {
    if (has_length(*conn->request_header) && conn->request_body && conn->request_body->size > 0 &&
        !(conn->flags & FLAG_UNBUFFERED_UPLOAD))
        net_filebuf_send(*conn->request_body, conn, SIDE_SERVER);
}

// Sends the request body (buffered or relayed). Returns whether a body went
// out, which lets the response wait as long as the server needs.
bool send_request_body(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    if (!has_length(request) || !conn->request_body) return false;
    handle_expect_and_continue(conn);
    const char* host = request_host(conn);
    const int port = request.port;
    if (conn->flags & FLAG_UNBUFFERED_UPLOAD) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting unbuffered transfer of POST body from client to server",
               host, port);
        http_transfer(conn, SIDE_CLIENT);
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d completed unbuffered transfer of POST body from client to server",
               host, port);
        return true;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sending buffered POST body from client to server", host, port);
    const int sent = net_filebuf_send(*conn->request_body, conn, SIDE_SERVER);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server", host, port,
           sent);
    return true;
}

// Time limit for the response header: the connect time-out before any body
// was sent; once a body went out the server may think for as long as the
// read time-out allows (never without limit: a silent server must not hold
// the worker for ever).
int response_wait(const CONNECTION_T* conn, bool body_sent) {
    return body_sent ? conn->read_timeout : conn->connect_timeout;
}

void noconnect(CONNECTION_T* conn) {
    template_send("noconnect", conn, 200);
    conn->log_entry.cache_code = LOG_CACHE_CONNECTION_FAILED;
    conn->log_entry.status = 503;
}

}  // namespace

void handle_expect_and_continue(CONNECTION_T* conn) {
    HEADER* request = conn->request_header.get();
    bool expect = false;
    for (const HTTP_HEADER& line : request->headers)
        if (line.name == "Expect") expect = true;
    if (!expect) return;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response", text(request->method),
           text(request->url));
    const auto interim = header_get_reconnect(conn, conn->read_timeout);
    if (!interim) {
        putlog(LOG_ERRORS | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
        return;
    }
    if (conn->client_sock) {
        conn->client_sock->Write(interim->data(), static_cast<int>(interim->size()));
        conn->client_sock->Flush();
    }
    HeaderPtr parsed = http_header_parse_response(*interim);
    if (parsed && parsed->code == 100) putlog(LOG_REQUESTS, "got response to the 100 continue request");
}

namespace {

void log_response_header(CONNECTION_T* conn, const std::string& header) {
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] response headers from %s:\n%s", conn->client_ip.c_str(),
           request_host(conn), header.c_str());
}

// The first read failed on a connection that may have gone stale: reconnect
// and repeat the request until a fresh connection fails too.
std::optional<std::string> retry_request(CONNECTION_T* conn, int timeout) {
    const char* host = request_host(conn);
    for (int attempt = 1;; ++attempt) {
        putlog(LOG_REQUESTS, "[IP:%s] retry:%d to get response headers from %s ", conn->client_ip.c_str(), attempt,
               host);
        conn->flags &= ~FLAG_POOLED_SERVER;
        const int result = protocol_reconnect(conn);
        if (result < 0) {
            template_send(error_to_template(result), conn, 200);
            conn->log_entry.cache_code = LOG_CACHE_CONNECTION_FAILED;
            conn->log_entry.status = 503;
            putlog(LOG_REQUESTS, "[IP:%s] retrying failed to get response headers from %s ",
                   conn->client_ip.c_str(), host);
            return std::nullopt;
        }
        send_request_header(conn);
        resend_buffered_body(conn);
        auto again = header_get(conn, SIDE_SERVER, timeout);
        if (again) {
            conn->keepalive_server = 1;
            log_response_header(conn, *again);
            return again;
        }
        if (!(conn->flags & FLAG_POOLED_SERVER)) {
            noconnect(conn);
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> header_get_reconnect(CONNECTION_T* conn, int timeout) {
    const char* host = request_host(conn);
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "header_get_reconnect",
           __LINE__, host, timeout);
    auto header = header_get(conn, SIDE_SERVER, timeout);
    if (header) {
        log_response_header(conn, *header);
        return header;
    }
    if (conn->keepalive_server == 0 && !(conn->flags & FLAG_PROXY_AUTH_TRIED)) {
        noconnect(conn);
        net_dns_purge(host);
        putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] failed to get response headers from %s ",
               conn->client_ip.c_str(), host);
        return std::nullopt;
    }
    if (conn->flags & FLAG_UNBUFFERED_UPLOAD) {
        putlog(LOG_REQUESTS, "[IP:%s] %s dropped connection during direct POST", conn->client_ip.c_str(), host);
        conn->keepalive_client = 0;
        return std::nullopt;
    }
    return retry_request(conn, timeout);
}

// ---------------------------------------------------------------- exchange

namespace {

// What the response-header loop does next.
enum class Next { deliver, read_again, end };

// Runs the response-header processors on a status-line header text, which
// they may replace.
std::string rewrite_response_header(CONNECTION_T* conn, std::string header) {
    if (header.size() < 5 || strncasecmp(header.c_str(), "HTTP/", 5) != 0) return header;
    Filebuf buffer;
    buffer.Add(header);
    processors.Execute(STAGE_RESPHEADER, conn, &buffer);
    return std::string(buffer.view());
}

// Parses one response header text into conn->response_header (steps a to
// c). False when it is unusable; the client has then been answered.
bool take_response(CONNECTION_T* conn, ResponseHolder& holder, const std::string& raw) {
    const std::string header = rewrite_response_header(conn, raw);
    HeaderPtr response = http_header_parse_response(header);
    if (!response) {
        putlog(LOG_ERRORS, "[IP:%s] Bad response from server", conn->client_ip.c_str());
        template_send("badresponse", conn, 200);
        conn->log_entry.status = 500;
        conn->keepalive_server = 0;
        return false;
    }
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
    if (!(conn->flags & FLAG_PREFETCH) && pipeline_areas.profiles_update) pipeline_areas.profiles_update(conn);
    return true;
}

// Diagnostic URL commands that answer with a page instead of the response.
bool show_diagnostic_page(CONNECTION_T* conn) {
    if (has_command(conn, "mimeprofiles") && pipeline_areas.show_profiles) {
        pipeline_areas.show_profiles(conn);
        return true;
    }
    if (has_command(conn, "variables") && pipeline_areas.show_variables) {
        pipeline_areas.show_variables(conn);
        return true;
    }
    if (has_command(conn, "cookies") && pipeline_areas.cookies_show) {
        pipeline_areas.cookies_show(conn);
        return true;
    }
    return false;
}

// A 407 from the upstream HTTP proxy: authenticate once with the stored or
// the client's credentials. Returns read_again when the request was sent
// again with credentials, deliver when the 407 goes to the client.
Next upstream_authentication(CONNECTION_T* conn, HEADER& response) {
    const bool have_credentials = conn->request_header->proxy_authorization ||
                                  (!conn->proxy_user.empty() && !conn->proxy_password.empty());
    if (!have_credentials) return Next::deliver;
    if (pipeline_areas.proxy_authenticate && pipeline_areas.proxy_authenticate(conn, &response)) {
        conn->flags |= FLAG_PROXY_AUTH_TRIED;
        resend_buffered_body(conn);
        return Next::read_again;
    }
    // The client must not be asked for the upstream proxy's credentials.
    response.proxy_authenticate_value.reset();
    return Next::deliver;
}

// Steps d to g of the response-header loop for a parsed response.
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
    if (response.code == 407 && conn->proxy_type == PROXY_HTTP && !(conn->flags & FLAG_PROXY_AUTH_TRIED))
        return upstream_authentication(conn, response);
    return conn->server_sock ? Next::deliver : Next::end;
}

// Sends a request and reads its response header, skipping interim 100s and
// answering an upstream 407. True with conn->response_header set when there
// is a response to deliver.
bool exchange_headers(CONNECTION_T* conn, ResponseHolder& holder) {
    HEADER& request = *conn->request_header;
    if (general_section && general_section->xforwardedfor_get(conn) == 1) request.x_forwarded_for = conn->client_ip;
    if (general_section && general_section->via_get(conn) == 1) via_header_update(conn);
    conn->keepalive_server = 1;
    send_request_header(conn);
    const bool body_sent = send_request_body(conn);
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
    if (response.code == 204 || response.code == 304 || (response.code >= 100 && response.code < 200)) return false;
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
// filter (step d of delivery).
void rewrite_response(CONNECTION_T* conn) {
    HEADER& response = *conn->response_header;
    if ((response.code == 301 || response.code == 302) && response.location) {
        if (pipeline_areas.redirect_do) pipeline_areas.redirect_do(conn, 1);
        if (!conn->url_commands.empty()) response.location = url_command_add(conn, *response.location);
    }
    if (pipeline_areas.header_filter) pipeline_areas.header_filter(conn, 2);
}

// Decodes, checks, rewrites and re-encodes a buffered body (step j).
// False when the exchange ends without sending it.
bool process_buffered_body(CONNECTION_T* conn, Filebuf& body) {
    HEADER& response = *conn->response_header;
    if (response.content_encoding && body.Decode(response.content_encoding->c_str()) == 1)
        response.content_encoding.reset();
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
        if (const char* coding = body.Encode(request_coding, forced, compressout)) response.content_encoding = coding;
    }
    return true;
}

// Sends a buffered body with its exact length (step l).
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

void deliver_buffered(CONNECTION_T* conn) {
    buffertimeout_set(conn);
    std::unique_ptr<Filebuf> body = http_transfer_filebuf(conn, SIDE_SERVER);
    if (conn->flags & FLAG_CLIENT_DONE) return;
    if (!body) body = std::make_unique<Filebuf>();
    if (body->size > 0 && !process_buffered_body(conn, *body)) return;
    send_buffered(conn, *body);
}

void deliver_streamed(CONNECTION_T* conn) {
    keepalive_check_client(conn);
    // When the start of the body came in with the header, the header waits
    // in the client socket and leaves together with the first body bytes: one
    // write and one packet instead of two. Otherwise it goes out at once, so a
    // client sees the header of a slow body without waiting for the body.
    Socket* client = conn->client_sock.get();
    const bool coalesce = client && conn->server_sock && conn->server_sock->in_count > 0;
    if (coalesce) client->Freeze(true);
    send_response_header(conn);
    if (coalesce) client->Freeze(false);
    http_transfer(conn, SIDE_SERVER);
    if (conn->client_sock && !(conn->flags & FLAG_CLIENT_DONE)) conn->client_sock->Flush();
}

void record_response(CONNECTION_T* conn) {
    const HEADER& response = *conn->response_header;
    LogEntry& entry = conn->log_entry;
    entry.status = static_cast<unsigned>(response.code);
    entry.size = conn->bytes_to_client;
    if (response.content_type) entry.mime = *response.content_type;
    if (response.user_agent) entry.user_agent = *response.user_agent;
    if (response.referer) entry.referer = *response.referer;
}

// Delivery of a response (steps a to n). Returns 1.
int deliver(CONNECTION_T* conn) {
    HEADER& response = *conn->response_header;
    if (!transfer_limit_check(conn)) return 1;
    xcache_header_update(conn, true);
    const std::string status = std::to_string(response.code);
    if (pipeline_areas.template_send && pipeline_areas.template_send(status, conn, response.code) == 1) return 1;
    rewrite_response(conn);
    const char* host = request_host(conn);
    const int port = conn->request_header->port;
    if (conn->flags & FLAG_HEAD) {
        keepalive_check_client(conn);
        send_response_header(conn);
        if (conn->client_sock) conn->client_sock->Flush();
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d no content body expected", host, port);
        record_response(conn);
        return 1;
    }
    log_body_expectation(conn, response);
    if (!response_has_body(response)) {
        keepalive_check_client(conn);
        send_response_header(conn);
        if (conn->client_sock) conn->client_sock->Flush();
        record_response(conn);
        return 1;
    }
    putlog(LOG_REQUESTS, "%s %s", text(conn->request_header->method), text(conn->request_header->url));
    if ((conn->flags & (FLAG_PROCESS | FLAG_PREFETCH)) && buffer_check(conn)) conn->flags |= FLAG_BUFFERED;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffering: %s processing: %s", conn->client_ip.c_str(),
           (conn->flags & FLAG_BUFFERED) ? "TRUE" : "FALSE", (conn->flags & FLAG_PROCESS) ? "TRUE" : "FALSE");
    if (conn->flags & FLAG_BUFFERED) deliver_buffered(conn);
    else deliver_streamed(conn);
    record_response(conn);
    return 1;
}

}  // namespace

int protocol_http(CONNECTION_T* conn) {
    if (!conn->request_header || !conn->server_sock) return -1;
    ResponseHolder holder(conn);
    if (!exchange_headers(conn, holder)) return -1;
    return deliver(conn);
}
