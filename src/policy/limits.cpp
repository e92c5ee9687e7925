/*
 * Turns each configured limit entry into a Limit, then judges every request against the list in
 * configuration order. decide returns either the first entry that blocks, or the tightest download
 * and upload allowance with the smallest bandwidth of all entries that apply. check_and_block and
 * allowances_set take that decision to a refusal page or to the connection's allowances. After a
 * request, update(conn) adds its traffic to the atomic counters of the entries that apply. reset,
 * run through limits_reset, zeroes them once an entry's window is over. Readers hold the section's
 * read lock, while reset holds the write lock.
 */
#include "policy/limits.h"

#include <algorithm>

#include "config/entry_fields.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/socket.h"
#include "proxy/pipeline.h"

// The live section. The constructor sets it and the destructor of that same instance clears it, so
// limits_reset does nothing while it is null.
LimitSection* limit_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of an entry.
enum LimitField : size_t {
    // Each value is an index into an item's fields. The constructor reads purely by position, so
    // changing a value changes which configured field feeds which member.
    LF_ENABLED = 0,
    LF_COMMENT = 1,
    LF_GROUPS = 2,
    LF_PROFILES = 3,
    LF_BLOCK = 4,
    LF_TEMPLATE = 5,
    LF_MONTH = 6,
    LF_DAY_OF_MONTH = 7,
    LF_DAY_OF_WEEK = 8,
    LF_HOUR = 9,
    LF_MINUTE = 10,
    LF_DOWNLOAD_LIMIT = 11,
    LF_UPLOAD_LIMIT = 12,
    LF_MAX_REQUESTS = 13,
    LF_RATE = 14,
    LF_RECURRING = 15,
    LF_OPTIONS = 16,
};

// Index of the section-wide enabled flag within the section's own fields.
constexpr size_t LG_ENABLED = 0;

// Volumes and rates of 4 GiB or more never lower a 32-bit allowance.
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

// The 64-bit value of field k, or 0 when the entry has no such field. Elsewhere 0 means that limit
// or rate is not set.
uint64_t lvalue_of(const FieldVector& fv, size_t k) {
    const Field* f = ef::at(fv, k);
    return f != nullptr ? f->lvalue : 0;
}

// The volume left of `limit` after `used`; 0 once it is used up.
uint64_t remaining(uint64_t limit, uint64_t used) {
    // The comparison comes first because unsigned subtraction would wrap. With limit 100 and used
    // 130 the result is 0, not a value near 2^64 that would read as almost unlimited.
    return used >= limit ? 0 : limit - used;
}

}  // namespace

// Fields missing from the item leave the member at its default: disabled, no limits and no window
// components.
Limit::Limit(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::number(fv, LF_ENABLED, 0) != 0;
    if (const Field* f = ef::at(fv, LF_COMMENT)) comment = f->text;
    if (const Field* f = ef::at(fv, LF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, LF_PROFILES)) profiles = f->strings;
    block = ef::number(fv, LF_BLOCK, 0) != 0;
    if (const Field* f = ef::at(fv, LF_TEMPLATE)) template_name = f->text;
    const std::pair<size_t, tm_partial::Component> windows[] = {{LF_MONTH, tm_partial::MONTH},
                                                                {LF_DAY_OF_MONTH, tm_partial::MDAY},
                                                                {LF_DAY_OF_WEEK, tm_partial::WDAY},
                                                                {LF_HOUR, tm_partial::HOUR},
                                                                {LF_MINUTE, tm_partial::MINUTE}};
    // A missing or inactive window field leaves that component of from and to untouched. value is
    // the start of the range and value2 its end.
    for (const auto& [k, c] : windows) {
        const Field* f = ef::at(fv, k);
        if (f == nullptr || !f->active) continue;
        from.set(c, f->value);
        to.set(c, f->value2);
    }
    download_limit = lvalue_of(fv, LF_DOWNLOAD_LIMIT);
    upload_limit = lvalue_of(fv, LF_UPLOAD_LIMIT);
    // Stays 0 when the field is absent, which decide and update treat as no request quota.
    if (const Field* f = ef::at(fv, LF_MAX_REQUESTS)) max_requests = f->uvalue;
    rate = lvalue_of(fv, LF_RATE);
    recurring = ef::number(fv, LF_RECURRING, 0) != 0;
    options = ef::number(fv, LF_OPTIONS, 0);
    // Only here, once per load, is a group shared by all requests of the entry; otherwise decide
    // makes a new group for each decision. For example, rate 5000 with LIMIT_SHARED_RATE gives one
    // LimitGroup(5000), while a rate of 2^32 or more gets no group and decide ignores it.
    if ((options & LIMIT_SHARED_RATE) && rate > 0 && rate < FOUR_GIB)
        shared_group = std::make_shared<LimitGroup>(static_cast<unsigned>(rate));
}

// Recurring windows test each date component separately and hour with minute as a time of day;
// absolute windows compare the whole date lexicographically between from and to.
bool Limit::in_window(const struct tm& now) const {
    return recurring ? in_alltimerange(now, from, to) != 0
                     : in_absolutetimerange(now, from, to) != 0;
}

// The window test runs last, after the group and profile checks.
bool Limit::applies(const CONNECTION_T& conn, const struct tm& now) const {
    return enabled && profile_find(conn.user_groups, groups) &&
           profile_find(conn.profiles, profiles) && in_window(now);
}

// ---------------------------------------------------------- the section

LimitSection::LimitSection() : Section("limits") {
    // Makes this instance the one limits_reset and other users reach through limit_section.
    limit_section = this;
}

LimitSection::~LimitSection() {
    // Clears the global only if it still points here, so destroying an older instance after a
    // newer one was made keeps the newer pointer.
    if (limit_section == this) limit_section = nullptr;
}

// Builds the new list fully before swapping it in, from the first subsection only (empty when
// there is none). Each new Limit gets fresh counter cells, so a reload starts every count at zero.
// List order is the order decide checks.
void LimitSection::update() {
    enabled_ = ef::number(fields, LG_ENABLED, 0) != 0;
    std::vector<Limit> entries;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) entries.emplace_back(item);
    entries_ = std::move(entries);
}

// The section switch and a per-connection bypass bit both silence every entry; decide then returns
// the default, unlimited decision.
bool LimitSection::active_for(const CONNECTION_T& conn) const {
    return enabled_ && !(conn.bypass_flags & BYPASS_LIMITS);
}

struct tm LimitSection::local_now() const {
    // Every request asks two or three times within the same second, and
    // localtime_r serialises the threads on the time-zone lock: the last
    // conversion of each thread is kept.
    thread_local time_t last = -1;
    thread_local struct tm last_tm {};
    const time_t t = clock();
    // -1 starts each thread's cache empty. The struct is returned by value, so callers never share
    // the cached copy.
    if (t != last) {
        localtime_r(&t, &last_tm);
        last = t;
    }
    return last_tm;
}

// Entries are visited in configuration order, and only those that apply count. A block or an
// exhausted quota returns at once, keeping whatever allowances were gathered before it; both
// callers then ignore them. Otherwise each transfer limit may only lower the allowance. Example:
// entry A has 100 MB with 70 used (30 left), and entry B has 50 MB with none used (50 left). A
// wins, so the allowance is 30 MB and download_limit is 100 MB.
LimitDecision LimitSection::decide(const CONNECTION_T& conn, const struct tm& now) {
    LimitDecision d;
    if (!active_for(conn)) return d;
    bool rate_chosen = false;
    for (const Limit& e : entries_) {
        if (!e.applies(conn, now)) continue;
        d.applied = true;
        if (e.block) {
            d.blocking = &e;
            return d;
        }
        // The counter is read without a lock on the count, so requests decided at the same moment
        // can each see the quota not yet reached. With max_requests 10 and 10 counted, the next
        // request is refused.
        if (e.max_requests != 0 &&
            e.counters->requests.load(std::memory_order_relaxed) >= e.max_requests) {
            d.blocking = &e;
            d.quota = true;
            return d;
        }
        if (e.download_limit != 0) {
            const uint64_t left =
                remaining(e.download_limit, e.counters->downloaded.load(std::memory_order_relaxed));
            if (left < d.download_allowance) {
                d.download_allowance = left;
                d.download_limit = e.download_limit;
            }
        }
        if (e.upload_limit != 0) {
            const uint64_t left =
                remaining(e.upload_limit, e.counters->uploaded.load(std::memory_order_relaxed));
            if (left < d.upload_allowance) {
                d.upload_allowance = left;
                d.upload_limit = e.upload_limit;
            }
        }
        if (e.options & LIMIT_COUNT_CACHED) d.limit_cached = true;
        // The smallest bandwidth of the entries that set one wins. An entry
        // without a rate sets none: a group with rate 0 would let a byte
        // through every 100 ms.
        if (e.rate == 0 || e.rate >= FOUR_GIB) continue;
        // rate_chosen is needed because d.rate starts at 0: a plain comparison would reject every
        // rate. With rates 8000, 4000 and 6000 in that order, 8000 is taken first, 4000 replaces
        // it and 6000 is skipped.
        if (rate_chosen && e.rate >= d.rate) continue;
        rate_chosen = true;
        d.rate = static_cast<uint32_t>(e.rate);
        // Without a shared group, each decision gets its own group, so each request is throttled
        // on its own.
        d.group = e.shared_group ? e.shared_group : std::make_shared<LimitGroup>(d.rate);
    }
    return d;
}

// Allowances are always written, even when unlimited. The variables are set only when some entry
// lowered an allowance. The cached flag is only ever added here, never cleared.
void LimitSection::apply(CONNECTION_T* conn, const LimitDecision& d) {
    conn->download_allowance = d.download_allowance;
    conn->upload_allowance = d.upload_allowance;
    if (d.download_limit != 0) conn->variables["DOWNLOADLIMIT"] = std::to_string(d.download_limit);
    if (d.upload_limit != 0) conn->variables["UPLOADLIMIT"] = std::to_string(d.upload_limit);
    if (d.limit_cached) conn->flags |= FLAG_LIMIT_CACHED;
}

void LimitSection::allowances_set(CONNECTION_T* conn) {
    // Only a request that declares a body has an upload to decide on.
    const HEADER* request = conn->request_header.get();
    if (request == nullptr || !(request->flags & HEADER_HAS_LENGTH) || request->content_length == 0)
        return;
    // Requests to the proxy's own interface get no allowance from this section.
    if (isthis_interface_request(conn)) return;
    // The time is converted before the lock is taken, so the conversion never runs inside it.
    const struct tm now = local_now();
    SectionReadGuard guard(*this);
    const LimitDecision d = decide(*conn, now);
    // A blocking decision changes nothing here; the refusal is left to check_and_block.
    if (d.blocking == nullptr) apply(conn, d);
}

// Both allowances are reset first, so values from allowances_set or from an earlier request on the
// same connection never carry over. Interface requests leave with them unlimited.
int LimitSection::check_and_block(CONNECTION_T* conn) {
    conn->download_allowance = ALLOWANCE_UNLIMITED;
    conn->upload_allowance = ALLOWANCE_UNLIMITED;
    if (isthis_interface_request(conn)) return POLICY_CONTINUE;
    const struct tm now = local_now();
    LimitDecision d;
    std::string template_name;
    {
        SectionReadGuard guard(*this);
        d = decide(*conn, now);
        if (d.blocking != nullptr) template_name = d.blocking->template_name;
    }
    if (d.blocking != nullptr) {
        const char* kind = d.quota ? "Max Requests" : "Time Limits";
        // An entry without a template falls back to a page chosen by the kind of block.
        if (template_name.empty()) template_name = d.quota ? "maxrequests" : "blocked";
        conn->variables["LIMIT_TYPE"] = kind;
        putlog(LOG_LIMITS,
               d.quota ? "blocked: max-requests restrictions" : "blocked: time limit restrictions");
        // The refusal is sent after the lock is released.
        refuse(conn, {.page = template_name,
                      .page_filter = "User Limits",
                      .page_reason = kind,
                      .filter = "limit-section",
                      .reason = d.quota ? "max-requests restrictions" : "time limit restrictions",
                      .logged_size = VERDICT_PAGE_SIZE});
        return POLICY_ANSWERED;
    }
    apply(conn, d);
    // The bandwidth belongs to this request: a group left on the client
    // socket by an earlier request on the same connection goes.
    if (conn->client_sock && (d.group || conn->client_sock->out_limit))
        conn->client_sock->SetRate(nullptr, d.group);
    // The log lines appear only when at least one entry applied.
    if (d.applied) {
        putlog(LOG_DEBUG | LOG_LIMITS, "transfer download limit: %llu",
               static_cast<unsigned long long>(conn->download_allowance));
        putlog(LOG_DEBUG | LOG_LIMITS, "transfer upload limit: %llu",
               static_cast<unsigned long long>(conn->upload_allowance));
        if (d.group) putlog(LOG_DEBUG | LOG_LIMITS, "transfer download rate: %u", d.rate);
    }
    return POLICY_CONTINUE;
}

void LimitSection::update(CONNECTION_T* conn) {
    // A connection that never sent a request (a header time-out, a port
    // probe) made no request to count.
    if (conn->request_header == nullptr || isthis_interface_request(conn)) return;
    // The time is taken before the lock, as in the check.
    const struct tm now = local_now();
    SectionReadGuard guard(*this);
    // LIMIT_NO_COUNT entries are still enforced by decide; they just never add to their own
    // counters.
    if (!active_for(*conn)) return;
    // A response that came from the server: no cache object, or one being
    // filled from this transfer.
    const bool from_server =
        conn->cache_use == CacheUse::none || conn->cache_use == CacheUse::store;
    for (const Limit& e : entries_) {
        if ((e.options & LIMIT_NO_COUNT) || !e.applies(*conn, now)) continue;
        // Bytes served from the cache count only for entries with LIMIT_COUNT_CACHED. A cache hit
        // of 2 MB adds nothing to an entry without that option.
        if (e.download_limit != 0 && (from_server || (e.options & LIMIT_COUNT_CACHED)))
            e.counters->downloaded.fetch_add(conn->bytes_to_client, std::memory_order_relaxed);
        if (e.upload_limit != 0)
            e.counters->uploaded.fetch_add(conn->bytes_from_client, std::memory_order_relaxed);
        // The request counter grows only for entries with a quota, so the others keep a zero
        // request count.
        if (e.max_requests != 0) e.counters->requests.fetch_add(1, std::memory_order_relaxed);
    }
}

// An entry is zeroed only when it is enabled, has counted something, and `now` lies outside its
// window. A recurring business-hours entry therefore starts each day from zero. The write lock
// keeps update from adding between the three stores.
void LimitSection::reset() {
    const struct tm now = local_now();
    SectionWriteGuard guard(*this);
    for (Limit& e : entries_) {
        if (!e.enabled || !e.counters->load().any() || e.in_window(now)) continue;
        e.counters->downloaded = 0;
        e.counters->uploaded = 0;
        e.counters->requests = 0;
    }
}

// An out-of-range index yields all zeros, not an error.
LimitCounters LimitSection::counters(size_t index) {
    SectionReadGuard guard(*this);
    return index < entries_.size() ? entries_[index].counters->load() : LimitCounters{};
}

// The argument is not used. Nothing happens while no section exists.
void limits_reset(void*) {
    if (limit_section != nullptr) limit_section->reset();
}

// ---------------------------------------------------------- "limits" page

namespace {

// The sentinel shows as "unlimited"; any other value is formatted as a file size.
std::string allowance_text(uint64_t allowance) {
    return allowance == ALLOWANCE_UNLIMITED ? std::string("unlimited") : filesize(allowance);
}

}  // namespace

// Shows only what the connection already holds, whichever of the two entry points set it last. No
// section lock is taken. The host and path are escaped before they go into the title.
std::string limits_page(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    const std::string place = request != nullptr
                                  ? request->host.value_or("") + request->file.value_or("")
                                  : std::string();
    std::string page = page_head(conn, "Transfer limits for " + string_to_html(place, 0), true);
    page += "<table class=\"list\">\n";
    page += "<tr class=\"listeven\"><td>Download limit</td><td>" +
            allowance_text(conn->download_allowance) + "</td></tr>\n";
    page += "<tr class=\"listodd\"><td>Upload limit</td><td>" +
            allowance_text(conn->upload_allowance) + "</td></tr>\n";
    return page + "</table>\n</body></html>\n";
}

// Sends the page built by limits_page as the reply.
void limits_show(CONNECTION_T* conn) {
    page_reply(conn, limits_page(conn));
}
