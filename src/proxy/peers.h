// Client side of the handshakes with upstream peers: SOCKS4, SOCKS5 (with
// user name and password) and CONNECT through an HTTP proxy, and the answer
// to an upstream proxy's 407 challenge. The composition root registers them
// (upstream_peers).
#pragma once

#include <optional>
#include <string>

struct CONNECTION_T;
struct HEADER;

// Results of the handshakes: 1 success, negative failures.
constexpr int PEER_OK = 1;
constexpr int PEER_FAILED = -1;        // SOCKS4: unexpected reply code
constexpr int PEER_REFUSED = -2;       // refused, short or malformed reply
constexpr int PEER_NO_DNS = -3;        // SOCKS4: origin name did not resolve
constexpr int PEER_IDENT_FAILED = -4;  // SOCKS4: identification failed

// Each works on conn->server_sock, freshly connected to the peer, for the
// request's origin host and port.
int proxy_socks4(CONNECTION_T* conn);
int proxy_socks5(CONNECTION_T* conn);
int proxy_connect(CONNECTION_T* conn);

// The handshake conn->proxy_type asks for; true when the route is open.
bool proxy_negotiate(CONNECTION_T* conn);

// Answers the peer's 407 in `answer` (which is conn->response_header, whose
// body is still unread): for a Basic challenge the body is dropped and the
// request header is sent again carrying the peer credentials; true then.
// False for any other challenge (nothing sent).
bool proxy_authenticate(CONNECTION_T* conn, HEADER* answer);

// Connect-back test through the HTTP parent on conn->server_sock: asks the
// parent to fetch a URL served by a socket listening here, on the address
// the connection to the parent leaves from, and returns the request header
// the parent sent (so what it adds shows); nullopt when it did not connect
// back within the connect time-out. The parent connection is not reused.
std::optional<std::string> proxy_test(CONNECTION_T* conn);
// Page of the "proxytest" URL command.
void show_proxytest(CONNECTION_T* conn);
