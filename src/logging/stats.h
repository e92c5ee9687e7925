// Statistics counters: named counters grouped by subject, for the whole
// process (`global_stats()`) and for each access rule (a record shared,
// reference-counted, by the rule and every connection that matched it).
//
// Counters whose names arise at run time (host names, MIME types, users,
// client addresses) are created on first use; their groups carry a limit
// and are pruned before a counter is added, so that they stay small. Each
// group has its own mutex; the list of groups is built before a record is
// shared and never changes afterwards.
//
// This sits at the bottom of the layer stack so that every layer can count.
// Rendering (HTML page, metrics text) belongs to the web interface, which
// reads a consistent copy through `snapshot()`.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/rwlock.h"

// Counter kinds (bit set).
constexpr int STAT_NUMBER = 1;
constexpr int STAT_SIZE = 2;
constexpr int STAT_TEXT = 4;
constexpr int STAT_CALLBACK = 8;

// Group types.
constexpr int STATGROUP_PLAIN = 0;
constexpr int STATGROUP_SHARES = 1;  // each counter is shown with its share of the total

// Pruning modes: which counter goes when a limited group is full.
constexpr int PRUNE_OLDEST = 0;    // least recently changed
constexpr int PRUNE_SMALLEST = 1;  // smallest value

// Groups of names created at run time stay below this many counters.
constexpr int STAT_LIMIT = 100;

// A summary of a name that look-ups compare, with the length, before any
// byte-wise comparison: the first eight bytes of a longer name; every byte
// of a shorter one (two overlapping four-byte halves, or single bytes), so
// that for names under nine bytes equal length and summary mean equal names.
inline uint64_t stat_name_head(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    uint64_t head = 0;
    if (n >= 8) {
        std::memcpy(&head, p, 8);
    } else if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        head = first | static_cast<uint64_t>(last) << 32;
    } else if (n > 0) {
        const auto byte = [p](std::size_t i) {
            return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
        };
        head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    return head;
}

struct StatCounter {
    int kind = STAT_NUMBER;
    std::string name;
    uint64_t head = 0;  // stat_name_head(name)
    timeval updated{};
    std::function<std::size_t()> number_callback;  // kinds 1, 2 with STAT_CALLBACK
    std::function<std::string()> text_callback;    // kind 4 with STAT_CALLBACK
    std::size_t value = 0;
};

class StatGroup {
  public:
    StatGroup(std::string group_name, int group_type)
        : type(group_type), name(std::move(group_name)), head(stat_name_head(name)) {}

    int type;
    std::size_t total = 0;
    std::string name;
    uint64_t head;  // stat_name_head(name)
    int limit = 0;
    int prune_mode = PRUNE_OLDEST;
    timeval updated{};
    std::vector<StatCounter> counters;  // creation order
    RwLock lock;                        // guards everything above but name and type

    // Removes one counter when the group is full (see PRUNE_*). Caller holds
    // `lock`.
    void prune_unlocked();
};

// A counter as read at one moment: callbacks already evaluated.
struct StatValue {
    std::string name;
    int kind = STAT_NUMBER;
    std::size_t value = 0;
    std::string text;  // kind 4
};

struct StatGroupValue {
    std::string name;
    int type = STATGROUP_PLAIN;
    std::size_t total = 0;
    std::vector<StatValue> counters;
};

class Stats {
  public:
    explicit Stats(std::string name = std::string()) : name_(std::move(name)) {}
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    const std::string& name_get() const { return name_; }

    // Adds an empty group at the end; 0 when a group of that name exists.
    int AddGroup(const std::string& name, int type);
    // Adds a counter with value 0 unless one of that name exists (pruning
    // the group first). Returns whether a counter was added; 0 also when the
    // group does not exist.
    int AddCounter(const std::string& group, const std::string& name, int kind);
    // Callback counters: numbers (kinds STAT_NUMBER or STAT_SIZE) and texts
    // (STAT_TEXT). Another kind adds nothing.
    int AddCounter(const std::string& group, const std::string& name, int kind,
                   std::function<std::size_t()> callback);
    int AddCounter(const std::string& group, const std::string& name, int kind,
                   std::function<std::string()> callback);
    // Adds `amount` to the counter and to its group's total; the counter's
    // new value, or 0 when the group or counter does not exist.
    std::size_t Increment(std::string_view group, std::string_view name, std::size_t amount = 1);
    std::size_t Decrement(std::string_view group, std::string_view name, std::size_t amount = 1);
    // Adds the counter when missing, then increments it (run-time names).
    std::size_t AddIncrement(std::string_view group, std::string_view name, std::size_t amount = 1);
    void Limit(const std::string& group, int limit, int prune_mode);

    // Every group with its counters, each group read under its own mutex;
    // callbacks run outside the locks.
    std::vector<StatGroupValue> snapshot();

    // Increment (`create` false) or AddIncrement (`create` true) with the
    // change stamped `now`: the global and a rule's set counting the same
    // event share one clock reading.
    std::size_t add_at(std::string_view group, std::string_view name, std::size_t amount,
                       bool create, const timeval& now);

  private:
    StatGroup* group_find(std::string_view name);
    int counter_add(const std::string& group, StatCounter counter);

    std::string name_;
    std::vector<std::unique_ptr<StatGroup>> groups_;  // fixed once shared
    // Open-addressing index of the groups by name: 1 + position in groups_,
    // 0 for a free slot. Kept at most three-quarters full; a set with more
    // groups than that is searched in order instead.
    static constexpr std::size_t GROUP_SLOTS = 64;
    static constexpr std::size_t GROUP_SLOTS_USED_MAX = GROUP_SLOTS * 3 / 4;
    std::array<uint8_t, GROUP_SLOTS> group_slots_{};
};

// The process-wide set, with its groups and counters (created on first use
// with the system callbacks).
Stats& global_stats();

// A new per-rule record named after the rule, with the per-rule groups.
std::shared_ptr<Stats> userstats_init(const std::string& name);

// Counts in the global set and, when given, in a rule's set too.
void stat_count(Stats* user_stats, std::string_view group, std::string_view name,
                std::size_t amount = 1);
// The same for run-time names (added first, pruned as the group's limit says).
void stat_count_name(Stats* user_stats, std::string_view group, std::string_view name);

// The first seven numbers of /proc/self/statm, in bytes. False (and a log
// line) when the file cannot be read.
struct statm_t {
    std::size_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0, dirty = 0;
};
bool statm_load(statm_t* out);
