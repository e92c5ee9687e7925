#include "http/connect_error.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectError, TemplateNames) {
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(7), "unknown");
}

}  // namespace
