/*
 * Checks the host of each request against a DNS blacklist zone and refuses the request when the
 * zone answers with one of the configured addresses. update() copies the section's fields into
 * members that check_and_block reads under the section's read lock. dnsbl_names turns the host
 * into its registrable domain and then its subdomains. listed_address_unlocked asks the zone about
 * each of those names in that order and skips names that found no answer a moment ago.
 * dnsbl_reqcheck is the pipeline's entry point and does nothing until a DnsblSection exists.
 */
#include "reputation/dnsbl.h"

#include <arpa/inet.h>

#include "config/entry_fields.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/network.h"
#include "proxy/pipeline.h"

// Set by the constructor and cleared only by the destructor of that same instance; while it is
// null, dnsbl_reqcheck lets every request pass.
DnsblSection* dnsbl_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions of the section's global fields, as update() reads them.
enum DnsblGlobal : size_t { DG_ENABLED = 0, DG_TEMPLATE = 1, DG_ZONE = 2, DG_LISTED = 3 };

// An IPv4 or IPv6 address written as the host: it has no domain to ask
// about ("0.1" of "10.0.0.1" names nothing).
bool is_address_literal(const std::string& host) {
    // Big enough for either family: inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6.
    unsigned char buf[sizeof(in6_addr)];
    std::string bare = host;
    // "[::1]" becomes "::1"; "[]" itself (size 2) is kept and fails both parses.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    return inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace

// Example with a suffix list: "a.b.evil.co.uk" has its registrable domain at offset 4, giving
// "evil.co.uk". The loop then finds the dot at 1 and adds "b.evil.co.uk". It finds no dot before 0
// and adds "a.b.evil.co.uk", where it stops.
std::vector<std::string> dnsbl_names(const psl_ctx_t* suffixes, std::string_view host) {
    const std::string name(host);
    size_t start = 0;  // where the registrable domain begins in the name
    if (suffixes != nullptr) {
        // libpsl returns a pointer into `name` itself, so the difference is an offset. It returns
        // null when the host is itself a public suffix, and that host is then asked about as it
        // is.
        const char* registrable = psl_registrable_domain(suffixes, name.c_str());
        if (registrable == nullptr) return {name};
        start = static_cast<size_t>(registrable - name.c_str());
    } else {
        // Without a list: for "x.evil.com" the last dot is at 6 and the one before it at 1, so
        // start is 2 and the name is "evil.com". A name with one label, or with only a leading
        // dot, keeps start 0.
        size_t last = name.rfind('.');
        size_t second =
            last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
        start = second == std::string::npos ? 0 : second + 1;
    }
    std::vector<std::string> names{name.substr(start)};
    // Ends once the host itself is added (start 0) or at DNSBL_NAMES_MAX names, in which case the
    // deepest labels are never asked about.
    while (start > 0 && names.size() < DNSBL_NAMES_MAX) {
        // start - 1 is the dot in front of the current name, so the search begins one character
        // earlier to find the next dot to the left.
        size_t dot = start >= 2 ? name.rfind('.', start - 2) : std::string::npos;
        start = dot == std::string::npos ? 0 : dot + 1;
        names.push_back(name.substr(start));
    }
    return names;
}

// If neither a loaded list nor the built-in copy exists, suffixes_ stays null and dnsbl_names
// falls back to the last two labels.
DnsblSection::DnsblSection() : Section("dnsbl") {
    dnsbl_section = this;
    loaded_suffixes_.reset(psl_latest(nullptr));
    suffixes_ = loaded_suffixes_ != nullptr ? loaded_suffixes_.get() : psl_builtin();
    if (suffixes_ == nullptr)
        putlog(LOG_ERRORS | LOG_DNSBL,
               "DNS blacklist: no public suffix list (%s), domains are taken as their last two "
               "labels",
               psl_dist_filename());
}

DnsblSection::~DnsblSection() {
    if (dnsbl_section == this) dnsbl_section = nullptr;
}

// An absent field yields the defaults: disabled, with an empty template, zone and address list.
// Only a value of exactly 1 enables the check.
void DnsblSection::update() {
    const Field* f = ef::at(fields, DG_ENABLED);
    enabled_ = f != nullptr && f->value == 1;
    f = ef::at(fields, DG_TEMPLATE);
    template_ = f != nullptr ? f->text : std::string();
    f = ef::at(fields, DG_ZONE);
    zone_ = f != nullptr ? f->text : std::string();
    // A trailing dot on the zone would make the query name end in "..".
    while (!zone_.empty() && zone_.back() == '.') zone_.pop_back();
    f = ef::at(fields, DG_LISTED);
    // An empty range list makes check_and_block let every request pass.
    listed_ = f != nullptr ? f->ip_ranges : IpRangeList();
    misses_.clear();  // the zone may have changed
}

// With zone "bl.test", "x.evil.co.uk" is asked as "evil.co.uk.bl.test" first, then as
// "x.evil.co.uk.bl.test". Only names with no answer go into misses_, which has its own mutex
// because callers hold just the read lock. A name answered with an unlisted address is asked again
// on the next request.
std::optional<std::string> DnsblSection::listed_address_unlocked(const std::string& host) {
    const time_t now = std::time(nullptr);
    for (const std::string& domain : dnsbl_names(suffixes_, host)) {
        const std::string name = domain + "." + zone_;
        if (misses_.recent(name, now)) continue;
        std::optional<in_addr> answer = net_dns(name.c_str());
        if (!answer) {
            misses_.add(name, now);
            continue;
        }
        // An answer outside the listed addresses means "not listed" for
        // this name only: a subdomain may still be.
        if (!listed_.has(ntohl(answer->s_addr))) continue;
        // Dotted text, which becomes the DNSBL_IP variable and the refusal's reason.
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &*answer, text, sizeof text);
        return std::string(text);
    }
    return std::nullopt;
}

int DnsblSection::check_and_block(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    // No request header or no Host gives an empty host, which passes unchecked.
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    std::string template_name;
    std::string address;
    {
        // The lock is held during the query: a configuration change waits
        // for the requests already asking.
        SectionReadGuard guard(*this);
        // The cheap tests come first, so a disabled section, a bypassed connection or an address
        // literal never costs a query.
        if (!enabled_ || (conn->bypass_flags & BYPASS_DNSBL) || zone_.empty() ||
            listed_.ranges().empty() || host.empty() || is_address_literal(host))
            return 0;
        std::optional<std::string> listed = listed_address_unlocked(host);
        if (!listed) return 0;
        address = *listed;
        // The template name is copied while the lock is held, so the refusal below uses the
        // configuration that the query ran under, even if update() runs in between.
        template_name = template_.empty() ? std::string("blocked") : template_;
    }
    conn->variables["DNSBL_IP"] = address;
    putlog(LOG_DNSBL, "domain %s is blacklisted", host.c_str());
    refuse(conn, {.page = template_name,
                  .page_filter = "DNS BlackList",
                  .filter = "DNSBL",
                  .reason = address,
                  .logged_size = VERDICT_PAGE_SIZE});
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T* conn, Filebuf* body) {
    (void)body;
    // Requests for the web interface itself are never checked.
    if (dnsbl_section == nullptr || isthis_interface_request(conn)) return 0;
    return dnsbl_section->check_and_block(conn);
}
