#include "inspect/authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "logging/log.h"
#include "net/netutil.h"
#include "net/socket.h"
#include "runtime/ip_address.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct Asn1IntegerFree {
    void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct Asn1TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct GeneralNameFree {
    void operator()(GENERAL_NAME* n) const { GENERAL_NAME_free(n); }
};
struct OctetStringFree {
    void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct Ia5StringFree {
    void operator()(ASN1_IA5STRING* s) const { ASN1_IA5STRING_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, GeneralNameFree>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree>;
using Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, Ia5StringFree>;

constexpr std::size_t DNS_NAME_MAX = 253;
constexpr std::size_t DNS_LABEL_MAX = 63;
// The upper bound of a certificate's commonName (RFC 5280, ub-common-name).
constexpr std::size_t COMMON_NAME_MAX = 64;
constexpr int SERIAL_BYTES = 16;
// Generated certificates start an hour in the past, so a client whose clock
// is a little behind still accepts them.
constexpr long BACKDATE_SECONDS = 3600;
constexpr unsigned char ALPN_HTTP11[] = "http/1.1";
constexpr std::size_t ALPN_HTTP11_LEN = sizeof(ALPN_HTTP11) - 1;

// A key file never asks for a pass phrase: an encrypted key fails to load
// instead of blocking start-up on a terminal prompt.
int no_passphrase(char*, int, int, void*) {
    return -1;
}

// The newest OpenSSL error as text, or `fallback` when there is none; the
// error queue is emptied.
std::string openssl_reason(const char* fallback) {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : fallback;
}

// Opens a PEM file for reading. Null with `error` set when it cannot be.
FilePtr open_pem(const std::string& file, std::string& error) {
    FilePtr f = s_fopen(file.c_str(), "r");
    if (!f) error = file + ": cannot be read: " + std::strerror(errno);
    return f;
}

X509Ptr read_certificate(const std::string& file, std::string& error) {
    FilePtr f = open_pem(file, error);
    if (!f) return nullptr;
    X509Ptr cert(PEM_read_X509(f.get(), nullptr, no_passphrase, nullptr));
    if (!cert) error = file + ": not a PEM certificate";
    ERR_clear_error();
    return cert;
}

// The key file must be the owner's alone: anyone who reads it can sign
// certificates every client of this proxy trusts.
PkeyPtr read_key(const std::string& file, std::string& error) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        error = file + ": cannot be read: " + std::strerror(errno);
        return nullptr;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = file + ": the key is readable by group or others (mode " + mode +
                "); make it the owner's only (chmod 600)";
        return nullptr;
    }
    FilePtr f = open_pem(file, error);
    if (!f) return nullptr;
    PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr));
    if (!key) error = file + ": not a PEM private key (or an encrypted one)";
    ERR_clear_error();
    return key;
}

// Why the authority's certificate cannot sign, or empty when it can.
std::string signing_fault(X509* cert) {
    // 1: basicConstraints CA:TRUE (and keyCertSign, where keyUsage is given).
    // The other nonzero answers are legacy forms that no client accepts.
    if (X509_check_ca(cert) != 1) return "the certificate is not a certificate authority";
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return "the certificate has expired";
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0)
        return "the certificate is not valid yet";
    return {};
}

// A DNS host name as a certificate may name it: letters, digits, hyphens
// and underscores in dot-separated labels of 1 to 63 bytes, 253 bytes in
// all. No wildcard: a certificate made here names exactly one host.
bool dns_name_valid(std::string_view name) {
    if (name.empty() || name.size() > DNS_NAME_MAX) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > DNS_LABEL_MAX) return false;
    }
    return label > 0;
}

// The name a certificate is made for: a DNS name in lower case without a
// trailing dot (the same host), or the standard text of an address
// literal. nullopt for anything else.
std::optional<std::string> certificate_name(const std::string& name, bool& is_address) {
    is_address = false;
    if (name.find('\0') != std::string::npos) return std::nullopt;
    if (const auto address = ip_parse(name)) {
        is_address = true;
        return ip_text(*address);
    }
    std::string_view host(name);
    if (host.ends_with('.')) host.remove_suffix(1);
    if (!dns_name_valid(host)) return std::nullopt;
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool set_random_serial(X509* cert) {
    unsigned char bytes[SERIAL_BYTES];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    // Positive in DER (top bit clear) and never zero.
    bytes[0] &= 0x7f;
    bytes[0] |= 0x01;
    BnPtr number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    Asn1IntegerPtr serial(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    return serial && X509_set_serialNumber(cert, serial.get()) == 1;
}

// notBefore an hour ago; notAfter `days` ahead, but never after the
// authority's own notAfter (a chain outliving its root fails anyway).
bool set_validity(X509* cert, X509* ca, int days) {
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), -BACKDATE_SECONDS)) return false;
    Asn1TimePtr until(X509_time_adj_ex(nullptr, std::max(days, 1), 0, nullptr));
    if (!until) return false;
    const ASN1_TIME* ca_until = X509_get0_notAfter(ca);
    if (ASN1_TIME_compare(until.get(), ca_until) > 0)
        return X509_set1_notAfter(cert, ca_until) == 1;
    return X509_set1_notAfter(cert, until.get()) == 1;
}

bool set_names(X509* cert, X509* ca, const std::string& name) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const std::size_t cn_len = std::min(name.size(), COMMON_NAME_MAX);
    return X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(name.data()),
                                      static_cast<int>(cn_len), -1, 0) == 1 &&
           X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1;
}

// subjectAltName with the one name, built as a structure rather than from
// configuration text, so no byte of the name is ever parsed as syntax.
bool add_subject_alt_name(X509* cert, const std::string& name, bool is_address) {
    GeneralNamePtr entry(GENERAL_NAME_new());
    if (!entry) return false;
    if (is_address) {
        OctetStringPtr address(a2i_IPADDRESS(name.c_str()));
        if (!address) return false;
        GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address.release());
    } else {
        Ia5StringPtr dns(ASN1_IA5STRING_new());
        if (!dns || ASN1_STRING_set(dns.get(), name.data(), static_cast<int>(name.size())) != 1)
            return false;
        GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
    }
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names || sk_GENERAL_NAME_push(names.get(), entry.get()) == 0) return false;
    entry.release();
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_extensions(X509* cert, X509* ca, EVP_PKEY* leaf_key) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
    // An EC key only signs: keyEncipherment belongs to RSA key transport
    // and RFC 5480 forbids it in a certificate for an EC key.
    const char* usage = EVP_PKEY_get_base_id(leaf_key) == EVP_PKEY_RSA
                            ? "critical,digitalSignature,keyEncipherment"
                            : "critical,digitalSignature";
    // keyid from the authority's subjectKeyIdentifier; an authority without
    // one is named by issuer and serial instead.
    return add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           add_extension(cert, &ctx, NID_key_usage, usage) &&
           add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth") &&
           add_extension(cert, &ctx, NID_subject_key_identifier, "hash") &&
           add_extension(cert, &ctx, NID_authority_key_identifier, "keyid,issuer");
}

// Ed25519 and Ed448 sign the message itself: no separate digest.
const EVP_MD* signing_digest(EVP_PKEY* ca_key) {
    const int id = EVP_PKEY_get_base_id(ca_key);
    return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

X509Ptr mint(X509* ca, EVP_PKEY* ca_key, EVP_PKEY* leaf_key, const std::string& name,
             bool is_address, int days) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !set_random_serial(cert.get()) || !set_validity(cert.get(), ca, days) ||
        !set_names(cert.get(), ca, name) || X509_set_pubkey(cert.get(), leaf_key) != 1 ||
        !add_subject_alt_name(cert.get(), name, is_address) ||
        !add_extensions(cert.get(), ca, leaf_key) ||
        X509_sign(cert.get(), ca_key, signing_digest(ca_key)) <= 0)
        return nullptr;
    return cert;
}

// Chooses "http/1.1" when the client offers it. Otherwise no protocol is
// acknowledged: a client that offered only h2 then speaks HTTP/1.1, the one
// protocol read inside an inspected tunnel.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned inlen, void*) {
    unsigned i = 0;
    while (i < inlen) {
        const unsigned len = in[i];
        if (len == 0 || len > inlen - i - 1) break;
        if (len == ALPN_HTTP11_LEN && std::memcmp(in + i + 1, ALPN_HTTP11, len) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// No server-side session cache: with up to `cache_entries` contexts, each
// would keep its own store of sessions (20480 by default). Resumption goes
// through session tickets instead, which the client holds.
constexpr int SESSION_TICKETS = 1;

std::shared_ptr<SSL_CTX> server_context(X509* cert, EVP_PKEY* leaf_key, X509* ca) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree{});
    if (!ctx) return nullptr;
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, leaf_key) != 1 ||
        SSL_CTX_add1_chain_cert(c, ca) != 1 || SSL_CTX_check_private_key(c) != 1)
        return nullptr;
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(c, SESSION_TICKETS);
    SSL_CTX_set_alpn_select_cb(c, select_http11, nullptr);
    return ctx;
}

}  // namespace

struct CertificateAuthority::State {
    using Entry = std::pair<std::string, std::shared_ptr<SSL_CTX>>;

    X509Ptr ca;
    PkeyPtr ca_key;
    PkeyPtr leaf_key;
    std::size_t cache_entries = 0;
    int validity_days = 0;

    mutable std::mutex lock;
    std::list<Entry> recent;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index;

    // The cached context for `name`, moved to the front; null when none.
    std::shared_ptr<SSL_CTX> find(const std::string& name) {
        const auto it = index.find(name);
        if (it == index.end()) return nullptr;
        recent.splice(recent.begin(), recent, it->second);
        return it->second->second;
    }

    // Caches `ctx` for `name` unless another thread got there first; the
    // context that is cached either way.
    std::shared_ptr<SSL_CTX> insert(const std::string& name, std::shared_ptr<SSL_CTX> ctx) {
        if (auto existing = find(name)) return existing;
        recent.emplace_front(name, std::move(ctx));
        index.emplace(name, recent.begin());
        while (recent.size() > cache_entries) {
            index.erase(recent.back().first);
            recent.pop_back();
        }
        return recent.empty() ? nullptr : recent.front().second;
    }
};

CertificateAuthority::CertificateAuthority(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

CertificateAuthority::~CertificateAuthority() = default;

std::unique_ptr<CertificateAuthority> CertificateAuthority::Load(const Options& options,
                                                                 std::string& error) {
    auto state = std::make_unique<State>();
    state->ca = read_certificate(options.certificate_file, error);
    if (!state->ca) return nullptr;
    state->ca_key = read_key(options.key_file, error);
    if (!state->ca_key) return nullptr;
    if (X509_check_private_key(state->ca.get(), state->ca_key.get()) != 1) {
        ERR_clear_error();
        error = options.key_file + ": the key does not match the certificate " +
                options.certificate_file;
        return nullptr;
    }
    if (std::string fault = signing_fault(state->ca.get()); !fault.empty()) {
        ERR_clear_error();
        error = options.certificate_file + ": " + fault;
        return nullptr;
    }
    state->leaf_key.reset(EVP_EC_gen("P-256"));
    if (!state->leaf_key) {
        error = "cannot make the key of generated certificates: " +
                openssl_reason("key generation failed");
        return nullptr;
    }
    state->cache_entries = std::max<std::size_t>(options.cache_entries, 1);
    state->validity_days = options.validity_days;
    return std::unique_ptr<CertificateAuthority>(new CertificateAuthority(std::move(state)));
}

std::shared_ptr<SSL_CTX> CertificateAuthority::ServerContext(const std::string& name) {
    bool is_address = false;
    const auto cert_name = certificate_name(name, is_address);
    if (!cert_name) {
        // A client's doing, not a fault here. The log escapes control
        // bytes; a NUL ends the text shown.
        putlog(LOG_NETWORK,
               "TLS inspection: no certificate for \"%.253s\": neither a host name nor an address",
               name.c_str());
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (auto cached = state_->find(*cert_name)) return cached;
    }
    // Made outside the lock: signing takes a while, and other names need
    // not wait for it. Two threads making the same name both sign, and the
    // first to return caches its context; the other uses that one.
    X509Ptr cert = mint(state_->ca.get(), state_->ca_key.get(), state_->leaf_key.get(), *cert_name,
                        is_address, state_->validity_days);
    std::shared_ptr<SSL_CTX> ctx =
        cert ? server_context(cert.get(), state_->leaf_key.get(), state_->ca.get()) : nullptr;
    if (!ctx) {
        const std::string reason = openssl_reason("unknown error");
        putlog(LOG_ERRORS | LOG_NETWORK, "TLS inspection: %s: cannot make a certificate: %s",
               cert_name->c_str(), reason.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->insert(*cert_name, std::move(ctx));
}

std::size_t CertificateAuthority::cached() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->recent.size();
}
