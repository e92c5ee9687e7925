#include "inspect/authority.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/tls_fixture.h"
#include "net/unique_fd.h"

using namespace tls_test;

namespace {

// An authority written to files, as the configuration names them.
struct Files {
    TempDir dir;
    TestCa ca;
    std::string cert_file;
    std::string key_file;

    explicit Files(const CertFields& wanted = {}, PkeyPtr ca_key = make_key())
        : ca(wanted, std::move(ca_key)) {
        cert_file = dir.write("ca.pem", pem_of(ca.cert.get()));
        key_file = dir.write("ca.key", pem_of(ca.key.get()), 0600);
    }
    CertificateAuthority::Options options(std::size_t cache = 10, int days = 7) const {
        return {.certificate_file = cert_file,
                .key_file = key_file,
                .cache_entries = cache,
                .validity_days = days};
    }
    std::unique_ptr<CertificateAuthority> load(std::size_t cache = 10, int days = 7) const {
        std::string error;
        auto authority = CertificateAuthority::Load(options(cache, days), error);
        EXPECT_TRUE(authority) << error;
        return authority;
    }
};

X509* leaf_of(const std::shared_ptr<SSL_CTX>& ctx) {
    return ctx ? SSL_CTX_get0_certificate(ctx.get()) : nullptr;
}

// Verifies `leaf` as a TLS server certificate against `ca` alone.
bool chains_to(X509* leaf, X509* ca) {
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    if (!ok) ADD_FAILURE() << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return ok;
}

// The certificate's only subjectAltName entry as "DNS:name" or "IP:bytes".
std::string only_alt_name(X509* cert) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return "none";
    std::string out = sk_GENERAL_NAME_num(names) == 1 ? "" : "several";
    if (out.empty()) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<std::size_t>(ASN1_STRING_length(value)));
        out = (type == GEN_DNS ? "DNS:" : type == GEN_IPADD ? "IP:" : "other:") + bytes;
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::string address_bytes(int family, const char* text) {
    unsigned char bytes[16];
    EXPECT_EQ(::inet_pton(family, text, bytes), 1);
    return std::string(reinterpret_cast<const char*>(bytes), family == AF_INET ? 4 : 16);
}

struct NameCase {
    const char* label;
    std::string name;
    std::string alt_name;  // the subjectAltName expected
    bool address;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class AuthorityName : public testing::TestWithParam<NameCase> {};

TEST_P(AuthorityName, MintsACertificateThatVerifiesForTheName) {
    const NameCase& c = GetParam();
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    X509* leaf = leaf_of(authority->ServerContext(c.name));
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(chains_to(leaf, files.ca.cert.get()));
    if (c.address)
        EXPECT_EQ(X509_check_ip_asc(leaf, c.name.c_str(), 0), 1);
    else
        EXPECT_EQ(X509_check_host(leaf, c.name.c_str(), c.name.size(), 0, nullptr), 1);
    EXPECT_EQ(only_alt_name(leaf), c.alt_name);
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(files.ca.cert.get())),
              0);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
    EXPECT_GE(ASN1_STRING_length(serial), 15);
}

INSTANTIATE_TEST_SUITE_P(
    Authority, AuthorityName,
    testing::Values(
        NameCase{"dns", "www.example.test", "DNS:www.example.test", false},
        NameCase{"ipv4", "192.0.2.7", "IP:" + address_bytes(AF_INET, "192.0.2.7"), true},
        NameCase{"ipv6", "2001:db8::1", "IP:" + address_bytes(AF_INET6, "2001:db8::1"), true}),
    [](const testing::TestParamInfo<NameCase>& param) { return param.param.label; });

TEST(Authority, RefusesNamesNoCertificateCanCarry) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    for (const std::string& name :
         {std::string(), std::string("a\0b.test", 8), std::string("*.example.test"),
          std::string("a b.test"), std::string("a..test"), std::string("."),
          std::string("a.test.."), std::string("a.test,DNS:b.test"), std::string(64, 'a') + ".test",
          std::string("[::1]")})
        EXPECT_EQ(authority->ServerContext(name), nullptr) << name;
    EXPECT_EQ(authority->cached(), 0u);
}

TEST(Authority, CacheKeepsTheMostRecentNamesAndReusesTheirContexts) {
    Files files;
    auto authority = files.load(2);
    ASSERT_TRUE(authority);
    const auto first = authority->ServerContext("one.test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(authority->ServerContext("one.test"), first);
    EXPECT_EQ(authority->ServerContext("ONE.test"), first);  // names are case-blind
    const auto second = authority->ServerContext("two.test");
    EXPECT_EQ(authority->ServerContext("three.test") != nullptr, true);
    EXPECT_EQ(authority->cached(), 2u);
    // one.test was the least recently used: it was dropped and is made anew.
    EXPECT_EQ(authority->ServerContext("three.test") != nullptr, true);
    EXPECT_NE(authority->ServerContext("one.test"), first);
    EXPECT_EQ(authority->cached(), 2u);
}

TEST(Authority, ThreadsAskingForOneNameShareOneContext) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    std::vector<std::shared_ptr<SSL_CTX>> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&authority, &slot] { slot = authority->ServerContext("same.test"); });
    for (auto& t : threads) t.join();
    const std::set<SSL_CTX*> distinct{got[0].get(), got[1].get(), got[2].get(), got[3].get()};
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(authority->cached(), 1u);
}

TEST(Authority, GeneratedCertificatesNeverOutliveTheAuthority) {
    Files files(CertFields{.to_seconds = 2 * 86400});
    auto authority = files.load(10, 30);
    ASSERT_TRUE(authority);
    X509* leaf = leaf_of(authority->ServerContext("short.test"));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf), X509_get0_notAfter(files.ca.cert.get())),
              0);
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(leaf)), 0);
}

TEST(Authority, Ed25519AuthoritySignsWithoutADigest) {
    Files files({}, PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
    ASSERT_EQ(EVP_PKEY_get_base_id(files.ca.key.get()), EVP_PKEY_ED25519);
    auto authority = files.load();
    ASSERT_TRUE(authority);
    X509* leaf = leaf_of(authority->ServerContext("ed.test"));
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(chains_to(leaf, files.ca.cert.get()));
}

TEST(Authority, NameWithTrailingDotGetsTheCertificateOfTheName) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    const auto ctx = authority->ServerContext("www.example.test.");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(only_alt_name(leaf_of(ctx)), "DNS:www.example.test");
    EXPECT_EQ(authority->ServerContext("www.example.test"), ctx);
}

TEST(Authority, KeyPairIsSharedByEveryGeneratedCertificate) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    X509* a = leaf_of(authority->ServerContext("a.test"));
    X509* b = leaf_of(authority->ServerContext("b.test"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(a), X509_get0_pubkey(b)), 1);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a), files.ca.key.get()), 1);
}

// ---- what Load refuses ----

TEST(Authority, LoadRefusesAKeyReadableByOthersNamingTheFile) {
    Files files;
    ASSERT_EQ(::chmod(files.key_file.c_str(), 0644), 0);
    std::string error;
    EXPECT_EQ(CertificateAuthority::Load(files.options(), error), nullptr);
    EXPECT_NE(error.find(files.key_file), std::string::npos) << error;
    EXPECT_NE(error.find("group or others"), std::string::npos) << error;
}

struct RefusalCase {
    const char* label;
    const char* words;  // in the error
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class AuthorityRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(AuthorityRefusal, LoadSaysWhatIsWrongWithWhichFile) {
    const std::string label = GetParam().label;
    Files files(CertFields{.ca = label != "not an authority",
                           .to_seconds = label == "expired" ? -60 : 30 * 86400});
    std::string named = files.cert_file;
    if (label == "other key") {
        named = files.dir.write("ca.key", pem_of(make_key().get()), 0600);
    } else if (label == "missing") {
        named = files.dir.path + "/absent.pem";
        files.cert_file = named;
    } else if (label == "not PEM") {
        named = files.dir.write("ca.key", "not a key\n", 0600);
    } else if (label == "certificate as key") {
        named = files.dir.write("ca.key", pem_of(files.ca.cert.get()), 0600);
    }
    std::string error;
    EXPECT_EQ(CertificateAuthority::Load(files.options(), error), nullptr);
    EXPECT_NE(error.find(named), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().words), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Authority, AuthorityRefusal,
    testing::Values(RefusalCase{"other key", "does not match"},
                    RefusalCase{"not an authority", "not a certificate authority"},
                    RefusalCase{"expired", "expired"}, RefusalCase{"missing", "cannot be read"},
                    RefusalCase{"not PEM", "not a PEM private key"},
                    RefusalCase{"certificate as key", "not a PEM private key"}),
    [](const testing::TestParamInfo<RefusalCase>& param) {
        std::string name = param.param.label;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// ---- a real handshake ----

struct HandshakeCase {
    const char* label;
    std::string alpn;      // offered by the client (wire format)
    std::string selected;  // chosen by the server
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.label;
}

class AuthorityHandshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(AuthorityHandshake, ClientVerifiesTheNameAndSpeaksHttp11) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    const auto ctx = authority->ServerContext("www.example.test");
    ASSERT_NE(ctx, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto server = std::make_unique<Socket>(fds[0]);
    UniqueFd client_fd(fds[1]);
    ClientResult result;
    std::thread client([&] {
        result = run_client(client_fd.get(), files.ca.cert.get(), "www.example.test",
                            GetParam().alpn, "GET / HTTP/1.1\r\n\r\n", 2);
    });
    const bool accepted = server->AcceptTls(ctx.get(), 10000);
    EXPECT_TRUE(accepted);
    if (accepted) {
        char line[64];
        EXPECT_GT(server->GetLine(line, sizeof(line), 10), 0);
        EXPECT_STREQ(line, "GET / HTTP/1.1\r\n");
        EXPECT_EQ(server->Write("ok", 2), 2);
    } else {
        server.reset();  // the client stops waiting for an answer
    }
    client.join();
    server.reset();
    EXPECT_TRUE(result.handshake);
    EXPECT_EQ(result.verify, X509_V_OK) << X509_verify_cert_error_string(result.verify);
    EXPECT_EQ(result.alpn, GetParam().selected);
    EXPECT_EQ(result.received, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Authority, AuthorityHandshake,
    testing::Values(HandshakeCase{"h2_and_http11", "\x02h2\x08http/1.1", "http/1.1"},
                    HandshakeCase{"h2_only", "\x02h2", ""}, HandshakeCase{"none", "", ""}),
    [](const testing::TestParamInfo<HandshakeCase>& param) { return param.param.label; });

TEST(Authority, ClientExpectingAnotherNameRejectsTheCertificate) {
    Files files;
    auto authority = files.load();
    ASSERT_TRUE(authority);
    const auto ctx = authority->ServerContext("www.example.test");
    ASSERT_NE(ctx, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto server = std::make_unique<Socket>(fds[0]);
    UniqueFd client_fd(fds[1]);
    ClientResult result;
    std::thread client(
        [&] { result = run_client(client_fd.get(), files.ca.cert.get(), "bank.test", ""); });
    EXPECT_FALSE(server->AcceptTls(ctx.get(), 10000));
    server.reset();
    client.join();
    EXPECT_FALSE(result.handshake);
    EXPECT_EQ(result.verify, X509_V_ERR_HOSTNAME_MISMATCH);
}

}  // namespace
