// URL blacklist (section "urlblacklist"): blocks a request whose host, or
// host and path, is listed in categories of a blacklist directory chosen by
// allow and deny rules, before anything is fetched.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "reputation/blacklist.h"

struct CONNECTION_T;
class Filebuf;

// One allow or deny rule, copied from its configured item by position.
struct URLBL {
    URLBL() = default;  // the default record: blocks with the section's template
    explicit URLBL(const Item& item);

    bool enabled = false;
    std::string template_name;  // field `template`
    StringList groups;
    StringList profiles;
    StringList categories;
};

// The decision about one request.
struct URLBLDecision {
    const URLBL* blocking = nullptr;  // null: the request passes
    std::string category;             // category of the hit (empty for the default record)
};

class URLBLSection : public Section {
  public:
    // Registers the section (urlbl_reqcheck and its page join the pipeline
    // in reputation_area_register).
    URLBLSection();
    ~URLBLSection() override;
    // Rebuilds the rules. A changed directory is loaded again, in the
    // background, once the first load has run.
    void update() override;

    // Loads the blacklist directory into new structures and swaps them in;
    // requests go on meanwhile with the lists loaded before. Logs "loaded %d
    // categories", or "failed to load URL blacklist from %s" and keeps what
    // is loaded. Loads run one at a time.
    void load();
    // Starts load() on a background thread.
    void load_in_background();

    // The blocking decision; caller holds the read lock.
    URLBLDecision check(CONNECTION_T* conn);
    // 1 when the request was blocked and answered, else 0.
    int check_and_block(CONNECTION_T* conn);

    // The loaded lists (null before the first load).
    std::shared_ptr<const Blacklist> blacklist();
    // Counts of the last successful load.
    BlacklistStats last_stats();

    // Starts `run(arg)` on a background thread: true when it started.
    // Replaceable by tests, which run loads themselves.
    std::function<bool(void (*run)(void*), void* arg)> spawn;

  private:
    bool rule_hits(const URLBL& rule, CONNECTION_T* conn, const Blacklist& lists,
                   const std::string& host, const std::string& path, std::string& category);

    bool enabled_ = false;
    int mode_ = 0;
    std::string directory_;
    std::string template_;
    BlacklistLimits limits_;
    std::vector<URLBL> allow_;
    std::vector<URLBL> deny_;
    URLBL default_;

    std::shared_ptr<const Blacklist> lists_;  // guarded by the section lock
    BlacklistStats stats_;                    // guarded by the section lock
    std::string loaded_directory_;  // last directory asked for; guarded by the section lock
    std::string lists_directory_;   // directory of lists_; guarded by the section lock
    bool load_started_ = false;     // guarded by the section lock
    std::mutex load_mutex_;         // one load at a time
};

extern URLBLSection* urlbl_section;

// Request check (processor stage 0): 0 for requests to the web interface,
// else URLBLSection::check_and_block.
int urlbl_reqcheck(CONNECTION_T* conn, Filebuf* body);
