// Reading a request head from the client socket, with the limits checked
// as the bytes arrive: an over-long request line or header is answered
// instead of being cut, and a head whose end cannot be read the same way by
// every parser (NUL, a bare CR) is refused instead of waited on.
#pragma once

#include <string>

#include "http/framing.h"

struct CONNECTION_T;

struct RequestHead {
    // complete, a limit or a bad byte; `more` when the client closed, fell
    // silent or ran out of time before the head was complete.
    HeadScan scan = HeadScan::more;
    bool received = false;   // some bytes of a head arrived (empty lines count)
    bool timed_out = false;  // the time-out ended the wait
    std::string text;        // complete: the head from its request line through the empty line
};

// Reads one request head from the client socket. With a positive `timeout`
// (seconds) the first byte must come within it, and from the first byte on
// the whole head must arrive within it, so that a client trickling its head
// holds a worker for one time-out at most. The bytes of the head are taken
// from the socket only when it is complete; whatever follows it (a body, a
// pipelined request) stays buffered. A client that closed is marked closed.
RequestHead request_head_get(CONNECTION_T* conn, int timeout);
