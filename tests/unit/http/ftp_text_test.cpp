#include "http/ftp_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(Ftp, ModeAndPort) {
  EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755u);
  EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 04000u | 02000u | 01000u | 0755u);
  EXPECT_EQ(mode_parse("-rw-"), 0u);
  auto a = ftpport_parse("192,168,1,2,4,1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ntohl(a->sin_addr.s_addr), 0xC0A80102u);
  EXPECT_EQ(ntohs(a->sin_port), 1025);
  EXPECT_EQ(ftpport_create(*a), "192,168,1,2,4,1");
  for (const char* bad : {"1,2,3,4,5", "1,2,3,4,5,6,7", "1,2,3,256,5,6", "a,2,3,4,5,6", ""})
    EXPECT_FALSE(ftpport_parse(bad).has_value()) << bad;
}

}  // namespace
