#include "inspect/area.h"

#include <string>

#include "inspect/section.h"
#include "logging/log.h"
#include "proxy/pipeline.h"
#include "runtime/mem.h"

namespace {

// The pipeline's view of the section. Registered before the sections are
// created, so it asks for the section on every call; without one it
// answers as NoTlsInspector.
class SectionInspector final : public TlsInspector {
  public:
    ServerNamePolicy NamePolicy() const override {
        return inspect_section != nullptr ? inspect_section->name_policy() : ServerNamePolicy{};
    }
    bool Chosen(CONNECTION_T* conn, const std::string& name, bool refused) override {
        return inspect_section != nullptr && inspect_section->chosen(conn, name, refused);
    }
    std::shared_ptr<SSL_CTX> ServerContext(const std::string& name) override {
        return inspect_section != nullptr ? inspect_section->server_context(name) : nullptr;
    }
    TlsTrust OriginTrust() const override {
        return inspect_section != nullptr ? inspect_section->origin_trust() : TlsTrust{};
    }
};

SectionInspector inspector;

// An enabled inspection whose authority does not load would pass every
// chosen tunnel uninspected: the proxy refuses to start instead, as with a
// flawed configuration (the configuration check reports the same error).
int inspect_configured(void*, void*) {
    std::string why;
    if (inspect_section == nullptr || !inspect_section->authority_failed(why)) return 0;
    putlog(LOG_ERRORS,
           "HTTPS inspection is enabled, but its authority cannot be used: %s; the proxy does "
           "not start",
           why.c_str());
    fatal_assertion(__FILE__, __LINE__, __func__);
}

}  // namespace

void inspect_area_register() {
    tls_inspector_register(&inspector);
    hooks.Add(inspect_configured, EVENT_CONFIGURED);
}
