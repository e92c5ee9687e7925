// Client side of a clamd conversation: one connection that holds an
// "nIDSESSION" session, INSTREAM scans over it, and the reading of clamd's
// reply lines.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/unique_fd.h"

// Longest reply line read from clamd.
constexpr std::size_t CLAMD_REPLY_MAX = 1024;

// What one reply line of a session says.
struct ClamdReply {
    enum Kind {
        CLEAN,   // exactly "<id>: stream: OK" for the command sent
        VIRUS,   // any other result for the stream ("<name> FOUND" as clamd sends it)
        FAILED,  // not a result for the command sent, or clamd's own ERROR
    };
    Kind kind = FAILED;
    std::string result;  // the text after "<id>: stream: "
};

// Reads one session reply to INSTREAM command number `id` of the session:
// "<id>: stream: <result>", the result running to the end of the line (a
// signature name may itself hold ":"). Only the result "OK" is clean: a
// reply that merely begins with it is a result like any other, and blocks.
// A result ending in "ERROR" is clamd failing to scan (a size limit, an
// internal error), never a finding. A reply that is not about the stream,
// or carries another command's number, answers something else: FAILED.
ClamdReply clamd_reply_parse(std::string_view line, unsigned id);

// How a scan over a connection went.
enum class ClamdIo {
    OK,            // a reply line was read
    WRITE_FAILED,  // the command or the stream could not be written
    READ_FAILED,   // no complete reply line (closed, reset or timed out)
};

// One connection to clamd. Move-only; the descriptor closes with it.
class ClamdConnection {
  public:
    // Connects to `address` (a path beginning with "/" is a local stream
    // socket, anything else a host name or address with `port`) within
    // `timeout` seconds and starts the session with "nIDSESSION\n". Null
    // when the connection or the session start fails.
    static std::unique_ptr<ClamdConnection> open(const std::string& address, int port, int timeout);
    // Takes over a connected descriptor whose session has begun (tests).
    explicit ClamdConnection(UniqueFd fd);

    // Sends "nINSTREAM\n", the body as one chunk (4-byte big-endian length,
    // the bytes) and the zero-length end, then reads one reply line of up
    // to CLAMD_REPLY_MAX bytes into `reply` (without its line end). Every
    // wait is bounded by `timeout` seconds.
    ClamdIo instream(const char* data, std::size_t size, int timeout, std::string& reply);

    // The session's number of the last INSTREAM sent: clamd numbers the
    // commands of a session from 1 and puts the number in front of each
    // reply.
    unsigned command_id() const { return command_id_; }

    // False when clamd has closed or reset its side while the connection
    // sat idle (an ended session, a restarted clamd), or sent something
    // unasked: such a connection is not reused.
    bool idle_usable() const;

    int fd() const { return fd_.get(); }
    time_t added = 0;  // when it was last put back into the pool

  private:
    bool send_all(const char* data, std::size_t size, int timeout);
    bool send_all(std::string_view* pieces, std::size_t count, int timeout);
    std::optional<std::string> read_line(int timeout);

    UniqueFd fd_;
    unsigned command_id_ = 0;
};
