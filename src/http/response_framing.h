// Strict reading of what an origin server sends, after the HTTP/1.1 message
// syntax: a response head is checked before the proxy acts on it, and the
// control lines of a chunked body are read within fixed bounds. What does not
// read cleanly is refused, never guessed at: a proxy that frames a message
// differently from its client opens the door to response splitting.
//
// Also here: the bounded line wait that every header read goes through, so
// that a line without end cannot grow a socket's buffer without limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class Socket;

// What a checked response head says about the framing of its body.
struct ResponseFraming {
    // Why the head is unusable (a short text for the log); null when usable.
    const char* problem = nullptr;
    bool chunked = false;                 // Transfer-Encoding: chunked
    std::optional<std::uint64_t> length;  // a valid Content-Length
    // Both were present: the length is dropped (chunked wins) and the server
    // connection is not trusted with another request.
    bool conflicting() const { return chunked && length.has_value(); }
};

// Checks a response head as received, from the status line up to and
// including its empty line. Refused: a head without its empty line (cut, or
// larger than the header limits), NUL bytes or bare CRs, a status line that
// is not "HTTP/1.x", blanks and a three-digit code from 100 to 599, a field
// line longer than HEADER_LINE_MAX, folded or without a "name:" (blanks
// before the colon included), a Content-Length that is not a number or
// whose values disagree, and any Transfer-Encoding but a single "chunked".
ResponseFraming response_head_check(std::string_view head);

// The chunk size of a chunk-size line, the line feed (and a CR before it)
// already removed: 1*HEXDIG, then optional blanks and ";" extensions, which
// are ignored. nullopt for anything else, or a size above `max`.
std::optional<std::uint64_t> chunk_size_parse(std::string_view line, std::uint64_t max);

// True for the line that must follow a chunk's data: empty, or a lone CR.
bool chunk_data_end(std::string_view line);

// Result of line_wait.
enum class LineWait {
    ready,      // a line feed is buffered: the socket's line reader takes the line at once
    too_long,   // `limit` bytes are buffered without a line feed
    timed_out,  // the deadline passed first
    closed,     // the peer closed or the read failed
};

using LineDeadline = std::chrono::steady_clock::time_point;
// No deadline for line_wait.
constexpr LineDeadline LINE_NO_DEADLINE = LineDeadline::max();

// Reads from `sock` until its input buffer holds a line feed, without ever
// buffering more than about `limit` bytes plus one read block.
LineWait line_wait(Socket& sock, std::size_t limit, LineDeadline deadline);
