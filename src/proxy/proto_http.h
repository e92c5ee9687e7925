// HTTP exchange with the origin server or upstream proxy, and CONNECT
// tunnels. The admission sequence calls, in this order: protocol_start (the
// connect, after the route was chosen), then protocol_connect for CONNECT
// requests or protocol_http for everything served over HTTP.
#pragma once

#include <memory>

#include "net/connection.h"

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
// Leaves keepalive_client 0. Returns 0.
int protocol_connect(CONNECTION_T* conn);

// Reads a whole message body from the client (side 0, the request) or the
// server (side 1, the response) into a new buffer; null when nothing could
// be read.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side);
