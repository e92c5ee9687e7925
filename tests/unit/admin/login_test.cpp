// The login token of the web interface and the cookie helpers.
#include "admin/login.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A fixed clock value, so expiry arithmetic is exact and does not depend on when the test runs.
constexpr time_t NOW = 1800000000;

// A token is valid up to NOW + LOGIN_LIFETIME - 1 and refused at NOW + LOGIN_LIFETIME. It is
// refused when any part of it, the user or the password differs from what it was issued for, and
// when it is empty or malformed.
TEST(LoginToken, AcceptsOnlyTheIssuedTokenForTheSameCredentials) {
    // Renews the key first, so the token does not depend on key state left by another test.
    login_key_renew();
    const std::string token = login_token_issue("admin", "pw", NOW);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(login_token_verify(token, "admin", "pw", NOW));
    EXPECT_TRUE(login_token_verify(token, "admin", "pw", NOW + LOGIN_LIFETIME - 1));

    std::string altered_mac = token;
    // Flips the last character between '0' and '1', so it always differs from the issued one.
    altered_mac.back() = altered_mac.back() == '0' ? '1' : '0';
    std::string later = token;  // expiry pushed forward: the signature no longer fits
    const auto dot1 = later.find('.');
    // Changes the character just after the first dot, again choosing a value that must differ.
    later[dot1 + 1] = later[dot1 + 1] == '9' ? '8' : '9';
    std::string altered_nonce = token;
    altered_nonce[0] = altered_nonce[0] == 'a' ? 'b' : 'a';

    const struct {
        const char* what;
        std::string token, user, password;
        time_t now;
    } refused[] = {
        {"expired", token, "admin", "pw", NOW + LOGIN_LIFETIME},
        {"altered signature", altered_mac, "admin", "pw", NOW},
        {"altered expiry", later, "admin", "pw", NOW},
        {"altered nonce", altered_nonce, "admin", "pw", NOW},
        {"other user", token, "root", "pw", NOW},
        {"changed password", token, "admin", "pw2", NOW},
        {"empty", "", "admin", "pw", NOW},
        {"forged", "00000000000000000000000000000000.9999999999.deadbeef", "admin", "pw", NOW},
        {"no dots", "abcdef", "admin", "pw", NOW},
        {"design token", "admin%3Apw", "admin", "pw", NOW},
        {"signature only", token.substr(token.rfind('.') + 1), "admin", "pw", NOW},
    };
    // Each case changes one thing relative to the valid call, so each refusal points at a single
    // check.
    for (const auto& c : refused)
        EXPECT_FALSE(login_token_verify(c.token, c.user, c.password, c.now)) << c.what;
}

// Renewing the key invalidates every token issued before it, even one still within its lifetime.
TEST(LoginToken, NewKeyEndsEveryLogin) {
    login_key_renew();
    const std::string token = login_token_issue("admin", "pw", NOW);
    login_key_renew();  // what a restart does
    EXPECT_FALSE(login_token_verify(token, "admin", "pw", NOW));
}

// Two tokens issued at the same second for the same credentials differ, and neither contains the
// user or the password.
TEST(LoginToken, EachIssueDiffersAndHoldsNoPassword) {
    login_key_renew();
    const std::string a = login_token_issue("admin", "secretpw", NOW);
    const std::string b = login_token_issue("admin", "secretpw", NOW);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("secretpw"), std::string::npos);
    EXPECT_EQ(a.find("admin"), std::string::npos);
}

// The name is matched whole and case-sensitively, and "xlogin" does not match "login". The first
// occurrence wins and surrounding double quotes are removed. A bare name without '=' and an empty
// header both give "".
TEST(LoginCookie, ValueOfOneCookie) {
    const struct {
        const char* header;
        const char* name;
        const char* want;
    } cases[] = {
        {"login=abc", "login", "abc"},
        {"a=1; login=abc; b=2", "login", "abc"},
        {"a=1;login=abc", "login", "abc"},
        {"xlogin=no; login=yes", "login", "yes"},
        {"login=first; login=second", "login", "first"},
        {"login=\"quoted\"", "login", "quoted"},
        {"Login=case", "login", ""},
        {"a=1", "login", ""},
        {"", "login", ""},
        {";;;", "login", ""},
        {"login", "login", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cookie_value_get(c.header, c.name), c.want) << c.header;
}

// The cookie must start with "login=<token>; path=/; expires=" and include Max-Age=3600, HttpOnly,
// SameSite=Strict and a GMT date.
TEST(LoginCookie, Attributes) {
    const std::string cookie = login_cookie("tok", NOW);
    EXPECT_EQ(cookie.rfind("login=tok; path=/; expires=", 0), 0u) << cookie;
    for (const char* attr : {"Max-Age=3600", "HttpOnly", "SameSite=Strict", " GMT"})
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
}

// Strings of different lengths compare unequal, including "" against "x"; two empty strings
// compare equal.
TEST(LoginCompare, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    EXPECT_FALSE(constant_time_equal("", "x"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

// ------------------------------------------------------------------ brake

constexpr LoginBrake::Limits kLimits{
    .free_failures = 3, .first_lock = 2, .max_lock = 10, .forget_after = 60, .capacity = 4};

// With the test limits, failures 1 and 2 cost nothing. The third starts a 2-second lock, which
// opens the episode. Each later failure doubles the lock, 4 then 8, and 16 is capped at max_lock,
// 10. Advancing now by each lock keeps the next attempt unblocked.
TEST(LoginBrake, LocksAfterTheFreeFailuresForGrowingTimes) {
    LoginBrake brake(kLimits);
    const std::string ip = "10.0.0.1";
    // failure number: the lock-out it starts (0: none), whether it is the
    // first lock-out of the episode.
    const struct {
        unsigned failures;
        time_t locked_for;
        bool episode_start;
    } steps[] = {{1, 0, false}, {2, 0, false},  {3, 2, true},  {4, 4, false},
                 {5, 8, false}, {6, 10, false}, {7, 10, false}};
    time_t now = NOW;
    for (const auto& step : steps) {
        ASSERT_EQ(brake.wait_get(ip, now), 0) << step.failures;
        const LoginBrake::Failure f = brake.failed(ip, now);
        EXPECT_EQ(f.failures, step.failures);
        EXPECT_EQ(f.locked_for, step.locked_for) << step.failures;
        EXPECT_EQ(f.episode_start, step.episode_start) << step.failures;
        EXPECT_EQ(brake.wait_get(ip, now), step.locked_for);
        if (step.locked_for > 0) {
            // wait_get gives the seconds left, so one second before the lock ends it returns 1.
            EXPECT_EQ(brake.wait_get(ip, now + step.locked_for - 1), 1);
        }
        now += step.locked_for;
    }
    EXPECT_EQ(brake.wait_get("10.0.0.2", now), 0);  // other addresses are not touched
}

// A success clears the count. Failures at NOW and NOW + 59 are within forget_after, 60, so they
// add up. NOW + 121 is 62 seconds after the last failure, so the count restarts at 1 with no lock.
// Failures at 122 and 123 then make a third failure, which opens a new episode.
TEST(LoginBrake, SuccessAndAQuietSpellStartAfresh) {
    LoginBrake brake(kLimits);
    for (int i = 0; i < 3; ++i) brake.failed("a", NOW);
    ASSERT_GT(brake.wait_get("a", NOW), 0);
    brake.succeeded("a");
    EXPECT_EQ(brake.wait_get("a", NOW), 0);
    EXPECT_EQ(brake.failed("a", NOW).failures, 1u);

    for (int i = 0; i < 2; ++i) brake.failed("b", NOW);
    EXPECT_EQ(brake.failed("b", NOW + 59).failures, 3u);  // within the spell: counted on
    const LoginBrake::Failure later = brake.failed("b", NOW + 59 + 2 + 60);
    EXPECT_EQ(later.failures, 1u);
    EXPECT_EQ(later.locked_for, 0);
    // The next episode's first lock-out is logged again.
    brake.failed("b", NOW + 122);
    EXPECT_TRUE(brake.failed("b", NOW + 123).episode_start);
}

// Filling the table with 1000 distinct addresses never raises its size above capacity, 4. In the
// second part, the four "old" entries are 100 seconds stale, beyond forget_after. They are all
// dropped, leaving only the locked "x".
TEST(LoginBrake, KeepsAtMostItsCapacity) {
    LoginBrake brake(kLimits);
    for (int i = 0; i < 3; ++i) brake.failed("locked", NOW);
    for (int i = 0; i < 1000; ++i) {
        brake.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                     NOW + 1 + i);
        ASSERT_LE(brake.size(), kLimits.capacity);
    }
    // Forgotten entries go before any other.
    LoginBrake quiet(kLimits);
    for (int i = 0; i < 4; ++i) quiet.failed("old" + std::to_string(i), NOW);
    for (int i = 0; i < 3; ++i) quiet.failed("x", NOW + 100);
    EXPECT_EQ(quiet.size(), 1u);
    EXPECT_GT(quiet.wait_get("x", NOW + 100), 0);
}

}  // namespace
