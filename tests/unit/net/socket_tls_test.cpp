#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "net/socket.h"
#include "net/tls_fixture.h"
#include "net/unique_fd.h"

using namespace tls_test;

namespace {

constexpr char ALPN_H2_HTTP11[] = "\x02h2\x08http/1.1";

struct Pair {
    std::unique_ptr<Socket> sock;
    UniqueFd peer;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer.reset(fds[1]);
    }
};

// A server certificate for example.test issued by a throwaway authority.
struct Server {
    TestCa ca;
    PkeyPtr key = make_key();
    X509Ptr cert = ca.issue(key.get(), "DNS:example.test");
    SslCtxPtr ctx = server_ctx(cert.get(), key.get(), ca.cert.get());
};

// The first `n` bytes from fd (-1: the whole first TLS record, which holds
// the client hello), as a caller reads them to learn the server name.
std::string read_hello(int fd, int n) {
    std::string out;
    auto take = [&](std::size_t count) {
        std::string part(count, '\0');
        const ssize_t r = ::recv(fd, part.data(), count, MSG_WAITALL);
        out.append(part.data(), r > 0 ? static_cast<std::size_t>(r) : 0);
    };
    if (n >= 0) {
        take(static_cast<std::size_t>(n));
        return out;
    }
    take(5);
    if (out.size() == 5)
        take(static_cast<std::size_t>(static_cast<unsigned char>(out[3])) << 8 |
             static_cast<unsigned char>(out[4]));
    return out;
}

// Bytes of the client hello read before TLS starts: none, a few, the whole
// hello.
class AcceptTlsAfterPreRead : public testing::TestWithParam<int> {};

TEST_P(AcceptTlsAfterPreRead, HandshakesThenCarriesDataBothWays) {
    Server server;
    Pair p;
    ClientResult result;
    std::thread client([&] {
        result = run_client(p.peer.get(), server.ca.cert.get(), "example.test", ALPN_H2_HTTP11,
                            "pingpong", 4);
    });
    const std::string hello = read_hello(p.sock->fd_get(), GetParam());
    p.sock->PushFront(hello.data(), static_cast<int>(hello.size()));
    const bool accepted = p.sock->AcceptTls(server.ctx.get(), 10000);
    EXPECT_TRUE(accepted);
    if (accepted) {
        EXPECT_EQ(p.sock->tls_active, 1);
        EXPECT_EQ(p.sock->in_count, 0u);  // the hello went to TLS, not to the reader
        char buf[8] = {};
        EXPECT_EQ(p.sock->Read(buf, 4, 10), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        // The rest of the record was decrypted with it and waits.
        EXPECT_TRUE(p.sock->InputPending());
        EXPECT_EQ(p.sock->Read(buf, 4, 10), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");
        EXPECT_FALSE(p.sock->InputPending());
        EXPECT_EQ(p.sock->Write("back", 4), 4);
    } else {
        p.sock.reset();  // the client stops waiting for an answer
    }
    client.join();
    EXPECT_TRUE(result.handshake);
    EXPECT_EQ(result.verify, X509_V_OK);
    EXPECT_EQ(result.received, accepted ? "back" : "");
}

INSTANTIATE_TEST_SUITE_P(Socket, AcceptTlsAfterPreRead, testing::Values(0, 3, 11, -1),
                         [](const testing::TestParamInfo<int>& param) {
                             return param.param < 0 ? std::string("whole_hello")
                                                    : "first_" + std::to_string(param.param);
                         });

std::mutex logged_lock;
std::vector<std::string> logged;

void keep_line(int, std::string_view message) {
    std::lock_guard<std::mutex> guard(logged_lock);
    logged.emplace_back(message);
}

TEST(Socket, AcceptTlsFailsOnGarbageOnTheWireOrPushedBack) {
    Server server;
    logged.clear();
    log_observer = keep_line;
    for (const bool pushed : {false, true}) {
        Pair p;
        const std::string garbage = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
        if (pushed)
            p.sock->PushFront(garbage.data(), static_cast<int>(garbage.size()));
        else
            ASSERT_EQ(::write(p.peer.get(), garbage.data(), garbage.size()),
                      static_cast<ssize_t>(garbage.size()));
        EXPECT_FALSE(p.sock->AcceptTls(server.ctx.get(), 10000)) << "pushed back: " << pushed;
        EXPECT_EQ(p.sock->tls_active, 0);
    }
    log_observer = nullptr;
    // One line per failure, saying why.
    ASSERT_EQ(logged.size(), 2u);
    for (const std::string& line : logged)
        EXPECT_NE(line.find("TLS: client hello from a local socket: handshake failed: "),
                  std::string::npos)
            << line;
    EXPECT_NE(logged[0].find("http request"), std::string::npos) << logged[0];
}

TEST(Socket, AcceptTlsGivesUpOnAStalledClientAtTheDeadline) {
    Server server;
    Pair p;
    // A handshake record announcing 512 bytes, of which only a few come.
    const std::string start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    ASSERT_EQ(::write(p.peer.get(), start.data(), start.size()),
              static_cast<ssize_t>(start.size()));
    EXPECT_FALSE(p.sock->AcceptTls(server.ctx.get(), 300));
}

TEST(Socket, AcceptTlsGivesUpOnAClientDrippingBytesAtTheDeadline) {
    Server server;
    Pair p;
    const int peer = p.peer.get();
    std::thread dripper([peer] {
        const std::string start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        if (::send(peer, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
        // Each byte comes well within any per-read wait; only a deadline on
        // the whole handshake stops it. Bounded: 100 bytes at most.
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::send(peer, "A", 1, MSG_NOSIGNAL) != 1) return;
        }
    });
    EXPECT_FALSE(p.sock->AcceptTls(server.ctx.get(), 300));
    p.sock.reset();  // the dripper's next send fails
    dripper.join();
}

TEST(Socket, AcceptTlsRefusesANullContext) {
    Pair p;
    EXPECT_FALSE(p.sock->AcceptTls(nullptr, 300));
}

// ---- client side: what a failed verification says ----

struct OriginCase {
    const char* label;
    std::string failure;  // empty: verified
};

void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.label;
}

// The origin's certificate, by case, and what the client trusts.
struct Origin {
    TestCa trusted;
    TestCa untrusted{CertFields{.cn = "Other Authority"}};
    PkeyPtr key = make_key();
    X509Ptr cert;

    explicit Origin(const std::string& label) {
        if (label == "good")
            cert = trusted.issue(key.get(), "DNS:example.test");
        else if (label == "other name")
            cert = trusted.issue(key.get(), "DNS:other.test");
        else if (label == "expired")
            cert = trusted.issue(key.get(), "DNS:example.test", -60);
        else if (label == "self-signed")
            cert =
                make_cert(key.get(),
                          CertFields{.cn = "example.test", .ca = false, .san = "DNS:example.test"});
        else
            cert = untrusted.issue(key.get(), "DNS:example.test");
    }
};

int record_offer(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned inlen, void* arg) {
    static_cast<std::string*>(arg)->assign(reinterpret_cast<const char*>(in), inlen);
    return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, in, inlen, in, inlen) ==
                   OPENSSL_NPN_NEGOTIATED
               ? SSL_TLSEXT_ERR_OK
               : SSL_TLSEXT_ERR_NOACK;
}

class EncryptFailure : public testing::TestWithParam<OriginCase> {};

TEST_P(EncryptFailure, SaysWhyTheOriginWasRefused) {
    const OriginCase& c = GetParam();
    Origin origin(c.label);
    TempDir dir;
    const TlsTrust trust{.ca_file = dir.write("ca.pem", pem_of(origin.trusted.cert.get()))};
    SslCtxPtr ctx = server_ctx(origin.cert.get(), origin.key.get());
    std::string offered;
    SSL_CTX_set_alpn_select_cb(ctx.get(), record_offer, &offered);
    Pair p;
    std::thread server([&] {
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), p.peer.get());
        SSL_accept(ssl.get());
        ERR_clear_error();
    });
    std::string failure;
    const bool ok = p.sock->Encrypt(1, "example.test", trust, &failure);
    server.join();
    EXPECT_EQ(ok, c.failure.empty());
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(offered, std::string("\x08http/1.1"));  // HTTP/1.1 only, never h2
    // Closed while the peer is still there: its shutdown alert must not
    // meet a closed descriptor (SIGPIPE, which the test runner does not
    // ignore).
    p.sock.reset();
}

// What Encrypt says of an origin presenting `cert` under `trust` (empty:
// verified).
std::string encrypt_failure(X509* cert, EVP_PKEY* key, const TlsTrust& trust) {
    SslCtxPtr ctx = server_ctx(cert, key);
    Pair p;
    std::thread server([&] {
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), p.peer.get());
        SSL_accept(ssl.get());
        ERR_clear_error();
    });
    std::string failure;
    const bool ok = p.sock->Encrypt(1, "example.test", trust, &failure);
    server.join();
    p.sock.reset();
    return ok ? std::string() : failure;
}

// Client contexts are shared between connections; a CA file rewritten in
// place must still be read again.
TEST(Socket, EncryptTrustsACaFileAsItIsNow) {
    Origin origin("good");
    X509Ptr other_cert = origin.untrusted.issue(origin.key.get(), "DNS:example.test");
    TempDir dir;
    const TlsTrust trust{.ca_file = dir.write("ca.pem", pem_of(origin.trusted.cert.get()))};
    EXPECT_EQ(encrypt_failure(origin.cert.get(), origin.key.get(), trust), "");
    EXPECT_EQ(encrypt_failure(origin.cert.get(), origin.key.get(), trust), "");  // shared context
    EXPECT_EQ(encrypt_failure(other_cert.get(), origin.key.get(), trust),
              "unable to get local issuer certificate");

    const auto before = std::filesystem::last_write_time(trust.ca_file);
    dir.write("ca.pem", pem_of(origin.untrusted.cert.get()));
    // The same size and, on a coarse clock, the same time: set a later one.
    std::filesystem::last_write_time(trust.ca_file, before + std::chrono::seconds(2));
    EXPECT_EQ(encrypt_failure(other_cert.get(), origin.key.get(), trust), "");
    EXPECT_EQ(encrypt_failure(origin.cert.get(), origin.key.get(), trust),
              "unable to get local issuer certificate");
}

INSTANTIATE_TEST_SUITE_P(
    Socket, EncryptFailure,
    testing::Values(OriginCase{"good", ""}, OriginCase{"other name", "hostname mismatch"},
                    OriginCase{"expired", "certificate has expired"},
                    OriginCase{"self-signed", "self-signed certificate"},
                    OriginCase{"unknown issuer", "unable to get local issuer certificate"}),
    [](const testing::TestParamInfo<OriginCase>& param) {
        std::string name = param.param.label;
        for (char& ch : name)
            if (ch == ' ' || ch == '-') ch = '_';
        return name;
    });

}  // namespace
