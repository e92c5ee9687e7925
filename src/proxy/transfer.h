// Message bodies on either side of the exchange: relayed (a chunked body
// re-framed), read into a buffer, or dropped; and the limits counted while a
// response body is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/connection.h"

class Filebuf;

// Where a body's bytes go.
enum class BodyMode {
    relay,    // to the other side (a chunked body re-framed)
    store,    // appended to a buffer
    discard,  // read and dropped, nothing kept
};

// What a body transfer achieved.
struct BodyResult {
    size_t moved = 0;        // body bytes read from the source
    bool ended = false;      // the message was read to its exact end
    bool too_large = false;  // the body is longer than the limit; the rest is unread
};

// Moves the body of `side`'s message (side 1 the server's response, side 0
// the client's request) as `mode` says. A body without length or chunking
// ends when the sender closes, which never leaves its connection reusable,
// so it never counts as ended. A stored chunked body stops before passing
// `limit` bytes.
BodyResult body_move(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into,
                     size_t limit = static_cast<size_t>(-1));

// Relays a body (Content-Length, chunked re-framed, or until close) from
// side 1 (server) to the client or from side 0 (client) to the server.
// Returns the body bytes moved.
size_t http_transfer(CONNECTION_T* conn, int side);

// Reads a whole message body from the client (side 0, the request) or the
// server (side 1, the response) into a new buffer; null when nothing could
// be read.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side);
// As http_transfer_filebuf into `into`, for a body that may be chunked:
// false when its data passes `limit` bytes. Reading then stops before the
// chunk that would pass it, the rest stays unread and the body stays
// pending.
bool http_transfer_filebuf_within(CONNECTION_T* conn, int side, Filebuf& into, size_t limit);

// Reads the body of `side`'s message and drops it.
void http_transfer_discard(CONNECTION_T* conn, int side);

// Sends a body to the client unless the request is HEAD.
int http_send_body(CONNECTION_T* conn, const Filebuf* body);

// Takes `bytes` from a download or upload allowance. ALLOWANCE_UNLIMITED
// stays unlimited whatever is taken. True when a limited allowance is used
// up by these bytes (it is then 0): the transfer has to stop.
bool allowance_take(uint64_t& allowance, uint64_t bytes);

// Buffering time limit: set from the General section; checked on every
// block read, it answers the client from the cache object once passed.
void buffertimeout_set(CONNECTION_T* conn);
