// TLS in CONNECT tunnels as the pipeline sees it. The pipeline reads the
// server name from the client's TLS hello and checks it with the site rules
// on every tunnel; the inspection area (when it is part of the build and
// configured) decides which tunnels are inspected, makes the certificates
// that answer the client, and says what origins are trusted. The area
// registers its inspector once at start-up (tls_inspector_register);
// without one `tls_inspector()` answers as NoTlsInspector: names are read
// and checked, no tunnel is inspected.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/socket.h"

struct CONNECTION_T;

// What the pipeline does with the server name of a tunnel's TLS hello.
struct ServerNamePolicy {
    // Read the hello of every admitted tunnel and apply the site rules to
    // its server name; false relays every tunnel without looking.
    bool read_hello = true;
    // A name other than the CONNECT host: refuse the tunnel (true), or
    // check both names with the site rules (false).
    bool refuse_mismatch = false;
    // Longest wait, in milliseconds, for the whole hello after the tunnel
    // was confirmed.
    int hello_timeout_ms = 10000;
};

class TlsInspector {
  public:
    virtual ~TlsInspector() = default;

    // Read under the inspector's own lock; a copy, so a change of the
    // configuration never tears it.
    virtual ServerNamePolicy NamePolicy() const = 0;
    // Whether the tunnel of this request to `name` (the hello's server
    // name, else the CONNECT host) is inspected, by the request's profiles,
    // the site's categories and the name. `refused` says the site rules
    // refused the name: such a tunnel is inspected, where the configuration
    // allows inspection for this client at all, only so that the client
    // sees the block page.
    virtual bool Chosen(CONNECTION_T* conn, const std::string& name, bool refused) = 0;
    // A server context presenting a certificate for `name` issued by the
    // local authority (made on first use, then cached); null when none can
    // be made (logged).
    virtual std::shared_ptr<SSL_CTX> ServerContext(const std::string& name) = 0;
    // What connections to origins inside inspected tunnels trust beyond the
    // system store.
    virtual TlsTrust OriginTrust() const = 0;
};

// Every name is read and checked with the defaults; nothing is inspected.
class NoTlsInspector : public TlsInspector {
  public:
    ServerNamePolicy NamePolicy() const override { return {}; }
    bool Chosen(CONNECTION_T*, const std::string&, bool) override { return false; }
    std::shared_ptr<SSL_CTX> ServerContext(const std::string&) override { return nullptr; }
    TlsTrust OriginTrust() const override { return {}; }
};

// Registers the inspector (null: none again). Start-up only.
void tls_inspector_register(TlsInspector* inspector);
// The registered inspector, or NoTlsInspector.
TlsInspector& tls_inspector();
