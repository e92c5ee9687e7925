// DNS blacklist decisions with a stand-in resolver behind the DNS cache.
#include "reputation/dnsbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/network.h"
#include "policy/policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;

namespace {

// Name of the last page given to record_template; SetUp clears it so each test sees only the pages
// its own checks sent.
std::string sent_page;

// Put in place of template_sender for every test: it records the page name instead of sending
// anything and reports success with 1.
int record_template(const std::string& name, CONNECTION_T*, int) {
    sent_page = name;
    return 1;
}

// Replaces the process-wide dns_resolver and template_sender with recording versions and puts the
// saved ones back in TearDown, so later tests get the originals again.
class DnsblTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<DnsblSection>();
        saved_resolver = dns_resolver;
        // Appends every queried name to asked, in order, and answers from the answers map; a name
        // with no entry gets an empty address list, which counts as not listed.
        dns_resolver = [this](const char* host) -> std::vector<IpAddress> {
            asked.push_back(host);
            auto it = answers.find(host);
            if (it == answers.end()) return {};
            // The stored text is dereferenced after parsing, so every value put into answers must
            // be valid address text.
            return {*ip_parse(it->second)};
        };
        saved_sender = template_sender;
        template_sender = record_template;
        sent_page.clear();
        section_values(*section,
                       "<enabled>true</enabled><template/><zone>bl.test.</zone>"
                       "<listed_addresses>127.0.0.2-127.0.0.10</listed_addresses>");
    }
    void TearDown() override {
        dns_resolver = saved_resolver;
        template_sender = saved_sender;
    }
    // A fresh connection for each call keeps variables and log fields from an earlier check from
    // leaking into the next one.
    int check(const std::string& host) {
        conn = std::make_unique<CONNECTION_T>();
        conn->client_ip = "127.0.0.9";
        conn->request_header = request_for("http", host, 80, "/");
        return section->check_and_block(conn.get());
    }

    std::unique_ptr<DnsblSection> section;
    std::unique_ptr<CONNECTION_T> conn;
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
    std::function<std::vector<IpAddress>(const char*)> saved_resolver;
    int (*saved_sender)(const std::string&, CONNECTION_T*, int) = nullptr;
};

TEST_F(DnsblTest, BlocksByAnswerAddressOnly) {
    answers["listed.test.bl.test"] = "127.0.0.2";
    answers["other.test.bl.test"] = "127.0.0.20";
    EXPECT_EQ(check("a.b.www.listed.test"), 1);  // the registrable domain is asked first
    EXPECT_EQ(sent_page, "blocked");
    EXPECT_EQ(conn->variables["DNSBL_IP"], "127.0.0.2");
    EXPECT_EQ(conn->variables["FILTER"], "DNS BlackList");
    EXPECT_EQ(conn->log_entry.filter_name, "DNSBL");
    EXPECT_EQ(conn->log_entry.filter_reason, "127.0.0.2");
    EXPECT_EQ(check("www.other.test"), 0);
    EXPECT_EQ(check("clean.test"), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"listed.test.bl.test", "other.test.bl.test",
                                               "www.other.test.bl.test", "clean.test.bl.test"}));
}

// A listed subdomain of an unlisted registrable domain is found, and the
// public suffix is never asked about.
TEST_F(DnsblTest, ParentsAreAskedDownToTheRegistrableDomain) {
    // Only the subdomain is listed: evil.co.uk misses, bad.evil.co.uk hits, and x.bad.evil.co.uk
    // is never queried.
    answers["bad.evil.co.uk.bl.test"] = "127.0.0.4";
    EXPECT_EQ(check("x.bad.evil.co.uk"), 1);
    EXPECT_EQ(conn->variables["DNSBL_IP"], "127.0.0.4");
    EXPECT_EQ(asked, (std::vector<std::string>{"evil.co.uk.bl.test", "bad.evil.co.uk.bl.test"}));
}

struct NamesCase {
    const char* host;
    std::vector<std::string> names;
};

TEST(DnsblNamesTest, FromTheRegistrableDomainToTheHost) {
    // Loads a public suffix list through libpsl; it must be freed with psl_free at the end.
    psl_ctx_t* suffixes = psl_latest(nullptr);
    ASSERT_NE(suffixes, nullptr);
    const NamesCase cases[] = {
        {"x.evil.co.uk", {"evil.co.uk", "x.evil.co.uk"}},
        {"evil.co.uk", {"evil.co.uk"}},
        {"co.uk", {"co.uk"}},  // a public suffix: only itself
        {"www.bad.test", {"bad.test", "www.bad.test"}},
        {"a.b.bad.test", {"bad.test", "b.bad.test", "a.b.bad.test"}},
        {"intranet", {"intranet"}},
        {"user.blogspot.com", {"user.blogspot.com"}},  // a suffix a company hands out
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(dnsbl_names(suffixes, c.host), c.names);
    }
    // A host of many labels costs a bounded number of queries, the nearest
    // parents of the registrable domain first.
    std::string deep = "evil.com";
    // Builds l39.l38…l0.evil.com, far more labels than DNSBL_NAMES_MAX allows, so the cap decides
    // the length of the list.
    for (int i = 0; i < 40; ++i) deep = "l" + std::to_string(i) + "." + deep;
    std::vector<std::string> names = dnsbl_names(suffixes, deep);
    // ASSERT rather than EXPECT, so the indexing below never runs on a shorter vector.
    ASSERT_EQ(names.size(), DNSBL_NAMES_MAX);
    EXPECT_EQ(names[0], "evil.com");
    EXPECT_EQ(names[1], "l0.evil.com");
    // Without a list: the last two labels.
    EXPECT_EQ(dnsbl_names(nullptr, "x.evil.co.uk"),
              (std::vector<std::string>{"co.uk", "evil.co.uk", "x.evil.co.uk"}));
    psl_free(suffixes);
}

TEST_F(DnsblTest, AddressHostsBypassAndRecentMissesAskNothing) {
    // Literal IPv4 and bracketed IPv6 hosts send no query; asked stays empty for them.
    EXPECT_EQ(check("10.0.0.1"), 0);
    EXPECT_EQ(check("[::1]"), 0);
    EXPECT_EQ(check("www.unlisted.test"), 0);
    // The miss for unlisted.test is remembered, so only mail.unlisted.test is asked; that makes
    // three queries in all.
    EXPECT_EQ(check("mail.unlisted.test"), 0);  // unlisted.test missed a moment ago
    EXPECT_EQ(asked, (std::vector<std::string>{"unlisted.test.bl.test", "www.unlisted.test.bl.test",
                                               "mail.unlisted.test.bl.test"}));
    conn = std::make_unique<CONNECTION_T>();
    // With BYPASS_DNSBL set, the result is 0 even though listed.test now has a listed answer, and
    // asked keeps its size of 3, so no query was made.
    conn->bypass_flags = BYPASS_DNSBL;
    conn->request_header = request_for("http", "www.listed.test", 80, "/");
    answers["listed.test.bl.test"] = "127.0.0.3";
    EXPECT_EQ(section->check_and_block(conn.get()), 0);
    EXPECT_EQ(asked.size(), 3u);
}

TEST(RecentMissesTest, ExpireAfterTheirTimeAndWhenFull) {
    RecentMisses m;
    m.add("a", 1000);
    // An entry counts as recent only while now is below the time it was added plus TTL; at exactly
    // added + TTL it has expired.
    EXPECT_TRUE(m.recent("a", 1000 + RecentMisses::TTL - 1));
    EXPECT_FALSE(m.recent("a", 1000 + RecentMisses::TTL));
    EXPECT_FALSE(m.recent("a", 1000));  // expired entries are gone
    m.add("b", 5);
    // A clock earlier than the time of adding also reads as not recent.
    EXPECT_FALSE(m.recent("b", 4));  // a clock that went back
    // CAPACITY + 1 adds overflow the store by one: the oldest, n0, is dropped and the newest is
    // kept.
    for (size_t i = 0; i <= RecentMisses::CAPACITY; ++i) m.add("n" + std::to_string(i), 10);
    EXPECT_FALSE(m.recent("n0", 10));
    EXPECT_TRUE(m.recent("n" + std::to_string(RecentMisses::CAPACITY), 10));
    m.add("c", 10);
    m.forget("c");
    // Forgetting a name that was never added is harmless and leaves other entries untouched.
    m.forget("never-added");
    EXPECT_FALSE(m.recent("c", 10));
    EXPECT_TRUE(m.recent("n" + std::to_string(RecentMisses::CAPACITY), 10));  // others stay
}

}  // namespace
