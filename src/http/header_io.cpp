// The parts of the header area that work on a connection: reading a header
// block from a socket, sending one, and the Via, X-Cache and template
// variable helpers.
#include "http/header_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "http/credentials_mask.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/response_framing.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/netutil.h"
#include "runtime/dispatch.h"
#include "runtime/ip_address.h"

#ifndef QV_VERSION_STRING
#define QV_VERSION_STRING "unknown"
#endif

namespace {

constexpr std::size_t VIA_MAX = 1022;

// The header collection area of the calling thread, HEADER_AREA_SIZE bytes.
// A thread reads one header at a time, and the text is copied out before
// the next read, so one area per thread serves every read without an
// allocation. Left uninitialised: every byte up to the end of the collected
// text is written before it is read (each line ends with its NUL).
char* collection_area() {
    thread_local std::unique_ptr<char[]> area =
        std::make_unique_for_overwrite<char[]>(HEADER_AREA_SIZE);
    return area.get();
}

using Clock = std::chrono::steady_clock;

// State of one header_get call.
struct HeaderReader {
    CONNECTION_T& conn;
    int side;
    int timeout;
    Socket* sock;      // socket read
    Socket* other;     // socket watched at the same time, may be null
    std::string name;  // used in log lines
    // The calling thread's collection area (see collection_area).
    char* area = collection_area();
    std::size_t used = 0;
    // With a positive time-out: when the wait for the first byte ends, and
    // from the first byte on, when the whole block must have arrived. A
    // block that trickles in a byte at a time must not hold a worker for
    // longer than one time-out.
    LineDeadline deadline = LINE_NO_DEADLINE;
    bool started = false;    // the first byte of the block arrived
    bool timed_out = false;  // the deadline passed before the block was complete
    bool overflow = false;   // a line did not fit in what is left of the area
};

Socket* other_socket(CONNECTION_T& conn, int side) {
    return side == 1 ? conn.client_sock.get() : conn.server_sock.get();
}

// What was collected, or nullopt when nothing was.
std::optional<std::string> give_up(const HeaderReader& r) {
    if (r.used == 0) return std::nullopt;
    return std::string(r.area, r.used);
}

enum class Step { Continue, GiveUp };

// The other socket offered input or hung up while we wait for `sock`.
Step handle_other(HeaderReader& r, short revents) {
    if (r.other == nullptr) return Step::Continue;
    if (revents & POLLIN) {
        if (r.other->Read(nullptr, -1, 0) > 0) return Step::Continue;
        if (errno != 0) {
            putlog(LOG_ERRORS | LOG_HEADER, "%s:%d %s %s", "header_get", 927, r.name.c_str(),
                   strerror(errno));
        }
        if (r.side == 0) {
            // An idle server connection closed while we wait for the client.
            r.conn.server_sock.reset();
            r.other = nullptr;
            return Step::Continue;
        }
        r.conn.keepalive_client = 0;
        r.conn.keepalive_server = 0;
        r.conn.client_sock->closed = 1;
        return Step::GiveUp;
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        r.other->closed = 1;
        return Step::GiveUp;
    }
    return Step::Continue;
}

void log_timeout(const HeaderReader& r) {
    putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", 850, r.name.c_str(), r.timeout);
}

// The deadline of the wait for the rest of a line: the block's, or without
// an overall time-out, the read time-out for this line alone.
LineDeadline line_deadline(const HeaderReader& r) {
    if (r.timeout > 0) return r.deadline;
    if (r.conn.read_timeout > 0) return Clock::now() + std::chrono::seconds(r.conn.read_timeout);
    return LINE_NO_DEADLINE;
}

// Waits until the socket holds the rest of a line that fits in `room`.
// False when it does not come (the reason is noted in `r`).
bool line_ready(HeaderReader& r, std::size_t room) {
    if (!r.started) {
        r.started = true;
        if (r.timeout > 0) r.deadline = Clock::now() + std::chrono::seconds(r.timeout);
    }
    switch (line_wait(*r.sock, room, line_deadline(r))) {
        case LineWait::ready:
            return true;
        case LineWait::too_long:
            r.overflow = true;
            return false;
        case LineWait::timed_out:
            log_timeout(r);
            r.timed_out = true;
            return false;
        case LineWait::closed:
            return false;
    }
    return false;
}

// Adds one line (with its line feed) to the area as the socket's line
// reader copies it: cut to what is left of the block with a NUL behind it,
// and up to a NUL inside it. True when the line completes the block.
bool take_line(HeaderReader& r, std::string_view line) {
    const std::size_t room = HEADER_BLOCK_MAX - r.used;
    const std::size_t copied = std::min(line.size(), room);
    std::memcpy(r.area + r.used, line.data(), copied);
    // A cut line (or one that fills the room exactly) loses its last byte to
    // the terminator; the area keeps three zero bytes behind the block limit
    // for the end test.
    r.area[r.used + (copied < room ? copied : copied - 1)] = '\0';
    std::size_t end = r.used + strnlen(r.area + r.used, copied);
    if (detect_end_of_headers(r.area, end)) {
        if (end > 9) {
            r.used = end;
            return true;
        }
        r.area[r.used] = '\0';  // too short to be a header: overwrite it
        return false;
    }
    r.used = end;
    return false;
}

// False, with the block marked as overflowing, when the area has no room
// for another line.
bool room_for_line(HeaderReader& r, bool& done) {
    if (HEADER_BLOCK_MAX - r.used >= 2) return true;
    done = false;
    r.overflow = true;
    return false;
}

// Reads a line into the area, waiting for it if need be, and then (unless
// `one_line`) every further line that is already buffered whole. The lines
// are parsed where they lie in the socket's buffer, which is shifted once
// at the end, not once per line. GiveUp when the block is complete or the
// read failed; `done` tells a completed block apart.
Step read_line(HeaderReader& r, bool& done, bool one_line = false) {
    if (!room_for_line(r, done)) return Step::GiveUp;
    if (!line_ready(r, HEADER_BLOCK_MAX - r.used)) return Step::GiveUp;
    const char* data = r.sock->in_data();
    const std::size_t count = r.sock->in_count;
    std::size_t pos = 0;
    Step step = Step::Continue;
    for (;;) {
        const auto* lf = static_cast<const char*>(std::memchr(data + pos, '\n', count - pos));
        if (lf == nullptr)
            break;  // the first line is there (line_ready): a later one is not whole yet
        const std::size_t line_len = static_cast<std::size_t>(lf - (data + pos)) + 1;
        const bool complete = take_line(r, std::string_view(data + pos, line_len));
        pos += line_len;
        if (complete) {
            done = true;
            step = Step::GiveUp;
            break;
        }
        if (one_line || pos == count) break;
        // More input is buffered: the next line is read at once, as the
        // reading loop would, after the same check of the room left.
        if (!room_for_line(r, done)) {
            step = Step::GiveUp;
            break;
        }
    }
    r.sock->DiscardIn(static_cast<unsigned>(pos));
    return step;
}

// Milliseconds the poll may wait, or -1 for no limit; false when timed out.
bool poll_wait(HeaderReader& r, int& wait_ms) {
    wait_ms = -1;
    if (r.timeout <= 0) return true;
    const auto left = r.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        log_timeout(r);
        r.timed_out = true;
        return false;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    return true;
}

// One round of the reading loop.
Step header_round(HeaderReader& r, bool& done) {
    // Bytes already buffered are parsed without asking the kernel again;
    // the other socket is looked at when this one has to be waited for.
    if (r.sock->InputPending()) return read_line(r, done);
    int wait_ms = -1;
    if (!poll_wait(r, wait_ms)) return Step::GiveUp;
    pollfd fds[2] = {{r.sock->fd_get(), POLLIN | POLLHUP, 0}, {-1, 0, 0}};
    nfds_t nfds = 1;
    if (r.other != nullptr && r.other->fd_get() >= 0) {
        fds[1] = {r.other->fd_get(), static_cast<short>(r.other->closed ? 0 : POLLIN | POLLHUP), 0};
        nfds = 2;
    }
    int rc = dispatch::blocking_poll(fds, nfds, wait_ms);
    if (rc < 0) {
        if (errno == EINTR || errno == EINPROGRESS) return Step::Continue;
        if (r.sock->in_count == 0) {
            net_get_error(r.sock->fd_get(), "header_get", 863);
            return Step::GiveUp;
        }
    }
    short other_events = nfds == 2 ? fds[1].revents : 0;
    if (fds[0].revents & POLLIN) {
        // The poll said there is input: take it without polling again. A
        // hang-up that came with it is noted as the reading poll would.
        if (fds[0].revents & (POLLERR | POLLHUP)) r.sock->closed = 1;
        r.sock->Read(nullptr, -1);
        // One line only: the other socket is looked at before the next.
        if (read_line(r, done, true) == Step::GiveUp) return Step::GiveUp;
        return handle_other(r, other_events);
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        r.sock->closed = 1;
        if (r.side == 0) r.conn.keepalive_client = 0;
        return Step::GiveUp;
    }
    return handle_other(r, other_events);
}

}  // namespace

std::optional<std::string> header_get(CONNECTION_T* conn, int side, int timeout) {
    Socket* sock = side == 1 ? conn->server_sock.get() : conn->client_sock.get();
    if (sock == nullptr) return std::nullopt;
    HeaderReader r{*conn, side, timeout, sock, other_socket(*conn, side), {}};
    if (timeout > 0) r.deadline = Clock::now() + std::chrono::seconds(timeout);
    if (side == 1) {
        bool named = conn->request_header && conn->request_header->host;
        r.name = named ? *conn->request_header->host : "server";
    } else {
        r.name = conn->client_ip;
    }
    bool done = false;
    // Every round either reads a line, times out or sees activity; the room
    // of the area bounds the number of lines.
    while (header_round(r, done) == Step::Continue) {
    }
    if (done) return std::string(r.area, r.used);
    if (side == 0) {
        // A request header that did not arrive whole within the time-out is
        // no request: the caller logs the time-out and closes.
        if (r.timed_out) return std::nullopt;
        // What is left of an over-long line stays unread: it must never be
        // taken for a next request.
        if (r.overflow) conn->keepalive_client = 0;
    }
    return give_up(r);
}

void header_send_string(std::string& out, HEADER* h, CONNECTION_T* conn, int kind) {
    HeaderSendContext ctx;
    ctx.keepalive_client = &conn->keepalive_client;
    ctx.keepalive_server = conn->keepalive_server;
    ctx.client_request_type = conn->request_header ? conn->request_header->type : -1;
    HeaderText conn_auth;
    if (!conn->proxy_authorization.empty()) conn_auth = conn->proxy_authorization;
    ctx.conn_proxy_authorization = &conn_auth;
    // The client's own credentials go only to a peer configured to take
    // them: set aside by the access check, or still in the request when no
    // access check read them.
    HeaderText client_auth;
    if (conn->proxy_client_credentials) {
        if (!conn->client_proxy_authorization.empty())
            client_auth = conn->client_proxy_authorization;
        else if (conn->request_header)
            client_auth = conn->request_header->proxy_authorization;
    }
    ctx.request_proxy_authorization = &client_auth;
    ctx.conn = conn;
    header_serialise(out, *h, ctx, kind);
}

void header_send_filebuf(Filebuf* buf, HEADER* h, CONNECTION_T* conn, int kind) {
    std::string text;
    header_send_string(text, h, conn, kind);
    buf->Add(text);
}

int header_send(HEADER* h, CONNECTION_T* conn, int side, int kind) {
    if (side == 0 && (conn->flags & FLAG_CLIENT_DONE)) return 0;
    Socket* sock = side == 1 ? conn->server_sock.get() : conn->client_sock.get();
    if (sock == nullptr) return -1;
    // Built in a per-thread buffer that keeps its storage: once a thread has
    // sent a header, sending another allocates nothing. Nothing below sends
    // a header again before the text is written.
    thread_local std::string text;
    text.clear();
    header_send_string(text, h, conn, kind);
    const char* name = conn->client_ip.c_str();
    if (side == 1) {
        name = conn->request_header && conn->request_header->host
                   ? conn->request_header->host->c_str()
                   : "server";
    }
    if (log_wants(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", name, header_text_masked(text).c_str());
    return sock->Write(text.data(), static_cast<int>(text.size()));
}

void via_header_update(CONNECTION_T* conn) {
    HEADER* h = conn->request_header.get();
    if (h == nullptr) return;
    // An IPv6 address is bracketed so that the port stays readable.
    std::string self = host_bracket(conn->interface_ip) + ":" + std::to_string(conn->listen_port) +
                       " (Quarvelin " + QV_VERSION_STRING + ")";
    std::string via = h->via ? *h->via + ", " + self : self;
    h->via = via.substr(0, std::min(via.size(), VIA_MAX));
}

void xcache_header_update(CONNECTION_T* conn, bool miss) {
    HEADER* h = conn->response_header.get();
    if (h == nullptr) return;
    // Appended in place: "<earlier>, HIT from Quarvelin <version>", cut to
    // VIA_MAX characters.
    std::string& value = h->x_cache ? h->x_cache->append(", ") : h->x_cache.emplace();
    value.append(miss ? "MISS" : "HIT").append(" from Quarvelin " QV_VERSION_STRING);
    if (value.size() > VIA_MAX) value.resize(VIA_MAX);
}

void header_variables(CONNECTION_T* conn, const char* prefix, const HeaderList& list) {
    conn->variables.add_header_lines(prefix, list);
}
