// Message bodies on either side of the exchange: framed by Content-Length,
// chunked (re-framed on the way, or stored without the framing) or until the
// sender closes; relayed, stored or dropped; and the download allowance and
// buffering time limit counted on every block read from the server.
#include "proxy/transfer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "http/body_io.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/response_framing.h"
#include "logging/log.h"
#include "net/general.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/exchange_fields.h"
#include "proxy/object_cache.h"
#include "proxy/relay.h"
#include "proxy/stages.h"

using exchange_fields::has_length;

namespace {

// Checked on every block read from the server: once the buffering time
// limit has passed, the client is answered from the cache object.
void buffertimeout_check(CONNECTION_T* conn) {
    if (!(conn->flags & FLAG_BUFFERED) || conn->cache_use != CacheUse::store ||
        (conn->flags & FLAG_CLIENT_DONE))
        return;
    if (conn->buffer_deadline == 0 || std::time(nullptr) < conn->buffer_deadline) return;
    object_cache().SendDownloadStatus(conn);
    conn->keepalive_client = 0;
    conn->client_sock.reset();
    conn->flags |= FLAG_CLIENT_DONE;
}

// Read callback on the server socket: counts the bytes towards the client
// and the download allowance, and stops the transfer once the allowance is
// used up.
int response_read_callback(void* arg, int len, const char* bytes) {
    auto* conn = static_cast<CONNECTION_T*>(arg);
    response_block_readers.Read(conn, bytes, len);
    const auto n = static_cast<uint64_t>(len);
    conn->bytes_to_client += n;
    const bool exhausted = allowance_take(conn->download_allowance, n);
    buffertimeout_check(conn);
    if (exhausted) {
        conn->flags |= FLAG_TRANSFER_FAILED;
        return -1;
    }
    return 0;
}

// Registers the read callback for the duration of one body transfer.
class ReadCallback {
  public:
    ReadCallback(CONNECTION_T* conn, int side) {
        if (side != SIDE_SERVER || !conn->server_sock) return;
        sock_ = conn->server_sock.get();
        // Without a body check the callback only counts, and the body may
        // be spliced from socket to socket.
        id_ = sock_->CallBackAdd(response_read_callback, conn, SOCKET_EVENT_READ,
                                 response_block_readers.Wanted());
    }
    ~ReadCallback() {
        if (sock_) sock_->CallBackRemove(id_);
    }
    ReadCallback(const ReadCallback&) = delete;
    ReadCallback& operator=(const ReadCallback&) = delete;
    // Control lines of a chunked body never reach the counters.
    void mask(bool on) {
        if (sock_) sock_->CallBackMaskSet(id_, on ? 0 : SOCKET_EVENT_READ);
    }

  private:
    Socket* sock_ = nullptr;
    int id_ = -1;
};

Socket* side_socket(CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->server_sock.get() : conn->client_sock.get();
}

const HEADER* side_message(const CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->response_header.get() : conn->request_header.get();
}

// Bounds of a chunked body's control lines.
constexpr std::size_t CHUNK_LINE_MAX = 4096;          // a size line with its extensions
constexpr std::size_t CHUNK_END_LINE_MAX = 64;        // the line after a chunk's data
constexpr std::uint64_t CHUNK_SIZE_MAX = 0x7FFFFFFF;  // larger chunks are refused

// Reads one control line of a chunked body (within `limit` bytes and
// `timeout` seconds) into `line`, without its line feed and a CR before it.
// The read callback is masked meanwhile, so that control lines never reach
// the cache or the limits. False when no such line came.
bool read_control_line(CONNECTION_T* conn, int side, std::size_t limit, int timeout,
                       ReadCallback& callback, std::string& line) {
    Socket* sock = side_socket(conn, side);
    if (!sock) return false;
    const LineDeadline deadline =
        timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout)
                    : LINE_NO_DEADLINE;
    callback.mask(true);
    const LineWait got = line_wait(*sock, limit, deadline);
    callback.mask(false);
    if (got != LineWait::ready) return false;
    const auto* lf = static_cast<const char*>(std::memchr(sock->in_data(), '\n', sock->in_count));
    const auto length = static_cast<std::size_t>(lf - sock->in_data());
    if (length >= limit) return false;
    line.assign(sock->in_data(), length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    sock->GetLine(nullptr, -1);  // the line is buffered: this only drops it
    return true;
}

// The size of the next chunk; nullopt when the size line is missing or
// malformed (the body's framing broke).
std::optional<unsigned> read_chunk_size(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::string line;
    if (!read_control_line(conn, side, CHUNK_LINE_MAX, conn->connect_timeout, callback, line))
        return std::nullopt;
    const auto size = chunk_size_parse(line, CHUNK_SIZE_MAX);
    if (!size) return std::nullopt;
    return static_cast<unsigned>(*size);
}

// Reads the line that ends a chunk's data; it must be empty.
bool read_chunk_end(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::string line;
    return read_control_line(conn, side, CHUNK_END_LINE_MAX, conn->read_timeout, callback, line) &&
           chunk_data_end(line);
}

// Reads the trailer section after the last chunk up to its empty line; its
// fields are dropped. False when it does not end cleanly within the limits
// of a header block.
bool skip_trailer(CONNECTION_T* conn, int side, ReadCallback& callback) {
    std::size_t total = 0;
    for (;;) {
        std::string line;
        if (!read_control_line(conn, side, HEADER_LINE_MAX + 2, conn->read_timeout, callback, line))
            return false;
        if (line.empty()) return true;
        total += line.size();
        if (total > HEADER_BLOCK_MAX) return false;
    }
}

// A chunked body whose framing broke off: it is never completed. Both
// connections close after the request, which is logged as failed.
void chunked_failed(CONNECTION_T* conn) {
    if (!(conn->flags & FLAG_TRANSFER_FAILED))
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP: %s] transfer failed", conn->client_ip.c_str());
    conn->flags |= FLAG_TRANSFER_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

// Writes chunk framing to the destination of a relay.
void write_to_other(CONNECTION_T* conn, int side, const char* bytes, int len) {
    Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE)) return;
    if (dst && !dst->closed) dst->Write(bytes, len);
}

// Moves `size` bytes of a body (-1: until the sender closes). Returns the
// bytes read from the source.
size_t move_bytes(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into, ssize_t size) {
    if (mode == BodyMode::relay) return net_transfer(conn, side, size);
    const ssize_t r = net_filebuf_read(mode == BodyMode::store ? into : nullptr, conn, side, size);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

// Moves a chunked body chunk by chunk: relayed re-framed, stored without
// its framing, or dropped. Only a body that ended with its last chunk and
// trailer is completed with a last chunk of the proxy's own; one whose
// framing broke off (a short chunk, a malformed or missing control line)
// is left incomplete. A body longer than `limit` data bytes stops before
// the chunk that would pass it, with the rest unread.
BodyResult chunked_transfer(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into,
                            size_t limit, ReadCallback& callback) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer",
           __LINE__);
    BodyResult result;
    for (;;) {
        const std::optional<unsigned> size = read_chunk_size(conn, side, callback);
        if (!size) break;
        if (*size == 0) {
            result.ended = skip_trailer(conn, side, callback);
            break;
        }
        if (*size > limit - std::min(limit, result.moved)) {
            result.too_large = true;
            break;
        }
        if (mode == BodyMode::relay) {
            char head[16];
            const int n = std::snprintf(head, sizeof head, "%x\r\n", *size);
            write_to_other(conn, side, head, n);
        }
        const size_t got = move_bytes(conn, side, mode, into, *size);
        result.moved += got;
        if (got < *size) break;  // a short chunk ends the transfer
        if (mode == BodyMode::relay) write_to_other(conn, side, "\r\n", 2);
        if (!read_chunk_end(conn, side, callback)) break;
    }
    // A body refused for its length did not break: its reader answers it.
    if (!result.ended && !result.too_large) chunked_failed(conn);
    if (mode == BodyMode::relay) {
        if (result.ended) write_to_other(conn, side, "0\r\n\r\n", 5);
        Socket* dst = side_socket(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
        if (dst && !(side == SIDE_SERVER && (conn->flags & FLAG_CLIENT_DONE))) dst->Flush();
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "http_transfer",
               __LINE__);
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
               "http_transfer", __LINE__, static_cast<ssize_t>(result.moved));
    }
    return result;
}

// Length of the body on `side`: its Content-Length, or -1 (until close).
ssize_t body_length(const HEADER* h) {
    return h && has_length(*h) ? static_cast<ssize_t>(h->content_length) : -1;
}

void clear_body_pending(CONNECTION_T* conn, int side) {
    if (side == SIDE_CLIENT && conn->request_header)
        conn->request_header->flags &= ~HEADER_BODY_PENDING;
}

// A request body that stopped short of its Content-Length (the client
// closed or fell silent): the request must not go on, and nothing more on
// this connection can be trusted. (A chunked body that broke off is marked
// by chunked_failed.)
void request_body_short(CONNECTION_T* conn, size_t moved) {
    putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] incomplete request body from client after %zu bytes",
           conn->client_ip.c_str(), moved);
    conn->flags |= FLAG_TRANSFER_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

}  // namespace

BodyResult body_move(CONNECTION_T* conn, int side, BodyMode mode, Filebuf* into, size_t limit) {
    const HEADER* message = side_message(conn, side);
    ReadCallback callback(conn, side);
    BodyResult result;
    if (message && message->chunked) {
        result = chunked_transfer(conn, side, mode, into, limit, callback);
    } else {
        const ssize_t length = body_length(message);
        result.moved = move_bytes(conn, side, mode, into, length);
        result.ended = length >= 0 && result.moved == static_cast<size_t>(length);
    }
    if (side == SIDE_CLIENT && message && !message->chunked && has_length(*message) &&
        !result.ended)
        request_body_short(conn, result.moved);
    if (!result.too_large) clear_body_pending(conn, side);
    return result;
}

bool allowance_take(uint64_t& allowance, uint64_t bytes) {
    if (allowance == ALLOWANCE_UNLIMITED) return false;
    const bool exhausted = bytes >= allowance;
    allowance = exhausted ? 0 : allowance - bytes;
    return exhausted;
}

size_t http_transfer(CONNECTION_T* conn, int side) {
    return body_move(conn, side, BodyMode::relay, nullptr).moved;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* conn, int side) {
    if (!side_socket(conn, side)) return nullptr;
    auto buffer = std::make_unique<Filebuf>();
    body_move(conn, side, BodyMode::store, buffer.get());
    return buffer;
}

bool http_transfer_filebuf_within(CONNECTION_T* conn, int side, Filebuf& into, size_t limit) {
    return !body_move(conn, side, BodyMode::store, &into, limit).too_large;
}

void http_transfer_discard(CONNECTION_T* conn, int side) {
    body_move(conn, side, BodyMode::discard, nullptr);
}

int http_send_body(CONNECTION_T* conn, const Filebuf* body) {
    if ((conn->flags & FLAG_HEAD) || !body || body->size == 0) return 0;
    return net_filebuf_send(*body, conn, SIDE_CLIENT);
}

void buffertimeout_set(CONNECTION_T* conn) {
    const int wait = general_section ? general_section->bufferwait_get(conn) : 0;
    conn->buffer_deadline = wait > 0 ? std::time(nullptr) + wait : 0;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffer timeout: %u", conn->client_ip.c_str(),
           static_cast<unsigned>(conn->buffer_deadline));
}
