/*
 * Blocks requests by URL category. update() copies configuration fields into allow and deny rules,
 * file limits and the mode. load() reads the blacklist directory with no lock held and swaps a
 * shared Blacklist in under the section write lock. Readers keep the lists they hold until they
 * let go of them. check() applies the rules in the configured mode and check_and_block() sends the
 * refusal page. urlbl_reqcheck is the request-pipeline entry. The rule vectors, lists and load
 * flags share the section lock, and load_mutex_ makes loads run one after another.
 */
#include "reputation/urlbl.h"

#include <chrono>

#include "config/entry_fields.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"
#include "reputation/pages.h"
#include "runtime/threads.h"

URLBLSection* urlbl_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of a rule.
enum URLBLField : size_t {
    UF_ENABLED = 0,
    UF_TEMPLATE = 1,
    UF_GROUPS = 2,
    UF_PROFILES = 3,
    UF_CATEGORIES = 4
};
// Global fields of the section.
enum URLBLGlobal : size_t {
    UG_ENABLED = 0,
    UG_MODE = 1,
    UG_DIRECTORY = 2,
    UG_TEMPLATE = 3,
    UG_MAX_FILE_MIB = 4,
    UG_MAX_FILE_LINES = 5,
};

// A bound of the list files: the field's value times `unit`, the default
// when it is 0 or missing (a configuration written before the field).
size_t limit_of(const FieldVector& fv, size_t k, size_t unit, size_t fallback) {
    const Field* f = ef::at(fv, k);
    if (f == nullptr || f->uvalue == 0) return fallback;
    return static_cast<size_t>(f->uvalue) * unit;
}

// Names the list files a load skipped, so that an administrator sees why a
// category is short.
void log_skipped(const std::string& directory, const BlacklistStats& stats) {
    for (const std::string& file : stats.skipped_files)
        putlog(LOG_URLBL | LOG_WARNINGS, "URL blacklist: skipped %s", file.c_str());
    // skipped_files may list fewer files than were skipped; the remainder is logged as a count.
    if (stats.skipped > stats.skipped_files.size())
        putlog(LOG_URLBL | LOG_WARNINGS, "URL blacklist %s: %zu more files skipped",
               directory.c_str(), stats.skipped - stats.skipped_files.size());
}

}  // namespace

URLBL::URLBL(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::number(fv, UF_ENABLED, 0) != 0;
    template_name = ef::text(fv, UF_TEMPLATE);
    if (const Field* f = ef::at(fv, UF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, UF_PROFILES)) profiles = f->strings;
    if (const Field* f = ef::at(fv, UF_CATEGORIES)) categories = f->strings;
}

URLBLSection::URLBLSection() : Section("urlblacklist") {
    // The global pointer is set here and cleared only by this instance's destructor, so a newer
    // section is not unset by an older one.
    urlbl_section = this;
    // The default spawn reports success when thread creation returns a non-negative value.
    spawn = [](void (*run)(void*), void* arg) { return thread_create_internal(run, arg) >= 0; };
}

URLBLSection::~URLBLSection() {
    if (urlbl_section == this) urlbl_section = nullptr;
}

void URLBLSection::update() {
    enabled_ = ef::number(fields, UG_ENABLED, 0) != 0;
    mode_ = ef::number(fields, UG_MODE, 0);
    directory_ = ef::text(fields, UG_DIRECTORY);
    template_ = ef::text(fields, UG_TEMPLATE);
    limits_.file_bytes =
        limit_of(fields, UG_MAX_FILE_MIB, 1024 * 1024, BlacklistLimits::DEFAULT_FILE_BYTES);
    limits_.file_lines =
        limit_of(fields, UG_MAX_FILE_LINES, 1, BlacklistLimits::DEFAULT_FILE_LINES);
    std::vector<URLBL> lists[2];
    // The first subsection holds allow rules and the second deny rules; if either is missing, its
    // list stays empty.
    for (size_t i = 0; i < 2 && i < subsections.size(); ++i)
        for (const Item& item : subsections[i].items) lists[i].emplace_back(item);
    allow_ = std::move(lists[0]);
    deny_ = std::move(lists[1]);
    // update() runs under the write lock: the load takes the lock itself,
    // so it runs on its own thread.
    if (load_started_ && directory_ != loaded_directory_) load_in_background();
}

void URLBLSection::load() {
    std::lock_guard serial(load_mutex_);
    std::string directory;
    BlacklistLimits limits;
    std::shared_ptr<const Blacklist> previous;
    {
        // Config is snapshotted under the lock so the slow read below uses one consistent
        // directory and limits even if update() runs meanwhile.
        SectionWriteGuard guard(*this);
        directory = directory_;
        limits = limits_;
        // Recorded before loading, so an update() during this load sees the same directory and
        // does not queue a second load.
        loaded_directory_ = directory_;
        load_started_ = true;
        // Reading the same directory again keeps categories that vanished
        // from it; another directory is a new collection.
        if (directory == lists_directory_) previous = lists_;
    }
    if (directory.empty()) return;  // no blacklist configured
    // The lists are read without any lock held; requests go on meanwhile.
    const auto started = std::chrono::steady_clock::now();
    BlacklistStats stats;
    std::shared_ptr<const Blacklist> loaded =
        Blacklist::load(directory, previous.get(), limits, stats);
    if (loaded == nullptr) {
        putlog(LOG_URLBL, "failed to load URL blacklist from %s", directory.c_str());
        // On failure lists_, lists_directory_ and stats_ keep the previous load.
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    {
        SectionWriteGuard guard(*this);
        lists_ = loaded;
        lists_directory_ = directory;
        stats_ = stats;
    }
    log_skipped(directory, stats);
    putlog(LOG_URLBL, "loaded %d categories", static_cast<int>(stats.categories));
    putlog(LOG_URLBL,
           "URL blacklist %s: %zu entries, %zu malformed lines skipped, %zu files skipped, %.2f s",
           directory.c_str(), stats.entries, stats.malformed, stats.skipped, seconds);
}

void URLBLSection::load_in_background() {
    // The capture-less lambda converts to the plain function pointer spawn expects; the section
    // must outlive the thread.
    if (!spawn([](void* self) { static_cast<URLBLSection*>(self)->load(); }, this))
        putlog(LOG_ERRORS, "failed to load URL blacklist from %s", directory_.c_str());
}

std::shared_ptr<const Blacklist> URLBLSection::blacklist() {
    SectionReadGuard guard(*this);
    return lists_;
}

BlacklistStats URLBLSection::last_stats() {
    SectionReadGuard guard(*this);
    return stats_;
}

bool URLBLSection::rule_hits(const URLBL& rule, CONNECTION_T* conn, const Blacklist& lists,
                             const std::string& host, const std::string& path,
                             std::string& category) {
    // A rule applies only when it is enabled, its groups and profiles match the connection, and
    // lists are loaded.
    if (!rule.enabled || !profile_find(conn->user_groups, rule.groups) ||
        !profile_find(conn->profiles, rule.profiles) || lists.empty())
        return false;
    const std::string* hit = lists.find(
        host, path, [&rule](const std::string& name) { return rule.categories.has(name); });
    if (hit == nullptr) return false;
    category = *hit;
    // REASON is erased and not set again, so a value left by an earlier filter does not show on
    // this block.
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["CATEGORY"] = *hit;
    conn->variables["FILTER"] = "URL BlackList";
    putlog(LOG_URLBL, "[IP:%s] match found in %s category", conn->client_ip.c_str(), hit->c_str());
    conn->log_entry.filter_name = "urlbl";
    conn->log_entry.filter_reason = *hit;
    return true;
}

URLBLDecision URLBLSection::check(CONNECTION_T* conn) {
    URLBLDecision out;
    if (!enabled_ || (conn->bypass_flags & BYPASS_URLBL)) return out;
    const HEADER* request = conn->request_header.get();
    const std::string host =
        blacklist_host_key(request != nullptr ? request->host.value_or("") : "");
    const std::string path = request != nullptr ? request->file.value_or("") : std::string();
    static const Blacklist no_lists{Blacklist::Categories{}};
    const Blacklist& lists = lists_ != nullptr ? *lists_ : no_lists;
    auto first_hit = [&](const std::vector<URLBL>& rules, std::string& category) -> const URLBL* {
        for (const URLBL& rule : rules)
            if (rule_hits(rule, conn, lists, host, path, category)) return &rule;
        return nullptr;
    };
    std::string category, ignored;
    // Mode 0 blocks only when a deny rule hits and no allow rule does. Any other mode blocks
    // everything not allowed, using default_, and also blocks allowed requests that a deny rule
    // hits.
    if (mode_ == 0) {
        const URLBL* deny = first_hit(deny_, category);
        if (deny == nullptr || first_hit(allow_, ignored) != nullptr) return out;
        out.blocking = deny;
        out.category = category;
        return out;
    }
    if (first_hit(allow_, ignored) == nullptr) {
        out.blocking = &default_;
        return out;
    }
    if (const URLBL* deny = first_hit(deny_, category)) {
        out.blocking = deny;
        out.category = category;
    }
    return out;
}

int URLBLSection::check_and_block(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    if (host.empty()) return 0;
    std::string template_name, category;
    {
        SectionReadGuard guard(*this);
        // The decision points into allow_ and deny_, which update() replaces, so the category and
        // template are copied before the read lock ends.
        URLBLDecision d = check(conn);
        if (d.blocking == nullptr) return 0;
        category = d.category;
        // Template order: the rule's own, then the section's, then "blacklisted".
        template_name = !d.blocking->template_name.empty() ? d.blocking->template_name
                        : !template_.empty()               ? template_
                                                           : std::string("blacklisted");
    }
    const std::string path = request->file.value_or("");
    putlog(LOG_URLBL, "blocked %s%s", host.c_str(), path.c_str());
    refuse(conn, {.page = template_name,
                  .page_filter = "URL BlackList",
                  .filter = "urlbl",
                  .reason = category.empty() ? std::string("-") : category,
                  .logged_size = VERDICT_PAGE_SIZE});
    return 1;
}

int urlbl_reqcheck(CONNECTION_T* conn, Filebuf* body) {
    (void)body;
    // Requests to the web interface itself are never checked, so the interface stays reachable
    // whatever the lists hold.
    if (urlbl_section == nullptr || isthis_interface_request(conn)) return 0;
    return urlbl_section->check_and_block(conn);
}
