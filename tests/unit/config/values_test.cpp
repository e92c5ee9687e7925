// Value readers and value types of configuration fields.
#include <gtest/gtest.h>

#include <optional>

#include "config/fields.h"

namespace {

// Runs `f`; nullopt when it raises ConfigError.
template <typename F>
auto accepted(F f) -> std::optional<decltype(f())> {
    // Only ConfigError is turned into nullopt; any other exception propagates and fails the test.
    // The result type is std::optional of whatever f returns.
    try {
        return f();
    } catch (const ConfigError&) {
        return std::nullopt;
    }
}

// An empty want means the text must be rejected with ConfigError.
struct IntCase {
    const char* text;
    std::optional<int> want;
};

TEST(Readers, StringToInt) {
    // Leading blanks and a sign are accepted, but anything after the digits, trailing blanks
    // included, is rejected. Empty text reads as 0, the full 32-bit int range is accepted, and hex
    // is rejected. The minimum is written as -2147483647 - 1 because the literal 2147483648 is not
    // an int.
    const IntCase cases[] = {
        {"", 0},
        {"12", 12},
        {"  -7", -7},
        {"+5", 5},
        {"12abc", {}},
        {"12 ", {}},
        {" ", {}},
        {"-", {}},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", {}},
        {"0x10", {}},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(accepted([&] { return string_to_int(c.text); }), c.want)
            << "text: '" << c.text << "'";
}

// A leading minus is accepted and wraps modulo 2^32, so "-1" reads as 4294967295; values beyond 32
// bits and fractions are rejected.
TEST(Readers, StringToUintWrapsMinus) {
    EXPECT_EQ(string_to_uint("4294967295"), 4294967295u);
    EXPECT_EQ(string_to_uint("-1"), 4294967295u);
    EXPECT_EQ(string_to_uint(""), 0u);
    EXPECT_FALSE(accepted([] { return string_to_uint("4294967296"); }));
    EXPECT_FALSE(accepted([] { return string_to_uint("1.5"); }));
}

// Leading blanks and exponents are accepted, empty text is 0, and trailing characters and "nan"
// are rejected.
TEST(Readers, StringToDouble) {
    EXPECT_DOUBLE_EQ(string_to_double("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(string_to_double(" -2e3"), -2000);
    EXPECT_DOUBLE_EQ(string_to_double(""), 0);
    EXPECT_FALSE(accepted([] { return string_to_double("1.5x"); }));
    EXPECT_FALSE(accepted([] { return string_to_double("nan"); }));
}

// want32 is the expected result of string_to_filesize and want64 that of string_to_longfilesize;
// an empty optional means that reader must reject the text.
struct SizeCase {
    const char* text;
    std::optional<uint64_t> want32;
    std::optional<uint64_t> want64;
};

TEST(Readers, FileSizes) {
    // K, M and G multiply by 1024, 1024^2 and 1024^3, so 10K is 10 × 1024 = 10240. In 32 bits 5G
    // keeps only its low 32 bits: 5 × 2^30 = 0x140000000 becomes 0x40000000. 17179869183 G is
    // (2^34 − 1) × 2^30 = 2^64 − 2^30, which the 64-bit reader accepts and the 32-bit one rejects.
    // Words after a blank are accepted, but "10KBx", a bare suffix, T and a minus are rejected.
    const SizeCase cases[] = {
        {"120", 120, 120},
        {"10K", 10240, 10240},
        {"10 kbit", 10240, 10240},
        {"10 KB", 10240, 10240},
        {"1M", 1048576, 1048576},
        {"2 gb trailing words", 2147483648u, 2147483648u},
        {"5G", uint64_t{5368709120} & 0xffffffffu, 5368709120u},
        {"17179869183 G", {}, uint64_t{17179869183} << 30},  // the largest whole G in 64 bits
        {"17179869184 G", {}, {}},                           // 2^64 bytes: beyond 64 bits
        {"10 T", {}, {}},
        {"10KBx", {}, {}},
        {"-1", {}, {}},
        {"K", {}, {}},
    };
    for (const SizeCase& c : cases) {
        // The 32-bit result is widened so both readers compare as std::optional<uint64_t>.
        auto got32 = accepted([&] { return uint64_t{string_to_filesize(c.text)}; });
        auto got64 = accepted([&] { return string_to_longfilesize(c.text); });
        EXPECT_EQ(got32, c.want32) << c.text;
        EXPECT_EQ(got64, c.want64) << c.text;
    }
}

// Pieces are split on the separator and kept untrimmed, and empty pieces are kept except for one
// trailing piece. has() is case-sensitive and never matches the empty string. join() restores the
// text "a,,b".
TEST(StringListTest, SplitsWithoutTrimming) {
    EXPECT_EQ(StringList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(StringList("a,"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(StringList("a, b"), (std::vector<std::string>{"a", " b"}));
    EXPECT_EQ(StringList(",a"), (std::vector<std::string>{"", "a"}));
    EXPECT_TRUE(StringList("").empty());
    EXPECT_EQ(StringList("1.2.3", '.').size(), 3u);
    StringList l("a,,b");
    EXPECT_TRUE(l.has("b"));
    EXPECT_FALSE(l.has(""));
    EXPECT_FALSE(l.has("B"));
    EXPECT_EQ(l.join(), "a,,b");
}

// Text must split into exactly two pieces. "3," fails because its trailing empty piece is dropped,
// while a leading empty piece is kept, so ",x" gives an empty first.
TEST(CoupleTest, ExactlyTwo) {
    Couple c("3,4");
    EXPECT_EQ(c.first(), "3");
    EXPECT_EQ(c.second(), "4");
    for (const char* bad : {"3", "3,4,5", "", "3,"})
        EXPECT_FALSE(accepted([&] { return Couple(bad).size(); })) << bad;
    EXPECT_EQ(Couple(",x").first(), "");
}

TEST(Addresses, AddressToInt) {
    EXPECT_EQ(address_to_int("10.0.0.1"), 0x0a000001u);
    EXPECT_EQ(address_to_int("  255.255.255.255"), 0xffffffffu);
    for (const char* bad :
         {"10.0.0.256", "10.0.a.1", "10.0.1", "10.0.0.1 ", "10.0.0.1.2", "10..0.1", ""})
        EXPECT_FALSE(accepted([&] { return address_to_int(bad); })) << bad;
}

struct RangeCase {
    const char* list;
    const char* address;
    bool want;
};

// An empty list or an empty piece matches every address. "-X" runs from the lowest address to X
// and "X-" from X to the highest. A range whose low end is above its high end matches nothing.
// Text that is not an address gives false rather than an error.
TEST(Addresses, IpRangeLists) {
    const RangeCase cases[] = {
        {"", "1.2.3.4", true},
        {"10.0.0.1,,192.168.0.1", "1.2.3.4", true},  // an empty piece is the full range
        {"10.0.0.0-192.168.255.255", "172.16.0.1", true},
        {"10.0.0.0-192.168.255.255", "193.0.0.1", false},
        {"-10.0.0.5", "0.0.0.0", true},
        {"-10.0.0.5", "10.0.0.6", false},
        {"10.0.0.5-", "255.255.255.255", true},
        {"10.0.0.5-", "10.0.0.4", false},
        {"10.0.0.9-10.0.0.1", "10.0.0.5", false},  // low above high: empty
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "not an address", false},
    };
    for (const RangeCase& c : cases)
        EXPECT_EQ(IpRangeList(c.list).has(c.address), c.want) << c.list << " " << c.address;
    // Malformed pieces throw when the list is built, including blanks around the dash; text_get
    // keeps an open end as written.
    for (const char* bad : {"10.0.0.300", "10.0.0.1-x", "10.0.0.1 - 10.0.0.2"})
        EXPECT_FALSE(accepted([&] { return IpRangeList(bad).text_get(); })) << bad;
    EXPECT_EQ(IpRangeList("1.2.3.4-").text_get(), "1.2.3.4-");
}

// IPv6 takes the same forms as IPv4, and both take CIDR blocks; an IPv4
// range never holds an IPv6 address, nor the other way round.
TEST(Addresses, Ipv6AndCidrRanges) {
    const RangeCase cases[] = {
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "::2", false},
        {"2001:db8::-2001:db8::ff", "2001:db8::80", true},
        {"2001:db8::-2001:db8::ff", "2001:db8::100", false},
        {"-::ff", "::", true},
        {"-::ff", "1.2.3.4", false},  // an IPv6 open end stays IPv6
        {"fe80::-", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe80::-", "255.255.255.255", false},
        {"-10.0.0.5", "::1", false},  // an IPv4 open end stays IPv4
        {"10.0.0.5-", "::1", false},
        {"", "2001:db8::1", true},
        {"10.0.0.1,,192.168.0.1", "::1", true},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"2001:db8:1:2::/63", "2001:db8:1:3::9", true},
        {"2001:db8:1:2::/63", "2001:db8:1:4::", false},
        {"::/0", "1::", true},
        {"::/0", "1.2.3.4", true},           // every address: IPv4-mapped ones too
        {"10.1.2.3/8", "10.255.0.1", true},  // host bits are ignored
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::1", false},
        {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // an IPv4-mapped client is IPv4
        {"::1", "[::1]", false},                  // addresses come without brackets
        {"::1", "::1%lo", false},
    };
    for (const RangeCase& c : cases)
        EXPECT_EQ(IpRangeList(c.list).has(c.address), c.want) << c.list << " " << c.address;
    // Zone suffixes, brackets, a dash joining IPv6 and IPv4, prefixes over 128 or 32, empty or
    // non-numeric prefixes, a missing address, a doubled prefix and trailing blanks are all
    // rejected.
    for (const char* bad : {"::g", "1:2:3:4:5:6:7:8:9", "12345::", "1::2::3", "fe80::1%eth0",
                            "[::1]", "::1-10.0.0.1", "10.0.0.1-::1", "::/129", "10.0.0.0/33",
                            "10.0.0.0/", "::/x", "/8", "10.0.0.0/8/8", "::1 "})
        EXPECT_FALSE(accepted([&] { return IpRangeList(bad).text_get(); })) << bad;
    // text_get returns a mixed IPv6 and IPv4 list exactly as it was given.
    EXPECT_EQ(IpRangeList("2001:db8::/32,10.0.0.1").text_get(), "2001:db8::/32,10.0.0.1");
}

TEST(Ports, PortRangeLists) {
    // Unlike IP ranges, ports reject open ends and empty pieces, and each port must be within 1 to
    // 65535.
    for (const char* bad : {"0", "65536", "70000", "80-x", "x", "80-", "-80", "80,,90"})
        EXPECT_FALSE(accepted([&] { return PortRangeList(bad).size(); })) << bad;
    // An empty list matches every port; a reversed range such as 8080-80 matches nothing.
    EXPECT_TRUE(PortRangeList("").has(1));
    PortRangeList l("443,8000-8100");
    EXPECT_TRUE(l.has(443));
    EXPECT_TRUE(l.has(8050));
    EXPECT_FALSE(l.has(80));
    PortRangeList reversed("8080-80");
    EXPECT_FALSE(reversed.has(80));
    EXPECT_FALSE(reversed.has(1000));
    EXPECT_TRUE(PortRangeList("1,65535").has(65535));
}

// case_indexof compares names without regard to case, returns the position of the match, and
// throws ConfigError when no name matches; names() joins the names with commas in insertion order.
TEST(Selects, CaseIndexOf) {
    StringSelectVector v;
    v.push_back({"Alpha", "", "", false});
    v.push_back({"beta", "", "", false});
    EXPECT_EQ(v.case_indexof("ALPHA"), 0);
    EXPECT_EQ(v.case_indexof("Beta"), 1);
    EXPECT_FALSE(accepted([&] { return v.case_indexof("gamma"); }));
    EXPECT_EQ(v.names(), "Alpha,beta");
}

}  // namespace
