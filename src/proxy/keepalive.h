// Keep-alive decisions for the client and the server connection, and the
// closing of a refused client connection.
#pragma once

#include "net/connection.h"

struct HEADER;

// Ends the sending side of a refused client connection and reads and drops
// what the client still sends (for at most 2 s and 4 MiB), so that closing
// it does not reset the connection and destroy the answer on its way. The
// client socket is marked closed.
void client_drain_before_close(CONNECTION_T* conn);

// Decides keepalive_client from the request (and the response, once
// known); a failed transfer closes both sides.
void keepalive_check_client(CONNECTION_T* conn);
// Decides keepalive_server once a response header was read; a response
// whose body ends with the connection also closes the client side.
void keepalive_check_server(CONNECTION_T* conn);
// False for the statuses after which a server connection is not reused:
// 400, 403, 405, 406, 408-416, 500-505.
bool resp_code_check(int status);

// The two keep-alive fields of a connection (-1 undecided, 0 close, 1 keep).
struct KeepaliveState {
    int client = -1;
    int server = -1;
    bool operator==(const KeepaliveState&) const = default;
};

// Pure decision behind keepalive_check_client: `flags` are the connection's
// request flags, `response` may be null.
KeepaliveState keepalive_client_decide(int flags, const HEADER& request, const HEADER* response,
                                       KeepaliveState current);
// Pure decision behind keepalive_check_server.
KeepaliveState keepalive_server_decide(int flags, bool server_closed, const HEADER& response,
                                       KeepaliveState current);

// Seconds a worker waits for the next request of a keep-alive client before
// it parks the connection: (maxthreads - i) * pool_timeout /
// (maxthreads + i * overload_factor), the divisor being maxthreads + i when
// overload_factor is below 1. The busier the thread table, the shorter.
int keepalive_wait(int maxthreads, int thread_index, int pool_timeout, int overload_factor);
