// TLS for Socket. As a client the server is always verified, by its chain
// and name or by a pinned certificate; as a server (an inspected tunnel)
// the handshake may begin with bytes the caller has already read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "logging/log.h"
#include "net/socket.h"
#include "runtime/dispatch.h"
#include "runtime/ip_address.h"

namespace {

// The one protocol offered to origins: requests are relayed as HTTP/1.1.
constexpr unsigned char ALPN_OFFER[] = "\x08http/1.1";
constexpr char HANDSHAKE_FAILED[] = "TLS handshake failed";

void log_tls_errors(const std::string& host) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        putlog(LOG_ERRORS | LOG_NETWORK, "TLS: %s: %s", host.c_str(), text);
    }
}

// Context trusting the system store plus optional extra CA files (used by
// deployments with a private CA, and by tests with a loopback server). A
// pinned certificate replaces the chain check: it is compared after the
// handshake.
SslCtxPtr client_context(const TlsTrust& trust) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!trust.fingerprint.empty()) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return nullptr;
    if (const char* extra = std::getenv("QUARVELIN_CA_FILE"); extra && *extra) {
        if (SSL_CTX_load_verify_locations(ctx.get(), extra, nullptr) != 1) return nullptr;
    }
    if (!trust.ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), trust.ca_file.c_str(), nullptr) != 1)
        return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// The client context for `trust`, made once and shared: loading the system
// store costs milliseconds, far more than a handshake with a nearby origin.
// A context is made again when its CA file changed. SSL_new takes its own
// reference, so a context dropped here lives on in the sessions using it.
std::shared_ptr<SSL_CTX> shared_client_context(const TlsTrust& trust) {
    struct Made {
        time_t ca_file_mtime;
        std::shared_ptr<SSL_CTX> context;
    };
    // Few distinct trusts exist (the inspection's, each sync master's): the
    // bound only stops a changing configuration from growing the map.
    constexpr std::size_t CONTEXTS_MAX = 16;
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, Made> contexts;
    struct stat st {};
    const time_t mtime =
        !trust.ca_file.empty() && ::stat(trust.ca_file.c_str(), &st) == 0 ? st.st_mtime : 0;
    const auto key = std::make_pair(trust.ca_file, trust.fingerprint);
    std::lock_guard<std::mutex> guard(lock);
    if (auto found = contexts.find(key);
        found != contexts.end() && found->second.ca_file_mtime == mtime)
        return found->second.context;
    std::shared_ptr<SSL_CTX> context(client_context(trust).release(), SslCtxFree{});
    if (!context) return nullptr;
    if (contexts.size() >= CONTEXTS_MAX) contexts.clear();
    contexts[key] = {mtime, context};
    return context;
}

// The pinned fingerprint as 32 bytes; empty when it is not 64 hex digits
// (colons and spaces between them are ignored).
std::string fingerprint_bytes(const std::string& text) {
    std::string hex;
    for (const char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += c;
    }
    if (hex.size() != 2 * SHA256_DIGEST_LENGTH) return {};
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Whether the server's certificate is exactly the pinned one.
bool certificate_pinned(SSL* ssl, const std::string& fingerprint, const std::string& host) {
    const std::string wanted = fingerprint_bytes(fingerprint);
    if (wanted.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, "TLS: %s: the pinned fingerprint is not a SHA-256 digest",
               host.c_str());
        return false;
    }
    X509* cert = SSL_get1_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool digested = cert && X509_digest(cert, EVP_sha256(), digest, &length) == 1;
    X509_free(cert);
    if (digested && length == wanted.size() && std::memcmp(digest, wanted.data(), length) == 0)
        return true;
    putlog(LOG_ERRORS | LOG_NETWORK, "TLS: %s: certificate rejected: not the pinned certificate",
           host.c_str());
    return false;
}

// Names the expected peer: an address literal is checked against the
// certificate's IP entries, a name against its DNS names (and sent as SNI).
bool expect_peer(SSL* ssl, const std::string& host) {
    // An IPv6 host comes bracketed from its URL ("[::1]").
    if (ip_parse(host_unbracket(host)))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                             std::string(host_unbracket(host)).c_str()) == 1;
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

// Runs the handshake on a non-blocking descriptor within `timeout_ms` in
// all: a server that sends its part a byte at a time cannot hold it longer.
bool handshake(SSL* ssl, int fd, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1) return true;
        const int err = SSL_get_error(ssl, r);
        short events;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        pollfd p{fd, events, 0};
        int n;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            n = dispatch::blocking_poll(&p, 1, static_cast<int>(left.count()));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
    }
}

// The socket writes what the network takes and queues the rest, to be
// written later from its own buffer: TLS must take a partial write, and a
// retry from another address (with the same bytes first).
void writes_may_move(SSL* ssl) {
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

}  // namespace

bool Socket::Encrypt(int mode, const std::string& host, const TlsTrust& trust, std::string* failure,
                     int timeout_ms) {
    const auto fail = [failure](const char* why) {
        if (failure) *failure = why;
        return false;
    };
    if (mode != 1 || tls_active || !fd.valid() || host.empty()) return fail(HANDSHAKE_FAILED);
    const std::shared_ptr<SSL_CTX> ctx = shared_client_context(trust);
    SslPtr session(ctx ? SSL_new(ctx.get()) : nullptr);
    if (session) writes_may_move(session.get());
    // SSL_set_alpn_protos answers 0 on success.
    if (!session || SSL_set_fd(session.get(), fd.get()) != 1 || !expect_peer(session.get(), host) ||
        SSL_set_alpn_protos(session.get(), ALPN_OFFER, sizeof(ALPN_OFFER) - 1) != 0) {
        log_tls_errors(host);
        return fail(HANDSHAKE_FAILED);
    }
    Blocking(false);
    const bool ok = handshake(session.get(), fd.get(), timeout_ms);
    Blocking(true);
    if (!ok) {
        const long verify = SSL_get_verify_result(session.get());
        const char* why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : nullptr;
        if (why)
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS: %s: certificate rejected: %s", host.c_str(),
                   why);
        log_tls_errors(host);
        return fail(why ? why : HANDSHAKE_FAILED);
    }
    if (!trust.fingerprint.empty() && !certificate_pinned(session.get(), trust.fingerprint, host))
        return fail("not the pinned certificate");
    ssl = std::move(session);
    tls_active = 1;
    return true;
}

// ---- server side ----

namespace {

// What a server-side BIO reads from: the bytes the caller took from the
// client before TLS began, then the descriptor.
struct PrefixedFd {
    std::string prefix;
    std::size_t taken = 0;
    int fd = -1;

    std::size_t left() const { return prefix.size() - taken; }
};

PrefixedFd* prefixed(BIO* bio) {
    return static_cast<PrefixedFd*>(BIO_get_data(bio));
}

int prefixed_read(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    PrefixedFd* d = prefixed(bio);
    if (!d || len <= 0) return 0;
    if (d->left() > 0) {
        const std::size_t n = std::min(static_cast<std::size_t>(len), d->left());
        std::memcpy(out, d->prefix.data() + d->taken, n);
        d->taken += n;
        if (d->left() == 0) {
            d->prefix = std::string();
            d->taken = 0;
        }
        return static_cast<int>(n);
    }
    for (;;) {
        const ssize_t r = ::read(d->fd, out, static_cast<std::size_t>(len));
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

int prefixed_write(BIO* bio, const char* in, int len) {
    BIO_clear_retry_flags(bio);
    PrefixedFd* d = prefixed(bio);
    if (!d || len <= 0) return 0;
    for (;;) {
        // MSG_NOSIGNAL: a client that hung up gives EPIPE, not SIGPIPE.
        ssize_t w = ::send(d->fd, in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(d->fd, in, static_cast<std::size_t>(len));
        if (w >= 0) return static_cast<int>(w);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

long prefixed_ctrl(BIO* bio, int cmd, long, void* ptr) {
    PrefixedFd* d = prefixed(bio);
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back on the way out
        case BIO_CTRL_PENDING:
            return d ? static_cast<long>(d->left()) : 0;
        case BIO_C_GET_FD:
            if (!d) return -1;
            if (ptr) *static_cast<int*>(ptr) = d->fd;
            return d->fd;
        default:
            return 0;
    }
}

int prefixed_destroy(BIO* bio) {
    delete prefixed(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// The method is made once and kept for the life of the process: a socket
// in another thread may still use it while the process exits.
const BIO_METHOD* prefixed_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket with read prefix");
        if (m && (BIO_meth_set_read(m, prefixed_read) != 1 ||
                  BIO_meth_set_write(m, prefixed_write) != 1 ||
                  BIO_meth_set_ctrl(m, prefixed_ctrl) != 1 ||
                  BIO_meth_set_destroy(m, prefixed_destroy) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// A BIO reading `prefix` first, then `fd`; it owns its data. Null when
// OpenSSL cannot make one.
BIO* prefixed_bio(std::string prefix, int fd) {
    const BIO_METHOD* method = prefixed_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return nullptr;
    auto data = std::make_unique<PrefixedFd>();
    data->prefix = std::move(prefix);
    data->fd = fd;
    BIO_set_data(bio, data.release());
    BIO_set_init(bio, 1);
    return bio;
}

// The client's address for the log.
std::string peer_text(int fd) {
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    else
        return "a local socket";
    return ::inet_ntop(address.ss_family, bytes, text, sizeof(text)) ? text : "?";
}

// Why the last TLS call failed, from OpenSSL's queue (then emptied).
std::string tls_reason(SSL* ssl, int result) {
    const int err = SSL_get_error(ssl, result);
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e != 0) {
        const char* reason = ERR_reason_error_string(e);
        if (reason) return reason;
    }
    if (err == SSL_ERROR_SYSCALL)
        return errno != 0 ? std::string(std::strerror(errno)) : "connection closed";
    if (err == SSL_ERROR_ZERO_RETURN) return "connection closed";
    return "protocol error";
}

// Runs the server handshake on a non-blocking descriptor until it ends or
// the deadline passes. Empty on success, else why it failed.
std::string accept_within(SSL* ssl, int fd, int timeout_ms) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_accept(ssl);
        if (r == 1) return {};
        const int err = SSL_get_error(ssl, r);
        short events;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return tls_reason(ssl, r);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return "timed out";
        pollfd p{fd, events, 0};
        const int n = dispatch::blocking_poll(&p, 1, static_cast<int>(left.count()));
        if (n == 0) return "timed out";
        if (n < 0 && errno != EINTR) return std::strerror(errno);
    }
}

}  // namespace

bool Socket::AcceptTls(SSL_CTX* ctx, int timeout_ms) {
    if (tls_active || !fd.valid() || !ctx) return false;
    const std::string peer = peer_text(fd.get());
    // The hello (and anything after it) the caller already read goes to
    // TLS first; the plain-text buffer must not deliver it again.
    std::string prefix(in_count > 0 ? in_buf.data() : "", in_count);
    Clear(0);
    SslPtr session(SSL_new(ctx));
    if (session) writes_may_move(session.get());
    BIO* bio = session ? prefixed_bio(std::move(prefix), fd.get()) : nullptr;
    if (!bio) {
        ERR_clear_error();
        putlog(LOG_ERRORS | LOG_NETWORK, "TLS: client hello from %s: no TLS session can be made",
               peer.c_str());
        return false;
    }
    SSL_set_bio(session.get(), bio, bio);  // the session owns the BIO from here
    SSL_set_accept_state(session.get());
    Blocking(false);
    const std::string failure = accept_within(session.get(), fd.get(), timeout_ms);
    Blocking(true);
    if (!failure.empty()) {
        putlog(LOG_NETWORK, "TLS: client hello from %s: handshake failed: %s", peer.c_str(),
               failure.c_str());
        closed = 1;
        return false;
    }
    ssl = std::move(session);
    tls_active = 1;
    return true;
}

bool Socket::InputPending() const {
    return in_count > 0 || (tls_active && ssl && SSL_pending(ssl.get()) > 0);
}
