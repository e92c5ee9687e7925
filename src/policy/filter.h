// URL filter (section "url-filtering"): allows or blocks a request by host,
// path and destination address before anything is fetched, and answers a
// blocked request with a template page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regexp.h"
#include "runtime/ip_address.h"

struct CONNECTION_T;
class Filebuf;

// One allow or deny entry, copied from its configured item by position.
class Filter {
  public:
    // The section's default entry: every field empty, no item.
    Filter() = default;
    explicit Filter(const Item& item);

    const Item* item = nullptr;  // the configured entry (for display); null for the default
    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    RegexPtr host;
    RegexPtr file;
    IpRangeList destination_ips;
    std::string template_name;  // field `template`
};

// The destination address of one decision: the request's host resolved
// through the DNS cache at most once, and only when an entry asks.
class FilterDestination {
  public:
    explicit FilterDestination(std::string host) : host_(std::move(host)) {}
    // Resolves now (done outside any section lock by check_and_block).
    void resolve();
    // The first IPv4 and the first IPv6 address of the host (those it
    // has), empty when the name does not resolve. Resolves on first use.
    const std::vector<IpAddress>& addresses();

  private:
    std::string host_;
    bool resolved_ = false;
    std::vector<IpAddress> addresses_;
};

class FilterSection : public Section {
  public:
    // Registers the section (its processor and page join the pipeline in
    // policy_area_register).
    FilterSection();
    ~FilterSection() override;
    void update() override;

    // The entry responsible for blocking the request (the default entry when
    // no entry is responsible), or null when it is allowed. The caller holds
    // the section's read lock; the entry stays valid while it is held. The
    // host is resolved on demand unless `destination` already was (callers
    // that hold the lock resolve first, as check_and_block does).
    const Filter* check(CONNECTION_T* conn);
    const Filter* check(CONNECTION_T* conn, FilterDestination& destination);

    // 1 when the request was blocked: logs "[IP:%s] blocked: %s%s", sets the
    // variable "FILTER" to "URL Filter", sends the entry's template (else the
    // section's, else "blocked") with status 200 unless the template sets
    // another, and records the verdict (cache code 9, peer "quarvelin",
    // status 403, filter "url-filter", reason "-"). 0 when allowed. The
    // decision is made under the read lock; the page goes out after it is
    // released.
    int check_and_block(CONNECTION_T* conn);

    // Sends the page of the "filter" URL command: the entry that blocks the
    // request, "Global Policy" for the default entry, or "None".
    void check_show(CONNECTION_T* conn);
    // The body of that page.
    std::string check_show_page(CONNECTION_T* conn);

    bool is_default(const Filter* entry) const { return entry == &default_; }

  private:
    bool enabled_ = false;
    bool allow_first_ = true;
    std::string template_;
    bool has_destination_ips_ = false;  // some entry asks for the address
    std::vector<Filter> allow_;
    std::vector<Filter> deny_;
    Filter default_;
};

extern FilterSection* filter_section;

// Request check (processor stage 0): 0 for requests to the web interface,
// else FilterSection::check_and_block.
int filter_reqcheck(CONNECTION_T* conn, Filebuf* body);
