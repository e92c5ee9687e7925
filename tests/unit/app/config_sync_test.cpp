// The master's Last-Modified date as a slave reads it.
#include "app/config_sync.h"

#include <gtest/gtest.h>

#include "tz_guard.h"

namespace {

TEST(ConfigSyncDate, GmtDateIsReadAsUtcWhateverTheLocalZone) {
    const struct {
        const char* text;
        time_t when;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},  // winter in New York
        {"Sun, 05 Jul 2026 09:00:00 GMT", 1783242000},  // summer in New York
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"yesterday", -1},
        {"", -1},
    };
    for (const char* zone : {"UTC0", NEW_YORK_TZ}) {
        const TzGuard tz(zone);
        for (const auto& c : cases)
            EXPECT_EQ(config_sync_date_parse(c.text), c.when) << zone << " " << c.text;
    }
}

}  // namespace
