#include "reputation/dnsbl.h"

#include <arpa/inet.h>

#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/network.h"
#include "proxy/pipeline.h"

DnsblSection* dnsbl_section = nullptr;

namespace {

enum DnsblGlobal : size_t { DG_ENABLED = 0, DG_TEMPLATE = 1, DG_ZONE = 2, DG_LISTED = 3 };

const Field* field_at(const FieldVector& fv, size_t k) { return k < fv.size() ? &fv[k] : nullptr; }

// An IPv4 or IPv6 address written as the host: it has no domain to ask
// about ("0.1" of "10.0.0.1" names nothing).
bool is_address_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace

std::string dnsbl_domain(std::string_view host) {
    size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string(host);
    size_t second = host.rfind('.', last - 1);
    if (second == std::string_view::npos) return std::string(host);
    return std::string(host.substr(second + 1));
}

DnsblSection::DnsblSection() : Section("dnsbl") {
    dnsbl_section = this;
    processors.Add(dnsbl_reqcheck, STAGE_REQCHECK);
}

DnsblSection::~DnsblSection() {
    if (dnsbl_section == this) dnsbl_section = nullptr;
}

void DnsblSection::update() {
    const Field* f = field_at(fields, DG_ENABLED);
    enabled_ = f != nullptr && f->value == 1;
    f = field_at(fields, DG_TEMPLATE);
    template_ = f != nullptr ? f->text : std::string();
    f = field_at(fields, DG_ZONE);
    zone_ = f != nullptr ? f->text : std::string();
    // A trailing dot on the zone would make the query name end in "..".
    while (!zone_.empty() && zone_.back() == '.') zone_.pop_back();
    f = field_at(fields, DG_LISTED);
    listed_ = f != nullptr ? f->ip_ranges : IpRangeList();
    misses_.clear();  // the zone may have changed
}

int DnsblSection::check_and_block(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    std::string template_name;
    std::string address;
    {
        // The lock is held during the query: a configuration change waits
        // for the requests already asking.
        SectionReadGuard guard(*this);
        if (!enabled_ || (conn->bypass_flags & BYPASS_DNSBL) || zone_.empty() ||
            listed_.ranges().empty() || host.empty() || is_address_literal(host))
            return 0;
        const std::string name = dnsbl_domain(host) + "." + zone_;
        const time_t now = std::time(nullptr);
        if (misses_.recent(name, now)) return 0;
        std::optional<in_addr> answer = net_dns(name.c_str());
        if (!answer) {
            misses_.add(name, now);
            return 0;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &*answer, text, sizeof text);
        address = text;
        if (!listed_.has(ntohl(answer->s_addr))) return 0;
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
    if (dnsbl_section == nullptr || isthis_interface_request(conn)) return 0;
    return dnsbl_section->check_and_block(conn);
}
