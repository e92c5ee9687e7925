/*
 * URL filtering: a section of allow and deny entries, decided per request by host, path, user
 * groups, profiles and destination addresses. update builds both lists from the first two
 * subsections; check runs each entry's conditions through allow_deny_decide and returns the entry
 * that blocks, or null. check_and_block resolves the host name outside the read lock, then checks
 * under it and sends a refusal page. check_show_page uses the same check to render the matching
 * entry for the "filter" command page.
 */
#include "policy/filter.h"

#include <arpa/inet.h>

#include <algorithm>

#include "config/entry_fields.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/network.h"
#include "policy/profiles.h"
#include "proxy/pipeline.h"

// Set by the constructor; cleared by the destructor only while it still points at that section.
FilterSection* filter_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of an allow or deny entry.
enum FilterField : size_t {
    // Positions in an entry's field vector; a field past the end of the vector takes the fallback
    // given when it is read.
    FF_ENABLED = 0,
    FF_COMMENT = 1,
    FF_GROUPS = 2,
    FF_PROFILES = 3,
    FF_HOST = 4,
    FF_FILE = 5,
    FF_DESTINATION_IPS = 6,
    FF_TEMPLATE = 7,
};

// Global fields of the section.
enum FilterGlobal : size_t { FG_ENABLED = 0, FG_ALLOW_FIRST = 1, FG_TEMPLATE = 2 };

}  // namespace

Filter::Filter(const Item& entry) : item(&entry) {
    const FieldVector& fv = entry.fields;
    // An entry without an enabled field stays disabled and never matches.
    enabled = ef::flag(fv, FF_ENABLED, false);
    comment = ef::text(fv, FF_COMMENT);
    if (const Field* f = ef::at(fv, FF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, FF_PROFILES)) profiles = f->strings;
    host = reg_compile_field(ef::text(fv, FF_HOST));
    file = reg_compile_field(ef::text(fv, FF_FILE));
    if (const Field* f = ef::at(fv, FF_DESTINATION_IPS)) destination_ips = f->ip_ranges;
    template_name = ef::text(fv, FF_TEMPLATE);
}

// ---------------------------------------------------------- destination

void FilterDestination::resolve() {
    // The lookup runs at most once per destination: the flag is set first, so a name that fails to
    // resolve is not looked up again.
    if (resolved_) return;
    resolved_ = true;
    bool v4 = false, v6 = false;
    for (const IpAddress& a : net_dns_all(host_.c_str())) {
        // Keeps the first address of each family: results v4 A, v4 B, v6 C leave A and C.
        bool& seen = a.is_v4() ? v4 : v6;
        if (!seen) addresses_.push_back(a);
        seen = true;
    }
}

const std::vector<IpAddress>& FilterDestination::addresses() {
    resolve();
    return addresses_;
}

// ---------------------------------------------------------- the section

FilterSection::FilterSection() : Section("url-filtering") {
    filter_section = this;
}

FilterSection::~FilterSection() {
    if (filter_section == this) filter_section = nullptr;
}

void FilterSection::update() {
    enabled_ = ef::flag(fields, FG_ENABLED, false);
    // Without the field, the allow list is decided first.
    allow_first_ = ef::flag(fields, FG_ALLOW_FIRST, true);
    template_ = ef::text(fields, FG_TEMPLATE);
    std::vector<Filter> lists[2];
    // Subsection 0 is the allow list and 1 the deny list; further subsections are ignored, and a
    // missing one leaves its list empty.
    for (size_t i = 0; i < 2 && i < subsections.size(); ++i)
        for (const Item& item : subsections[i].items) lists[i].emplace_back(item);
    allow_ = std::move(lists[0]);
    deny_ = std::move(lists[1]);
    // Only enabled entries with IP ranges count; check_and_block uses this to decide whether a
    // lookup is needed before taking the lock.
    has_destination_ips_ = false;
    for (const auto* list : {&allow_, &deny_})
        for (const Filter& f : *list)
            if (f.enabled && !f.destination_ips.ranges().empty()) has_destination_ips_ = true;
}

const Filter* FilterSection::check(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    FilterDestination destination(request != nullptr ? request->host.value_or("") : std::string());
    // The destination is made here, so a needed lookup happens inside check, under whatever lock
    // the caller holds.
    return check(conn, destination);
}

const Filter* FilterSection::check(CONNECTION_T* conn, FilterDestination& destination) {
    // A disabled section or a bypassed connection blocks nothing.
    if (!enabled_ || (conn->bypass_flags & BYPASS_URLFILTER)) return nullptr;
    const HEADER* request = conn->request_header.get();
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    const std::string path = request != nullptr ? request->file.value_or("") : std::string();
    const bool offline = (conn->flags & FLAG_OFFLINE) != 0;
    auto matches = [&](const Filter& f) {
        if (!f.enabled || !profile_find(conn->user_groups, f.groups) ||
            !profile_find(conn->profiles, f.profiles))
            return false;
        // A nonzero reg_exec result means no match and rejects the entry; an entry with no host or
        // file pattern accepts any.
        if (f.host && reg_exec(f.host.get(), host) != 0) return false;
        if (f.file && reg_exec(f.file.get(), path) != 0) return false;
        // Offline, the destination condition is skipped and the entry matches on its other
        // conditions.
        if (f.destination_ips.ranges().empty() || offline) return true;
        // A name that does not resolve cannot be placed: the condition holds.
        // IPv4 ranges place a name by its first IPv4 address, as they always
        // have; IPv6 ranges by its first IPv6 address.
        const std::vector<IpAddress>& addresses = destination.addresses();
        return addresses.empty() ||
               std::any_of(addresses.begin(), addresses.end(),
                           [&](const IpAddress& a) { return f.destination_ips.has(a); });
    };
    ListDecision<Filter> d = allow_deny_decide(allow_first_, allow_, deny_, matches);
    if (d.allowed) return nullptr;
    // A blocking decision with no responsible entry is charged to default_, the global policy.
    return d.responsible != nullptr ? d.responsible : &default_;
}

int FilterSection::check_and_block(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    FilterDestination destination(request != nullptr ? request->host.value_or("") : std::string());
    // The flag is read under the lock, the lookup is done without it, and check then runs under a
    // second read guard; addresses() inside check finds the destination already resolved.
    bool resolve_first = false;
    {
        SectionReadGuard guard(*this);
        resolve_first = enabled_ && has_destination_ips_;
    }
    // The name lookup may wait on the network: never under the lock.
    if (resolve_first && !(conn->flags & FLAG_OFFLINE)) destination.resolve();
    std::string template_name;
    {
        SectionReadGuard guard(*this);
        const Filter* entry = check(conn, destination);
        if (entry == nullptr) return 0;
        // The entry's template wins, then the section's, then "blocked": an entry with none in a
        // section set to "deny" gives "deny".
        template_name = !entry->template_name.empty() ? entry->template_name
                        : !template_.empty()          ? template_
                                                      : std::string("blocked");
    }
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    const std::string path = request != nullptr ? request->file.value_or("") : std::string();
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", conn->client_ip.c_str(), host.c_str(),
           path.c_str());
    // Returns 1 after refusing, which tells the caller the request has been answered.
    refuse(conn, {.page = template_name,
                  .page_filter = "URL Filter",
                  .filter = "url-filter",
                  .reason = "-",
                  .logged_size = VERDICT_PAGE_SIZE});
    return 1;
}

// ---------------------------------------------------------- "filter" page

namespace {

std::string esc(std::string_view text) {
    return string_to_html(text, HTML_BR | HTML_NBSP, 0);
}

// The configured entry as a table of its fields (label, key, value).
std::string item_display(const Item& item) {
    std::string out = "<table class=\"list\">\n<tr><th>Field</th><th>Value</th></tr>\n";
    bool even = true;
    for (const Field& f : item.fields) {
        if (!f.enabled) continue;
        out += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
        out += "<td>" + esc(f.comment.empty() ? f.name : f.comment) + "</td><td>" + esc(f.text) +
               "</td></tr>\n";
        even = !even;
    }
    return out + "</table>\n";
}

}  // namespace

std::string FilterSection::check_show_page(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    // Host and path joined, as shown in the page title.
    std::string place = request != nullptr ? request->host.value_or("") + request->file.value_or("")
                                           : std::string();
    FilterDestination destination(request != nullptr ? request->host.value_or("") : std::string());
    if (!(conn->flags & FLAG_OFFLINE)) {
        bool resolve_first = false;
        {
            SectionReadGuard guard(*this);
            resolve_first = enabled_ && has_destination_ips_;
        }
        if (resolve_first) destination.resolve();
    }
    std::string page = page_head(conn, "URL filter match for " + esc(place), true);
    // The read guard is held until return, covering both the check and the rendering of the
    // entry's fields.
    SectionReadGuard guard(*this);
    const Filter* entry = check(conn, destination);
    // "None" means the request would pass; "Global Policy" means it is blocked by default_ or by
    // an entry with no configured item.
    if (entry == nullptr)
        page += "<p>None</p>\n";
    else if (is_default(entry) || entry->item == nullptr)
        page += "<p>Global Policy</p>\n";
    else
        page += item_display(*entry->item);
    return page + "</body></html>\n";
}

void FilterSection::check_show(CONNECTION_T* conn) {
    page_reply(conn, check_show_page(conn));
}

int filter_reqcheck(CONNECTION_T* conn, Filebuf* body) {
    // Requests to the proxy's own interface are never URL-filtered; 0 lets the request continue.
    if (filter_section == nullptr || isthis_interface_request(conn)) return 0;
    return filter_section->check_and_block(conn);
}
