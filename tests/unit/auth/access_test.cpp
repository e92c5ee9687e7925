// Access entries: Basic decoding, the listening-interface test, the
// pattern-list fit and the table of entry conditions.
#include "auth/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/encoding.h"

namespace {

// Encodes the raw bytes of s with to64frombits, so the cases can be written as plain text and
// still reach basic_decode as valid base64.
std::string b64(const std::string& s) {
    return to64frombits(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(BasicDecode, SplitsAtTheFirstColon) {
    std::string user, password;
    // Only the first colon splits: everything after it, the second colon included, is the
    // password, and an empty user or an empty password is still accepted.
    ASSERT_TRUE(basic_decode(b64("alice:se:cret"), user, password));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "se:cret");
    ASSERT_TRUE(basic_decode(b64(":pass"), user, password));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "pass");
    // Four decoded bytes pass here, while the two- and three-byte cases below are refused.
    ASSERT_TRUE(basic_decode(b64("bob:"), user, password));
    EXPECT_EQ(password, "");
}

TEST(BasicDecode, RefusesWhatIsNoCredential) {
    const std::vector<std::string> bad = {
        "",                  // nothing
        "!!!!",              // outside the alphabet
        b64("nocolonhere"),  // no ":"
        b64("a:"),           // 2 bytes: too short
        b64("ab:"),          // 3 bytes: too short
        "Zm9v OmJhcg==",     // blank inside: decoding stops short of a colon
    };
    for (const std::string& text : bad) {
        // Only the return value is checked, not whether a refused decode leaves user and password
        // as they were.
        std::string user = "x", password = "y";
        EXPECT_FALSE(basic_decode(text, user, password)) << text;
    }
}

// The socket is the loopback address on port 8080. An empty list fits any socket, and a star
// stands for any host or any port. An entry without a colon, or with a port that is not all
// digits, never fits. A list fits when any one of its entries does.
TEST(AccessInterfaces, FitsTheListeningSocket) {
    struct Case {
        std::vector<std::string> interfaces;
        bool fits;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"*:*"}, true},
        {{"127.0.0.1:8080"}, true},
        {{"*:8080"}, true},
        {{"127.0.0.1:*"}, true},
        {{"127.0.0.1:8081"}, false},
        {{"127.0.0.2:8080"}, false},
        {{"127.0.0.1"}, false},  // no ":" never fits
        {{"127.0.0.1:80x"}, false},
        {{"10.0.0.1:1", "*:8080"}, true},
    };
    for (const Case& c : cases) {
        StringList list;
        for (const auto& s : c.interfaces) list.push_back(s);
        EXPECT_EQ(access_interface_fits(list, "127.0.0.1", 8080), c.fits) << list.join();
    }
}

// An IPv6 listener must be bracketed and then followed by a colon. Hosts compare by value, so a
// longer spelling of the same address fits. A star host fits, while an IPv4 entry does not.
TEST(AccessInterfaces, Ipv6ListenersAreWrittenInBrackets) {
    const struct {
        const char* entry;
        bool fits;
    } cases[] = {
        {"[::1]:8080", true},      {"[0:0::1]:8080", true}, {"[::1]:*", true},
        {"[::1]:80", false},       {"[::2]:8080", false},   {"::1:8080", false},
        {"[::1]8080", false},      {"[::1:8080", false},    {"*:8080", true},
        {"127.0.0.1:8080", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access_interface_fits(StringList(c.entry), "::1", 8080), c.fits) << c.entry;
}

// The first argument holds the groups and the second the patterns. An empty pattern list fits an
// empty group list. A "!" pattern fits a user holding another group, but not a user holding none.
// When a held group is named twice, the earlier pattern decides: negated gives 0, plain gives 1.
TEST(AccessGroups, FirstHeldPatternDecides) {
    EXPECT_EQ(access_groups_fit(StringList(""), StringList("")), 1);
    EXPECT_EQ(access_groups_fit(StringList(""), StringList("!x")), 0);
    EXPECT_EQ(access_groups_fit(StringList("a"), StringList("a,b")), 1);
    EXPECT_EQ(access_groups_fit(StringList("c"), StringList("a,b")), 0);
    EXPECT_EQ(access_groups_fit(StringList("c"), StringList("!x")), 1);
    EXPECT_EQ(access_groups_fit(StringList("x"), StringList("!x,x")), 0);
    EXPECT_EQ(access_groups_fit(StringList("x"), StringList("x,!x")), 1);
}

Access entry(bool authenticate, const std::string& user, const std::string& password,
             const std::string& ips = "") {
    Access a;
    a.authenticate = authenticate;
    a.username = user;
    a.password = password;
    a.client_ips = IpRangeList(ips);
    // Runs after username is set, so the compiled pattern follows the username that
    // access_entry_match sees.
    a.username_compile();
    return a;
}

// Without authenticate, an offered pair must equal username and password, and an entry with no
// username refuses any offered user. With authenticate, username is a case-insensitive pattern and
// the password is ignored. A request without credentials passes either way. A client range needs
// one parsable address, else the result is bad_address.
TEST(AccessEntryMatch, ConditionTable) {
    const std::string alice = "alice", bob = "bob", secret = "secret", wrong = "wrong";
    struct Case {
        const char* what;
        Access e;
        // A null pointer means the request offers no credentials.
        const std::string* user;
        const std::string* password;
        std::string address;
        AccessMatch expected;
    };
    Access disabled = entry(false, "", "");
    disabled.enabled = false;
    const std::vector<Case> cases = {
        {"disabled", disabled, nullptr, nullptr, "127.0.0.1", AccessMatch::no},
        {"open entry, no user", entry(false, "", ""), nullptr, nullptr, "127.0.0.1",
         AccessMatch::yes},
        {"open entry refuses a user", entry(false, "", ""), &alice, &secret, "127.0.0.1",
         AccessMatch::no},
        {"literal pair", entry(false, "alice", "secret"), &alice, &secret, "127.0.0.1",
         AccessMatch::yes},
        {"literal pair, wrong password", entry(false, "alice", "secret"), &alice, &wrong,
         "127.0.0.1", AccessMatch::no},
        {"literal pair, other user", entry(false, "alice", "secret"), &bob, &secret, "127.0.0.1",
         AccessMatch::no},
        {"literal pair, no credentials", entry(false, "alice", "secret"), nullptr, nullptr,
         "127.0.0.1", AccessMatch::yes},
        {"authenticate, no user yet", entry(true, "^al", ""), nullptr, nullptr, "127.0.0.1",
         AccessMatch::yes},
        {"authenticate, pattern fits ignoring case", entry(true, "^al", ""), &alice, &wrong,
         "127.0.0.1", AccessMatch::yes},
        {"authenticate, pattern misses", entry(true, "^al", ""), &bob, &secret, "127.0.0.1",
         AccessMatch::no},
        {"inside client range", entry(false, "", "", "10.0.0.0-10.0.0.255"), nullptr, nullptr,
         "10.0.0.7", AccessMatch::yes},
        {"outside client range", entry(false, "", "", "10.0.0.0-10.0.0.255"), nullptr, nullptr,
         "10.0.1.7", AccessMatch::no},
        {"address that is none", entry(false, "", "", "10.0.0.0-10.0.0.255"), nullptr, nullptr,
         "10.0.0.7, 1.2.3.4", AccessMatch::bad_address},
        {"empty range ignores the address", entry(false, "", ""), nullptr, nullptr, "junk",
         AccessMatch::yes},
        {"inside IPv6 block", entry(false, "", "", "2001:db8::/32"), nullptr, nullptr,
         "2001:db8:5::1", AccessMatch::yes},
        {"outside IPv6 block", entry(false, "", "", "2001:db8::/32"), nullptr, nullptr,
         "2001:db9::1", AccessMatch::no},
        {"IPv6 client, IPv4 range", entry(false, "", "", "0.0.0.0-255.255.255.255"), nullptr,
         nullptr, "::1", AccessMatch::no},
        {"IPv4-mapped client, IPv4 range", entry(false, "", "", "10.0.0.0/8"), nullptr, nullptr,
         "::ffff:10.1.2.3", AccessMatch::yes},
        {"IPv6 with zone", entry(false, "", "", "fe80::/10"), nullptr, nullptr, "fe80::1%eth0",
         AccessMatch::bad_address},
    };
    for (const Case& c : cases) {
        AccessRequest r;
        r.client_address = c.address;
        r.user = c.user;
        r.password = c.password;
        EXPECT_EQ(access_entry_match(c.e, r), c.expected) << c.what;
    }
}

TEST(AccessEntryMatch, PatternIsCaseInsensitiveAndBadPatternSetsNoCondition) {
    AccessRequest r;
    const std::string upper = "ALICE";
    r.user = &upper;
    r.client_address = "127.0.0.1";
    EXPECT_EQ(access_entry_match(entry(true, "^alice$", ""), r), AccessMatch::yes);
    EXPECT_EQ(access_entry_match(entry(true, "^bob$", ""), r), AccessMatch::no);
    // The pattern does not compile, so the entry has no user condition and any user passes.
    EXPECT_EQ(access_entry_match(entry(true, "(unclosed", ""), r), AccessMatch::yes);
}

TEST(AccessEntryMatch, NtlmUserTakesPrecedence) {
    AccessRequest r;
    const std::string basic = "bob";
    r.user = &basic;
    r.ntlm_user = "alice";
    r.client_address = "127.0.0.1";
    // The Basic user alone would miss the pattern, so ntlm_user is the name that was checked.
    EXPECT_EQ(access_entry_match(entry(true, "^alice$", ""), r), AccessMatch::yes);
}

}  // namespace
