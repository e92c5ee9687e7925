#include "proxy/proto_http.h"

#include <gtest/gtest.h>

namespace {

TEST(ProtoHttp, AllowanceTake) {
    struct Case {
        uint32_t allowance;
        uint32_t bytes;
        uint32_t left;
        bool exhausted;
    };
    const Case cases[] = {
        // Unlimited stays unlimited, however much is taken.
        {ALLOWANCE_UNLIMITED, 1, ALLOWANCE_UNLIMITED, false},
        {ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, false},
        {100, 40, 60, false},
        // The block that uses up the rest stops the transfer.
        {100, 100, 0, true},
        {100, 150, 0, true},
        {ALLOWANCE_UNLIMITED - 1, ALLOWANCE_UNLIMITED - 1, 0, true},
    };
    for (const Case& c : cases) {
        uint32_t allowance = c.allowance;
        EXPECT_EQ(allowance_take(allowance, c.bytes), c.exhausted) << c.allowance << " - " << c.bytes;
        EXPECT_EQ(allowance, c.left) << c.allowance << " - " << c.bytes;
    }
    // Many blocks in a row never wear an unlimited allowance down.
    uint32_t allowance = ALLOWANCE_UNLIMITED;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(allowance_take(allowance, 0x7FFFFFFFu));
    EXPECT_EQ(allowance, ALLOWANCE_UNLIMITED);
}

}  // namespace
