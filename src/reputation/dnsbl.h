// DNS blacklist (section "dnsbl"): asks a DNS zone whether the request's
// domain is listed and blocks the request when the answer is one of the
// configured addresses.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/fields.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// The registered domain of `host`: its last two labels, or the whole host
// when it has fewer than two dots.
std::string dnsbl_domain(std::string_view host);

// Names whose query found no answer, remembered for a while so that a zone
// that does not answer (or answers NXDOMAIN, the usual "not listed") costs
// one query per name and minute rather than one per request; the shared DNS
// cache keeps only positive answers. Thread-safe.
class DnsblMisses {
  public:
    static constexpr time_t TTL = 60;
    static constexpr size_t CAPACITY = 16384;  // forgotten all at once when full

    bool recent(const std::string& name, time_t now);
    void add(const std::string& name, time_t now);
    void clear();

  private:
    std::mutex lock_;
    std::unordered_map<std::string, time_t> since_;
};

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
    DnsblMisses misses_;
};

extern DnsblSection* dnsbl_section;

// Request check (processor stage 0): 0 for requests to the web interface,
// else DnsblSection::check_and_block.
int dnsbl_reqcheck(CONNECTION_T* conn, Filebuf* body);
