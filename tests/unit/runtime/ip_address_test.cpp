/*
 * Checks the IP address helpers from the outside: parsing text into an IpAddress and printing it
 * back, the IPv4/IPv6 family tests, ordering and each family's lowest and highest address, and the
 * bracketed host forms used around IPv6 literals. Each test calls the free functions and IpAddress
 * members directly, mostly from tables of text cases.
 */
#include "runtime/ip_address.h"

#include <gtest/gtest.h>

namespace {

// Text in, standard text out (RFC 5952 for IPv6), or refused.
TEST(IpAddress, ParseAndPrint) {
    // A null printed value means ip_parse must refuse the text; any other value is the exact
    // string ip_text must give for the parsed address.
    const struct {
        const char* text;
        const char* printed;  // nullptr: refused
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"::1", "::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run is compressed
        {"::", "::"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped reads as IPv4
        {"::10.1.2.3", "::10.1.2.3"},     // IPv4-compatible stays IPv6
        {"fe80::1%eth0", nullptr},
        {"[::1]", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"12345::", nullptr},
        {"1::2::3", nullptr},
        {"::g", nullptr},
        {"010.0.0.1", nullptr},
        {"10.0.0.256", nullptr},
        {" 10.0.0.1", nullptr},
        {"", nullptr},
        {"localhost", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = ip_parse(c.text);
        // ASSERT rather than EXPECT, so a wrong accept or refuse ends the test before ip_text
        // could be checked against a null expectation.
        ASSERT_EQ(a.has_value(), c.printed != nullptr) << c.text;
        if (a) {
            EXPECT_EQ(ip_text(*a), c.printed) << c.text;
        }
    }
}

TEST(IpAddress, FamiliesOrderAndLimits) {
    const IpAddress v4 = *ip_parse("10.0.0.1");
    EXPECT_TRUE(v4.is_v4());
    EXPECT_EQ(v4.v4(), 0x0a000001u);
    EXPECT_EQ(IpAddress::from_v4(0x0a000001u), v4);
    EXPECT_FALSE(ip_parse("::1")->is_v4());
    EXPECT_LT(*ip_parse("10.0.0.1"), *ip_parse("10.0.0.2"));
    EXPECT_LT(*ip_parse("::1"), *ip_parse("::2"));
    // family_min and family_max take true for IPv4 and false for IPv6, as the four expected texts
    // show.
    EXPECT_EQ(ip_text(IpAddress::family_min(true)), "0.0.0.0");
    EXPECT_EQ(ip_text(IpAddress::family_max(true)), "255.255.255.255");
    EXPECT_EQ(ip_text(IpAddress::family_min(false)), "::");
    EXPECT_EQ(ip_text(IpAddress::family_max(false)), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

// ip_literal_valid accepts only a bracketed IPv6 address and nothing around it: IPv4 inside
// brackets, zone suffixes in either form, a port, doubled or unbalanced brackets and the "v" form
// are all refused.
TEST(IpAddress, BracketedLiterals) {
    for (const char* good : {"[::1]", "[2001:DB8::1]", "[::ffff:1.2.3.4]"})
        EXPECT_TRUE(ip_literal_valid(good)) << good;
    for (const char* bad : {"::1", "[::1", "::1]", "[]", "[1.2.3.4]", "[fe80::1%eth0]",
                            "[fe80::1%25eth0]", "[::1]:80", "[[::1]]", "[v1.x]"})
        EXPECT_FALSE(ip_literal_valid(bad)) << bad;
    // host_unbracket removes only a surrounding pair of brackets and returns any other text as it
    // is.
    EXPECT_EQ(host_unbracket("[::1]"), "::1");
    EXPECT_EQ(host_unbracket("::1"), "::1");
    EXPECT_EQ(host_unbracket("example.test"), "example.test");
    // host_bracket wraps the bare IPv6 form and leaves text already bracketed, IPv4 text and the
    // empty string unchanged.
    EXPECT_EQ(host_bracket("::1"), "[::1]");
    EXPECT_EQ(host_bracket("[::1]"), "[::1]");
    EXPECT_EQ(host_bracket("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(host_bracket(""), "");
}

}  // namespace
