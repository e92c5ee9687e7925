/*
 * Checks LdapPool, which keeps idle LDAP handles by domain and level for reuse. Find hands a
 * handle out and removes it from the pool, matching the domain without regard to case, and any
 * domain when the domain is empty. Add beyond the bound closes the oldest handle first. The bound
 * follows settings().MAXTHREADS, so the fixture sets it and restores it only after Clean(true) has
 * closed whatever a test left.
 */
#include <gtest/gtest.h>

#include "auth/ldap.h"
#include "runtime/settings.h"

namespace {

// A handle that never connected (libldap connects on the first operation).
LdapHandle handle() {
    // The URI points at a loopback port; no operation runs, so it is never contacted.
    LDAP* ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
    return LdapHandle(ld);
}

class LdapPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = settings().MAXTHREADS;
        mutable_settings().MAXTHREADS = 40;  // a bound of 2 connections
    }
    void TearDown() override {
        pool.Clean(true);
        mutable_settings().MAXTHREADS = saved_;
    }
    LdapPool pool;
    int saved_ = 0;
};

}  // namespace

TEST_F(LdapPoolTest, BoundedOldestClosedFirst) {
    LDAP* first = nullptr;
    {
        LdapHandle h = handle();
        // h is moved into the pool, so first keeps only the pointer value for the later
        // comparison.
        first = h.get();
        pool.Add(std::move(h), "corp", LDAP_LEVEL_BOUND);
    }
    pool.Add(handle(), "corp", LDAP_LEVEL_BOUND);
    pool.Add(handle(), "corp", LDAP_LEVEL_BOUND);
    EXPECT_EQ(pool.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        LdapHandle h = pool.Find("corp", LDAP_LEVEL_BOUND);
        ASSERT_TRUE(h);
        EXPECT_NE(h.get(), first);
    }
    // The loop took both kept handles, so the pool has nothing left for any level.
    EXPECT_FALSE(pool.Find("corp", LDAP_LEVEL_FAILED));
}

TEST_F(LdapPoolTest, FindMatchesDomainIgnoringCaseAndLevelAtLeast) {
    pool.Add(handle(), "corp", LDAP_LEVEL_FAILED);
    pool.Add(handle(), "other", LDAP_LEVEL_BOUND);
    EXPECT_FALSE(pool.Find("CORP", LDAP_LEVEL_BOUND));  // only a failed one for corp
    EXPECT_TRUE(pool.Find("CORP", LDAP_LEVEL_FAILED));
    EXPECT_FALSE(pool.Find("nowhere", LDAP_LEVEL_FAILED));
    EXPECT_TRUE(pool.Find("", LDAP_LEVEL_FAILED));  // any domain
    // Every successful Find above took its handle out of the pool, leaving it empty.
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(LdapPoolTest, ConnectionsUsersBoundOnNeverServeSearches) {
    pool.Add(handle(), "corp", LDAP_LEVEL_BOUND);
    EXPECT_FALSE(pool.Find("corp", LDAP_LEVEL_SERVICE));
    pool.Add(handle(), "corp", LDAP_LEVEL_SERVICE);
    EXPECT_TRUE(pool.Find("corp", LDAP_LEVEL_SERVICE));
    EXPECT_EQ(pool.size(), 1u);  // the user's connection stays for user binds
}

TEST_F(LdapPoolTest, CleanAllClosesEverythingAndEmptyPoolIsQuiet) {
    EXPECT_EQ(pool.Clean(true), 0);
    pool.Add(handle(), "corp", LDAP_LEVEL_BOUND);
    pool.Add(handle(), "corp", LDAP_LEVEL_FAILED);
    EXPECT_EQ(pool.Clean(true), 2);
    EXPECT_EQ(pool.size(), 0u);
}
