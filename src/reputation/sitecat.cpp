/*
 * Looks up content category scores for each request's host and changes the request's profiles by
 * configured rules. sitecat_first and sitecat_second run the two passes. The first pass stores the
 * host's scores in the request's ReputationRoom through sc_cache_search, which reads the shared
 * cache, then the zone's MX records, and remembers failed hosts in misses_. check_profiles then
 * applies the enabled rules for the pass. update() replaces the fields and rules under the
 * section's lock, and sitecat_cachedump, on a background thread, loads the hint and cache files
 * once and then saves the cache every minute.
 */
#include "reputation/sitecat.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "config/entry_fields.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"
#include "reputation/pages.h"
#include "reputation/room.h"

// Set by the constructor and cleared only by the destructor of the same instance; every entry
// point returns at once while it is null.
SITECAT_Section* sitecat_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions of a rule item's fields, as SITECAT's constructor reads them.
enum SitecatField : size_t {
    SF_ENABLED = 0,
    SF_COMMENT = 1,
    SF_LOG_CHANGES = 2,
    SF_GROUPS = 3,
    SF_PROFILES = 4,
    SF_CATEGORIES = 5,
    SF_SCORE_RANGE = 6,
    SF_ADD_PROFILES = 7,
    SF_REMOVE_PROFILES = 8,
};
// Positions of the section's global fields, as update() reads them.
enum SitecatGlobal : size_t { SG_ENABLED = 0, SG_HINTS_DIRECTORY = 1, SG_ZONE = 2 };

// The background thread's waits.
constexpr int ENABLE_POLL_SECONDS = 10;
constexpr int SAVE_INTERVAL_SECONDS = 60;

// Empty when the request has no header or no Host; callers treat that as nothing to look up.
std::string request_host(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    return request != nullptr ? request->host.value_or("") : std::string();
}

}  // namespace

// An absent field gives the default: disabled and not logged. Any nonzero value enables the rule,
// but only exactly 1 turns on change logging.
SITECAT::SITECAT(const Item& item) {
    const FieldVector& fv = item.fields;
    const Field* f = ef::at(fv, SF_ENABLED);
    enabled = f != nullptr && f->value != 0;
    comment = ef::text(fv, SF_COMMENT);
    f = ef::at(fv, SF_LOG_CHANGES);
    log_changes = f != nullptr && f->value == 1;
    groups = ef::strings(fv, SF_GROUPS);
    profiles = ef::strings(fv, SF_PROFILES);
    categories = ef::strings(fv, SF_CATEGORIES);
    score_range = ef::text(fv, SF_SCORE_RANGE);
    add_profiles = ef::strings(fv, SF_ADD_PROFILES);
    remove_profiles = ef::strings(fv, SF_REMOVE_PROFILES);
}

// ------------------------------------------------------------ the section

SITECAT_Section::SITECAT_Section() : Section("Sitecat") {
    sitecat_section = this;
}

SITECAT_Section::~SITECAT_Section() {
    if (sitecat_section == this) sitecat_section = nullptr;
}

// Both are needed: a cached entry would still be returned, and a remembered miss would keep DNS
// from being asked for a minute.
void SITECAT_Section::refresh(const std::string& host) {
    cache_.remove(host);
    misses_.forget(host);
}

// Rules come in order from the first subsection's items, and check_profiles applies them in that
// order. rules_ is replaced as a whole.
void SITECAT_Section::update() {
    const Field* f = ef::at(fields, SG_ENABLED);
    enabled_ = f != nullptr && f->value != 0;
    hints_directory_ = ef::text(fields, SG_HINTS_DIRECTORY);
    zone_ = ef::text(fields, SG_ZONE);
    while (!zone_.empty() && zone_.back() == '.') zone_.pop_back();
    misses_.clear();  // the zone may have changed
    std::vector<SITECAT> rules;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.emplace_back(item);
    rules_ = std::move(rules);
}

// Takes the read lock for each call; the request passes and the background thread both poll it.
bool SITECAT_Section::enabled() {
    SectionReadGuard guard(*this);
    return enabled_;
}

// The cache is read first, without the section lock. Then the zone is copied under the lock,
// misses are checked, and the MX query runs unlocked. Misses are keyed by host alone, not by the
// query name, which is why update() clears them.
std::optional<SitecatScores> SITECAT_Section::sc_cache_search(const std::string& host) {
    if (host.empty()) return std::nullopt;
    if (std::optional<SitecatScores> hit = cache_.find(host)) return hit;
    std::string zone;
    {
        SectionReadGuard guard(*this);
        zone = zone_;
    }
    const time_t now = std::time(nullptr);
    if (misses_.recent(host, now)) return std::nullopt;
    SitecatScores scores{};
    // The query runs without any lock: two requests may ask for the same
    // host at once, and the first entry added stays the one in use.
    if (zone.empty() || getmx(scores, host + "." + zone) <= 0) {
        putlog(LOG_ERRORS, "Sitecat: failed to lookup site: %s", host.c_str());
        misses_.add(host, now);
        return std::nullopt;
    }
    size_t count = cache_.add(host, scores);
    putlog(LOG_DEBUG | LOG_PROFILES, "sitecat: cache[%d]: Added :%s", static_cast<int>(count),
           host.c_str());
    return scores;
}

// On failure the room keeps its -1 scores.
void SITECAT_Section::store_sitecat(CONNECTION_T* conn) {
    if (std::optional<SitecatScores> scores = sc_cache_search(request_host(conn)))
        conn->room<ReputationRoom>().categories = *scores;
}

// Pass 0 takes only rules with no groups and no profiles; pass 1 takes rules for which both
// profile_find calls succeed. A rule without categories or with an unparsable range is skipped and
// logged only if log_changes is set. Within a rule, the first category whose score lies in
// low..high, inclusive, applies the rule. With range 50..100 and scores 30 and 70 for its two
// categories, the second one applies.
void SITECAT_Section::check_profiles(CONNECTION_T* conn, int pass) {
    SectionReadGuard guard(*this);
    if (!enabled_) return;
    const std::string host = request_host(conn);
    const char* ip = conn->client_ip.c_str();
    for (const SITECAT& rule : rules_) {
        if (!rule.enabled) continue;
        if (pass == 0) {
            if (!rule.groups.empty() || !rule.profiles.empty()) continue;
        } else if (!profile_find(conn->user_groups, rule.groups) ||
                   !profile_find(conn->profiles, rule.profiles)) {
            continue;
        }
        if (rule.categories.empty()) {
            if (rule.log_changes)
                putlog(LOG_ERRORS, "sitecat: [IP:%s] malformed entry: category not specified.", ip);
            continue;
        }
        int low = 0, high = 0;
        if (!score_range_parse(rule.score_range, low, high)) {
            if (rule.log_changes)
                putlog(LOG_ERRORS, "sitecat: [IP:%s] malformed entry: score range not specified.",
                       ip);
            continue;
        }
        for (const std::string& name : rule.categories) {
            // An empty name is refused without a look-up; unknown names give a negative index.
            const int index = name.empty() ? -1 : sitecat_category_index(name);
            if (index < 0) {
                if (rule.log_changes)
                    putlog(LOG_ERRORS, "sitecat: [IP:%s] malformed specification of category", ip);
                continue;
            }
            // Before a look-up or after a failed one this is -1, so no range with a low end of 0
            // or more matches it.
            const int score = conn->room<ReputationRoom>().categories[index];
            if (score < low || score > high) continue;
            for (const std::string& p : rule.add_profiles) {
                // Already present names are skipped, so a rule that applies again in a later run
                // adds no duplicates.
                if (p.empty() || conn->profiles.has(p)) continue;
                conn->profiles.push_back(p);
                if (rule.log_changes)
                    putlog(LOG_PROFILES, "Sitecat: host:%s Added: %s", host.c_str(), p.c_str());
            }
            for (const std::string& p : rule.remove_profiles) {
                // Removes the first occurrence only.
                auto at = std::find(conn->profiles.begin(), conn->profiles.end(), p);
                if (at == conn->profiles.end()) continue;
                conn->profiles.erase(at);
                if (rule.log_changes)
                    putlog(LOG_PROFILES, "Sitecat: host:%s Removed: %s", host.c_str(), p.c_str());
            }
            // A rule applies at most once per pass, however many of its categories match.
            break;
        }
    }
}

namespace {

// enabled() takes the lock on its own; check_profiles tests enabled_ again under its own lock,
// since update() may run in between.
void sitecat_pass(CONNECTION_T* conn, int pass) {
    SITECAT_Section* s = sitecat_section;
    if (s == nullptr || conn == nullptr || !s->enabled() || request_host(conn).empty() ||
        isthis_interface_request(conn))
        return;
    // Only the first pass looks the host up: the profile rules (and with
    // them the second pass) run several times per request, and a failed
    // look-up must cost one DNS time-out, not one per run.
    if (pass == 0 && conn->room<ReputationRoom>().categories[0] == -1) s->store_sitecat(conn);
    s->check_profiles(conn, pass);
}

}  // namespace

// Pass 0: rules that need no groups or profiles.
void sitecat_first(CONNECTION_T* conn) {
    sitecat_pass(conn, 0);
}
// Pass 1: rules bound to groups and profiles.
void sitecat_second(CONNECTION_T* conn) {
    sitecat_pass(conn, 1);
}

// ------------------------------------------------------------ files

void SITECAT_Section::load_files() {
    // Hint files ("*.sitecat") are read in sorted path order, then the directory's sitecat.cache.
    // With no directory configured, files_loaded_ stays false and save() never writes.
    std::string directory;
    {
        SectionReadGuard guard(*this);
        directory = hints_directory_;
    }
    if (directory.empty()) return;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        // Marked loaded so that save() may create the directory's cache file.
        files_loaded_ = true;  // nothing to keep: the first save creates it
        putlog(LOG_ERRORS, "Sitecat: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    std::vector<std::string> hints;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        size_t dot = name.rfind('.');
        // Only names ending in ".sitecat" count, so "sitecat.cache" is not read as a hint file.
        if (dot != std::string::npos && name.substr(dot) == ".sitecat")
            hints.push_back(directory + "/" + name);
    }
    closedir(dir);
    std::sort(hints.begin(), hints.end());
    for (const std::string& path : hints) {
        std::string error;
        int records = sitecat_read_file(path, true, cache_, error);
        if (records < 0) {
            putlog(LOG_ERRORS, "[system: open_1:%d:%s], in %s, failed to open private cache: %s",
                   errno, strerror(errno), "sitecat", path.c_str());
            continue;
        }
        putlog(LOG_DEBUG | LOG_PROFILES, "Sitecat: read from %s, records: %d", path.c_str(),
               records);
    }
    const std::string path = directory + "/sitecat.cache";
    // Set before the cache file is read, so saving is allowed even when that file is missing or
    // corrupt.
    files_loaded_ = true;
    std::string error;
    // Cleared so that the open failure below reports this read's errno, not a stale one.
    errno = 0;
    int records = sitecat_read_file(path, false, cache_, error);
    if (records >= 0) {
        putlog(LOG_DEBUG | LOG_PROFILES, "Sitecat: read from %s, records: %d", path.c_str(),
               records);
    } else if (!error.empty()) {
        // A corrupt or truncated cache file: start without it.
        putlog(LOG_ERRORS, "Sitecat: cache file %s ignored: %s", path.c_str(), error.c_str());
    } else {
        // A negative count with no error text means the file could not be opened, as on the first
        // start.
        putlog(LOG_WARNINGS | LOG_PROFILES,
               "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno,
               strerror(errno), "sitecat", path.c_str());
    }
}

// Each line is a host that is looked up one after another, so every uncached host can cost a full
// DNS wait. Empty and overlong lines are skipped and not counted. The file is deleted once it has
// been read, so its hosts are looked up only once.
void SITECAT_Section::read_feed(const std::string& path) {
    if (path.empty()) return;
    std::ifstream in(path);
    if (!in) {
        putlog(LOG_DEBUG | LOG_PROFILES, "[system: open_2:%d:%s], in %s, failed to open scfeed: %s",
               errno, strerror(errno), "sitecat", path.c_str());
        return;
    }
    int records = 0;
    std::string host;
    while (std::getline(in, host)) {
        if (host.empty() || host.size() > SITECAT_HOST_MAX) continue;
        ++records;
        (void)sc_cache_search(host);
    }
    putlog(LOG_DEBUG | LOG_PROFILES, "Sitecat: read from scfeed:%s, records: %d", path.c_str(),
           records);
    ::unlink(path.c_str());
}

void SITECAT_Section::save() {
    // Saving before the files were read would replace the cache file with
    // only what was looked up since the start.
    if (!files_loaded_) return;
    // Serialises the background thread's periodic save with sitecat_save_now.
    std::lock_guard serial(save_mutex_);
    std::string directory;
    {
        SectionReadGuard guard(*this);
        directory = hints_directory_;
    }
    if (directory.empty()) return;
    std::string error;
    if (!sitecat_save_file(directory, cache_, error))
        putlog(LOG_ERRORS | LOG_PROFILES, "%s", error.c_str());
}

// Never returns. It polls every ENABLE_POLL_SECONDS until the service is enabled, reads the files
// and the feed once, then tries a save every SAVE_INTERVAL_SECONDS.
void sitecat_cachedump(void* unused) {
    (void)unused;
    SITECAT_Section* s = sitecat_section;
    if (s == nullptr) return;
    while (!s->enabled()) std::this_thread::sleep_for(std::chrono::seconds(ENABLE_POLL_SECONDS));
    s->load_files();
    s->read_feed(scfeed);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(SAVE_INTERVAL_SECONDS));
        // While the service is disabled, saves are skipped but the loop keeps running.
        if (s->enabled()) s->save();
    }
}

// Does nothing while disabled; save() itself still waits until the files have been loaded.
void sitecat_save_now() {
    if (sitecat_section != nullptr && sitecat_section->enabled()) sitecat_section->save();
}
