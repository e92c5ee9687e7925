// Message framing of HTTP/1.1: strict readers for Content-Length values and
// Transfer-Encoding lists, the decision how a message's body is delimited,
// and the checks a request head must pass before the proxy takes it (chunk
// lines are read by chunk_size_parse and chunk_data_end of
// response_framing.h, for both directions). Everything here is pure (no
// sockets, no logging), so the same rules serve requests and responses, the
// unit tests and the fuzzers.
//
// The rule throughout: exactly one reading of every message. Where two
// readings are possible (two lengths, a length beside a transfer coding, a
// line that one parser ends where another does not), the request is refused
// rather than guessed at, because the origin behind the proxy may guess
// differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/header.h"

// Longest request line taken, without its line end: the longest method, URL
// and version with the two spaces between them. A longer one is answered
// with 414.
constexpr std::size_t REQUEST_LINE_MAX =
    HEADER_METHOD_MAX + 1 + HEADER_URL_MAX + 1 + HEADER_VERSION_MAX;
// Largest request body length taken (a longer one is a malformed request).
constexpr std::uint64_t REQUEST_LENGTH_MAX = BODY_LENGTH_MAX;

// ---------------------------------------------------------------- values

// tchar of a token (RFC 9110 section 5.6.2).
bool is_token_char(char c);
// The value without leading and trailing spaces and tabs.
std::string_view trim_ows(std::string_view value);
// A Content-Length value: one decimal number, or a list of the same number
// ("5, 5"), each at most `max`. Nullopt for anything else: signs, hex,
// trailing text, an empty element, differing numbers, overflow.
std::optional<std::uint64_t> content_length_parse(std::string_view value, std::uint64_t max);
// A line without its LF, and without the one CR allowed right before it.
std::string_view line_content(std::string_view line);

// ---------------------------------------------------------------- framing

// How a message's body is delimited.
enum class BodyFraming {
    none,         // no body (a request without Content-Length or Transfer-Encoding)
    length,       // Content-Length bytes
    chunked,      // the chunked transfer coding
    until_close,  // a response read until the server closes
    invalid,      // no reliable reading: the message must be refused
};

// The framing fields of a message, as received: one entry per field line.
struct FramingInput {
    bool request = true;
    bool http10 = false;  // HTTP/1.0, which has no transfer codings
    std::vector<std::string_view> content_length;
    std::vector<std::string_view> transfer_encoding;
};

struct Framing {
    BodyFraming kind = BodyFraming::none;
    std::uint64_t length = 0;    // for BodyFraming::length
    bool other_codings = false;  // codings other than chunked (and identity) are applied too
    bool length_dropped =
        false;  // a Content-Length came with Transfer-Encoding and must not be passed on
    std::string_view reason;  // why the framing is invalid
};

// The framing of a message (RFC 9112 section 6.3). Transfer-Encoding
// overrides Content-Length. In a request, a Transfer-Encoding whose final
// coding is not chunked, chunked applied twice, or any Transfer-Encoding in
// HTTP/1.0 is invalid; in a response these mean the body runs until the
// server closes. Content-Length values must all read as the same number of
// at most `max_length`. A message with neither has no body (request) or runs
// until close (response); status codes without a body are the caller's.
Framing framing_decide(const FramingInput& in, std::uint64_t max_length);
// The framing input of a parsed message, from its header lines.
FramingInput framing_input(const HEADER& h);

// ---------------------------------------------------------------- requests

// Status of a request head that is not an HTTP request at all: the
// connection is closed without an answer.
constexpr int HEAD_NOT_HTTP = -1;

// Why a request is refused: 0 for none, HEAD_NOT_HTTP, or the status of the
// answer (400, 414, 431, 501, 505), and the reason for the log record.
struct RequestProblem {
    int status = 0;
    std::string_view reason;
    explicit operator bool() const { return status != 0; }
};

struct HeadCheck {
    RequestProblem problem;
    FramingInput framing;  // views into the checked text
};

// Checks a request head (request line, field lines, the empty line; LF or
// CR LF line ends) against the grammar of RFC 9112 and the proxy's limits.
// The request line must read "method SP target SP HTTP/d.d" (else
// HEAD_NOT_HTTP); a version other than 1.0 and 1.1 is 505, a method over
// HEADER_METHOD_MAX 501, a target over HEADER_URL_MAX 414, a target with
// blanks, control characters but DEL or bytes from 0x80 up 400, and so is a
// target whose form does not fit its method. Field lines: no leading
// whitespace (obsolete folding), a token name directly followed by ":", at
// most one Host, no empty Content-Length or Transfer-Encoding; NUL and bare
// CR anywhere are 400.
HeadCheck request_head_check(std::string_view head);

// Decides the framing of a checked request from `in` and applies it to the
// parsed request: chunked wins over Content-Length, which is then dropped;
// the received Content-Length and Transfer-Encoding lines are never passed
// on as they are (the serialiser writes the one framing). A problem leaves
// `h` unchanged: 400 for an invalid framing or a CONNECT with a body, 501
// for a transfer coding other than chunked.
RequestProblem request_framing_apply(HEADER& h, const FramingInput& in);

// ---------------------------------------------------------------- reading

// State of the request head in what has been received so far.
enum class HeadScan {
    more,                   // the head is not complete yet
    complete,               // ends at end(), the request line starts at start()
    request_line_too_long,  // over REQUEST_LINE_MAX: 414
    field_line_too_long,    // a field line over HEADER_LINE_MAX: 431
    block_too_long,         // the head over HEADER_BLOCK_MAX: 431
    bad_byte,               // NUL or a CR not followed by LF: 400
};

// Finds the end of a request head in the bytes received so far, line by
// line, without looking at a byte twice: each call takes the whole buffer
// again (the same start, more bytes). Lines end with LF, optionally preceded
// by CR; empty lines before the request line are skipped; the head ends with
// the first empty line after it. Limits are checked as bytes arrive, so an
// over-long line is refused before its end is received.
class HeadScanner {
  public:
    HeadScan scan(std::string_view received);
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    std::size_t lines() const { return lines_; }  // complete lines seen

  private:
    std::size_t line_start_ = 0;  // start of the line being received
    std::size_t checked_ = 0;     // bytes looked at
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t lines_ = 0;
    bool request_line_ = false;
};
