// The login token of the web interface and the cookie helpers.
#include <gtest/gtest.h>

#include <string>

#include "admin/login.h"

namespace {

constexpr time_t NOW = 1800000000;

TEST(LoginToken, AcceptsOnlyTheIssuedTokenForTheSameCredentials) {
    login_key_renew();
    const std::string token = login_token_issue("admin", "pw", NOW);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(login_token_verify(token, "admin", "pw", NOW));
    EXPECT_TRUE(login_token_verify(token, "admin", "pw", NOW + LOGIN_LIFETIME - 1));

    std::string altered_mac = token;
    altered_mac.back() = altered_mac.back() == '0' ? '1' : '0';
    std::string later = token;  // expiry pushed forward: the signature no longer fits
    const auto dot1 = later.find('.');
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
    for (const auto& c : refused) EXPECT_FALSE(login_token_verify(c.token, c.user, c.password, c.now)) << c.what;
}

TEST(LoginToken, NewKeyEndsEveryLogin) {
    login_key_renew();
    const std::string token = login_token_issue("admin", "pw", NOW);
    login_key_renew();  // what a restart does
    EXPECT_FALSE(login_token_verify(token, "admin", "pw", NOW));
}

TEST(LoginToken, EachIssueDiffersAndHoldsNoPassword) {
    login_key_renew();
    const std::string a = login_token_issue("admin", "secretpw", NOW);
    const std::string b = login_token_issue("admin", "secretpw", NOW);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("secretpw"), std::string::npos);
    EXPECT_EQ(a.find("admin"), std::string::npos);
}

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

TEST(LoginCookie, Attributes) {
    const std::string cookie = login_cookie("tok", NOW);
    EXPECT_EQ(cookie.rfind("login=tok; path=/; expires=", 0), 0u) << cookie;
    for (const char* attr : {"Max-Age=3600", "HttpOnly", "SameSite=Strict", " GMT"})
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
}

TEST(LoginCompare, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    EXPECT_FALSE(constant_time_equal("", "x"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
