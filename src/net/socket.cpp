#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "logging/log.h"
#include "logging/stats.h"
#include "net/counters.h"
#include "net/netutil.h"
#include "runtime/dispatch.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"

void RawBytes::reallocate(size_t n, size_t keep) {
    std::unique_ptr<char[]> fresh(new char[n]);
    if (keep > 0) std::memcpy(fresh.get(), bytes_.get(), keep);
    bytes_ = std::move(fresh);
    size_ = n;
}

namespace {

constexpr unsigned BUFFER_STEP = 65536;
constexpr std::chrono::microseconds WINDOW{100000};
constexpr int PUTSOCK_MAX = 8192;
// A flush or TLS handshake never waits longer than this for a stalled peer.
constexpr int WRITE_TIMEOUT_SECONDS = 60;
constexpr int TLS_SHUTDOWN_ATTEMPTS = 5;

// Resizes storage in 64 KiB steps: storage is kept while it holds n and
// wastes less than one step; resizing to 0 frees storage above one step.
void buffer_resize(RawBytes& buf, unsigned& capacity, unsigned n) {
    if (n == 0) {
        if (capacity > BUFFER_STEP) {
            buf.release();
            capacity = 0;
        }
        return;
    }
    if (capacity >= n && capacity < n + BUFFER_STEP) return;
    const unsigned rounded = (n + BUFFER_STEP - 1) / BUFFER_STEP * BUFFER_STEP;
    buf.reallocate(rounded, std::min<size_t>(buf.size(), rounded));
    capacity = rounded;
}

std::chrono::microseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

// ---- LimitGroup ----

LimitGroup::LimitGroup(unsigned rate_)
    : LimitGroup(rate_, steady_now,
                 [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); }) {}

LimitGroup::LimitGroup(unsigned rate_, Clock clock_, Sleeper sleeper_)
    : rate(rate_),
      allowance(std::max(1u, rate_ / 10)),
      clock(std::move(clock_)),
      sleeper(std::move(sleeper_)) {}

std::chrono::microseconds LimitGroup::now() const {
    return clock();
}

unsigned LimitGroup::Throttle() {
    std::lock_guard<std::mutex> guard(lock);
    const auto t = now();
    if (count == 0) {
        window_start = t;
        return allowance;
    }
    const auto elapsed = t - window_start;
    if (elapsed > std::chrono::milliseconds(99)) {
        window_start = t;
        count = 0;
        return allowance;
    }
    if (count < allowance) return allowance - count;
    // Budget spent: wait out the window while holding the mutex so that
    // every socket of the group waits with us.
    sleeper(WINDOW - elapsed);
    window_start = now();
    count = 0;
    return allowance;
}

void LimitGroup::Count(unsigned bytes) {
    std::lock_guard<std::mutex> guard(lock);
    count += bytes;
}

// ---- Socket: construction and buffers ----

Socket::Socket() : Socket(-1) {}

Socket::Socket(int fd_)
    : timeout(settings().CLIENT_POOL_TIMEOUT),
      start_time(std::chrono::steady_clock::now()),
      fd(fd_) {}

Socket::~Socket() {
    Flush();
    if (ssl) {
        // Non-blocking so a stalled peer cannot hold the destructor.
        if (fd.valid()) net_blocking(fd.get(), 0);
        for (int i = 0; i < TLS_SHUTDOWN_ATTEMPTS; i++)
            if (SSL_shutdown(ssl.get()) != 0) break;
        ssl.reset();
        ssl_ctx.reset();
    }
    fd.reset();
    if (bytes_in > 0) net_counters.bytes_in += static_cast<uint64_t>(bytes_in);
    if (bytes_in > 0) performance_log.set_bytes_in(static_cast<uint64_t>(bytes_in));
    if (bytes_out > 0) performance_log.set_bytes_out(static_cast<uint64_t>(bytes_out));
    if (bytes_out > 0) net_counters.bytes_out += static_cast<uint64_t>(bytes_out);
    if (bytes_in > 0)
        global_stats().Increment("network", "bytes in", static_cast<std::size_t>(bytes_in));
    if (bytes_out > 0)
        global_stats().Increment("network", "bytes out", static_cast<std::size_t>(bytes_out));
}

void Socket::resize_in(unsigned n) {
    buffer_resize(in_buf, in_capacity, n);
}
void Socket::resize_out(unsigned n) {
    buffer_resize(out_buf, out_capacity, n);
}

void Socket::consume_in(unsigned n) {
    n = std::min(n, in_count);
    if (n == 0) return;
    std::memmove(in_buf.data(), in_buf.data() + n, in_count - n);
    in_count -= n;
    if (in_count == 0) resize_in(0);
}

void Socket::consume_out(unsigned n) {
    n = std::min(n, out_count);
    if (n == 0) return;
    std::memmove(out_buf.data(), out_buf.data() + n, out_count - n);
    out_count -= n;
    if (out_count == 0) resize_out(0);
}

void Socket::append_out(const char* src, unsigned n) {
    if (n == 0) return;
    resize_out(out_count + n);
    std::memcpy(out_buf.data() + out_count, src, n);
    out_count += n;
}

void Socket::PushFront(const char* bytes, int len) {
    if (len <= 0) return;
    const unsigned n = static_cast<unsigned>(len);
    resize_in(in_count + n);
    std::memmove(in_buf.data() + n, in_buf.data(), in_count);
    std::memcpy(in_buf.data(), bytes, n);
    in_count += n;
}

void Socket::ReleaseBuffers() {
    if (in_count == 0) {
        in_buf.release();
        in_capacity = 0;
    }
    if (out_count == 0) {
        out_buf.release();
        out_capacity = 0;
    }
}

void Socket::Clear(int side) {
    if (side == 0) {
        in_count = 0;
        resize_in(0);
    } else {
        out_count = 0;
        resize_out(0);
    }
}

void Socket::Blocking(bool flag) {
    if (!fd.valid() || blocking_mode == (flag ? 1 : 0)) return;
    blocking_mode = net_blocking(fd.get(), flag ? 1 : 0) == 0 ? (flag ? 1 : 0) : -1;
}

void Socket::NoDelay(bool on, bool push) {
    if (!fd.valid() || (nodelay_mode == (on ? 1 : 0) && !(on && push))) return;
    nodelay_mode = set_nodelay(fd.get(), on ? 1 : 0) == 0 ? (on ? 1 : 0) : -1;
}

void Socket::Cork(bool on) {
    if (!fd.valid() || cork_mode == (on ? 1 : 0)) return;
    cork_mode = net_set_cork(fd.get(), on ? 1 : 0) == 0 ? (on ? 1 : 0) : -1;
}

void Socket::Set_start() {
    start_time = std::chrono::steady_clock::now();
}

long Socket::Get_delay() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_time)
                                 .count());
}

// ---- callbacks ----

int Socket::CallBackAdd(SocketCallBackFn fn, void* arg, int mask, bool needs_bytes) {
    callbacks.push_back(SocketCallBack{fn, next_callback_id, mask, arg, needs_bytes});
    return next_callback_id++;
}

bool Socket::CallBacksNeedBytes() const {
    return std::any_of(callbacks.begin(), callbacks.end(),
                       [](const SocketCallBack& cb) { return cb.mask != 0 && cb.needs_bytes; });
}

void Socket::CallBackMaskSet(int id, int mask) {
    for (auto& cb : callbacks)
        if (cb.id == id) cb.mask = mask;
}

int Socket::CallBackMaskGet(int id) const {
    for (const auto& cb : callbacks)
        if (cb.id == id) return cb.mask;
    return -1;
}

void Socket::CallBackRemove(int id) {
    std::erase_if(callbacks, [id](const SocketCallBack& cb) { return cb.id == id; });
}

int Socket::CallBackEvent(int event, int len, const char* bytes) {
    // Index loop: a callback may add or remove callbacks while it runs.
    for (size_t i = 0; i < callbacks.size(); i++) {
        const SocketCallBack cb = callbacks[i];
        if ((cb.mask & event) && cb.fn && cb.fn(cb.arg, len, bytes) == -1) return -1;
    }
    return 0;
}

unsigned Socket::Throttle(int direction) {
    LimitGroup* group = direction == 0 ? in_limit.get() : out_limit.get();
    if (!group) return 0;
    const unsigned allowance = group->Throttle();
    if (allowance > 0) std::this_thread::yield();
    return allowance;
}

void Socket::SetRate(std::shared_ptr<LimitGroup> read_group,
                     std::shared_ptr<LimitGroup> write_group) {
    in_limit = std::move(read_group);
    out_limit = std::move(write_group);
}

// ---- raw I/O ----

// One read from the network (TLS or plain). Returns bytes, 0 at end of
// stream, -1 on error (errno EAGAIN when nothing is ready yet).
int Socket::raw_read(char* dst, int len) {
    if (!fd.valid()) {
        errno = EBADF;
        return -1;
    }
    if (tls_active) {
        const int r = SSL_read(ssl.get(), dst, len);
        if (r > 0) return r;
        const int err = SSL_get_error(ssl.get(), r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            errno = EAGAIN;
        else if (err != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        return (err == SSL_ERROR_SYSCALL && r == 0) ? 0 : -1;
    }
    for (;;) {
        const ssize_t r = ::read(fd.get(), dst, static_cast<size_t>(len));
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR) return -1;
    }
}

// One write to the network. Returns bytes written or -1 (errno EAGAIN when
// the kernel queue is full).
int Socket::raw_write(const char* src, int len) {
    if (!fd.valid()) {
        errno = EBADF;
        return -1;
    }
    if (tls_active) {
        const int w = SSL_write(ssl.get(), src, len);
        if (w > 0) return w;
        const int err = SSL_get_error(ssl.get(), w);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            errno = EAGAIN;
        else if (err != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        return -1;
    }
    for (;;) {
        // MSG_NOSIGNAL: a peer that hung up gives EPIPE, not SIGPIPE.
        ssize_t w = ::send(fd.get(), src, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd.get(), src, static_cast<size_t>(len));
        if (w >= 0) return static_cast<int>(w);
        if (errno != EINTR) return -1;
    }
}

// ---- Read ----

// Waits for input before a read. Returns 1 to go on reading, otherwise the
// result Read must return.
int Socket::read_poll(int timeout_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    int r;
    do {
        r = dispatch::blocking_poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return in_count ? 1 : -1;
    if (r == 0) return in_count ? 1 : 0;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        closed = 1;
        // A hang-up may still leave bytes to read; only give up when none are.
        if (!(p.revents & POLLIN) && in_count == 0) return -1;
    }
    // Readable with nothing queued is the end of the stream: the read that
    // follows returns 0, which Read passes on.
    return 1;
}

// One network read of at most one block (or the read allowance) into dst,
// counted into the read limit group and bytes_in. The network read's result.
int Socket::read_into(char* dst, int len) {
    int block = settings().BLOCKSIZE > 0 ? settings().BLOCKSIZE : 8192;
    const unsigned allowance = Throttle(0);
    if (allowance > 0 && allowance < static_cast<unsigned>(block))
        block = static_cast<int>(allowance);
    const int r = raw_read(dst, std::min(block, len));
    if (r > 0) {
        if (in_limit) in_limit->Count(static_cast<unsigned>(r));
        bytes_in += r;
    }
    return r;
}

// Reads from the network onto the end of in_buf. The buffer grows in 64 KiB
// steps and a read fills at most its free room, so a large BLOCKSIZE does not
// make every small request allocate (and free) a block-sized buffer.
int Socket::read_block() {
    if (in_capacity - in_count < BUFFER_STEP / 4) resize_in(in_count + BUFFER_STEP / 4);
    const int r = read_into(in_buf.data() + in_count, static_cast<int>(in_capacity - in_count));
    if (r > 0) in_count += static_cast<unsigned>(r);
    return r;
}

int Socket::ReadWithin(char* buf, int len, int timeout_ms, bool poll_first) {
    if (timeout_ms == -1 || (len != -1 && in_count >= static_cast<unsigned>(len)))
        return read_now(buf, len, nullptr);
    // Read first and wait only when nothing is there: input that is already
    // waiting (the next request of a busy client, the rest of a body) then
    // costs one system call instead of a poll and a read.
    Blocking(false);
    if (blocking_mode == 0 && !poll_first) {
        bool would_block = false;
        const int r = read_now(buf, len, &would_block);
        if (r > 0) return r;
        if (!would_block) {
            // The end of the stream or a failure: a poll that cannot wait
            // notes a hang-up as the wait before a read would have.
            const int saved = errno;
            read_poll(0);
            errno = saved;
            return r;
        }
    }
    if (!(tls_active && SSL_pending(ssl.get()) > 0)) {
        const int p = read_poll(timeout_ms);
        if (p != 1) return p;
    }
    return read_now(buf, len, nullptr);
}

// One read of what is buffered and what the network has. With
// `would_block` given, a network read that would block is no error to the
// callbacks (a first try before a wait) and is reported there instead.
int Socket::read_now(char* buf, int len, bool* would_block) {
    const auto failed = [&](int r) {
        if (r >= 0) return;
        if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *would_block = true;
            return;
        }
        const int saved = errno;
        CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
        errno = saved;
    };
    if (len == -1) {
        const unsigned before = in_count;
        const int r = read_block();
        if (r > 0)
            return CallBackEvent(SOCKET_EVENT_READ, r, in_buf.data() + before) == -1 ? -1 : r;
        failed(r);
        if (in_count == 0) resize_in(0);
        return r;
    }
    int delivered = 0;
    if (in_count > 0) {
        delivered = static_cast<int>(std::min<unsigned>(static_cast<unsigned>(len), in_count));
        std::memcpy(buf, in_buf.data(), static_cast<size_t>(delivered));
        consume_in(static_cast<unsigned>(delivered));
        if (delivered == len) return CallBackEvent(SOCKET_EVENT_READ, len, buf) == -1 ? -1 : len;
    }
    const int wanted = len - delivered;
    int r;
    if (wanted >= (settings().BLOCKSIZE > 0 ? settings().BLOCKSIZE : 8192)) {
        // A read can bring no more than the caller still wants: it goes
        // straight into the caller's buffer.
        r = read_into(buf + delivered, wanted);
        if (r > 0) delivered += r;
    } else {
        // Read through in_buf; what the caller cannot take stays buffered.
        const unsigned before = in_count;
        r = read_block();
        if (r > 0) {
            const int take = std::min(r, wanted);
            std::memcpy(buf + delivered, in_buf.data() + before, static_cast<size_t>(take));
            std::memmove(in_buf.data() + before, in_buf.data() + before + take,
                         static_cast<size_t>(r - take));
            in_count -= static_cast<unsigned>(take);
            delivered += take;
            if (in_count == 0) resize_in(0);
        }
    }
    failed(r);
    if (delivered > 0)
        return CallBackEvent(SOCKET_EVENT_READ, delivered, buf) == -1 ? -1 : delivered;
    return r;
}

int Socket::GetLine(char* dst, int dst_len, int timeout_s) {
    const char* nl;
    while ((nl = in_count ? static_cast<const char*>(std::memchr(in_buf.data(), '\n', in_count))
                          : nullptr) == nullptr) {
        const int r = Read(nullptr, -1, timeout_s);
        if (r < 1) return r;
    }
    const int line_len = static_cast<int>(nl - in_buf.data()) + 1;
    int copied = 0;
    if (dst_len > 0 && dst) {
        copied = std::min(line_len, dst_len);
        std::memcpy(dst, in_buf.data(), static_cast<size_t>(copied));
        // Cut lines (or lines that fill dst exactly) lose their last byte to
        // the terminator.
        dst[copied < dst_len ? copied : copied - 1] = '\0';
    }
    consume_in(static_cast<unsigned>(line_len));
    return copied;
}

// ---- Write ----

void Socket::write_failed(const char* where) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The kernel queue is full: further writes wait for room.
        Blocking(true);
        return;
    }
    putlog(LOG_ERRORS | LOG_NETWORK, "[%s] %s", where, wsa_strerror(errno));
    closed = 1;
}

int Socket::write_direct(const char* src, int len) {
    int n = len;
    const unsigned allowance = Throttle(1);
    if (allowance > 0 && allowance < static_cast<unsigned>(n)) n = static_cast<int>(allowance);
    const int w = raw_write(src, n);
    if (w < 0) {
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        write_failed("socket write.2");
        append_out(src, static_cast<unsigned>(len));
        CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
        return again ? 0 : -1;
    }
    if (out_limit) out_limit->Count(static_cast<unsigned>(w));
    bytes_out += w;
    append_out(src + w, static_cast<unsigned>(len - w));
    return w;
}

int Socket::write_queued(const char* src, int len) {
    if (len > 0) append_out(src, static_cast<unsigned>(len));
    int n = static_cast<int>(out_count);
    const unsigned allowance = Throttle(1);
    if (allowance > 0 && allowance < static_cast<unsigned>(n)) n = static_cast<int>(allowance);
    const int w = raw_write(out_buf.data(), n);
    if (w < 0) {
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        write_failed("socket write.1");
        CallBackEvent(SOCKET_EVENT_ERROR, 0, nullptr);
        return again ? 0 : -1;
    }
    if (out_limit) out_limit->Count(static_cast<unsigned>(w));
    bytes_out += w;
    consume_out(static_cast<unsigned>(w));
    return w;
}

int Socket::Write(const char* src, int len) {
    int w;
    if (out_count == 0 || frozen) {
        if (len == -1) return CallBackEvent(SOCKET_EVENT_WRITE, 0, nullptr) == -1 ? -1 : 0;
        if (frozen) {
            append_out(src, static_cast<unsigned>(len));
            w = 0;
        } else {
            w = write_direct(src, len);
        }
    } else {
        w = write_queued(src, len);
    }
    if (w >= 0 && len > 0 && CallBackEvent(SOCKET_EVENT_WRITE, len, src) == -1) return -1;
    return w;
}

int Socket::PutSock(const char* fmt, ...) {
    char text[PUTSOCK_MAX];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    n = std::min(n, PUTSOCK_MAX - 1);
    NoDelay(true);
    return Write(text, n);
}

// Waits until the descriptor takes more bytes, for at most
// WRITE_TIMEOUT_SECONDS. False when the peer stalls or fails.
bool Socket::wait_writable() {
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
        r = dispatch::blocking_poll(&p, 1, WRITE_TIMEOUT_SECONDS * 1000);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT);
}

void Socket::Flush() {
    frozen = 0;
    if (!closed && fd.valid() && out_count > 0) {
        // Non-blocking writes behind a bounded poll: a peer that stops
        // reading cannot hold the thread beyond the write time-out.
        Blocking(false);
        NoDelay(true);
        while (out_count > 0) {
            if (!wait_writable()) {
                closed = 1;
                break;
            }
            int n = static_cast<int>(out_count);
            const unsigned allowance = Throttle(1);
            if (allowance > 0 && allowance < static_cast<unsigned>(n))
                n = static_cast<int>(allowance);
            const int w = raw_write(out_buf.data(), n);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (w <= 0) {
                closed = 1;
                break;
            }
            if (out_limit) out_limit->Count(static_cast<unsigned>(w));
            bytes_out += w;
            consume_out(static_cast<unsigned>(w));
        }
        Blocking(true);
    }
    out_count = 0;
    resize_out(0);
}
