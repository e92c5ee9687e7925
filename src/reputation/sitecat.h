// Category profiles service (section "Sitecat"): classifies the host of
// every request into content categories with scores from the MX records of
// a DNS zone, and adds or removes request profiles when a category's score
// lies in a rule's range.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "reputation/recent_misses.h"
#include "reputation/sitecat_cache.h"

struct CONNECTION_T;

// One rule, copied from its configured item by position.
struct SITECAT {
    explicit SITECAT(const Item& item);

    bool enabled = false;
    std::string comment;
    bool log_changes = false;
    StringList groups;
    StringList profiles;
    StringList categories;
    std::string score_range;
    StringList add_profiles;
    StringList remove_profiles;
};

class SITECAT_Section : public Section {
  public:
    // Registers the section (its look-up of new requests joins the
    // pipeline in reputation_area_register).
    SITECAT_Section();
    ~SITECAT_Section() override;
    void update() override;

    bool enabled();
    // The scores of `host`: from the cache, else from the DNS zone (then
    // cached); none when nothing is known. A host whose look-up failed is
    // not asked again for a minute.
    std::optional<SitecatScores> sc_cache_search(const std::string& host);
    // Applies the rules of `pass` (0 before the profile rules, 1 after).
    void check_profiles(CONNECTION_T* conn, int pass);
    // Loads the request host's scores into the connection once.
    void store_sitecat(CONNECTION_T* conn);

    // Reads the hint files and the cache file of the hints directory.
    void load_files();
    // Looks up every host of the feed file, then deletes it.
    void read_feed(const std::string& path);
    // Saves the cache file when entries were added since the last save.
    void save();

    SitecatCache& cache() { return cache_; }
    // Drops the cached entry of `host` and its failed look-up, so the next
    // look-up asks DNS again.
    void refresh(const std::string& host);
    // Forgets the failed look-ups (a host may be asked again at once).
    void forget_misses() { misses_.clear(); }

  private:
    bool enabled_ = false;
    std::string hints_directory_;
    std::string zone_;
    std::vector<SITECAT> rules_;
    SitecatCache cache_;
    RecentMisses misses_;  // hosts whose look-up failed a moment ago
    std::atomic<bool> files_loaded_{false};
    std::mutex save_mutex_;  // one writer of the cache file at a time
};

extern SITECAT_Section* sitecat_section;

// The request lifecycle's look-ups: before and after the profile rules.
void sitecat_first(CONNECTION_T* conn);
void sitecat_second(CONNECTION_T* conn);

// MX look-up of `name`: fills `scores`, returns the number of MX answers
// used (0 or less: failure). Waits at most the resolver's configured
// time-out and attempts.
int getmx(SitecatScores& scores, const std::string& name);

// Background thread: waits until the service is enabled, loads the hint,
// cache and feed files, then saves the cache every minute.
void sitecat_cachedump(void* unused);
// Saves the cache now (orderly exit).
void sitecat_save_now();
