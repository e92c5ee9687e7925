// Throwaway certificate authorities, certificates and TLS peers for the
// tests of TLS on sockets and of the inspection authority.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/socket.h"

namespace tls_test {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;

inline PkeyPtr make_key() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct CertFields {
    std::string cn = "Test Authority";
    bool ca = true;                // basicConstraints CA:TRUE and keyCertSign
    std::string san;               // e.g. "DNS:example.test"; empty: none
    long from_seconds = -3600;     // notBefore, from now
    long to_seconds = 30 * 86400;  // notAfter, from now
};

// A certificate for `key`, signed by `issuer_key` under `issuer` (itself
// when issuer is null).
inline X509Ptr make_cert(EVP_PKEY* key, const CertFields& wanted, X509* issuer = nullptr,
                         EVP_PKEY* issuer_key = nullptr) {
    static long serial = 1;
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.from_seconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.to_seconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(wanted.cn.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_basic_constraints, wanted.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (wanted.ca) add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!wanted.san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, wanted.san.c_str());
    EVP_PKEY* signer_key = issuer_key ? issuer_key : key;
    // Ed25519 signs the message itself, without a separate digest.
    const bool ed = EVP_PKEY_get_base_id(signer_key) == EVP_PKEY_ED25519;
    X509_sign(cert.get(), signer_key, ed ? nullptr : EVP_sha256());
    return cert;
}

// An authority: its key and self-signed certificate.
struct TestCa {
    PkeyPtr key;
    X509Ptr cert;
    explicit TestCa(const CertFields& wanted = {}, PkeyPtr ca_key = make_key())
        : key(std::move(ca_key)), cert(make_cert(key.get(), wanted)) {}
    // A server certificate for `san` (e.g. "DNS:example.test") signed by it.
    X509Ptr issue(EVP_PKEY* leaf_key, const std::string& san, long to_seconds = 30 * 86400) const {
        return make_cert(
            leaf_key, CertFields{.cn = "leaf", .ca = false, .san = san, .to_seconds = to_seconds},
            cert.get(), key.get());
    }
};

inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

inline std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A directory of its own under the system's temporary directory, removed
// with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtls-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    // Writes `text` to name inside the directory with `mode`; its path.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), mode);
        return file;
    }
};

// A server context presenting `cert` (with `chain` after it, if given).
inline SslCtxPtr server_ctx(X509* cert, EVP_PKEY* key, X509* chain = nullptr) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    if (chain) SSL_CTX_add1_chain_cert(ctx.get(), chain);
    return ctx;
}

struct ClientResult {
    bool handshake = false;
    long verify = -1;
    std::string alpn;      // the protocol the server selected, or empty
    std::string received;  // what came back after the request
};

// A blocking TLS client on fd: trusts `ca`, expects `name` (a DNS name or
// an address literal), offers `alpn` (wire format, empty: none). After the
// handshake it sends `request` and reads until `expect` bytes came back or
// the server ends the stream.
inline ClientResult run_client(int fd, X509* ca, const std::string& name, const std::string& alpn,
                               const std::string& request = {}, std::size_t expect = 0) {
    ClientResult out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        SSL_set_tlsext_host_name(ssl.get(), name.c_str());
        SSL_set1_host(ssl.get(), name.c_str());
    }
    if (!alpn.empty())
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    out.handshake = SSL_connect(ssl.get()) == 1;
    out.verify = SSL_get_verify_result(ssl.get());
    if (!out.handshake) {
        ERR_clear_error();
        return out;
    }
    const unsigned char* selected = nullptr;
    unsigned selected_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &selected, &selected_len);
    if (selected) out.alpn.assign(reinterpret_cast<const char*>(selected), selected_len);
    if (!request.empty()) SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    while (out.received.size() < expect) {
        const int n = SSL_read(ssl.get(), buf, sizeof(buf));
        if (n <= 0) break;
        out.received.append(buf, static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    return out;
}

}  // namespace tls_test
