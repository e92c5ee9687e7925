// Reading the cache page's form: months, time bounds and size ranges.
#include "cache/cache_admin.h"

#include <gtest/gtest.h>

#include <limits>

#include "tz_guard.h"

namespace {

// Names match without regard to case and give a month counted from 0. An unknown, empty or cut-off
// name falls back to 0.
TEST(CacheAdminForm, MonthNamesWithoutCaseAndUnknownIsJanuary) {
    const struct {
        const char* name;
        int month;
    } cases[] = {{"January", 0}, {"june", 5}, {"DECEMBER", 11},
                 {"Smarch", 0},  {"", 0},     {"Decembe", 0}};
    for (const auto& c : cases) EXPECT_EQ(month_index(c.name), c.month) << c.name;
}

TEST(CacheAdminForm, BoundsTakeDefaultsForMissingInvalidOrCheckedFields) {
    std::tm now_tm{};
    now_tm.tm_year = 2026 - 1900;
    now_tm.tm_mon = 11;
    now_tm.tm_mday = 13;
    now_tm.tm_hour = 9;
    now_tm.tm_min = 7;
    const std::time_t now = timegm(&now_tm);

    // With no fields, the after bounds fall back to the epoch and the before bounds to now, with
    // months counted from 0. The size range spans every size.
    InterfaceParams empty;
    const CacheFilter none = filter_read(empty, now);
    EXPECT_FALSE(none.show);
    EXPECT_EQ(none.modified_after.year, 1970);
    EXPECT_EQ(none.modified_after.day, 1);
    EXPECT_EQ(none.modified_before.year, 2026);
    EXPECT_EQ(none.modified_before.month, 11);
    EXPECT_EQ(none.modified_before.minute, 7);
    EXPECT_EQ(none.min_size, 0u);
    EXPECT_EQ(none.max_size, std::numeric_limits<uint64_t>::max());

    // The month is read by its name. A day of 40 is out of range and the hour is not a number, so
    // both take their defaults. A checked epoch or current-time box overrides its year. Sizes take
    // K and M suffixes of 1024.
    InterfaceParams p{{"mamonth", "march"}, {"maday", "40"},    {"mayear", "2020"},
                      {"mahour", "x"},      {"maminute", "30"}, {"aayear", "2021"},
                      {"aaepoch", "on"},    {"mbyear", "2022"}, {"mbcurtime", "on"},
                      {"minsize", "2K"},    {"maxsize", "1M"}};
    const CacheFilter f = filter_read(p, now);
    EXPECT_EQ(f.modified_after.month, 2);
    EXPECT_EQ(f.modified_after.day, 1);  // out of range
    EXPECT_EQ(f.modified_after.year, 2020);
    EXPECT_EQ(f.modified_after.hour, 0);  // not a number
    EXPECT_EQ(f.modified_after.minute, 30);
    EXPECT_EQ(f.accessed_after.year, 1970);   // epoch checkbox wins
    EXPECT_EQ(f.modified_before.year, 2026);  // current-time checkbox wins
    EXPECT_EQ(f.min_size, 2048u);
    EXPECT_EQ(f.max_size, 1024u * 1024u);

    // allsizes overrides both size fields, whatever they hold.
    p["allsizes"] = "on";
    const CacheFilter all = filter_read(p, now);
    EXPECT_EQ(all.min_size, 0u);
    EXPECT_EQ(all.max_size, std::numeric_limits<uint64_t>::max());
    // A bound keeps whole minutes, so its time is now less the seconds, which are 0 here.
    EXPECT_EQ(bound_time(all.modified_before), now - now_tm.tm_sec);
}

TEST(CacheAdminForm, BoundsAreUtcWhateverTheLocalZone) {
    // The local zone is New York, yet every field below is read in UTC. bound_time drops the 20
    // seconds past the minute.
    const TzGuard zone(NEW_YORK_TZ);
    const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT (17:13 in New York)
    InterfaceParams empty;
    const CacheBound b = bound_read(empty, "mb", false, now);
    EXPECT_EQ(b.year, 2023);
    EXPECT_EQ(b.month, 10);
    EXPECT_EQ(b.day, 14);
    EXPECT_EQ(b.hour, 22);
    EXPECT_EQ(b.minute, 13);
    EXPECT_EQ(bound_time(b), now - 20);
    EXPECT_EQ(bound_time({0, 1, 1970, 0, 0}), 0);
}

}  // namespace
