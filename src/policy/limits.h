// Limits (section "limits"): use of the proxy restricted by time of day, by
// number of requests, by transferred volume and by bandwidth. Each entry
// names a window of time and a set of users and owns its counters: every
// request the entry applies to adds to them, and they return to zero as
// soon as the window is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "policy/profiles.h"

struct CONNECTION_T;
class LimitGroup;

// Bits of an entry's `options`.
constexpr int LIMIT_COUNT_CACHED = 1;  // count bytes served from the object cache too
constexpr int LIMIT_NO_COUNT = 2;      // never count this entry's traffic
constexpr int LIMIT_SHARED_RATE = 4;   // one bandwidth group for all its requests

// The traffic an entry has counted in its current window.
struct LimitCounters {
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    uint64_t requests = 0;
    bool any() const { return downloaded != 0 || uploaded != 0 || requests != 0; }
};

// The live counters of an entry. Requests add to them under the section's
// read lock (atomically, so finishing requests do not queue for the write
// lock); the reset and a reload, which zero or replace them, hold the write
// lock.
struct LimitCounterCells {
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint64_t> uploaded{0};
    std::atomic<uint64_t> requests{0};
    LimitCounters load() const {
        return {downloaded.load(std::memory_order_relaxed),
                uploaded.load(std::memory_order_relaxed), requests.load(std::memory_order_relaxed)};
    }
};

// One entry, copied from its configured item by position.
class Limit {
  public:
    explicit Limit(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    bool block = false;
    std::string template_name;  // field `template`
    tm_partial from;
    tm_partial to;
    uint64_t download_limit = 0;
    uint64_t upload_limit = 0;
    unsigned max_requests = 0;
    uint64_t rate = 0;
    bool recurring = false;
    int options = 0;
    // The bandwidth group of LIMIT_SHARED_RATE, made at load.
    std::shared_ptr<LimitGroup> shared_group;

    // Held by pointer so that entries stay movable while they are built.
    std::unique_ptr<LimitCounterCells> counters = std::make_unique<LimitCounterCells>();

    // The local time lies in the entry's window (recurring or absolute).
    bool in_window(const struct tm& now) const;
    // Enabled, groups and profiles fit, and `now` lies in the window.
    bool applies(const CONNECTION_T& conn, const struct tm& now) const;
};

// What the limits decided for one request before it is served.
struct LimitDecision {
    // The entry that blocks the request (time limit or request quota), or
    // null when it may go on.
    const Limit* blocking = nullptr;
    bool quota = false;    // blocked by max_requests rather than by time
    bool applied = false;  // some entry applied
    uint64_t download_allowance = UINT64_MAX;
    uint64_t upload_allowance = UINT64_MAX;
    uint64_t download_limit = 0;  // the limit behind a lowered allowance
    uint64_t upload_limit = 0;
    bool limit_cached = false;  // transfer limits apply to cached objects
    // The bandwidth chosen (0: none) and the group that carries it.
    uint32_t rate = 0;
    std::shared_ptr<LimitGroup> group;
};

class LimitSection : public Section {
  public:
    // Registers the section (its stages and page join the pipeline in
    // policy_area_register).
    LimitSection();
    ~LimitSection() override;
    void update() override;

    // Before the request is served: blocks it (time limit, request quota;
    // 1 with the page sent) or sets its download and upload allowances and
    // its bandwidth (0). Requests to the web interface are never limited.
    int check_and_block(CONNECTION_T* conn);
    // Only the allowances, never a block nor a bandwidth: the upload
    // allowance of a request that declares a body is needed before the body
    // is read, ahead of the full check (which the profiles the request
    // gains later may change).
    void allowances_set(CONNECTION_T* conn);
    // After the request finished: adds its traffic to the counters of the
    // entries that apply.
    void update(CONNECTION_T* conn);
    // Every second: zeroes the counters of entries whose window is over.
    void reset();

    // The decision at a given local time; the caller holds the read lock
    // (tests need not).
    LimitDecision decide(const CONNECTION_T& conn, const struct tm& now);
    // The counters of entry `index` (tests and displays).
    LimitCounters counters(size_t index);

    // Clock of the check, the accounting and the reset; tests install one.
    std::function<time_t()> clock = [] { return time(nullptr); };

  private:
    bool active_for(const CONNECTION_T& conn) const;
    struct tm local_now() const;
    // Applies the decision's allowances, flags and bandwidth to the request.
    void apply(CONNECTION_T* conn, const LimitDecision& d);

    bool enabled_ = false;
    std::vector<Limit> entries_;
};

extern LimitSection* limit_section;

// The periodic job (every second): LimitSection::reset.
void limits_reset(void* arg);

// The page of the "limits" URL command: the request's allowances.
void limits_show(CONNECTION_T* conn);
std::string limits_page(CONNECTION_T* conn);
