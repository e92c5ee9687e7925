// The password cache: keyed hashes instead of passwords, verdicts, expiry
// with an injected clock, and the bucket function.
#include "auth/password_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/access.h"

namespace {

// The time lives behind a shared_ptr that the clock lambda copies, so moving *now in a test moves
// the cache's clock too.
struct FakeClock {
    std::shared_ptr<time_t> now = std::make_shared<time_t>(1000);
    PasswordCache::Clock clock() {
        auto p = now;
        return [p] { return *p; };
    }
};

// Each verdict belongs to the exact user and password. A change of case in either, or the same
// characters split at another place, finds nothing.
TEST(PasswordCache, RemembersVerdictsPerExactPair) {
    FakeClock t;
    // The arguments are the bucket count and the lifetime in seconds, as the one-bucket case and
    // the expiry test show.
    PasswordCache cache(7, 600, t.clock());
    cache.update("alice", "secret", PASSWORD_ACCEPTED);
    cache.update("alice", "wrong", PASSWORD_REFUSED);
    EXPECT_EQ(cache.check("alice", "secret"), PASSWORD_ACCEPTED);
    EXPECT_EQ(cache.check("alice", "wrong"), PASSWORD_REFUSED);
    EXPECT_EQ(cache.check("alice", "Secret"), PASSWORD_UNKNOWN);
    EXPECT_EQ(cache.check("ALICE", "secret"), PASSWORD_UNKNOWN);
    EXPECT_EQ(cache.check("alic", "esecret"), PASSWORD_UNKNOWN);  // no other split
    EXPECT_EQ(cache.check("alice", ""), PASSWORD_UNKNOWN);
}

TEST(PasswordCache, UpdateReplacesTheEntryOfThePair) {
    FakeClock t;
    PasswordCache cache(7, 600, t.clock());
    cache.update("bob", "pw", PASSWORD_REFUSED);
    cache.update("bob", "pw", PASSWORD_ACCEPTED);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.check("bob", "pw"), PASSWORD_ACCEPTED);
}

// Carol is stored at 1000 and dave at 1300. At 1599 carol is 599 seconds old and is kept. At 1600
// she reaches the lifetime and clean drops her, so an entry goes once its age equals the lifetime.
// Dave goes the same way at 1900.
TEST(PasswordCache, EntriesExpireAfterTheirLifetime) {
    FakeClock t;
    PasswordCache cache(7, 600, t.clock());
    cache.update("carol", "pw", PASSWORD_ACCEPTED);
    *t.now += 300;
    cache.update("dave", "pw", PASSWORD_REFUSED);
    *t.now += 299;
    cache.clean();
    EXPECT_EQ(cache.check("carol", "pw"), PASSWORD_ACCEPTED);
    *t.now += 1;  // carol is now exactly 600 s old
    cache.clean();
    EXPECT_EQ(cache.check("carol", "pw"), PASSWORD_UNKNOWN);
    EXPECT_EQ(cache.check("dave", "pw"), PASSWORD_REFUSED);
    *t.now += 300;
    cache.clean();
    EXPECT_EQ(cache.size(), 0u);
}

// With one bucket, erin and frank share it. Each user_remove call takes one of erin's entries and
// returns 1, then returns 0 once none is left; frank's entry stays.
TEST(PasswordCache, UserRemoveTakesOneEntryOfThatUser) {
    FakeClock t;
    PasswordCache cache(1, 600, t.clock());  // one bucket: every user collides
    cache.update("erin", "a", PASSWORD_ACCEPTED);
    cache.update("erin", "b", PASSWORD_REFUSED);
    cache.update("frank", "a", PASSWORD_ACCEPTED);
    EXPECT_EQ(cache.user_remove("erin"), 1);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.user_remove("erin"), 1);
    EXPECT_EQ(cache.user_remove("erin"), 0);
    EXPECT_EQ(cache.check("frank", "a"), PASSWORD_ACCEPTED);
}

TEST(PasswordCache, TwoCachesUseDifferentKeys) {
    // Each process (here: each cache) draws its own key, so equal pairs in
    // two caches never share a digest; both still verify their own entries.
    PasswordCache a(3, 600), b(3, 600);
    a.update("u", "p", PASSWORD_ACCEPTED);
    EXPECT_EQ(a.check("u", "p"), PASSWORD_ACCEPTED);
    EXPECT_EQ(b.check("u", "p"), PASSWORD_UNKNOWN);
}

TEST(PasswordCacheBucket, FollowsTheSignedByteSum) {
    EXPECT_EQ(password_cache_bucket("", 8111, 8111), 0u);
    // "a" = 97: 8111 + 1940 + 24 + 6 = 10081 -> 10081 % 8111 = 1970.
    EXPECT_EQ(password_cache_bucket("a", 8111, 8111), 1970u);
    // "ab": 10081 + (8111 + 1960 + 24 + 6) = 20182 -> 20182 % 8111 = 3960.
    EXPECT_EQ(password_cache_bucket("ab", 8111, 8111), 3960u);
    // A byte above 127 counts negative: -1 gives 8111 - 20 - 1 - 1 = 8089.
    EXPECT_EQ(password_cache_bucket("\xff", 8111, 8111), 8089u);
    // Three bytes above 127 give a negative sum, yet the index still falls below the bucket count.
    EXPECT_LT(password_cache_bucket("\x80\x80\x80", 5, 5), 5u);
}

// Of codes 0 to 40, only five are remembered. pam_message returns a format with a %d for the code,
// and an empty string for 0, for 33 and for a negative code.
TEST(PamCodes, OnlyWrongCredentialCodesAreRemembered) {
    for (int code = 0; code <= 40; ++code) {
        const bool expected = code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
        EXPECT_EQ(pam_code_remembered(code), expected) << code;
    }
    EXPECT_STREQ(pam_message(0), "");
    EXPECT_STREQ(pam_message(33), "");
    EXPECT_STREQ(pam_message(-1), "");
    EXPECT_STREQ(pam_message(7), "[pam: %d: PAM_AUTH_ERR] Authentication failure");
    EXPECT_STREQ(pam_message(32),
                 "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values");
}

}  // namespace
