#include "proxy/relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/general.h"
#include "net/netutil.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/object_cache.h"
#include "proxy/stages.h"
#include "proxy/tunnel.h"
#include "proxy/verdict.h"
#include "runtime/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double elapsed_ms_fraction(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int block_size() {
    return settings().BLOCKSIZE > 0 ? settings().BLOCKSIZE : 8192;
}

// The relay block of the calling thread, BLOCKSIZE bytes, uninitialised.
// Workers run one relay at a time and reuse it: allocating (and clearing)
// a fresh block for every response was the largest cost of small exchanges.
std::span<char> relay_buffer() {
    thread_local std::unique_ptr<char[]> block;
    thread_local size_t length = 0;
    const auto want = static_cast<size_t>(block_size());
    if (length != want) {
        block = std::make_unique_for_overwrite<char[]>(want);
        length = want;
    }
    return {block.get(), length};
}

// Relays at least this long move through a kernel pipe (splice) instead of
// user space, when nothing needs to see the bytes on the way.
constexpr ssize_t SPLICE_MIN_BYTES = 65536;
constexpr int SPLICE_PIPE_BYTES = 1 << 20;

// The splice pipes of the calling thread (two for a tunnel), opened on first
// use and kept empty between relays; null when the system refuses a pipe.
SplicePipe* thread_pipe(int lane) {
    thread_local SplicePipe pipes[2];
    SplicePipe& pipe = pipes[lane];
    if (!pipe.is_open()) pipe.open(SPLICE_PIPE_BYTES);
    return pipe.is_open() ? &pipe : nullptr;
}

// A pipe that still holds bytes of a relay that ended is closed, so the
// next relay starts with an empty one.
void release_pipe(SplicePipe* pipe) {
    if (pipe && pipe->pending() > 0) *pipe = SplicePipe{};
}

// Bytes may bypass user space only between plain sockets without rate
// limits whose callbacks (if any) only count.
bool can_splice(const Socket& from, const Socket& to) {
    return !from.tls_active && !to.tls_active && !from.in_limit && !from.out_limit &&
           !to.in_limit && !to.out_limit && !from.CallBacksNeedBytes() && !to.CallBacksNeedBytes();
}

// Waits until fd takes more bytes; false (errno ETIMEDOUT or the poll's
// error) when it does not within `seconds`.
bool wait_writable(int fd, int seconds) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, seconds > 0 ? seconds * 1000 : 60000);
    while (r < 0 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
}

bool readable(const pollfd& p) {
    return (p.revents & POLLIN) != 0;
}
bool failed(const pollfd& p) {
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Reads what the socket holds or the network has now, without blocking.
// Returns the bytes read, 0 when the peer closed, -1 when nothing was there
// (try again) and -2 on a failure.
int read_now(Socket& sock, char* buf, int len) {
    sock.Blocking(false);
    const int r = sock.Read(buf, len);
    if (r > 0) return r;
    if (r == 0) return 0;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
}

// The idle time-out of the two-way relay: it runs out when no byte moved
// either way for `seconds` (0: never). Traffic in one direction alone (a
// long download) keeps the relay alive.
class IdleWatch {
  public:
    explicit IdleWatch(int seconds) : limit_(std::chrono::seconds(seconds > 0 ? seconds : 0)) {}

    // Takes the bytes moved so far: a change restarts the time-out.
    void note(size_t moved) {
        if (moved == seen_) return;
        seen_ = moved;
        last_ = Clock::now();
    }

    bool expired() const { return limit_.count() > 0 && Clock::now() - last_ >= limit_; }

    // A poll time-out (ms) that ends when the time-out runs out; -1 without one.
    int wait_ms() const {
        if (limit_.count() == 0) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(last_ + limit_ - Clock::now());
        return static_cast<int>(std::max<long>(left.count(), 0) + 1);
    }

    void report(const CONNECTION_T* conn, const char* server_name) const {
        putlog(LOG_WARNINGS | LOG_NETWORK, "[IP:%s] tunnel to %s idle for %d s, closed",
               conn->client_ip.c_str(), server_name, static_cast<int>(limit_.count()));
    }

  private:
    std::chrono::seconds limit_;
    Clock::time_point last_ = Clock::now();
    size_t seen_ = 0;
};

// One direction of the two-way relay.
struct Direction {
    Socket* from;
    Socket* to;
    const char* from_name;  // for the log
    bool congested = false;
    int full_writes = 0;  // "fc" (towards the client) or "fs" (towards the server)
    // The source finished sending (end of stream). What it sent has been
    // delivered and the destination told the same (its write side shut);
    // the other direction goes on until it ends too.
    bool ended = false;
};

// The source of `d` reached its end of stream: everything queued goes out,
// then the destination's write side is shut, so it sees the same end while
// it may still send the other way (a half-closed connection). Returns false
// when the destination failed.
bool end_direction(CONNECTION_T* conn, Direction& d) {
    d.ended = true;
    if (d.to->out_count > 0) d.to->Flush();
    putlog(LOG_DEBUG | LOG_NETWORK, "[IP: %s] net_proxy: %s finished sending",
           conn->client_ip.c_str(), d.from_name);
    if (d.to->closed) return false;
    ::shutdown(d.to->fd_get(), SHUT_WR);
    return true;
}

// Input events to wait for on the source of `d`: none once it ended, or
// the end of stream would be reported again and again.
short input_events(const Direction& d) {
    return d.ended ? 0 : POLLIN;
}

// Writes a block read from one side to the other. False when the
// destination failed.
bool relay_write(CONNECTION_T* conn, Direction& d, const char* buf, int n, const char* dest_name) {
    if (!d.congested) d.to->Blocking(false);
    const int w = d.to->Write(buf, n);
    if (w < 0 || d.to->closed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, std::strerror(errno));
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
               std::strerror(errno), dest_name);
        return false;
    }
    if (d.to->out_count > 0) {
        ++d.full_writes;
        d.congested = true;
    } else {
        d.congested = false;
    }
    (void)conn;
    return true;
}

// Moves one block in direction `d`. Returns false when the relay must end.
bool relay_block(CONNECTION_T* conn, Direction& d, const pollfd& p, std::span<char> buf,
                 size_t& moved, ssize_t size, const char* dest_name, const char* lost_text) {
    if (!d.ended && (d.from->in_count > 0 || readable(p))) {
        int want = static_cast<int>(buf.size());
        if (size >= 0)
            want = static_cast<int>(std::min<ssize_t>(want, size - static_cast<ssize_t>(moved)));
        const int r = read_now(*d.from, buf.data(), want);
        if (r == -1) return true;
        if (r == 0) return end_direction(conn, d);
        if (r < 0) return false;
        moved += static_cast<size_t>(r);
        return relay_write(conn, d, buf.data(), r, dest_name);
    }
    if (failed(p) && !readable(p)) {
        putlog(LOG_ERRORS | LOG_NETWORK, lost_text, conn->client_ip.c_str());
        return false;
    }
    return true;
}

// One direction of a spliced tunnel.
struct Lane {
    Direction& dir;
    SplicePipe* pipe;
    const char* dest_name;
    const char* lost_text;
};

// Writes what the lane's pipe holds without waiting; what the destination
// cannot take now waits in the pipe for the next round. False when the
// destination failed.
bool lane_drain(Lane& lane) {
    while (lane.pipe->pending() > 0) {
        const ssize_t w = lane.pipe->drain(lane.dir.to->fd_get());
        if (w > 0) {
            lane.dir.to->bytes_out += w;
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ++lane.dir.full_writes;
            return true;
        }
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, std::strerror(errno));
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
               std::strerror(errno), lane.dest_name);
        lane.dir.to->closed = 1;
        return false;
    }
    return true;
}

// What to wait for on a socket: input while the lane it feeds is empty (a
// full lane holds its source back) and its source has not ended, room while
// the lane towards it holds bytes.
short lane_events(const Lane& feeds, const Lane& towards) {
    short events = 0;
    if (feeds.pipe->pending() == 0 && !feeds.dir.ended) events |= POLLIN;
    if (towards.pipe->pending() > 0) events |= POLLOUT;
    return events;
}

// Moves what the lane's source offers. False when the tunnel ends.
bool lane_step(CONNECTION_T* conn, Lane& lane, const pollfd& p, size_t& moved) {
    if (readable(p) && lane.pipe->pending() == 0 && !lane.dir.ended) {
        const ssize_t r =
            lane.pipe->fill(lane.dir.from->fd_get(), static_cast<size_t>(lane.pipe->room()));
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // The pipe is empty when it is filled, so an end of stream leaves
        // nothing of this lane undelivered.
        if (r == 0) return end_direction(conn, lane.dir);
        if (r < 0) return false;  // the source failed
        lane.dir.from->bytes_in += r;
        moved += static_cast<size_t>(r);
        return lane_drain(lane);
    }
    if (failed(p) && !readable(p)) {
        putlog(LOG_ERRORS | LOG_NETWORK, lane.lost_text, conn->client_ip.c_str());
        return false;
    }
    return true;
}

// Delivers what a lane still holds when the tunnel ends, waiting a bounded
// time for a slow destination.
void lane_finish(Lane& lane, int seconds) {
    while (lane.pipe->pending() > 0 && !lane.dir.to->closed) {
        if (!lane_drain(lane)) break;
        if (lane.pipe->pending() > 0 && !wait_writable(lane.dir.to->fd_get(), seconds)) break;
    }
}

// Input buffered before the tunnel opened (a TLS hello sent right behind
// the CONNECT) goes first, through user space. Returns the bytes moved.
size_t forward_buffered(Direction& d, std::span<char> buf) {
    size_t n = 0;
    while (d.from->in_count > 0) {
        const int want = static_cast<int>(std::min<size_t>(buf.size(), d.from->in_count));
        const int r = d.from->Read(buf.data(), want);
        if (r <= 0) break;
        d.to->Write(buf.data(), r);
        n += static_cast<size_t>(r);
    }
    d.to->Flush();
    return n;
}

// The tunnel through two kernel pipes: each direction splices from its
// source into its pipe and from the pipe into its destination, so the bytes
// never pass through user space. Returns the bytes moved.
size_t proxy_spliced(CONNECTION_T* conn, Direction& up, Direction& down, const char* server_name,
                     IdleWatch& idle) {
    Lane to_server{up, thread_pipe(0), server_name,
                   "[IP: %s] active client socket lost while trying to make a connection"};
    Lane to_client{down, thread_pipe(1), conn->client_ip.c_str(),
                   "[IP: %s] active outgoing socket lost while trying to make a connection"};
    Socket* client = up.from;
    Socket* server = up.to;
    client->Blocking(false);
    server->Blocking(false);
    size_t moved = 0;
    for (bool open = true; open && !(up.ended && down.ended);) {
        idle.note(moved);
        pollfd p[2] = {{client->fd_get(), lane_events(to_server, to_client), 0},
                       {server->fd_get(), lane_events(to_client, to_server), 0}};
        const int r = ::poll(p, 2, idle.wait_ms());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__,
                   std::strerror(errno));
            break;
        }
        if (r == 0) {
            if (!idle.expired()) continue;
            idle.report(conn, server_name);
            break;
        }
        // Bytes already taken go out before new ones are read.
        if ((p[1].revents & POLLOUT) && !lane_drain(to_server)) break;
        if ((p[0].revents & POLLOUT) && !lane_drain(to_client)) break;
        open = lane_step(conn, to_server, p[0], moved) && lane_step(conn, to_client, p[1], moved);
    }
    lane_finish(to_server, conn->read_timeout);
    lane_finish(to_client, conn->read_timeout);
    release_pipe(to_server.pipe);
    release_pipe(to_client.pipe);
    return moved;
}

// The tunnel through user space, one BLOCKSIZE block at a time.
size_t proxy_copied(CONNECTION_T* conn, Direction& up, Direction& down, ssize_t size,
                    const char* server_name, IdleWatch& idle) {
    Socket* client = up.from;
    Socket* server = up.to;
    const std::span<char> buf = relay_buffer();
    size_t moved = 0;
    bool open = true;
    while (open && !(up.ended && down.ended) && (size < 0 || static_cast<ssize_t>(moved) < size)) {
        idle.note(moved);
        if (idle.expired()) {
            idle.report(conn, server_name);
            break;
        }
        int timeout = idle.wait_ms();
        if ((!up.ended && client->in_count > 0) || (!down.ended && server->in_count > 0))
            timeout = 0;
        else if (client->out_count > 0 || server->out_count > 0)
            timeout = timeout < 0 ? 200 : std::min(timeout, 200);
        pollfd p[2] = {{client->fd_get(), input_events(up), 0},
                       {server->fd_get(), input_events(down), 0}};
        const int r = ::poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && idle.expired()) {
            idle.report(conn, server_name);
            break;
        }
        if (r < 0)
            putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__,
                   std::strerror(errno));
        if (r <= 0) {
            if (server->out_count > 0) {
                server->Flush();
                open = !server->closed;
                continue;
            }
            if (client->out_count > 0) {
                client->Flush();
                open = !client->closed;
                continue;
            }
            if ((up.ended || client->in_count == 0) && (down.ended || server->in_count == 0)) {
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d", "net_proxy", __LINE__);
                break;
            }
        }
        open =
            relay_block(conn, up, p[0], buf, moved, size, server_name,
                        "[IP: %s] active client socket lost while trying to make a connection") &&
            relay_block(conn, down, p[1], buf, moved, size, conn->client_ip.c_str(),
                        "[IP: %s] active outgoing socket lost while trying to make a connection");
    }
    return moved;
}

}  // namespace

size_t net_proxy(CONNECTION_T* conn, ssize_t size, int idle_seconds) {
    Socket* client = conn->client_sock.get();
    Socket* server = conn->server_sock.get();
    if (!client || !server) return 0;
    client->NoDelay(true);
    server->NoDelay(true);
    Direction up{client, server, "client"};    // client to server
    Direction down{server, client, "server"};  // server to client
    const std::string server_name = conn->request_header && conn->request_header->host
                                        ? *conn->request_header->host
                                        : std::string("server");
    const auto start = Clock::now();
    IdleWatch idle(idle_seconds);
    size_t moved;
    const bool splice = size < 0 && can_splice(*client, *server) && can_splice(*server, *client) &&
                        thread_pipe(0) && thread_pipe(1);
    if (splice) {
        moved = forward_buffered(up, relay_buffer());
        moved += forward_buffered(down, relay_buffer());
        if (!client->closed && !server->closed)
            moved += proxy_spliced(conn, up, down, server_name.c_str(), idle);
    } else {
        moved = proxy_copied(conn, up, down, size, server_name.c_str(), idle);
    }
    // Whatever is still queued towards either side is delivered before the
    // tunnel closes.
    client->Flush();
    server->Flush();
    const long ms = elapsed_ms(start);
    const double rate = ms < 1 ? 0.0001 : static_cast<double>(moved) / static_cast<double>(ms);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps fc: %d fs: %d",
           "net_proxy", moved, ms, rate, down.full_writes, up.full_writes);
    return moved;
}

namespace {

// State of one one-way relay.
struct Transfer {
    CONNECTION_T* conn;
    int side;
    Socket* src;
    Socket* dst;  // null once the destination is gone
    ssize_t size;
    size_t moved = 0;
    bool congested = false;
    const char* src_name;
    const char* dst_name;
    SplicePipe* pipe = nullptr;  // set when the body moves by splice
};

bool destination_live(const Transfer& t) {
    return t.dst && !t.dst->closed;
}

// The wait before each read: the read time-out, or none when bytes are
// already buffered. A body that ends when the sender closes is waited for
// as long as any other body: a slow server must not be cut short.
int transfer_wait_ms(const Transfer& t) {
    if (t.src->InputPending()) return 0;
    const int seconds = t.size >= 0 ? t.conn->connect_timeout : t.conn->read_timeout;
    return seconds > 0 ? seconds * 1000 : -1;
}

// Input on the destination (a client that already sends its next request)
// is kept in its buffer. Returns false when the relay must end.
bool service_destination(Transfer& t, const pollfd& p) {
    if (readable(p) && !failed(p)) {
        t.dst->Blocking(false);
        const int r = t.dst->Read(nullptr, -1);
        if (r > 0) return true;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    }
    const int err = errno;
    putlog(LOG_ERRORS | LOG_NETWORK, "net_transfer unsent %zu failed read from: %s [%s]",
           static_cast<size_t>(t.dst->out_count), t.dst_name, std::strerror(err));
    if (err == 0 || err == EAGAIN) t.dst->Flush();
    CONNECTION_T* conn = t.conn;
    if (t.side == SIDE_SERVER && conn->cache_use == CacheUse::store &&
        object_cache().Shared(conn)) {
        putlog(LOG_NETWORK, "[IP:%s] allowing transfer with no client to continue",
               conn->client_ip.c_str());
        conn->client_sock.reset();
        conn->flags |= FLAG_CLIENT_DONE;
        t.dst = nullptr;
        return true;
    }
    return false;
}

// Writes one block to the destination. False when it failed.
bool transfer_write(Transfer& t, const char* buf, int n) {
    int unsent = 0;
    if (t.congested && net_get_unsent(t.dst->fd_get(), &unsent) == 0 && unsent <= block_size() / 2)
        t.congested = false;
    const bool last = t.size >= 0 && static_cast<ssize_t>(t.moved) >= t.size;
    if (last) {
        t.dst->Cork(false);
        t.dst->NoDelay(true);
    }
    if (t.congested)
        t.dst->NoDelay(true, true);
    else
        t.dst->Blocking(false);
    const int w = t.dst->Write(buf, n);
    if (w < 0 || t.dst->closed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_transfer failed send to: %s",
               std::strerror(errno), t.dst_name);
        t.dst->closed = 1;
        return false;
    }
    t.congested = t.dst->out_count > 0;
    return true;
}

// The source gave nothing more (closed, failed, or a callback stopped the
// transfer); a sized transfer logs what it still lacked. Returns false.
bool source_ended(const Transfer& t) {
    if (t.size >= 0)
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
               t.conn->client_ip.c_str(), "net_transfer", t.src_name, t.src_name,
               t.size - static_cast<ssize_t>(t.moved));
    return false;
}

// One read from the source and its write. Returns false at the end.
bool transfer_step(Transfer& t, std::span<char> buf) {
    int want = static_cast<int>(buf.size());
    if (t.size >= 0)
        want = static_cast<int>(std::min<ssize_t>(want, t.size - static_cast<ssize_t>(t.moved)));
    const int r = read_now(*t.src, buf.data(), want);
    if (r == -1) return true;
    if (r <= 0) {
        return source_ended(t);
    }
    t.moved += static_cast<size_t>(r);
    if (!destination_live(t)) return true;  // the cache still sees the bytes
    return transfer_write(t, buf.data(), r);
}

// Delivers what the pipe holds to the destination, waiting (bounded) while
// its queue is full. False when the destination failed.
bool splice_deliver(Transfer& t) {
    if (t.dst->out_count > 0) t.dst->Flush();  // bytes queued earlier go first
    t.dst->Blocking(false);
    while (t.pipe->pending() > 0 && !t.dst->closed) {
        const ssize_t w = t.pipe->drain(t.dst->fd_get());
        if (w > 0) {
            t.dst->bytes_out += w;
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_writable(t.dst->fd_get(), t.conn->read_timeout))
            continue;
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_transfer failed send to: %s",
               std::strerror(errno), t.dst_name);
        t.dst->closed = 1;
    }
    return !t.dst->closed;
}

// transfer_step through the pipe: one splice from the source, counted by the
// source's callbacks, then delivered. Returns false at the end.
bool splice_step(Transfer& t) {
    size_t want = static_cast<size_t>(t.pipe->room());
    if (t.size >= 0) want = std::min(want, static_cast<size_t>(t.size) - t.moved);
    t.src->Blocking(false);
    const ssize_t r = t.pipe->fill(t.src->fd_get(), want);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r > 0) t.src->bytes_in += r;
    if (r <= 0 || t.src->CallBackEvent(SOCKET_EVENT_READ, static_cast<int>(r), nullptr) == -1) {
        return source_ended(t);
    }
    t.moved += static_cast<size_t>(r);
    return splice_deliver(t);
}

void transfer_finish(Transfer& t, Clock::time_point start) {
    if (destination_live(t)) {
        t.dst->Freeze(false);
        t.dst->Cork(false);
        t.dst->Flush();
        t.dst->Blocking(false);
    }
    if (t.size >= 0 && static_cast<ssize_t>(t.moved) < t.size) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP: %s] transfer failed", t.conn->client_ip.c_str());
        t.conn->flags |= FLAG_TRANSFER_FAILED;
        t.conn->keepalive_client = 0;
        t.conn->keepalive_server = 0;
    }
    const double ms = elapsed_ms_fraction(start);
    char unit[8] = "";
    const double seconds = ms / 1000.0;
    const double rate =
        s_filesize(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(t.moved) / seconds)
                               : static_cast<uint64_t>(t.moved),
                   unit);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %s %s %s %zu bytes in %0.4f ms [ %0.4f %sps ]",
           "net_transfer", t.dst_name, t.side == SIDE_SERVER ? "downloaded from" : "uploaded to",
           t.src_name, t.moved, ms, rate, unit);
}

}  // namespace

size_t net_transfer(CONNECTION_T* conn, int side, ssize_t size) {
    Socket* src = side == SIDE_SERVER ? conn->server_sock.get() : conn->client_sock.get();
    Socket* dst = side == SIDE_SERVER ? conn->client_sock.get() : conn->server_sock.get();
    if (!src) return 0;
    if (side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE)) dst = nullptr;
    const std::string server_name =
        conn->request_header && conn->request_header->host ? *conn->request_header->host : "server";
    const std::string src_name = side == SIDE_SERVER ? server_name : conn->client_ip;
    const std::string dst_name = side == SIDE_SERVER ? conn->client_ip : server_name;
    Transfer t{conn, side, src, dst, size, 0, false, src_name.c_str(), dst_name.c_str()};
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s", "net_transfer",
           __LINE__, side == SIDE_SERVER ? "download" : "upload", size, t.src_name, t.dst_name);
    src->NoDelay(true);
    if (destination_live(t) && can_splice(*src, *dst) &&
        (size < 0 || size - static_cast<ssize_t>(src->in_count) >= SPLICE_MIN_BYTES))
        t.pipe = thread_pipe(0);
    if (destination_live(t)) {
        dst->NoDelay(true);
        // Corking keeps small reads from becoming small packets. A body that
        // is already buffered whole goes out in one write, and a spliced one
        // in writes of up to a pipe's size, so neither needs it.
        const bool buffered_whole = size >= 0 && static_cast<ssize_t>(src->in_count) >= size;
        if (!buffered_whole && !t.pipe) dst->Cork(true);
    }
    const std::span<char> buf = relay_buffer();
    const auto start = Clock::now();
    while (t.size < 0 || static_cast<ssize_t>(t.moved) < t.size) {
        // Buffered input (here or decrypted inside the TLS layer) needs no
        // wait; the destination is looked at when the source has to be
        // waited for.
        if (src->InputPending()) {
            if (!transfer_step(t, buf)) break;
            continue;
        }
        pollfd p[2] = {{src->fd_get(), POLLIN, 0},
                       {destination_live(t) ? t.dst->fd_get() : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, transfer_wait_ms(t));
        if (r < 0 && errno == EINTR) {
            putlog(LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer",
                   t.size - static_cast<ssize_t>(t.moved), std::strerror(errno));
            continue;
        }
        if (r == 0 && src->in_count == 0) break;  // the sender stayed silent too long
        if (r < 0) break;
        if (destination_live(t) && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !service_destination(t, p[1]))
            break;
        if (src->in_count > 0 || readable(p[0])) {
            const bool spliced = t.pipe && destination_live(t) && src->in_count == 0;
            if (!(spliced ? splice_step(t) : transfer_step(t, buf))) break;
        } else if (failed(p[0])) {
            src->closed = 1;
            putlog(LOG_ERRORS | LOG_NETWORK,
                   "[IP:%s] %s closed while transferring data between sockets",
                   conn->client_ip.c_str(), t.src_name);
            break;
        }
    }
    release_pipe(t.pipe);
    transfer_finish(t, start);
    return t.moved;
}

namespace {

// Sends the CONNECT on to an upstream HTTP proxy and reads its answer.
// True when the proxy opened the tunnel (200).
bool upstream_connect(CONNECTION_T* conn, const std::string& host, int port) {
    // Asked to keep the connection, the proxy answers a 407 on it and the
    // CONNECT can follow with credentials.
    conn->keepalive_server = 1;
    header_send(conn->request_header.get(), conn, SIDE_SERVER, HEADER_KIND_TO_PROXY);
    for (;;) {
        const auto text = header_get(conn, SIDE_SERVER, conn->read_timeout);
        HeaderPtr answer = text ? http_header_parse_response(*text) : nullptr;
        const int code = answer ? answer->code : -1;
        if (code == 200) return true;
        const bool may_authenticate = code == 407 && !(conn->flags & FLAG_PROXY_AUTH_TRIED) &&
                                      upstream_peers.CanAuthenticate();
        // The answer drops the 407's body and sends the CONNECT again with
        // credentials; the body is read through the response record.
        bool authenticated = false;
        if (may_authenticate) {
            conn->response_header = std::move(answer);
            authenticated = upstream_peers.Authenticate(conn, conn->response_header.get());
            conn->response_header.reset();
        }
        if (!authenticated) {
            putlog(LOG_ERRORS | LOG_REQUESTS, "[IP:%s] failed CONNECT to %s:%d",
                   conn->client_ip.c_str(), host.c_str(), port);
            refuse(conn, {.page = "noconnect",
                          .page_status = 503,
                          .logged_status = 503,
                          .filter = "-",
                          .reason = "-",
                          .logged_size = VERDICT_PAGE_SIZE,
                          .cache_code = LOG_CACHE_CONNECTION_FAILED});
            return false;
        }
        putlog(LOG_DEBUG | LOG_REQUESTS,
               "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
               conn->client_ip.c_str(), host.c_str(), port);
        conn->flags |= FLAG_PROXY_AUTH_TRIED;
    }
}

// The idle time-out of a tunnel: its own setting, else the read time-out of
// the connection.
int tunnel_idle_seconds(CONNECTION_T* conn) {
    const int own = general_section ? general_section->tunnel_timeout_get(conn) : 0;
    return own > 0 ? own : conn->read_timeout;
}

// Tells the client the tunnel is open, in one write together with anything
// already queued for it.
void confirm_tunnel(Socket& client) {
    client.Blocking(false);
    client.Clear(1);
    client.Freeze(true);
    static constexpr char kEstablished[] =
        "HTTP/1.1 200 Connection Established\r\n"
        "Connection: Keep-Alive\r\n"
        "Proxy-Connection: Keep-Alive\r\n\r\n";
    client.Write(kEstablished, static_cast<int>(sizeof(kEstablished) - 1));
    client.Freeze(false);
    client.Write(nullptr, -1);
    client.Flush();
}

}  // namespace

int protocol_connect(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    const std::string host = request.host.value_or("");
    const int port = request.port;
    putlog(LOG_REQUESTS, "CONNECT [IP:%s] %s:%d", conn->client_ip.c_str(), host.c_str(), port);
    const bool open = conn->proxy_type != PROXY_HTTP || upstream_connect(conn, host, port);
    if (open && conn->client_sock && conn->server_sock) {
        confirm_tunnel(*conn->client_sock);
        // The client got a 200: the tunnel is a request like any other in
        // the access logs, which skip records without a status.
        conn->log_entry.status = 200;
        putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] established CONNECT to %s:%d",
               conn->client_ip.c_str(), host.c_str(), port);
        const TunnelPlan plan = tunnel_plan(conn, host, port);
        if (plan == TunnelPlan::inspect) {
            // The requests inside follow on this connection.
            conn->keepalive_client = 1;
            return 0;
        }
        if (plan == TunnelPlan::close) {
            conn->keepalive_client = 0;
            conn->keepalive_server = 0;
            return 0;
        }
        const size_t moved = net_proxy(conn, -1, tunnel_idle_seconds(conn));
        if (moved > 0) conn->log_entry.size = moved;
        putlog(LOG_DEBUG | LOG_REQUESTS, "[IP: %s] CONNECT mode exchanged %zu bytes with %s:%d",
               conn->client_ip.c_str(), moved, host.c_str(), port);
    }
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    return 0;
}
