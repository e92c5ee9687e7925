// The upstream side of the HTTP exchange: a server connection along the
// chosen route (taken from the server pool when an idle one is still usable,
// else connected, through a SOCKS or CONNECT peer where the route says so),
// the request head and body sent over it, and the response header read back,
// with the request repeated on a fresh connection when a pooled one went
// stale.
#include "proxy/upstream.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/body_io.h"
#include "http/connect_error.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "logging/log.h"
#include "net/netutil.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "proxy/admission_rules.h"
#include "proxy/exchange_fields.h"
#include "proxy/stages.h"
#include "proxy/tls_inspector.h"
#include "proxy/transfer.h"
#include "proxy/verdict.h"

using exchange_fields::has_length;
using exchange_fields::request_host;
using exchange_fields::text;

namespace {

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

// Methods whose request may be sent twice with the effect of sending it
// once (RFC 9110, 9.2.2): the only ones a proxy may repeat on its own.
bool idempotent_method(const HEADER& request) {
    static constexpr const char* METHODS[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    const char* method = text(request.method);
    for (const char* m : METHODS)
        if (strcasecmp(method, m) == 0) return true;
    return false;
}

// Takes an idle connection to the same place from the server pool. Returns
// its descriptor, or -1 when a new connect is due. Every request takes it
// only when a peek finds it still open and silent: bytes a server sent
// after its answer, while the connection rested in the pool, would
// otherwise be read as the answer to another client's request. A close
// that races the peek costs a request that may be repeated one more try on
// a fresh connection (header_get_reconnect), and any other request an
// error page, never a second delivery.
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

// Starts TLS to the origin, verified against the system store and what the
// inspection trusts. A refused certificate names its reason on the error
// page (TLSERROR); an origin that cannot be verified is never used.
int encrypt_upstream(CONNECTION_T* conn, int fd) {
    std::string failure;
    if (conn->server_sock->Encrypt(1, request_host(conn), tls_inspector().OriginTrust(), &failure))
        return fd;
    conn->server_sock.reset();
    if (failure.empty()) return CONNECT_FAILED;
    putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] TLS to %s refused: %s", conn->client_ip.c_str(),
           request_host(conn), failure.c_str());
    conn->variables["TLSERROR"] = failure;
    return CONNECT_TLS_REFUSED;
}

// Takes the inspected tunnel's own idle connection to its origin, when this
// request goes there direct and it is usable: `established` asks for one a
// request already used over TLS (retried on a fresh connection should it
// turn out stale), otherwise for the CONNECT's own connection, on which TLS
// starts here. Returns its descriptor, -1 when it cannot serve (it is then
// left or dropped), or the failure of the TLS start.
int reuse_tunnel_server(CONNECTION_T* conn, bool established) {
    const HEADER& request = *conn->request_header;
    if (!conn->tunnel_server || (conn->tunnel_server->tls_active != 0) != established ||
        conn->proxy_type != PROXY_DIRECT || request.host != conn->tunnel_host ||
        request.port != conn->tunnel_port)
        return -1;
    std::unique_ptr<Socket> sock = std::move(conn->tunnel_server);
    // As with the pool: a used connection may be stale, and a request body
    // already sent could not be sent again on a fresh one.
    if (!idle_socket_usable(*sock) || (established && has_length(request))) return -1;
    conn->server_sock = std::move(sock);
    conn->keepalive_server = 1;
    if (!established) return encrypt_upstream(conn, conn->server_sock->fd_get());
    conn->flags |= FLAG_POOLED_SERVER;
    return conn->server_sock->fd_get();
}

}  // namespace

namespace {

// protocol_start; `pooled` false connects anew rather than taking a pooled
// connection (the repeat of a request whose pooled connection failed).
int start_server_connection(CONNECTION_T* conn, bool pooled) {
    if (!conn->request_header) return CONNECT_BAD_TARGET;
    conn->keepalive_server = 0;
    const bool named_peer = conn->proxy_type == PROXY_HTTP || conn->proxy_type == PROXY_SOCKS4 ||
                            conn->proxy_type == PROXY_HTTP_TUNNEL;
    conn->log_entry.peer = named_peer ? conn->proxy_host : request_host(conn);
    if (!named_peer) conn->log_entry.peer_code = LOG_PEER_DIRECT;
    // An inspected tunnel's connection, already over TLS, comes first; then
    // one from the pool, which saves a handshake; then the CONNECT's own.
    if (const int kept = reuse_tunnel_server(conn, true); kept != -1) return kept;
    const int reused = pooled ? reuse_pooled(conn) : -1;
    if (reused >= 0) return reused;
    if (const int kept = reuse_tunnel_server(conn, false); kept != -1) return kept;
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
    if (conn->flags & FLAG_HTTPS2) return encrypt_upstream(conn, fd);
    return fd;
}

}  // namespace

int protocol_start(CONNECTION_T* conn) {
    return start_server_connection(conn, true);
}

namespace {

// Destroys the server socket, flushes the client socket and connects anew,
// never through the pool: the pool may hold more connections that went
// stale like the one that failed.
int protocol_reconnect(CONNECTION_T* conn) {
    conn->server_sock.reset();
    if (conn->client_sock) conn->client_sock->Flush();
    return start_server_connection(conn, false);
}

int request_kind(const CONNECTION_T* conn) {
    return conn->proxy_type == PROXY_HTTP ? HEADER_KIND_TO_PROXY : HEADER_KIND_TO_SERVER;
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

void log_response_header(CONNECTION_T* conn, const std::string& header) {
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] response headers from %s:\n%s",
           conn->client_ip.c_str(), request_host(conn), header.c_str());
}

// The first read failed on a connection that may have gone stale: the
// request goes once more, on a freshly connected one.
std::optional<std::string> retry_request(CONNECTION_T* conn, int timeout) {
    const char* host = request_host(conn);
    putlog(LOG_REQUESTS, "[IP:%s] retry:%d to get response headers from %s ",
           conn->client_ip.c_str(), 1, host);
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
    if (!again) {
        noconnect(conn);
        return std::nullopt;
    }
    conn->keepalive_server = 1;
    log_response_header(conn, *again);
    return again;
}

// Whether a request that got no answer may go again: the connection ended
// (it did not merely time out) before the first byte of the response, and
// the method allows a repeat. The body of such a request, if any, is held
// whole (a relayed one is never repeated), so it can be sent again.
bool may_repeat(const CONNECTION_T* conn, std::chrono::steady_clock::time_point asked,
                int timeout) {
    if (!idempotent_method(*conn->request_header)) return false;
    if (conn->server_sock && conn->server_sock->bytes_in != conn->server_bytes_at_send)
        return false;
    return timeout <= 0 || std::chrono::steady_clock::now() - asked < std::chrono::seconds(timeout);
}

}  // namespace

std::optional<std::string> header_get_reconnect(CONNECTION_T* conn, int timeout) {
    const char* host = request_host(conn);
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, host, timeout);
    const auto asked = std::chrono::steady_clock::now();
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
    if (!may_repeat(conn, asked, timeout)) {
        noconnect(conn);
        putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] failed to get response headers from %s ",
               conn->client_ip.c_str(), host);
        return std::nullopt;
    }
    return retry_request(conn, timeout);
}

void send_request_header(CONNECTION_T* conn) {
    if (conn->server_sock) conn->server_bytes_at_send = conn->server_sock->bytes_in;
    header_send(conn->request_header.get(), conn, SIDE_SERVER, request_kind(conn));
}

// Sends the buffered request body again after a reconnect or an upstream
// authentication.
void resend_buffered_body(CONNECTION_T* conn) {
    if (has_length(*conn->request_header) && conn->request_body && conn->request_body->size > 0 &&
        !(conn->flags & FLAG_UNBUFFERED_UPLOAD))
        net_filebuf_send(*conn->request_body, conn, SIDE_SERVER);
}

namespace {

// For a request with an "Expect" field, forwards the server's interim
// answer to the client before the body is sent.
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

}  // namespace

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
