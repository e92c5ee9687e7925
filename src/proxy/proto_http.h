// The HTTP exchange with the origin server or upstream proxy. The admission
// sequence calls, in this order: protocol_start (the connect, after the
// route was chosen; proxy/upstream.h), then protocol_connect for CONNECT
// requests (proxy/relay.h) or protocol_http for everything served over
// HTTP.
#pragma once

#include "net/connection.h"

// The whole HTTP exchange for an admitted request (server socket attached,
// or a cache object to answer from). Sends the answer to the client and
// fills the log record. Returns 1 after a relayed or buffered response, -1
// when no response could be had (the client has then been answered with a
// page where possible).
int protocol_http(CONNECTION_T* conn);

// Whether the client accepts gzip or deflate: false when the proxy forced
// the coding (FLAG_FORCED_ENCODING), else whether the request's
// Accept-Encoding names one of them.
bool accepts_encoded_content(CONNECTION_T* conn);
