// The HTTP exchange with the origin server or upstream proxy: connect (or
// reuse), send the request and its body, read the response header with
// retries on stale pooled connections, then stream the body to the client or
// read it whole for decoding, checking and re-encoding.
#include "proxy/proto_http.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_io.h"
#include "http/connect_error.h"
#include "http/encoding.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/response_framing.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/general.h"
#include "net/netutil.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "proxy/admission.h"
#include "proxy/admission_rules.h"
#include "proxy/protocol.h"
#include "proxy/registries.h"
#include "proxy/relay.h"
#include "proxy/urlcommand.h"
#include "runtime/settings.h"

namespace {

const char* text(const HeaderText& t) {
    return t ? t->c_str() : "";
}

bool has_length(const HEADER& h) {
    return (h.flags & HEADER_HAS_LENGTH) != 0;
}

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
            putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
                   conn->client_ip.c_str());
        return fd;
    }
    conn->server_sock = std::make_unique<Socket>(fd);
    if (conn->proxy_type == PROXY_HTTP || conn->proxy_type == PROXY_DIRECT) return fd;
    // SOCKS and upstream CONNECT negotiations belong to the forwarding rules.
    if (upstream_peers.Negotiate(conn)) return fd;
    const char* what =
        conn->proxy_type == PROXY_SOCKS4   ? "[IP:%s] connection to socks4 server failed"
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
    int fd = connect_route(conn);
    // A CARP member that is down hands its share to the next one in line:
    // routed again once, the request goes to that member or direct.
    if (fd < 0 && (conn->flags & FLAG_CARP)) {
        pipeline_stages.Run(Stage::route_failed, conn);
        conn->log_entry.peer =
            conn->proxy_type == PROXY_HTTP ? conn->proxy_host : request_host(conn);
        if (conn->proxy_type != PROXY_HTTP) conn->log_entry.peer_code = LOG_PEER_DIRECT;
        fd = connect_route(conn);
    }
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
    response_block_readers.Read(conn, bytes, len);
    const auto n = static_cast<uint32_t>(len);
    conn->bytes_to_client += n;
    const bool exhausted = allowance_take(conn->download_allowance, n);
    buffertimeout_check(conn);
    if (exhausted) {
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
                                 response_block_readers.Wanted());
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

// Bounds of a chunked body's control lines.
constexpr std::size_t CHUNK_LINE_MAX = 4096;          // a size line with its extensions
constexpr std::size_t CHUNK_END_LINE_MAX = 64;        // the line after a chunk's data
constexpr std::uint64_t CHUNK_SIZE_MAX = 0x7FFFFFFF;  // larger chunks are refused

// Reads one control line of a chunked body (within `limit` bytes and
// `timeout` seconds) into `line`, without its line feed and a CR before it.
// The read callback is masked meanwhile, so that control lines never reach
// the cache or the limits. False when no such line came.
bool read_control_line(CONNECTION_T* conn, int side, std::size_t limit, int timeout,
                       ReadCallback& callback, std::string& line) {
    Socket* sock = side_socket(conn, side);
    if (!sock) return false;
    const LineDeadline deadline =
        timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout)
                    : LINE_NO_DEADLINE;
    callback.mask(true);
    const LineWait got = line_wait(*sock, limit, deadline);
    callback.mask(false);
    if (got != LineWait::ready) return false;
    const auto* lf = static_cast<const char*>(std::memchr(sock->in_data(), '\n', sock->in_count));
    const auto length = static_cast<std::size_t>(lf - sock->in_data());
    if (length >= limit) return false;
    line.assign(sock->in_data(), length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    sock->GetLine(nullptr, -1);  // the line is buffered: this only drops it
    return true;
}

// The size of the next chunk; nullopt when the size line is missing or
// malformed (the body's framing broke).
std::optional<unsigned> read_chunk_size(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::string line;
    if (!read_control_line(conn, side, CHUNK_LINE_MAX, conn->connect_timeout, callback, line))
        return std::nullopt;
    const auto size = chunk_size_parse(line, CHUNK_SIZE_MAX);
    if (!size) return std::nullopt;
    return static_cast<unsigned>(*size);
}

// Reads the line that ends a chunk's data; it must be empty.
bool read_chunk_end(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::string line;
    return read_control_line(conn, side, CHUNK_END_LINE_MAX, conn->read_timeout, callback, line) &&
           chunk_data_end(line);
}

// Reads the trailer section after the last chunk up to its empty line; its
// fields are dropped. False when it does not end cleanly within the limits
// of a header block.
bool skip_trailer(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::size_t total = 0;
    for (;;) {
        std::string line;
        if (!read_control_line(conn, side, HEADER_LINE_MAX + 2, conn->read_timeout, callback, line))
            return false;
        if (line.empty()) return true;
        total += line.size();
        if (total > HEADER_BLOCK_MAX) return false;
    }
}

// A chunked body whose framing broke off: it is never completed. Both
// connections close after the request, which is logged as failed.
void chunked_failed(CONNECTION_T* conn) {
    if (!(conn->flags & FLAG_TRANSFER_FAILED))
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP: %s] transfer failed", conn->client_ip.c_str());
    conn->flags |= FLAG_TRANSFER_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

// Writes chunk framing to the destination of a relay.
void write_to_other(CONNECTION_T* conn, int side, const char* bytes, int len) {
    Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE)) return;
    if (dst && !dst->closed) dst->Write(bytes, len);
}

// Where a body's bytes go.
enum class BodyMode {
    relay,    // to the other side (a chunked body re-framed)
    store,    // appended to a buffer
    discard,  // read and dropped, nothing kept
};

// What a body transfer achieved.
struct BodyResult {
    size_t moved = 0;        // body bytes read from the source
    bool ended = false;      // the message was read to its exact end
    bool too_large = false;  // the body is longer than the limit; the rest is unread
};

// Moves `size` bytes of a body (-1: until the sender closes). Returns the
// bytes read from the source.
size_t move_bytes(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into, ssize_t size) {
    if (mode == BodyMode::relay) return net_transfer(conn, side, size);
    const ssize_t r = net_filebuf_read(mode == BodyMode::store ? into : nullptr, conn, side, size);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

// Moves a chunked body chunk by chunk: relayed re-framed, stored without
// its framing, or dropped. Only a body that ended with its last chunk and
// trailer is completed with a last chunk of the proxy's own; one whose
// framing broke off (a short chunk, a malformed or missing control line)
// is left incomplete. A body longer than `limit` data bytes stops before
// the chunk that would pass it, with the rest unread.
BodyResult chunked_transfer(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into,
                            size_t limit, ReadCallback& callback) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer",
           __LINE__);
    BodyResult result;
    for (;;) {
        const std::optional<unsigned> size = read_chunk_size(conn, side, callback);
        if (!size) break;
        if (*size == 0) {
            result.ended = skip_trailer(conn, side, callback);
            break;
        }
        if (*size > limit - std::min(limit, result.moved)) {
            result.too_large = true;
            break;
        }
        if (mode == BodyMode::relay) {
            char head[16];
            const int n = std::snprintf(head, sizeof head, "%x\r\n", *size);
            write_to_other(conn, side, head, n);
        }
        const size_t got = move_bytes(conn, side, mode, into, *size);
        result.moved += got;
        if (got < *size) break;  // a short chunk ends the transfer
        if (mode == BodyMode::relay) write_to_other(conn, side, "\r\n", 2);
        if (!read_chunk_end(conn, side, callback)) break;
    }
    // A body refused for its length did not break: its reader answers it.
    if (!result.ended && !result.too_large) chunked_failed(conn);
    if (mode == BodyMode::relay) {
        if (result.ended) write_to_other(conn, side, "0\r\n\r\n", 5);
        Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
        if (dst && !(side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE))) dst->Flush();
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "http_transfer",
               __LINE__);
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
               "http_transfer", __LINE__, static_cast<ssize_t>(result.moved));
    }
    return result;
}

// Length of the body on `side`: its Content-Length, or -1 (until close).
ssize_t body_length(const HEADER* h) {
    return h && has_length(*h) ? static_cast<ssize_t>(h->content_length) : -1;
}

void clear_body_pending(CONNECTION_T* conn, int side) {
    if (side == SIDE_CLIENT && conn->request_header)
        conn->request_header->flags &= ~HEADER_BODY_PENDING;
}

// A request body that stopped short of its Content-Length (the client
// closed or fell silent): the request must not go on, and nothing more on
// this connection can be trusted. (A chunked body that broke off is marked
// by chunked_failed.)
void request_body_short(CONNECTION_T* conn, size_t moved) {
    putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] incomplete request body from client after %zu bytes",
           conn->client_ip.c_str(), moved);
    conn->flags |= FLAG_TRANSFER_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

// Moves the body of `side`'s message as `mode` says. A body without length
// or chunking ends when the sender closes, which never leaves its
// connection reusable, so it never counts as ended. A stored chunked body
// stops before passing `limit` bytes.
BodyResult body_move(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into,
                     size_t limit = static_cast<size_t>(-1)) {
    const HEADER* message = side_message(conn, side);
    ReadCallback callback(conn, side);
    BodyResult result;
    if (message && message->chunked) {
        result = chunked_transfer(conn, side, mode, into, limit, callback);
    } else {
        const ssize_t length = body_length(message);
        result.moved = move_bytes(conn, side, mode, into, length);
        result.ended = length >= 0 && result.moved == static_cast<size_t>(length);
    }
    if (side == SIDE_CLIENT && message && !message->chunked && has_length(*message) &&
        !result.ended)
        request_body_short(conn, result.moved);
    if (!result.too_large) clear_body_pending(conn, side);
    return result;
}

}  // namespace

bool allowance_take(uint32_t& allowance, uint32_t bytes) {
    if (allowance == ALLOWANCE_UNLIMITED) return false;
    const bool exhausted = bytes >= allowance;
    allowance = exhausted ? 0 : allowance - bytes;
    return exhausted;
}

size_t http_transfer(CONNECTION_T* conn, int side) {
    return body_move(conn, side, BodyMode::relay, nullptr).moved;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side) {
    if (!side_socket(conn, side)) return nullptr;
    auto buffer = std::make_unique<Filebuf>();
    body_move(conn, side, BodyMode::store, buffer.get());
    return buffer;
}

bool http_transfer_filebuf_within(CONNECTION_T* conn, int side, Filebuf& into, size_t limit) {
    return !body_move(conn, side, BodyMode::store, &into, limit).too_large;
}

void http_transfer_discard(CONNECTION_T* conn, int side) {
    body_move(conn, side, BodyMode::discard, nullptr);
}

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
    object_cache().SendDownloadStatus(conn);
    conn->keepalive_client = 0;
    conn->client_sock.reset();
    conn->flags |= FLAG_CLIENT_DONE;
}

bool transfer_limit_check(CONNECTION_T* conn) {
    if (isthis_interface_request(conn)) return true;
    const HEADER* response = conn->response_header.get();
    if (!response || !has_length(*response) || response->content_length <= conn->download_allowance)
        return true;
    const bool from_cache = conn->cache_object && !(conn->flags & FLAG_REVALIDATE);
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
    if (conn->flags & FLAG_PREFETCH) return conn->html_stream && encoded;
    if (encoded && !accepts_encoded_content(conn)) return true;
    if ((response.chunked && request.version < 2) ||
        processors.Execute(STAGE_BUFFCHECK, conn, nullptr) == 1)
        return true;
    conn->flags &= ~FLAG_PROCESS;
    if (has_command(conn, "raw") || has_command(conn, "htmltree")) return true;
    if (encoded && conn->html_stream) return true;
    if (!general_section || general_section->compressout_get(conn) != 1) return false;
    return request.accept_encoding && response.content_type && !encoded &&
           accepts_encoded_content(conn) &&
           general_section->encodemime_check(conn, *response.content_type);
}

// ---------------------------------------------------------------- request

void send_basic_response(CONNECTION_T* conn) {
    http_transfer_discard(conn, SIDE_SERVER);
    const std::string credentials = conn->proxy_user + ":" + conn->proxy_password;
    conn->proxy_authorization =
        "Basic " + to64frombits(reinterpret_cast<const unsigned char*>(credentials.data()),
                                credentials.size());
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

// What became of the request body.
enum class BodySent {
    none,         // the request has no body
    sent,         // the whole body went to the server
    client_short  // the client stopped before the end of a relayed body
};

// A relayed body that the client did not send whole: the server connection
// is closed before the request ends, so the origin never takes the part for
// the whole, and the client is told (if it still listens).
void relayed_body_short(CONNECTION_T* conn, size_t moved) {
    putlog(LOG_WARNINGS | LOG_REQUESTS,
           "[IP:%s] incomplete request body: %zu of %zu bytes relayed, server connection closed",
           conn->client_ip.c_str(), moved,
           static_cast<size_t>(conn->request_header->content_length));
    conn->server_sock.reset();
    conn->keepalive_server = 0;
    refuse(conn, incomplete_body_verdict());
}

// Sends the request body (buffered or relayed).
BodySent send_request_body(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    if (!has_length(request) || !conn->request_body) return BodySent::none;
    handle_expect_and_continue(conn);
    const char* host = request_host(conn);
    const int port = request.port;
    if (conn->flags & FLAG_UNBUFFERED_UPLOAD) {
        putlog(LOG_DEBUG | LOG_NETWORK,
               "%s:%d starting unbuffered transfer of POST body from client to server", host, port);
        const size_t moved = http_transfer(conn, SIDE_CLIENT);
        // A server that went away is handled when its answer is missing; a
        // client that stopped short is this request's end.
        const bool server_alive = conn->server_sock && !conn->server_sock->closed;
        if (moved < request.content_length && server_alive) {
            relayed_body_short(conn, moved);
            return BodySent::client_short;
        }
        putlog(LOG_DEBUG | LOG_NETWORK,
               "%s:%d completed unbuffered transfer of POST body from client to server", host,
               port);
        return BodySent::sent;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sending buffered POST body from client to server", host,
           port);
    const int sent = net_filebuf_send(*conn->request_body, conn, SIDE_SERVER);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server",
           host, port, sent);
    return BodySent::sent;
}

// Time limit for the response header: the connect time-out before any body
// was sent; once a body went out the server may think for as long as the
// read time-out allows (never without limit: a silent server must not hold
// the worker for ever).
int response_wait(const CONNECTION_T* conn, bool body_sent) {
    return body_sent ? conn->read_timeout : conn->connect_timeout;
}

// No answer could be had from the server: the client gets `page` (the
// "noconnect" page, or the page of a connect error) with status 503, and
// the server connection is not kept.
void noconnect(CONNECTION_T* conn, const char* page = "noconnect") {
    conn->keepalive_server = 0;
    refuse(conn, {.page = page,
                  .page_status = 503,
                  .logged_status = 503,
                  .filter = "-",
                  .reason = "-",
                  .logged_size = VERDICT_PAGE_SIZE,
                  .cache_code = LOG_CACHE_CONNECTION_FAILED});
}

}  // namespace

void handle_expect_and_continue(CONNECTION_T* conn) {
    HEADER* request = conn->request_header.get();
    bool expect = false;
    for (const HTTP_HEADER& line : request->headers)
        if (line.name == "Expect") expect = true;
    if (!expect) return;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response",
           text(request->method), text(request->url));
    const auto interim = header_get_reconnect(conn, conn->read_timeout);
    if (!interim) {
        putlog(LOG_ERRORS | LOG_HEADER,
               "the server did not respond to the Expect: 100-continue in request headers");
        return;
    }
    if (conn->client_sock) {
        conn->client_sock->Write(interim->data(), static_cast<int>(interim->size()));
        conn->client_sock->Flush();
    }
    HeaderPtr parsed = http_header_parse_response(*interim);
    if (parsed && parsed->code == 100)
        putlog(LOG_REQUESTS, "got response to the 100 continue request");
}

namespace {

void log_response_header(CONNECTION_T* conn, const std::string& header) {
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] response headers from %s:\n%s",
           conn->client_ip.c_str(), request_host(conn), header.c_str());
}

// The first read failed on a connection that may have gone stale: reconnect
// and repeat the request until a fresh connection fails too.
std::optional<std::string> retry_request(CONNECTION_T* conn, int timeout) {
    const char* host = request_host(conn);
    for (int attempt = 1;; ++attempt) {
        putlog(LOG_REQUESTS, "[IP:%s] retry:%d to get response headers from %s ",
               conn->client_ip.c_str(), attempt, host);
        conn->flags &= ~FLAG_POOLED_SERVER;
        const int result = protocol_reconnect(conn);
        if (result < 0) {
            noconnect(conn, error_to_template(result));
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
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, host, timeout);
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
        putlog(LOG_REQUESTS, "[IP:%s] %s dropped connection during direct POST",
               conn->client_ip.c_str(), host);
        conn->keepalive_client = 0;
        return std::nullopt;
    }
    return retry_request(conn, timeout);
}

// ---------------------------------------------------------------- exchange

namespace {

// The response comes from a cache object rather than from the origin.
bool served_from_cache(const CONNECTION_T* conn) {
    return conn->cache_object && !(conn->flags & (FLAG_REVALIDATE | FLAG_CACHE_STORE));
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
    } else if (framing.length && *framing.length <= UINT_MAX) {
        response.content_length = static_cast<unsigned>(*framing.length);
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

int protocol_http(CONNECTION_T* conn) {
    if (!conn->request_header) return -1;
    ServerReuse reuse(conn);
    ResponseHolder holder(conn);
    if (!served_from_cache(conn)) {
        if (!conn->server_sock || !exchange_headers(conn, holder)) return -1;
        if (!(conn->cache_object && (conn->flags & FLAG_REVALIDATE))) return deliver(conn, reuse);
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
