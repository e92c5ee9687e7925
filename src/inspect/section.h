// HTTPS inspection (section "https-inspection"): how the server name of a
// tunnel's TLS hello is checked, which tunnels are inspected, and the local
// authority that issues the certificates of inspected tunnels.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "inspect/authority.h"
#include "proxy/pipeline.h"

struct CONNECTION_T;

// One entry of the "inspect" or "never" subsection, copied from its item by
// position. It matches a tunnel when all its non-empty conditions do.
struct InspectEntry {
    explicit InspectEntry(const Item& item);

    bool matches(CONNECTION_T* conn, const std::string& name) const;

    bool enabled = false;
    StringList profiles;
    StringList categories;
    bool score_range_valid = false;
    int score_low = 0;
    int score_high = 0;
    StringList hosts;  // lower case, without leading "*." or "." and trailing "."
};

// Whether `name` is one of `domains` or a subdomain of one, without regard
// to case; "*" matches every name. `domains` as InspectEntry keeps them.
bool inspect_host_matches(const StringList& domains, const std::string& name);

// The choice of tunnels, apart from whether inspection is possible at all.
struct InspectRules {
    std::vector<InspectEntry> inspect;
    std::vector<InspectEntry> never;

    // A matching never entry wins; a refused tunnel is inspected (to show
    // the block page) unless a never entry excludes it; otherwise a
    // matching inspect entry chooses it.
    bool chosen(CONNECTION_T* conn, const std::string& name, bool refused) const;
};

class InspectSection : public Section {
  public:
    // Registers the section; area.cpp answers the pipeline through it.
    InspectSection();
    ~InspectSection() override;
    // Reads the settings and the entries, and loads the authority when
    // inspection is enabled (again only when its files or options changed,
    // so that an unrelated change keeps the certificates made so far). A
    // failed load is logged as an error; then nothing is inspected.
    void update() override;

    ServerNamePolicy name_policy();
    // False unless inspection is enabled and the authority loaded; then as
    // InspectRules::chosen.
    bool chosen(CONNECTION_T* conn, const std::string& name, bool refused);
    std::shared_ptr<SSL_CTX> server_context(const std::string& name);
    TlsTrust origin_trust();
    // True when inspection is enabled but the authority could not be
    // loaded; `why` says why (never the key's contents).
    bool authority_failed(std::string& why);

  private:
    // What a loaded authority was made from: its options and the identity
    // of both files, so a replaced file loads again.
    struct Origin {
        CertificateAuthority::Options options;
        dev_t cert_dev = 0, key_dev = 0;
        ino_t cert_ino = 0, key_ino = 0;
        time_t cert_mtime = 0, key_mtime = 0;
        off_t cert_size = 0, key_size = 0;
        bool operator==(const Origin& other) const;
    };
    static Origin origin_of(const CertificateAuthority::Options& options);
    void authority_update(const CertificateAuthority::Options& options);

    bool enabled_ = false;
    ServerNamePolicy policy_;
    std::string origin_ca_file_;
    InspectRules rules_;
    // Shared with the threads that make certificates outside the lock.
    std::shared_ptr<CertificateAuthority> authority_;
    Origin authority_origin_;
    std::string authority_error_;
};

extern InspectSection* inspect_section;
