// The local certificate authority of TLS inspection: it signs, on the fly,
// a certificate for each server name a client asks for in an inspected
// tunnel, and keeps the server contexts that present them in a bounded
// cache. One key pair, made in memory when the authority is loaded, serves
// every generated certificate; no generated key is ever written anywhere.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

class CertificateAuthority {
  public:
    struct Options {
        std::string certificate_file;      // the authority's certificate (PEM)
        std::string key_file;              // its private key (PEM); not readable by others
        std::size_t cache_entries = 1000;  // server contexts kept, least recently used dropped
        int validity_days = 7;             // lifetime of a generated certificate
    };

    // Loads the authority. Null, with `error` saying why in one line (the
    // file, and what is wrong: missing, unreadable, not PEM, key readable
    // by group or others, key not matching the certificate, certificate not
    // an authority, expired), when it cannot sign.
    static std::unique_ptr<CertificateAuthority> Load(const Options& options, std::string& error);

    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // A TLS server context (TLS 1.2 or newer, ALPN "http/1.1" only) that
    // presents a certificate for `name` (a DNS name, or an IPv4/IPv6
    // address literal, IPv6 without brackets) issued by this authority,
    // with the authority's certificate as its chain. Made on first use,
    // then taken from the cache. Null (logged) when it cannot be made.
    // Safe to call from many threads.
    std::shared_ptr<SSL_CTX> ServerContext(const std::string& name);

    // Contexts currently cached.
    std::size_t cached() const;

  private:
    struct State;
    explicit CertificateAuthority(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
