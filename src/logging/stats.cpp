/*
 * Keeps named statistics sets: each Stats holds groups found by name, and each group holds a
 * lock-guarded list of counters that are added to, created on first use or bounded by pruning,
 * while some counters read a callback instead of a stored value. Lookups compare a precomputed
 * head of the name before the remaining bytes, and groups are found through a small
 * open-addressing index until there are too many for it. The process-wide set and per-user sets
 * share group and counter names, so stat_count and stat_count_name update both with one time
 * stamp. snapshot copies every group for display.
 */
#include "logging/stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "logging/log.h"

namespace {

timeval now_tv() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

bool older(const timeval& a, const timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Whether a stored name (with its head) is `name` (with `head`).
bool same_name(const std::string& stored, uint64_t stored_head, std::string_view name,
               uint64_t head) {
    // Only the bytes past the eighth are compared, so the head is trusted for the first eight;
    // names of up to eight bytes match on head and length alone.
    if (stored_head != head || stored.size() != name.size()) return false;
    return name.size() <= 8 ||
           std::memcmp(stored.data() + 8, name.data() + 8, name.size() - 8) == 0;
}

// Every caller holds the group's lock, since the returned pointer points into counters.
StatCounter* counter_find(StatGroup& group, std::string_view name) {
    const uint64_t head = stat_name_head(name);
    for (StatCounter& c : group.counters)
        if (same_name(c.name, c.head, name, head)) return &c;
    return nullptr;
}

// Reads one field through a member pointer; a failed read gives 0, and statm_load has already
// logged an error line, so each snapshot with an unreadable file logs again.
std::size_t statm_field(std::size_t statm_t::*field) {
    statm_t s;
    return statm_load(&s) ? s.*field : 0;
}

rusage usage_self() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

// Shows hundredths by truncation: 3 s and 456789 us give 456789 / 10000 = 45, so "3.45 s".
std::string cpu_time_text(const timeval& tv) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld.%02ld s", static_cast<long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec / 10000));
    return buf;
}

// The explicit std::function wrappers pick the callback overloads of AddCounter; those counters
// compute their values at snapshot time, while the plain ones start at zero and are counted by
// stat_count. Limited groups start empty and get counters only through stat_count_name.
void global_groups(Stats& s) {
    s.AddGroup("system", STATGROUP_PLAIN);
    s.AddCounter("system", "user time", STAT_TEXT,
                 std::function<std::string()>([] { return cpu_time_text(usage_self().ru_utime); }));
    s.AddCounter("system", "system time", STAT_TEXT,
                 std::function<std::string()>([] { return cpu_time_text(usage_self().ru_stime); }));
    s.AddCounter("system", "memory resident", STAT_SIZE,
                 std::function<std::size_t()>([] { return statm_field(&statm_t::resident); }));
    s.AddCounter("system", "memory size", STAT_SIZE,
                 std::function<std::size_t()>([] { return statm_field(&statm_t::size); }));
    s.AddCounter("system", "memory shared", STAT_SIZE,
                 std::function<std::size_t()>([] { return statm_field(&statm_t::shared); }));
    s.AddCounter("system", "minor pagefaults", STAT_NUMBER, std::function<std::size_t()>([] {
                     return static_cast<std::size_t>(usage_self().ru_minflt);
                 }));
    s.AddCounter("system", "major pagefaults", STAT_NUMBER, std::function<std::size_t()>([] {
                     return static_cast<std::size_t>(usage_self().ru_majflt);
                 }));

    s.AddGroup("requests", STATGROUP_PLAIN);
    for (const char* c : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s.AddCounter("requests", c, STAT_NUMBER);
    s.AddGroup("network", STATGROUP_PLAIN);
    for (const char* c : {"successful connections", "failed connections", "DNS failures"})
        s.AddCounter("network", c, STAT_NUMBER);
    s.AddCounter("network", "bytes in", STAT_SIZE);
    s.AddCounter("network", "bytes out", STAT_SIZE);
    s.AddCounter("network", "client connections", STAT_NUMBER);
    s.AddGroup("authentication", STATGROUP_PLAIN);
    s.AddCounter("authentication", "failures", STAT_NUMBER);
    for (const char* g : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        s.AddGroup(g, STATGROUP_SHARES);
        s.AddCounter(g, "hit", STAT_NUMBER);
        s.AddCounter(g, "miss", STAT_NUMBER);
    }
    for (const char* g : {"hosts", "mimes", "users", "ip addresses", "refusals"}) {
        s.AddGroup(g, STATGROUP_SHARES);
        s.Limit(g, STAT_LIMIT, PRUNE_OLDEST);
    }
}

}  // namespace

void StatGroup::prune_unlocked() {
    // Runs before one counter is added: nothing happens when limit is 0 or counters.size() + 1 is
    // below it; otherwise one counter goes, the smallest value under PRUNE_SMALLEST and the least
    // recently updated otherwise, ties keeping the earliest in the list.
    if (limit == 0 || counters.size() + 1 < static_cast<std::size_t>(limit)) return;
    auto victim = counters.begin();
    for (auto it = counters.begin(); it != counters.end(); ++it) {
        const bool better = prune_mode == PRUNE_SMALLEST ? it->value < victim->value
                                                         : older(it->updated, victim->updated);
        if (better) victim = it;
    }
    // With limit 1 and no counters the loop never runs and victim is end(), so nothing is erased.
    if (victim != counters.end()) counters.erase(victim);
}

namespace {

// First slot of a name in the group index.
std::size_t group_slot(uint64_t head, std::size_t size, std::size_t slots) {
    // Takes the top six bits of the product, 0 to 63, then reduces them modulo slots; the length
    // is mixed in so names with the same head can land in different slots.
    return static_cast<std::size_t>(((head ^ size) * 0x9E3779B97F4A7C15ULL) >> 58) % slots;
}

}  // namespace

StatGroup* Stats::group_find(std::string_view name) {
    const uint64_t head = stat_name_head(name);
    // Past this count the index is no longer filled, so every group is searched in insertion
    // order.
    if (groups_.size() > GROUP_SLOTS_USED_MAX) {
        for (auto& g : groups_)
            if (same_name(g->name, g->head, name, head)) return g.get();
        return nullptr;
    }
    // The index always has a free slot, which ends every probe.
    for (std::size_t i = group_slot(head, name.size(), GROUP_SLOTS); group_slots_[i] != 0;
         i = (i + 1) % GROUP_SLOTS) {
        // Slots hold a group's index plus one, with 0 marking a free slot; a clash moves the probe
        // to the next slot, wrapping at GROUP_SLOTS.
        StatGroup* g = groups_[group_slots_[i] - 1u].get();
        if (same_name(g->name, g->head, name, head)) return g;
    }
    return nullptr;
}

int Stats::AddGroup(const std::string& name, int type) {
    // A duplicate name returns 0 and leaves the existing group as it is.
    if (group_find(name)) return 0;
    groups_.push_back(std::make_unique<StatGroup>(name, type));
    if (groups_.size() <= GROUP_SLOTS_USED_MAX) {
        std::size_t i = group_slot(groups_.back()->head, name.size(), GROUP_SLOTS);
        while (group_slots_[i] != 0) i = (i + 1) % GROUP_SLOTS;
        // Stores the new group's index plus one as a byte, as group_find reads it.
        group_slots_[i] = static_cast<uint8_t>(groups_.size());
    }
    return 1;
}

int Stats::counter_add(const std::string& group, StatCounter counter) {
    StatGroup* g = group_find(group);
    if (!g) return 0;
    std::lock_guard<RwLock> hold(g->lock);
    // A duplicate name returns 0 before pruning, so a refused add never removes a counter.
    if (counter_find(*g, counter.name)) return 0;
    // Pruning before the push means the new counter is never the one removed.
    g->prune_unlocked();
    counter.head = stat_name_head(counter.name);
    counter.updated = now_tv();
    g->counters.push_back(std::move(counter));
    return 1;
}

int Stats::AddCounter(const std::string& group, const std::string& name, int kind) {
    StatCounter c;
    c.kind = kind;
    c.name = name;
    return counter_add(group, std::move(c));
}

int Stats::AddCounter(const std::string& group, const std::string& name, int kind,
                      std::function<std::size_t()> callback) {
    // A numeric callback is accepted only for number or size counters, and a text one only for
    // STAT_TEXT; any other kind returns 0 and adds nothing.
    if (kind != STAT_NUMBER && kind != STAT_SIZE) return 0;
    StatCounter c;
    c.kind = kind | STAT_CALLBACK;
    c.name = name;
    c.number_callback = std::move(callback);
    return counter_add(group, std::move(c));
}

int Stats::AddCounter(const std::string& group, const std::string& name, int kind,
                      std::function<std::string()> callback) {
    if (kind != STAT_TEXT) return 0;
    StatCounter c;
    c.kind = kind | STAT_CALLBACK;
    c.name = name;
    c.text_callback = std::move(callback);
    return counter_add(group, std::move(c));
}

std::size_t Stats::add_at(std::string_view group, std::string_view name, std::size_t amount,
                          bool create, const timeval& now) {
    StatGroup* g = group_find(group);
    // Empty names are never created; a missing group, or a missing counter without create, returns
    // 0.
    if (!g || (create && name.empty())) return 0;
    std::lock_guard<RwLock> hold(g->lock);
    StatCounter* c = counter_find(*g, name);
    if (!c) {
        if (!create) return 0;
        g->prune_unlocked();
        StatCounter fresh;
        fresh.name = name;
        fresh.head = stat_name_head(name);
        g->counters.push_back(std::move(fresh));
        c = &g->counters.back();
    }
    c->value += amount;
    g->total += amount;
    // Both time stamps take the caller's now, so stat_count gives the global and user counters the
    // same time.
    c->updated = g->updated = now;
    return c->value;
}

std::size_t Stats::Increment(std::string_view group, std::string_view name, std::size_t amount) {
    return add_at(group, name, amount, false, now_tv());
}

std::size_t Stats::Decrement(std::string_view group, std::string_view name, std::size_t amount) {
    // Never creates or prunes; a missing group or name returns 0.
    StatGroup* g = group_find(group);
    if (!g) return 0;
    std::lock_guard<RwLock> hold(g->lock);
    StatCounter* c = counter_find(*g, name);
    if (!c) return 0;
    c->value -= amount;
    g->total -= amount;
    c->updated = g->updated = now_tv();
    return c->value;
}

std::size_t Stats::AddIncrement(std::string_view group, std::string_view name, std::size_t amount) {
    return add_at(group, name, amount, true, now_tv());
}

void Stats::Limit(const std::string& group, int limit, int prune_mode) {
    StatGroup* g = group_find(group);
    if (!g) return;
    // No counter is removed here; pruning happens at later adds, one counter each time.
    std::lock_guard<RwLock> hold(g->lock);
    g->limit = limit;
    g->prune_mode = prune_mode;
}

std::vector<StatGroupValue> Stats::snapshot() {
    std::vector<StatGroupValue> out;
    for (auto& g : groups_) {
        StatGroupValue gv;
        gv.name = g->name;
        gv.type = g->type;
        std::vector<StatCounter> copy;
        {
            std::lock_guard<RwLock> hold(g->lock);
            gv.total = g->total;
            copy = g->counters;
        }
        for (StatCounter& c : copy) {
            StatValue v;
            v.name = c.name;
            // The callback bit is cleared for display, and a callback's result replaces the stored
            // value.
            v.kind = c.kind & ~STAT_CALLBACK;
            v.value = c.value;
            if ((c.kind & STAT_CALLBACK) && c.number_callback) v.value = c.number_callback();
            if ((c.kind & STAT_CALLBACK) && c.text_callback) v.text = c.text_callback();
            gv.counters.push_back(std::move(v));
        }
        out.push_back(std::move(gv));
    }
    return out;
}

Stats& global_stats() {
    // A function-local static is built once, even when threads race to the first call.
    static Stats* set = [] {
        auto* s = new Stats("global");  // lives for the whole process
        global_groups(*s);
        return s;
    }();
    return *set;
}

// Per-user sets carry a subset of the global groups under the same names; updates to groups they
// lack, such as network or users, return 0 there.
std::shared_ptr<Stats> userstats_init(const std::string& name) {
    auto s = std::make_shared<Stats>(name);
    s->AddGroup("requests", STATGROUP_PLAIN);
    for (const char* c : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s->AddCounter("requests", c, STAT_NUMBER);
    for (const char* g : {"cache", "cache refresh"}) {
        s->AddGroup(g, STATGROUP_SHARES);
        s->AddCounter(g, "hit", STAT_NUMBER);
        s->AddCounter(g, "miss", STAT_NUMBER);
    }
    for (const char* g : {"hosts", "mimes"}) {
        s->AddGroup(g, STATGROUP_SHARES);
        s->Limit(g, STAT_LIMIT, PRUNE_OLDEST);
    }
    return s;
}

// Adds only to counters that already exist, in the global set and, when given, the user's set.
void stat_count(Stats* user_stats, std::string_view group, std::string_view name,
                std::size_t amount) {
    const timeval now = now_tv();
    global_stats().add_at(group, name, amount, false, now);
    if (user_stats) user_stats->add_at(group, name, amount, false, now);
}

// Counts one occurrence of name in each set, creating the counter, and pruning when the group is
// limited.
void stat_count_name(Stats* user_stats, std::string_view group, std::string_view name) {
    const timeval now = now_tv();
    global_stats().add_at(group, name, 1, true, now);
    if (user_stats) user_stats->add_at(group, name, 1, true, now);
}

bool statm_load(statm_t* out) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) {
        putlog(LOG_ERRORS, "failed to open /proc/self/statm");
        return false;
    }
    statm_t s;
    const int n = std::fscanf(f, "%zu %zu %zu %zu %zu %zu %zu", &s.size, &s.resident, &s.shared,
                              &s.text, &s.library, &s.data, &s.dirty);
    std::fclose(f);
    // Seven fields are expected; on any shortfall out is left untouched.
    if (n != 7) {
        putlog(LOG_ERRORS, "failed to read from /proc/self/statm");
        return false;
    }
    // statm reports pages, so multiplying by the page size turns every field into bytes: 2500
    // resident pages of 4096 bytes give 10240000.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t* p : {&s.size, &s.resident, &s.shared, &s.text, &s.library, &s.data, &s.dirty})
        *p *= page;
    *out = s;
    return true;
}
