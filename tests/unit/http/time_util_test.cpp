#include "http/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tz_guard.h"

namespace {

TEST(Times, TimevalHelpers) {
    timeval a{10, 900000}, b{12, 100000};
    EXPECT_EQ(timeval_diff_us(a, b), 1200000);
    EXPECT_EQ(timeval_diff_ms(a, b), 1200);
    EXPECT_EQ(timeval_cmp(a, b), -1);
    EXPECT_EQ(timeval_cmp(b, a), 1);
    EXPECT_EQ(timeval_cmp(a, a), 0);
    EXPECT_EQ(timeval_to_string(timeval{3723, 450000}), "01:02:03.45");
}

time_t utc(int y, int mon, int d, int h) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    return timegm(&t);
}

TEST(Times, GmtOffsetConvention) {
    struct Case {
        const char* tz;
        time_t when;
        long offset;
    };
    const Case cases[] = {
        {"UTC0", utc(2026, 1, 15, 12), 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 1, 15, 12), -3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 7, 15, 12), -7200},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 7, 15, 12), 14400},
    };
    for (const auto& c : cases) {
        TzGuard tz(c.tz);
        long off = gmtoffset_compute(c.when);
        EXPECT_EQ(off, c.offset) << c.tz;
        // Local conversion of time + offset shows the UTC fields ...
        time_t shifted = c.when + off;
        struct tm local {
        }, gm{};
        localtime_r(&shifted, &local);
        gmtime_r(&c.when, &gm);
        EXPECT_EQ(local.tm_hour, gm.tm_hour) << c.tz;
        EXPECT_EQ(local.tm_mday, gm.tm_mday) << c.tz;
        // ... and mktime of parsed UTC fields minus the offset is the time.
        gm.tm_isdst = -1;
        EXPECT_EQ(mktime(&gm) - off, c.when) << c.tz;
    }
}

TEST(Times, HttpDate) {
    struct Case {
        time_t when;
        const char* text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {utc(2026, 7, 5, 9), "Sun, 05 Jul 2026 09:00:00 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_date(c.when), c.text);
        // A time shifted by the host's offset gives the same text in any zone.
        for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
            TzGuard tz(zone);
            EXPECT_EQ(http_date_shifted(c.when + gmtoffset_compute(c.when)), c.text) << zone;
        }
    }
}

}  // namespace
