#include "logging/log.h"

#include <gtest/gtest.h>

TEST(Log, LevelBitsAreDistinct) { EXPECT_EQ(LOG_ERRORS | LOG_NETWORK, 0x2000002); }
