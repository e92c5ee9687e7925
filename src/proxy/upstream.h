// The upstream side of the HTTP exchange: the server connection (from the
// pool or connected along the chosen route), the request sent over it, and
// the response header read back.
#pragma once

#include <optional>
#include <string>

#include "net/connection.h"

// Negative results of protocol_start.
constexpr int CONNECT_BAD_TARGET = -1;   // no host or no port
constexpr int CONNECT_FAILED = -2;       // connect, SOCKS, upstream CONNECT or TLS failed
constexpr int CONNECT_NO_DNS = -3;       // the name did not resolve
constexpr int CONNECT_AUTH_FAILED = -4;  // upstream authentication failed
constexpr int CONNECT_TLS_REFUSED = -5;  // the origin's certificate failed verification

// Gets a server connection for the request (pool or new) along the route in
// conn->proxy_type and attaches it as conn->server_sock. Returns its
// descriptor (>= 0) or one of the negative codes above; on failure no
// server socket is attached.
int protocol_start(CONNECTION_T* conn);

// Reads the response header text. When the connection ends before the
// first byte of the response (a pooled one the server closed meanwhile), a
// request with an idempotent method (GET, HEAD, OPTIONS, TRACE, PUT,
// DELETE) whose body, if any, is held whole is sent once more on a freshly
// connected one without the client noticing; nullopt when there is no
// answer (the client has then been answered with a page where one is due).
std::optional<std::string> header_get_reconnect(CONNECTION_T* conn, int timeout);

// Sends the request head to the server, in the form for an upstream HTTP
// proxy or for the origin.
void send_request_header(CONNECTION_T* conn);

// Sends the buffered request body again after a reconnect or an upstream
// authentication.
void resend_buffered_body(CONNECTION_T* conn);

// What became of the request body.
enum class BodySent {
    none,         // the request has no body
    sent,         // the whole body went to the server
    client_short  // the client stopped before the end of a relayed body
};

// Sends the request body (buffered or relayed), after forwarding the
// server's interim answer to an "Expect" field. A relayed body that the
// client did not send whole ends the request: the server connection is
// closed and the client answered.
BodySent send_request_body(CONNECTION_T* conn);
