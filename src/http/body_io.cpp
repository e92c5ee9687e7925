// Moving whole bodies between a connection's sockets and content buffers.
#include "http/body_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "http/filebuf.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/netutil.h"
#include "net/socket.h"
#include "runtime/dispatch.h"
#include "runtime/settings.h"

namespace {

const char* side_name(int side) {
    return side == SIDE_SERVER ? "server" : "client";
}

struct BodyRead {
    CONNECTION_T& connection;
    Socket& source;
    Socket* other;
    int side;
    ssize_t size;
    size_t got = 0;
};

// One wait for input on the source and the other side. Returns false when
// the transfer must stop.
bool wait_input(BodyRead& t) {
    pollfd p[2] = {{t.source.fd_get(), POLLIN, 0}, {t.other ? t.other->fd_get() : -1, POLLIN, 0}};
    const nfds_t n = (t.other && !t.other->closed && t.other->fd_get() >= 0) ? 2 : 1;
    // Input already buffered, here or decrypted inside the TLS layer,
    // needs no wait (a poll would not see it).
    const bool buffered = t.source.InputPending();
    const int wait_ms = buffered ? 0 : t.connection.connect_timeout * 1000;
    int r;
    while ((r = dispatch::blocking_poll(p, n, wait_ms)) < 0 && errno == EINTR)
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d unread %zd bytes poll: %s", "net_filebuf_read",
               __LINE__, t.size - static_cast<ssize_t>(t.got), wsa_strerror(errno));
    if (r < 0) return false;
    if (r == 0) return buffered;
    const ssize_t pending = t.size - static_cast<ssize_t>(t.got);
    if (n == 2 && p[1].revents) {
        if (p[1].revents & POLLIN) {
            t.other->Read(nullptr, -1, 0);  // keep e.g. a pipelined request
        } else {
            putlog(LOG_NETWORK, "[IP: %s] %s lost while reading %zd bytes pending data from %s",
                   t.connection.client_ip.c_str(), side_name(1 - t.side), pending,
                   side_name(t.side));
            t.other->closed = 1;
            return false;
        }
    }
    if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN) &&
        t.source.in_count == 0) {
        putlog(LOG_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data",
               t.connection.client_ip.c_str(), "net_filebuf_read", side_name(t.side), pending);
        t.source.closed = 1;
        return false;
    }
    return true;
}

}  // namespace

ssize_t net_filebuf_read(Filebuf* buffer, CONNECTION_T* connection, int side, ssize_t size) {
    if (!connection) return 0;
    Socket* source =
        side == SIDE_SERVER ? connection->server_sock.get() : connection->client_sock.get();
    Socket* other =
        side == SIDE_SERVER ? connection->client_sock.get() : connection->server_sock.get();
    if (!source) return 0;
    BodyRead t{*connection, *source, other, side, size};
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> block(static_cast<size_t>(std::max(settings().BLOCKSIZE, 1)));
    while (size < 0 || static_cast<ssize_t>(t.got) < size) {
        if (!wait_input(t)) break;
        int want = static_cast<int>(block.size());
        if (size >= 0)
            want = static_cast<int>(std::min<ssize_t>(want, size - static_cast<ssize_t>(t.got)));
        if (!source->InputPending()) {
            pollfd p{source->fd_get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;  // only the other side had input
        }
        source->Blocking(false);
        const int r = source->Read(block.data(), want);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) {
            if (size < 0 && r == 0) break;  // sender closed: the body is complete
            putlog(LOG_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s",
                   connection->client_ip.c_str(), "net_filebuf_read",
                   size - static_cast<ssize_t>(t.got), side_name(side));
            source->closed = 1;
            return 0;
        }
        if (buffer) buffer->Add(block.data(), static_cast<unsigned>(r));
        t.got += static_cast<size_t>(r);
    }
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    const double rate = ms < 1 ? 0.0001 : static_cast<double>(t.got) / static_cast<double>(ms);
    if (size < 0 || static_cast<ssize_t>(t.got) >= size) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ",
               "net_filebuf_read", t.got, ms, rate);
    } else {
        connection->flags |= FLAG_TRANSFER_FAILED;
        connection->keepalive_client = 0;
        connection->keepalive_server = 0;
        putlog(LOG_ERRORS | LOG_NETWORK,
               "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ", "net_filebuf_read",
               t.got, size, ms, rate);
    }
    return static_cast<ssize_t>(t.got);
}

int net_filebuf_send(const Filebuf& buffer, CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    if (side == SIDE_CLIENT && (connection->flags & FLAG_CLIENT_DONE))
        return static_cast<int>(buffer.size);
    Socket* sock =
        side == SIDE_SERVER ? connection->server_sock.get() : connection->client_sock.get();
    if (!sock) return -1;
    sock->NoDelay(true);
    sock->Blocking(side == SIDE_SERVER);
    const int written = buffer.size ? sock->Write(buffer.data, static_cast<int>(buffer.size)) : 0;
    sock->Flush();
    return written;
}
