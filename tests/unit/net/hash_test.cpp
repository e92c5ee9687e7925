#include "net/hash.h"

#include <gtest/gtest.h>

namespace {

TEST(Hash, KeyTakesBytesAsSigned) {
    // Worked by hand: c = -23 (0xE9): 20*c + 8111 + (c>>2) + (c>>4)
    // = -460 + 8111 - 6 - 2 = 7643.
    EXPECT_EQ(hash_key(100000, "\xE9"), 7643u);
    // 'a' = 97: 1940 + 8111 + 24 + 6 = 10081.
    EXPECT_EQ(hash_key(100000, "a"), 10081u);
    EXPECT_EQ(hash_key(8111, "a"), 10081u % 8111);
    EXPECT_EQ(hash_key(8111, ""), 0u);
    // Many high bytes: the sum goes negative and is taken as unsigned.
    const std::string high(3, '\xFF');  // c = -1: -20 + 8111 - 1 - 1 = 8089 each
    EXPECT_EQ(hash_key(4294967295u, high), 3u * 8089u);
    const std::string low(1000, '\x80');  // c = -128: -2560 + 8111 - 32 - 8 = 5511
    EXPECT_EQ(hash_key(7, low), (1000u * 5511u) % 7);
}

TEST(Hash, InsertSearchIsCaseInsensitiveAndKeepsFirst) {
    auto t = hash_create(13);
    EXPECT_TRUE(hash_insert(*t, "Example.COM", "1.2.3.4", 100));
    EXPECT_FALSE(hash_insert(*t, "example.com", "5.6.7.8", 200));
    HASH_ENTRY* e = hash_search(*t, "EXAMPLE.com");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, "1.2.3.4");
    EXPECT_EQ(e->stored, 100);
    EXPECT_TRUE(hash_purge(*t, "example.COM"));
    EXPECT_EQ(hash_search(*t, "example.com"), nullptr);
    EXPECT_FALSE(hash_purge(*t, "example.com"));
}

TEST(Hash, ChainsKeepInsertionOrderAndExpireByAge) {
    auto t = hash_create(1);  // every name in one chain
    hash_insert(*t, "a", "1", 0);
    hash_insert(*t, "b", "2", 50);
    hash_insert(*t, "c", "3", 100);
    ASSERT_EQ(t->buckets[0].size(), 3u);
    EXPECT_EQ(t->buckets[0].back().name, "c");
    EXPECT_EQ(hash_expire(*t, 60, 120), 2);  // a (120 s old) and b (70 s old)
    EXPECT_NE(hash_search(*t, "c"), nullptr);
    EXPECT_EQ(hash_search(*t, "b"), nullptr);
}

}  // namespace
