// Buffered socket: input and output buffers over one TCP descriptor, optional
// client-side TLS, read/write callbacks and shared rate limits.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/unique_fd.h"

// Events a callback can subscribe to (bit mask).
constexpr int SOCKET_EVENT_READ = 1;   // bytes were delivered to a reader
constexpr int SOCKET_EVENT_WRITE = 2;  // bytes were written (or queued)
constexpr int SOCKET_EVENT_ERROR = 4;  // a network read or write failed

// Callback seeing every block read or written. Returning -1 aborts the
// operation that raised the event, which then reports -1.
using SocketCallBackFn = int (*)(void* arg, int len, const char* bytes);

struct SocketCallBack {
    SocketCallBackFn fn = nullptr;
    int id = 0;
    int mask = 0;
    void* arg = nullptr;
    // False for a callback that only counts: it accepts a null byte pointer,
    // so the bytes may move between sockets without passing through here.
    bool needs_bytes = true;
};

// A rate limit shared by every socket that uses it (sockets hold it through
// shared_ptr; the last holder destroys it). All sockets of a group share one
// budget of rate / 10 bytes per 100 ms window.
class LimitGroup {
  public:
    // Monotonic time source and sleeper; injectable so tests control time.
    using Clock = std::function<std::chrono::microseconds()>;
    using Sleeper = std::function<void(std::chrono::microseconds)>;

    explicit LimitGroup(unsigned rate);
    LimitGroup(unsigned rate, Clock clock, Sleeper sleeper);
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    // Bytes the caller may move now (> 0). When the window's budget is spent
    // it sleeps, holding the group's mutex, until the window ends, so every
    // other socket of the group waits too (at most 100 ms).
    unsigned Throttle();
    // Counts bytes moved in the current window.
    void Count(unsigned bytes);

    unsigned rate_get() const { return rate; }
    unsigned allowance_get() const { return allowance; }

  private:
    std::chrono::microseconds now() const;

    const unsigned rate;       // bytes per second
    const unsigned allowance;  // bytes per 100 ms window
    unsigned count = 0;        // bytes counted in the current window
    std::chrono::microseconds window_start{0};
    std::mutex lock;
    Clock clock;
    Sleeper sleeper;
};

// Byte storage for socket buffers. Unlike std::vector it does not zero what
// it allocates: a socket only reads the bytes its counts say were written,
// and zeroing every fresh 64 KiB step cost more than the I/O itself.
class RawBytes {
  public:
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    // New storage of n bytes holding the first `keep` bytes of the old.
    void reallocate(size_t n, size_t keep);
    void release() {
        bytes_.reset();
        size_ = 0;
    }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// What a client-side TLS connection trusts beyond the system store.
struct TlsTrust {
    std::string ca_file;      // further authorities (PEM), or empty
    std::string fingerprint;  // pinned SHA-256 of the server certificate, hex, colons allowed
};

// One TCP connection with buffering. Used by one thread at a time.
class Socket {
  public:
    Socket();
    explicit Socket(int fd);  // takes ownership of fd
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reads up to len bytes into buf. len == -1 reads one block into the
    // input buffer only. timeout (seconds) bounds the poll before the read;
    // -1 means no poll. Returns bytes delivered, 0 on time-out or end of
    // stream with nothing buffered, -1 on error or callback abort.
    int Read(char* buf, int len, int timeout) {
        return ReadWithin(buf, len, timeout < 0 ? -1 : timeout * 1000);
    }
    int Read(char* buf, int len) { return ReadWithin(buf, len, -1); }
    // Read with the wait before it in milliseconds (-1: no wait). The read
    // is tried first and the wait made only when nothing is there, unless
    // `poll_first` says input is seldom there yet (the next request of a
    // client just answered): then the wait comes first, which saves the
    // read that would find nothing.
    int ReadWithin(char* buf, int len, int timeout_ms, bool poll_first = false);
    // Reads one "\n"-terminated line into dst (NUL-terminated, cut to
    // dst_len bytes; the rest of the line is dropped). dst_len == -1 skips
    // the line. Returns the bytes copied, or the failing read's result (< 1).
    int GetLine(char* dst, int dst_len, int timeout);
    int GetLine(char* dst, int dst_len) { return GetLine(dst, dst_len, -1); }
    // Sends or queues len bytes; len == -1 only pushes queued bytes. Returns
    // the bytes written now (0 when all were queued), -1 on error.
    int Write(const char* src, int len);
    // Formats into at most 8192 bytes, switches Nagle off and writes.
    int PutSock(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes everything queued (blocking) unless closed; then empties out_buf.
    void Flush();
    // Puts bytes in front of the input buffer; they are read first.
    void PushFront(const char* bytes, int len);
    void Clear(int side);
    void Freeze(bool flag) { frozen = flag ? 1 : 0; }
    // Frees the buffers while they are empty (a connection going idle).
    void ReleaseBuffers();
    // Switches the descriptor between blocking and non-blocking mode. The
    // mode is remembered, so asking for the current one costs nothing.
    void Blocking(bool flag);
    // Switches Nagle's algorithm off (true) or on; remembered like Blocking.
    // `push` switches it off even when it already is, which makes the kernel
    // send what it holds back (also on a corked socket).
    void NoDelay(bool on, bool push = false);
    // Corks (TCP_CORK) or uncorks the descriptor; remembered like Blocking.
    void Cork(bool on);
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() const { return timeout; }
    void Set_start();
    long Get_delay() const;  // milliseconds since start_time
    // Mode 1 starts TLS as a client: the server's certificate must chain to
    // the system trust store (plus the file named by QUARVELIN_CA_FILE, if
    // set, and `trust.ca_file`) and match `host`, which is also sent as SNI.
    // With `trust.fingerprint` set, the server must instead present exactly
    // the certificate with that SHA-256 fingerprint (a pinned, possibly
    // self-signed certificate). Any other mode, an empty host or a failed
    // verification returns false. `failure`, when given, then says why in
    // a few words: the verification's own text ("certificate has expired",
    // "hostname mismatch", "self-signed certificate", ...), or "TLS
    // handshake failed" when the handshake failed for another reason.
    // Only "http/1.1" is offered by ALPN. The whole handshake takes at
    // most `timeout_ms`, however slowly the server sends.
    static constexpr int TLS_HANDSHAKE_MS = 60000;
    bool Encrypt(int mode, const std::string& host, const TlsTrust& trust = {},
                 std::string* failure = nullptr, int timeout_ms = TLS_HANDSHAKE_MS);
    // Starts TLS as the server on this connection, presenting what `ctx`
    // holds (the session keeps its own reference on ctx). Bytes already in
    // the input buffer, such as a client hello read to learn the server
    // name and put back with PushFront, reach TLS before anything from the
    // descriptor; the buffer is emptied. The whole handshake takes at most
    // timeout_ms, however slowly the client sends. False, logged once, when
    // it fails; the connection is then of no further use.
    bool AcceptTls(SSL_CTX* ctx, int timeout_ms);
    // Whether input is waiting that a poll of the descriptor would not
    // show: buffered bytes, or bytes TLS has decrypted and not delivered.
    // A connection with such input must be read before it is parked to
    // wait on its descriptor.
    bool InputPending() const;
    int CallBackAdd(SocketCallBackFn fn, void* arg, int mask, bool needs_bytes = true);
    // True when some callback must see the bytes read or written.
    bool CallBacksNeedBytes() const;
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id) const;  // -1 when no such callback
    void CallBackRemove(int id);
    // Calls every callback subscribed to event, in order, stopping at the
    // first -1 (returned).
    int CallBackEvent(int event, int len, const char* bytes);
    // Allowance of the read (0) or write (1) group; 0 means no limit.
    unsigned Throttle(int direction);
    void SetRate(std::shared_ptr<LimitGroup> read_group, std::shared_ptr<LimitGroup> write_group);

    int fd_get() const { return fd.get(); }
    unsigned in_count_get() const { return in_count; }
    unsigned out_count_get() const { return out_count; }
    // Peek at the buffered input (in_count bytes).
    const char* in_data() const { return in_buf.data(); }
    // Drops the first n buffered input bytes (at most in_count), which the
    // caller has taken through in_data(): a reader that parses several lines
    // in place moves the rest of the buffer once instead of once per line.
    void DiscardIn(unsigned n) { consume_in(n); }

    int tls_active = 0;
    int next_callback_id = 0;
    unsigned in_capacity = 0, out_capacity = 0;

  private:
    void resize_in(unsigned n);
    void resize_out(unsigned n);
    int raw_read(char* dst, int len);
    int raw_write(const char* src, int len);
    int write_direct(const char* src, int len);
    int write_queued(const char* src, int len);
    void write_failed(const char* where);
    bool wait_writable();
    void consume_in(unsigned n);
    void consume_out(unsigned n);
    void append_out(const char* src, unsigned n);
    int read_poll(int timeout_ms);
    int read_now(char* buf, int len, bool* would_block);
    int read_block();
    int read_into(char* dst, int len);

    RawBytes in_buf, out_buf;

  public:
    std::vector<SocketCallBack> callbacks;
    SslPtr ssl;
    SslCtxPtr ssl_ctx;
    int timeout;
    std::chrono::steady_clock::time_point start_time;
    std::shared_ptr<LimitGroup> in_limit, out_limit;

  private:
    UniqueFd fd;
    // Last mode set through Blocking/NoDelay/Cork: -1 unknown, 0 off, 1 on.
    int8_t blocking_mode = -1;
    int8_t nodelay_mode = -1;
    int8_t cork_mode = -1;

  public:
    unsigned in_count = 0;
    unsigned out_count = 0;
    int64_t bytes_in = 0, bytes_out = 0;
    uint8_t frozen = 0;
    uint8_t closed = 0;
};
