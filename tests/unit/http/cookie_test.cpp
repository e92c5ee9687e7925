// Cookie header values: parsing into pairs and attributes, expiry dates,
// malformed values and the normal form.
#include "http/cookie.h"

#include <gtest/gtest.h>

namespace {

struct CookieCase {
    const char* text;
    const char* built;  // the normal form
    const char* domain;
    const char* path;
    int version;
    bool has_expiry;
};

TEST(CookieHeader, ParseAndBuildTable) {
    const CookieCase cases[] = {
        {"id=1; path=/; secure; HttpOnly", "id=1; secure; HttpOnly; path=/", "", "/", 0, false},
        {"a=1; b=2", "a=1; b=2", "", "", 0, false},
        {"  a=1;   b = 2 ;", "a=1; b=2", "", "", 0, false},
        {"sid=x; Domain=.example.org; PATH=/app; Version=1",
         "sid=x; domain=.example.org; path=/app; version=1", ".example.org", "/app", 1, false},
        {"$Version=1; name=v; $Path=/p; $Domain=d.test",
         "name=v; domain=d.test; path=/p; version=1", "d.test", "/p", 1, false},
        {"t=1; expires=Thu, 01-Jan-2015 00:00:00 GMT", "t=1; expires=Thu, 01-Jan-2015 00:00:00 GMT",
         "", "", 0, true},
        {"t=1; expires=Thu, 01-Jan-15 00:00:00 GMT", "t=1; expires=Thu, 01-Jan-2015 00:00:00 GMT",
         "", "", 0, true},
        {"t=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "t=1; expires=Wed, 21-Oct-2015 07:28:00 GMT",
         "", "", 0, true},
        // An expiry that does not parse stays an ordinary pair.
        {"t=1; expires=tomorrow", "t=1; expires=tomorrow", "", "", 0, false},
        {"t=1; expires=Thu, 01-Jan-2015 00:00:00 GMT trailing",
         "t=1; expires=Thu, 01-Jan-2015 00:00:00 GMT trailing", "", "", 0, false},
        // Malformed: empty names, bare separators, only attributes.
        {"", "", "", "", 0, false},
        {";;;", "", "", "", 0, false},
        {"=value; =; ok=1", "ok=1", "", "", 0, false},
        {"path=/only", "", "", "/only", 0, false},
        {"clear=", "clear=", "", "", 0, false},
        {"v=a=b=c", "v=a=b=c", "", "", 0, false},
        {"version=x; n=1", "n=1", "", "", 0, false},
        {"version=99999999999999999999; n=1", "n=1; version=2147483647", "", "", 2147483647, false},
    };
    for (const CookieCase& c : cases) {
        CookieHeader cookie(c.text);
        EXPECT_EQ(cookie.Build(), c.built) << c.text;
        EXPECT_EQ(cookie.domain, c.domain) << c.text;
        EXPECT_EQ(cookie.path, c.path) << c.text;
        EXPECT_EQ(cookie.version, c.version) << c.text;
        EXPECT_EQ(cookie.has_expiry, c.has_expiry) << c.text;
    }
}

TEST(CookieHeader, ExpiryIsBrokenDownWithItsWeekday) {
    CookieHeader cookie("t=1; expires=Fri, 13-Dec-2026 10:20:30 GMT");
    ASSERT_TRUE(cookie.has_expiry);
    EXPECT_EQ(cookie.expiry.tm_year, 126);
    EXPECT_EQ(cookie.expiry.tm_mon, 11);
    EXPECT_EQ(cookie.expiry.tm_mday, 13);
    EXPECT_EQ(cookie.expiry.tm_wday, 0);  // a Sunday, whatever the text claimed
    EXPECT_EQ(cookie.expiry.tm_hour, 10);
    EXPECT_EQ(cookie.expiry.tm_min, 20);
}

TEST(CookieHeader, PairsKeepTheirOrderAndParseReplacesEverything) {
    CookieHeader cookie("z=26; a=1; m=13; domain=x.test");
    ASSERT_EQ(cookie.pairs.size(), 3u);
    EXPECT_EQ(cookie.pairs[0].name, "z");
    EXPECT_EQ(cookie.pairs[2].value, "13");
    cookie.Parse("only=1");
    EXPECT_EQ(cookie.Build(), "only=1");
    EXPECT_EQ(cookie.domain, "");
}

TEST(CookieHeader, DateForms) {
    struct tm t {};
    EXPECT_TRUE(cookie_date_parse("Thu, 01-Jan-1970 00:00:00 GMT", t));
    EXPECT_TRUE(cookie_date_parse("Sun, 06 Nov 1994 08:49:37 GMT", t));
    EXPECT_EQ(t.tm_year, 94);
    EXPECT_FALSE(cookie_date_parse("Sun Nov  6 08:49:37 1994", t));
    EXPECT_FALSE(cookie_date_parse("", t));
    EXPECT_FALSE(cookie_date_parse("Thu, 01-Jan-2015 00:00:00", t));
}

}  // namespace

namespace {

TEST(CookieHeader, LogTextShowsNamesAndAttributesButNoCookieValues) {
    EXPECT_EQ(cookie_log_text("sid=s3cret; Path=/app; HttpOnly; max-age=60"),
              "sid=(hidden); Path=/app; HttpOnly; max-age=60");
    EXPECT_EQ(cookie_log_text("a=1;b=2"), "a=(hidden); b=(hidden)");
    EXPECT_EQ(cookie_log_text(""), "");
}

}  // namespace
