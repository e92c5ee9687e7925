// Statistics counters: groups, increments, shares and pruning.
#include "logging/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Scans the snapshot for the first group whose name is exactly `name` and returns a pointer into
// `all`, so the pointer is valid only while that vector lives; nullptr when no group has the name.
const StatGroupValue* group_of(const std::vector<StatGroupValue>& all, const std::string& name) {
    for (const auto& g : all)
        if (g.name == name) return &g;
    return nullptr;
}

// Collects a group's counter names in snapshot order, which lets a test compare the order in which
// counters were added.
std::vector<std::string> names(const StatGroupValue& g) {
    std::vector<std::string> out;
    for (const auto& c : g.counters) out.push_back(c.name);
    return out;
}

// AddGroup and AddCounter return 1 when they add something and 0 for a duplicate or a missing
// group. Increment and Decrement return the counter's new value, or 0 when the group or counter is
// missing.
TEST(Stats, IncrementDecrementAndMissingCounters) {
    Stats s;
    EXPECT_EQ(s.AddGroup("cache", STATGROUP_SHARES), 1);
    EXPECT_EQ(s.AddGroup("cache", STATGROUP_PLAIN), 0);
    EXPECT_EQ(s.AddCounter("cache", "hit", STAT_NUMBER), 1);
    EXPECT_EQ(s.AddCounter("cache", "miss", STAT_NUMBER), 1);
    EXPECT_EQ(s.AddCounter("nogroup", "x", STAT_NUMBER), 0);
    EXPECT_EQ(s.Increment("cache", "hit"), 1u);
    EXPECT_EQ(s.Increment("cache", "hit", 4), 5u);
    // A failed revalidation turns a hit into a miss.
    EXPECT_EQ(s.Decrement("cache", "hit"), 4u);
    EXPECT_EQ(s.Increment("cache", "miss"), 1u);
    EXPECT_EQ(s.Increment("cache", "nosuch"), 0u);
    EXPECT_EQ(s.Increment("nogroup", "hit"), 0u);
    EXPECT_EQ(s.AddCounter("cache", "hit", STAT_NUMBER), 0);  // existing keeps its value
    // The total of 5 is hit (4) plus miss (1). The re-added "hit" kept its value of 4 and its
    // first place.
    const auto snap = s.snapshot();
    const StatGroupValue* g = group_of(snap, "cache");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->total, 5u);
    EXPECT_EQ(g->counters[0].value, 4u);
    EXPECT_EQ(names(*g), (std::vector<std::string>{"hit", "miss"}));
}

// Look-ups compare a summary of the name before its bytes: names alike in
// their first bytes, their last bytes or their length must stay apart, with
// few groups and with more than the group index holds.
TEST(Stats, GroupsAndCountersAreFoundByTheirExactName) {
    // Index 0 serves only as a group name: the counter loops below start at 1, so each group gets
    // the other 23 names as counters.
    const std::vector<std::string> alike = {"",
                                            "a",
                                            "b",
                                            "ab",
                                            "ba",
                                            "aba",
                                            "abb",
                                            "abcd",
                                            "abce",
                                            "bbcd",
                                            "abcdefg",
                                            "abcdefh",
                                            "abcdefgh",
                                            "abcdefgi",
                                            "abcdefghX",
                                            "abcdefghY",
                                            "abcdefgh12345678",
                                            "abcdefgh12345679",
                                            "hosts",
                                            "hostS",
                                            "cache",
                                            "cache refresh",
                                            "cache refresh ",
                                            "ip addresses"};
    // With 60 extra groups the list grows from 24 to 84 groups, which is more than the group index
    // holds.
    for (std::size_t extra : {std::size_t{0}, std::size_t{60}}) {
        Stats s;
        std::vector<std::string> groups = alike;
        for (std::size_t i = 0; i < extra; ++i) groups.push_back("group " + std::to_string(i));
        // Each name is streamed with the failed expectation, so a name that collides with another
        // is reported by name. The second pass must return 0 for every one.
        for (const std::string& g : groups) EXPECT_EQ(s.AddGroup(g, STATGROUP_PLAIN), 1) << g;
        for (const std::string& g : groups) EXPECT_EQ(s.AddGroup(g, STATGROUP_PLAIN), 0) << g;
        // Every group counts every name of the list once per position.
        for (std::size_t gi = 0; gi < groups.size(); ++gi)
            for (std::size_t ni = 1; ni < alike.size(); ++ni)
                EXPECT_EQ(s.AddIncrement(groups[gi], alike[ni], gi + ni), gi + ni);
        // Missing groups and missing counters must still give 0, even with every alike name
        // present.
        EXPECT_EQ(s.Increment("no such group", "a"), 0u);
        EXPECT_EQ(s.Increment(groups.back(), "no such name"), 0u);
        // The snapshot keeps groups and counters in the order they were added. Each counter holds
        // gi + ni, a value unique to its pair, so a mix-up shows as a wrong number. For example,
        // group "a" (gi 1) must hold "ab" (ni 3) as its third counter, at index 2, with the value
        // 4.
        const auto snap = s.snapshot();
        ASSERT_EQ(snap.size(), groups.size());
        for (std::size_t gi = 0; gi < groups.size(); ++gi) {
            EXPECT_EQ(snap[gi].name, groups[gi]);
            ASSERT_EQ(snap[gi].counters.size(), alike.size() - 1) << groups[gi];
            for (std::size_t ni = 1; ni < alike.size(); ++ni) {
                EXPECT_EQ(snap[gi].counters[ni - 1].name, alike[ni]);
                EXPECT_EQ(snap[gi].counters[ni - 1].value, gi + ni);
            }
        }
    }
}

// A callback is accepted only when its result kind fits the counter type: a size callback goes
// with STAT_SIZE and a text callback with STAT_TEXT. The refused names "n" and "t" can be added
// again with the fitting type. That, and "n" being counters[0], shows a refusal leaves nothing
// behind. The snapshot holds the callbacks' results, 7 and "x".
TEST(Stats, CallbackKindsOutsideTheirTypeAddNothing) {
    Stats s;
    s.AddGroup("system", STATGROUP_PLAIN);
    EXPECT_EQ(s.AddCounter("system", "n", STAT_TEXT,
                           std::function<std::size_t()>([] { return std::size_t{7}; })),
              0);
    EXPECT_EQ(s.AddCounter("system", "t", STAT_NUMBER,
                           std::function<std::string()>([] { return std::string("x"); })),
              0);
    EXPECT_EQ(s.AddCounter("system", "n", STAT_SIZE,
                           std::function<std::size_t()>([] { return std::size_t{7}; })),
              1);
    EXPECT_EQ(s.AddCounter("system", "t", STAT_TEXT,
                           std::function<std::string()>([] { return std::string("x"); })),
              1);
    const auto snap = s.snapshot();
    EXPECT_EQ(snap[0].counters[0].value, 7u);
    EXPECT_EQ(snap[0].counters[1].text, "x");
}

// One pruning scenario: the group's limit and prune mode, how many names are added, later bumps,
// the name added last, names that must be gone, and the counter count expected afterwards.
struct PruneCase {
    const char* what;
    int limit;
    int mode;
    int added;                               // names n0, n1, ... added in order
    std::vector<std::pair<int, int>> bumps;  // (name index, amount) after adding
    const char* newcomer;
    std::vector<std::string> gone;
    std::size_t size_after;
};

// Worked cases: in "oldest", n0..n3 are added and n0 is bumped, so n1 is the least recently
// changed and goes when "new" arrives, which leaves 4 counters. In "smallest", every name gets the
// same first increment and then bumps of 3, 1, 2 and 5, so n1 is the smallest. In "below limit", 3
// + 1 = 4 counters fit under limit 5. A limit of 0 prunes nothing: 20 + 1 = 21.
TEST(Stats, Pruning) {
    const PruneCase cases[] = {
        // A group with limit N holds at most N - 1 counters; the least recently
        // changed one goes (the first in order on a tie).
        {"oldest", 5, PRUNE_OLDEST, 4, {{0, 1}}, "new", {"n1"}, 4},
        {"below limit", 5, PRUNE_OLDEST, 3, {}, "new", {}, 4},
        {"smallest", 5, PRUNE_SMALLEST, 4, {{0, 3}, {1, 1}, {2, 2}, {3, 5}}, "new", {"n1"}, 4},
        {"no limit", 0, PRUNE_OLDEST, 20, {}, "new", {}, 21},
    };
    for (const PruneCase& c : cases) {
        Stats s;
        s.AddGroup("hosts", STATGROUP_SHARES);
        s.Limit("hosts", c.limit, c.mode);
        for (int i = 0; i < c.added; ++i) {
            s.AddIncrement("hosts", "n" + std::to_string(i));
            usleep(1000);  // distinct change stamps
        }
        for (const auto& [idx, amount] : c.bumps) {
            s.Increment("hosts", "n" + std::to_string(idx), static_cast<std::size_t>(amount));
            usleep(1000);
        }
        // The newcomer is added last and must survive pruning as the final counter.
        s.AddIncrement("hosts", c.newcomer);
        const auto snap = s.snapshot();
        const auto got = names(snap[0]);
        EXPECT_EQ(got.size(), c.size_after) << c.what;
        EXPECT_EQ(got.back(), c.newcomer) << c.what;
        for (const std::string& g : c.gone)
            EXPECT_EQ(std::find(got.begin(), got.end(), g), got.end()) << c.what << ": " << g;
    }
}

// 250 distinct hosts are counted into a fresh set; only 99 stay, and the latest, host249, is among
// them. The process-wide set is checked only for an upper bound, since its contents depend on what
// else ran.
TEST(Stats, HostsGroupNeverExceeds99) {
    auto rule = userstats_init("rule");
    for (int i = 0; i < 250; ++i) stat_count_name(rule.get(), "hosts", "host" + std::to_string(i));
    const auto snap = rule->snapshot();
    const StatGroupValue* hosts = group_of(snap, "hosts");
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->counters.size(), 99u);
    EXPECT_EQ(hosts->counters.back().name, "host249");
    const auto global = global_stats().snapshot();
    EXPECT_LE(group_of(global, "hosts")->counters.size(), 99u);
}

// The process-wide set has a fixed group order. counters[2] of "system" is positive only if the
// memory reading gave a number.
TEST(Stats, GlobalSetLayout) {
    const auto snap = global_stats().snapshot();
    std::vector<std::string> groups;
    for (const auto& g : snap) groups.push_back(g.name);
    EXPECT_EQ(groups,
              (std::vector<std::string>{"system", "requests", "network", "authentication",
                                        "DNS cache", "cache", "cache refresh", "connection pool",
                                        "hosts", "mimes", "users", "ip addresses", "refusals"}));
    EXPECT_GT(group_of(snap, "system")->counters[2].value,
              0u);  // memory resident, from /proc/self/statm
}

}  // namespace
