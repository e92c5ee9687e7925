// DNS blacklist (section "dnsbl"): asks a DNS zone whether the request's
// domain is listed and blocks the request when the answer is one of the
// configured addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/fields.h"
#include "config/section.h"
#include "reputation/recent_misses.h"

struct CONNECTION_T;
class Filebuf;

// The registered domain of `host`: its last two labels, or the whole host
// when it has fewer than two dots.
std::string dnsbl_domain(std::string_view host);


class DnsblSection : public Section {
  public:
    // Registers the section and dnsbl_reqcheck at stage 0.
    DnsblSection();
    ~DnsblSection() override;
    void update() override;

    // 1 when the request was blocked and answered, else 0. A DNS failure or
    // an address not listed lets the request pass.
    int check_and_block(CONNECTION_T* conn);

  private:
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
