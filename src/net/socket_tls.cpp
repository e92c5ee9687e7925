// Client-side TLS for Socket: the server is always verified, by its chain
// and name or by a pinned certificate.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"
#include "net/socket.h"
#include "runtime/ip_address.h"

namespace {

constexpr int TLS_HANDSHAKE_TIMEOUT_SECONDS = 60;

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

// Runs the handshake on a non-blocking descriptor, waiting at most
// TLS_HANDSHAKE_TIMEOUT_SECONDS for each step.
bool handshake(SSL* ssl, int fd) {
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
            n = ::poll(&p, 1, TLS_HANDSHAKE_TIMEOUT_SECONDS * 1000);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
    }
}

}  // namespace

bool Socket::Encrypt(int mode, const std::string& host, const TlsTrust& trust) {
    if (mode != 1 || tls_active || !fd.valid() || host.empty()) return false;
    SslCtxPtr ctx = client_context(trust);
    SslPtr session(ctx ? SSL_new(ctx.get()) : nullptr);
    if (!session || SSL_set_fd(session.get(), fd.get()) != 1 || !expect_peer(session.get(), host)) {
        log_tls_errors(host);
        return false;
    }
    Blocking(false);
    const bool ok = handshake(session.get(), fd.get());
    Blocking(true);
    if (!ok) {
        const long verify = SSL_get_verify_result(session.get());
        if (verify != X509_V_OK)
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS: %s: certificate rejected: %s", host.c_str(),
                   X509_verify_cert_error_string(verify));
        log_tls_errors(host);
        return false;
    }
    if (!trust.fingerprint.empty() && !certificate_pinned(session.get(), trust.fingerprint, host))
        return false;
    ssl = std::move(session);
    ssl_ctx = std::move(ctx);
    tls_active = 1;
    return true;
}
