// Whether the client and the server connection stay open after a request,
// and how a refused client connection is closed without losing its answer.
#include "proxy/keepalive.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

#include "http/header.h"
#include "net/socket.h"

// A refused client may still be sending (a body, the rest of an over-long
// line); closing with that input unread would make the kernel reset the
// connection.
void client_drain_before_close(CONNECTION_T* conn) {
    constexpr auto DRAIN_TIME = std::chrono::seconds(2);
    constexpr std::size_t DRAIN_BYTES = 4 << 20;
    Socket* sock = conn->client_sock.get();
    if (sock == nullptr || sock->closed) return;
    // Buffered answer bytes are sent before SHUT_WR, because no write is possible on this socket
    // after it.
    sock->Flush();
    ::shutdown(sock->fd_get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_TIME;
    char sink[8192];
    // The byte cap is checked before each read, so up to 8191 bytes beyond 4 MiB may be read. The
    // loop also ends at the deadline and when a read returns 0 or an error.
    for (std::size_t drained = 0; drained < DRAIN_BYTES;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each read waits only for the time left, so a client sending slowly cannot stretch the
        // total beyond 2 s. For example, after 1.5 s a read waits at most 500 ms.
        const int n = sock->ReadWithin(sink, sizeof sink, static_cast<int>(left.count()));
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    // Only the flag is set here; the descriptor is left open.
    sock->closed = 1;
}

bool resp_code_check(int status) {
    // 404 is kept reusable: a missing page says nothing about the
    // connection, and it is the commonest answer on a kept connection.
    if (status == 400) return false;
    if (status == 403 || status == 405 || status == 406) return false;
    if (status >= 408 && status <= 416) return false;
    if (status >= 500 && status <= 505) return false;
    return true;
}

KeepaliveState keepalive_client_decide(int flags, const HEADER& request, const HEADER* response,
                                       KeepaliveState current) {
    // A failed transfer closes both sides, whatever the current state.
    if (flags & FLAG_TRANSFER_FAILED) return {0, 0};
    KeepaliveState next = current;
    // A CONNECT or an explicit 0 in either request field closes the client side, even if the
    // response asks to keep it. Otherwise keeping needs an explicit 1, or version 2 with a
    // response keep_alive of 1.
    if (request.type == HEADER_CONNECT || request.keep_alive == 0 ||
        request.proxy_keep_alive == 0) {
        next.client = 0;
    } else if (request.proxy_keep_alive == 1 || request.keep_alive == 1 ||
               (request.version == 2 && response && response->keep_alive == 1)) {
        next.client = 1;
    } else {
        next.client = 0;
    }
    return next;
}

KeepaliveState keepalive_server_decide(int flags, bool server_closed, const HEADER& response,
                                       KeepaliveState current) {
    KeepaliveState next = current;
    // This is checked before the transfer failure. A closed server or a refused status closes only
    // the server side and leaves the client value as it was.
    if (server_closed || !resp_code_check(response.code) || response.keep_alive == 0) {
        next.server = 0;
        return next;
    }
    if (flags & FLAG_TRANSFER_FAILED) return {0, 0};
    // Without a length or chunking, the body ends when the connection closes, so both sides are
    // closed.
    if (!(response.flags & HEADER_HAS_LENGTH) && !response.chunked) return {0, 0};
    bool keep =
        response.keep_alive == 1 || response.proxy_keep_alive == 1 ||
        (response.version == 2 && response.keep_alive != 0 && response.proxy_keep_alive != 0);
    next.server = keep ? 1 : 0;
    return next;
}

void keepalive_check_client(CONNECTION_T* conn) {
    if (!conn->request_header) {
        conn->keepalive_client = 0;
        return;
    }
    KeepaliveState state =
        keepalive_client_decide(conn->flags, *conn->request_header, conn->response_header.get(),
                                {conn->keepalive_client, conn->keepalive_server});
    conn->keepalive_client = state.client;
    conn->keepalive_server = state.server;
}

void keepalive_check_server(CONNECTION_T* conn) {
    if (!conn->response_header) {
        conn->keepalive_server = 0;
        return;
    }
    // A missing server socket counts as closed.
    bool closed = !conn->server_sock || conn->server_sock->closed;
    KeepaliveState state =
        keepalive_server_decide(conn->flags, closed, *conn->response_header,
                                {conn->keepalive_client, conn->keepalive_server});
    conn->keepalive_client = state.client;
    conn->keepalive_server = state.server;
}

// Example: maxthreads 10, index 2, pool_timeout 30, overload_factor 3 gives 8*30/(10+6) = 15. With
// overload_factor 0 the divisor is 12, giving 20. An index at or above maxthreads gives 0.
int keepalive_wait(int maxthreads, int thread_index, int pool_timeout, int overload_factor) {
    long long divisor = overload_factor < 1
                            ? static_cast<long long>(maxthreads) + thread_index
                            : static_cast<long long>(maxthreads) +
                                  static_cast<long long>(thread_index) * overload_factor;
    long long numerator = static_cast<long long>(maxthreads - thread_index) * pool_timeout;
    if (divisor <= 0 || numerator <= 0) return 0;
    return static_cast<int>(numerator / divisor);
}
