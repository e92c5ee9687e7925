// DNS blacklist (section "dnsbl"): asks a DNS zone whether the request's
// domain is listed and blocks the request when the answer is one of the
// configured addresses.
#pragma once

#include <libpsl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "reputation/recent_misses.h"

struct CONNECTION_T;
class Filebuf;

// Most names asked about for one request: the registrable domain and the
// nearest of its subdomains on the way to the host. A listing is nearly
// always of the registrable domain, which is asked first; the bound keeps
// a host of a hundred labels from costing a hundred queries.
constexpr size_t DNSBL_NAMES_MAX = 8;

// The names the DNS blacklist asks about for `host` (lower case, without a
// trailing dot), in order: its registrable domain by the public suffix
// list `suffixes` ("evil.co.uk" for "x.evil.co.uk", never "co.uk"), then
// each parent on the way down to the host itself, at most DNSBL_NAMES_MAX.
// A host that is itself a public suffix or has one label is asked about as
// it is. Without a list (null) the registrable domain is taken as the last
// two labels.
std::vector<std::string> dnsbl_names(const psl_ctx_t* suffixes, std::string_view host);

class DnsblSection : public Section {
  public:
    // Registers the section (dnsbl_reqcheck joins the pipeline in
    // reputation_area_register).
    DnsblSection();
    ~DnsblSection() override;
    void update() override;

    // 1 when the request was blocked and answered, else 0. A DNS failure or
    // an address not listed lets the request pass.
    int check_and_block(CONNECTION_T* conn);

  private:
    struct PslFree {
        void operator()(psl_ctx_t* p) const { psl_free(p); }
    };

    // The first address among the names of `host` that the zone lists, or
    // nothing; the caller holds the read lock.
    std::optional<std::string> listed_address_unlocked(const std::string& host);

    // The public suffix list: the one the system installs when it is newer
    // than the library's own copy. Read-only once loaded.
    std::unique_ptr<psl_ctx_t, PslFree> loaded_suffixes_;
    const psl_ctx_t* suffixes_ = nullptr;
    bool enabled_ = false;
    std::string template_;
    std::string zone_;
    IpRangeList listed_;
    RecentMisses misses_;
};

extern DnsblSection* dnsbl_section;

// Request check (processor stage 0): 0 for requests to the web interface,
// else DnsblSection::check_and_block.
int dnsbl_reqcheck(CONNECTION_T* conn, Filebuf* body);
