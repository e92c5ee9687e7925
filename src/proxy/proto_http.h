// The HTTP exchange with the origin server or upstream proxy. The admission
// sequence calls, in this order: protocol_start (the connect, after the
// route was chosen; proxy/upstream.h), then protocol_connect for CONNECT
// requests (proxy/relay.h) or protocol_http for everything served over
// HTTP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/connection.h"

class Socket;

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

// How a gateway's response ended (protocol_gateway_respond).
struct GatewayEnd {
    bool body_opened = false;  // the body source was opened
    bool body_ended = false;   // its body was read to its exact announced end
    bool refused = false;      // a page of the proxy's own went out in its place
};

// Delivers a response a gateway to another protocol built itself (its head
// as status-line header text) through the same steps as an origin's
// response: a cache object served when the request revalidates one and the
// head shows the same Last-Modified, the download limit, the cache store,
// the MIME filter, buffering with the response processors (keywords,
// antivirus, external programs) and the header filters. `open_body` is
// called only when the body is needed and returns its source (null when
// it cannot be opened: nothing has been sent then, and -1 is returned);
// the source stands in for the server socket while the body is read, and
// is handed back in `body` with whatever it still holds. Returns 1 when
// the client was answered, -1 otherwise.
int protocol_gateway_respond(CONNECTION_T* conn, const std::string& head,
                             const std::function<std::unique_ptr<Socket>()>& open_body,
                             std::unique_ptr<Socket>& body, GatewayEnd& end);
