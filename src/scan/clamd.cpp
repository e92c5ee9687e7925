/*
 * Talks to clamd over one non-blocking socket per ClamdConnection: open connects over TCP or a
 * local socket and starts a session, instream gathers command, length, body and terminator into
 * one send_all, read_line then takes the reply a byte at a time, and clamd_reply_parse classifies
 * it against the connection's command number. Every wait goes through poll under one deadline per
 * call, and idle_usable checks a pooled connection before reuse.
 */
#include "scan/clamd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "http/text.h"
#include "net/network.h"
#include "runtime/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point deadline_after(int timeout) {
    // A timeout of 0 or less still gets 60 seconds, so no wait is unbounded.
    return Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 60);
}

// Waits for `events` on fd until the deadline; true when they came.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = dispatch::blocking_poll(&p, 1, remaining_ms(deadline));
        // An error or hang-up also counts as ready: the next send or recv then reports the actual
        // failure.
        if (r > 0) return (p.revents & (events | POLLERR | POLLHUP)) != 0;
        if (r == 0) return false;
        // EINTR polls again with only the time left, so the deadline holds across signals.
        if (errno != EINTR) return false;
    }
}

int local_connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit; a 108-byte sun_path, for example, takes paths of
    // at most 107 characters.
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return -1;
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    return r == 0 ? fd.release() : -1;
}

}  // namespace

// Trailing CR and LF are stripped first, so "1: stream: OK\r" still reads as clean.
ClamdReply clamd_reply_parse(std::string_view line, unsigned id) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ClamdReply reply;
    // For id 3 the prefix is "3: stream: "; a line starting "2: " answers another command and
    // stays FAILED.
    const std::string prefix = std::to_string(id) + ": stream: ";
    if (line.substr(0, prefix.size()) != prefix) return reply;
    const std::string_view result = line.substr(prefix.size());
    reply.result = std::string(result);
    // "3: stream: X FOUND" gives VIRUS with result "X FOUND"; "3: stream: size limit exceeded.
    // ERROR" gives FAILED. The size check keeps substr inside the result.
    if (result == "OK")
        reply.kind = ClamdReply::CLEAN;
    else if (result.empty() || (result.size() >= 5 && result.substr(result.size() - 5) == "ERROR"))
        reply.kind = ClamdReply::FAILED;
    else
        reply.kind = ClamdReply::VIRUS;
    return reply;
}

ClamdConnection::ClamdConnection(UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // Non-blocking mode makes send and recv return EAGAIN so each wait goes through poll with a
    // deadline; if F_GETFL fails the socket is left as it was.
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

std::unique_ptr<ClamdConnection> ClamdConnection::open(const std::string& address, int port,
                                                       int timeout) {
    const int fd = !address.empty() && address[0] == '/'
                       ? local_connect(address)
                       : net_connect(address.c_str(), port, timeout);
    if (fd < 0) return nullptr;
    // Every write is a whole command: nothing is gained by holding back its tail.
    const int on = 1;
    if (address.empty() || address[0] != '/')
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<ClamdConnection>(UniqueFd(fd));
    static constexpr char session[] = "nIDSESSION\n";
    // sizeof - 1 leaves out the literal's NUL; if the session cannot be started the new connection
    // is dropped and null returned.
    if (!connection->send_all(session, sizeof session - 1, timeout)) return nullptr;
    return connection;
}

bool ClamdConnection::send_all(const char* data, std::size_t size, int timeout) {
    std::string_view piece(data, size);
    return send_all(&piece, 1, timeout);
}

bool ClamdConnection::send_all(std::string_view* pieces, std::size_t count, int timeout) {
    const auto deadline = deadline_after(timeout);
    std::vector<iovec> iov;
    // Empty pieces are left out, so an empty body's zero-length head and data add no iovec.
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty())
            iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; at
        // most IOV_MAX vectors go per call.
        const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_.get(), POLLOUT, deadline))
                continue;
            return false;
        }
        // Step over what was sent, possibly ending inside one piece.
        std::size_t sent = static_cast<std::size_t>(n);
        while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
        // Pieces of 10, 4, 100 and 4 bytes with 20 sent: the first two are done (14), and the
        // third resumes 6 bytes in with 94 left.
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return true;
}

std::optional<std::string> ClamdConnection::read_line(int timeout) {
    const auto deadline = deadline_after(timeout);
    std::string line;
    char c;
    // Byte by byte: a session's next reply must stay in the socket, and a
    // reply line is short.
    while (line.size() < CLAMD_REPLY_MAX) {
        const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(fd_.get(), POLLIN, deadline))
            continue;
        // End of file, an error or the deadline passing yields no line, and a partial line is
        // discarded, as is one reaching CLAMD_REPLY_MAX without a newline.
        return std::nullopt;
    }
    return std::nullopt;
}

ClamdIo ClamdConnection::instream(const char* data, std::size_t size, int timeout,
                                  std::string& reply) {
    static constexpr char command[] = "nINSTREAM\n";
    // Counted before sending, so the session's first INSTREAM is 1, and a failed send still uses
    // up its number.
    ++command_id_;
    const uint32_t length = static_cast<uint32_t>(size);
    // Big-endian length: a 300-byte body gives the bytes 0, 0, 1, 44.
    const unsigned char head[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    static constexpr char end[4] = {0, 0, 0, 0};
    // One gathered write: small separate writes would wait for clamd's
    // delayed acknowledgements. An empty body is no chunk at all: a zero
    // length already ends the stream.
    std::string_view pieces[4] = {
        std::string_view(command, sizeof command - 1),
        std::string_view(reinterpret_cast<const char*>(head), size > 0 ? sizeof head : 0),
        std::string_view(data != nullptr ? data : "", size), std::string_view(end, sizeof end)};
    if (!send_all(pieces, 4, timeout)) {
        // clamd may have stopped reading to say why (a body over its
        // StreamMaxLength): that answer is still worth a short wait.
        std::optional<std::string> line = read_line(1);
        // Without a line within one second the write failure stands; a line that did come is
        // returned as OK for the parser to classify, for example as FAILED on an ERROR result.
        if (!line) return ClamdIo::WRITE_FAILED;
        reply = std::move(*line);
        return ClamdIo::OK;
    }
    std::optional<std::string> line = read_line(timeout);
    if (!line) return ClamdIo::READ_FAILED;
    reply = std::move(*line);
    return ClamdIo::OK;
}

bool ClamdConnection::idle_usable() const {
    if (!fd_.valid()) return false;
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    int r;
    do {
        // The zero timeout means the check never waits; a poll error also makes the connection
        // unusable.
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // An idle session has nothing to say: any readable byte, end of file or
    // error means clamd has ended it.
    return r == 0;
}
