#include "http/blowfish.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

// Published test vectors for Blowfish (Schneier / Eric Young).
TEST(Blowfish, KnownVectors) {
  struct Case {
    uint64_t key, plain, cipher;
  };
  const Case cases[] = {
      {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
      {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
      {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
      {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
      {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
  };
  for (const auto& c : cases) {
    Blowfish bf(bytes(c.key));
    uint32_t l = static_cast<uint32_t>(c.plain >> 32), r = static_cast<uint32_t>(c.plain);
    bf.encrypt(l, r);
    EXPECT_EQ((static_cast<uint64_t>(l) << 32) | r, c.cipher) << std::hex << c.key;
    bf.decrypt(l, r);
    EXPECT_EQ((static_cast<uint64_t>(l) << 32) | r, c.plain);
  }
}

TEST(Blowfish, EncryptText) {
  std::string a = blowfish_encrypt("key", "password");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(blowfish_encrypt("key", "password"), a);
  EXPECT_NE(blowfish_encrypt("key2", "password"), a);
  EXPECT_EQ(blowfish_encrypt("key", "password1").size(), 24u);  // zero-padded second block
  // A block that starts with a zero byte ends the text.
  EXPECT_EQ(blowfish_encrypt("key", std::string("password\0abc", 12)), a);
  EXPECT_EQ(blowfish_encrypt("key", ""), "");
}

}  // namespace
