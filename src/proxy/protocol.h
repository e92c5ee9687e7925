// Request lifecycle: the worker's loop over the requests of one client
// connection (keep-alive, pipelining, hand-over to the client pool), the
// reading and parsing of each request. The keep-alive decisions are in
// keepalive.h.
#pragma once

#include <memory>

#include "net/connection.h"

// Thread body for one client connection. Serves its requests one after
// another; returns once the connection has been closed or given to the
// client pool, after which the calling worker goes to its wait for the next
// connection. The connection must have a client socket.
void process_entry(std::unique_ptr<CONNECTION_T> connection);

// Serves one request on the connection: reads, parses and rewrites the
// header, extracts the URL commands and runs the admission sequence. The
// outcome is left in the connection (log record, keep-alive fields, flags).
void handle_request(CONNECTION_T* conn);

// Closes a connection whose request head did not arrive within its read
// time-out while it waited in the client pool, logging it as a header read
// that timed out would be.
void request_head_timeout(std::unique_ptr<CONNECTION_T> connection);

// Releases what one request used (commands, headers, body, server socket
// (to the server pool when keepalive_server is 1), route, variables,
// permissions, byte counts, categories) so the connection can serve the
// next request or be closed.
void request_reset(CONNECTION_T* conn);
