// Stand-in until the authority is built: nothing can be signed.
#include "inspect/authority.h"

struct CertificateAuthority::State {};

std::unique_ptr<CertificateAuthority> CertificateAuthority::Load(const Options&,
                                                                 std::string& error) {
    error = "not built";
    return nullptr;
}

CertificateAuthority::CertificateAuthority(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

CertificateAuthority::~CertificateAuthority() = default;

std::shared_ptr<SSL_CTX> CertificateAuthority::ServerContext(const std::string&) {
    return nullptr;
}

std::size_t CertificateAuthority::cached() const {
    return 0;
}
