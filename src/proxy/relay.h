// Raw relays between the two sockets of a connection: the two-way relay of a
// CONNECT tunnel (and the CONNECT request served with it) and the one-way
// relay of a message body.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "net/connection.h"

// Relays bytes both ways until either side closes or, with size >= 0, until
// that many bytes were moved. Writes that meet a full socket stay queued in
// the socket and are flushed within 200 ms, so one congested direction never
// blocks the other. With idle_seconds > 0 the relay also ends when no byte
// moved either way for that long. Returns the bytes moved.
size_t net_proxy(CONNECTION_T* conn, ssize_t size, int idle_seconds = 0);

// Relays one way: side 1 moves the response from the server to the client,
// side 0 the request body from the client to the server. With size >= 0
// exactly that many bytes are due (a shorter transfer marks the request
// failed); with size -1 the relay reads until the sender closes or stays
// silent for the connection's read time-out. The destination may be gone
// (client left): a download into a cache object that another request
// reads goes on without it. Returns the bytes moved.
size_t net_transfer(CONNECTION_T* conn, int side, ssize_t size);

// Serves an admitted CONNECT request over the attached server socket:
// answers the client, checks the server name of its TLS hello, and relays
// bytes both ways until one side closes; neither connection is kept
// afterwards. An inspected tunnel instead keeps the client connection, whose
// requests follow as https:// requests. Returns 0.
int protocol_connect(CONNECTION_T* conn);
