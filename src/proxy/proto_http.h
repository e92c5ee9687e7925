// HTTP exchange with the origin server or upstream proxy, and CONNECT
// tunnels. The admission sequence calls, in this order: protocol_start (the
// connect, after the route was chosen), then protocol_connect for CONNECT
// requests or protocol_http for everything served over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/pipeline.h"

class Filebuf;

// Negative results of protocol_start.
constexpr int CONNECT_BAD_TARGET = -1;   // no host or no port
constexpr int CONNECT_FAILED = -2;       // connect, SOCKS, upstream CONNECT or TLS failed
constexpr int CONNECT_NO_DNS = -3;       // the name did not resolve
constexpr int CONNECT_AUTH_FAILED = -4;  // upstream authentication failed

// Gets a server connection for the request (pool or new) along the route in
// conn->proxy_type and attaches it as conn->server_sock. Returns its
// descriptor (>= 0) or one of the negative codes above; on failure no
// server socket is attached.
int protocol_start(CONNECTION_T* conn);

// The whole HTTP exchange for an admitted request (server socket attached,
// or a cache object to answer from). Sends the answer to the client and
// fills the log record. Returns 1 after a relayed or buffered response, -1
// when no response could be had (the client has then been answered with a
// page where possible).
int protocol_http(CONNECTION_T* conn);

// Serves an admitted CONNECT request over the attached server socket:
// answers the client and relays bytes both ways until one side closes.
// Neither connection is kept afterwards. Returns 0. (proxy/relay.cpp)
int protocol_connect(CONNECTION_T* conn);

// Destroys the server socket, flushes the client socket and connects again.
int protocol_reconnect(CONNECTION_T* conn);

// Reads the response header text. When none comes on a connection that may
// have gone stale, the request is repeated on a new connection without the
// client noticing; nullopt when there is no answer (the client has then been
// answered with a page where one is due).
std::optional<std::string> header_get_reconnect(CONNECTION_T* conn, int timeout);

// Relays a body (Content-Length, chunked re-framed, or until close) from
// side 1 (server) to the client or from side 0 (client) to the server.
// Returns the body bytes moved.
size_t http_transfer(CONNECTION_T* conn, int side);
// Sends a body to the client unless the request is HEAD.
int http_send_body(CONNECTION_T* conn, const Filebuf* body);
// For a request with an "Expect" field, forwards the server's interim
// answer to the client before the body is sent.
void handle_expect_and_continue(CONNECTION_T* conn);
// Whether the response body is read whole before it is sent.
bool buffer_check(CONNECTION_T* conn);
// Buffering time limit: set from the General section; checked on every
// block read, it answers the client from the cache object once passed.
void buffertimeout_set(CONNECTION_T* conn);
void buffertimeout_check(CONNECTION_T* conn);
// False (and the client answered with "downloadlimit") when the response's
// Content-Length exceeds the download allowance.
bool transfer_limit_check(CONNECTION_T* conn);
// Drops a 407's body and resends the request with the upstream proxy's
// Basic credentials.
void send_basic_response(CONNECTION_T* conn);

// Reads a whole message body from the client (side 0, the request) or the
// server (side 1, the response) into a new buffer; null when nothing could
// be read.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side);
// As http_transfer_filebuf into `into`, for a body that may be chunked:
// false when its data passes `limit` bytes. Reading then stops before the
// chunk that would pass it, the rest stays unread and the body stays
// pending.
bool http_transfer_filebuf_within(CONNECTION_T* conn, int side, Filebuf& into, size_t limit);

// Takes `bytes` from a download or upload allowance. ALLOWANCE_UNLIMITED
// stays unlimited whatever is taken. True when a limited allowance is used
// up by these bytes (it is then 0): the transfer has to stop.
bool allowance_take(uint32_t& allowance, uint32_t bytes);
