/*
 * Holds the inspector registered at start-up and answers with a shared NoTlsInspector while none
 * is registered.
 */
#include "proxy/tls_inspector.h"

namespace {

NoTlsInspector no_inspector;
TlsInspector* registered = nullptr;

}  // namespace

void tls_inspector_register(TlsInspector* inspector) {
    registered = inspector;
}

TlsInspector& tls_inspector() {
    return registered != nullptr ? *registered : no_inspector;
}
