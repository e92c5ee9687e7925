// The HTTP exchange with the origin server or upstream proxy. The admission
// sequence calls, in this order: protocol_start (the connect, after the
// route was chosen; proxy/upstream.h), then protocol_connect for CONNECT
// requests (proxy/relay.h) or protocol_http for everything served over
// HTTP.
#pragma once

#include "proxy/pipeline.h"

// The whole HTTP exchange for an admitted request (server socket attached,
// or a cache object to answer from). Sends the answer to the client and
// fills the log record. Returns 1 after a relayed or buffered response, -1
// when no response could be had (the client has then been answered with a
// page where possible).
int protocol_http(CONNECTION_T* conn);
