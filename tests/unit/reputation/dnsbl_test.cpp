// DNS blacklist decisions with a stand-in resolver behind the DNS cache.
#include "reputation/dnsbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/network.h"
#include "policy/policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;

namespace {

std::string sent_page;

int record_template(const std::string& name, CONNECTION_T*, int) {
    sent_page = name;
    return 1;
}

class DnsblTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<DnsblSection>();
        saved_resolver = dns_resolver;
        dns_resolver = [this](const char* host) -> std::vector<IpAddress> {
            asked.push_back(host);
            auto it = answers.find(host);
            if (it == answers.end()) return {};
            return {*ip_parse(it->second)};
        };
        saved_sender = pipeline_areas.template_send;
        pipeline_areas.template_send = record_template;
        sent_page.clear();
        section_values(*section, "<enabled>true</enabled><template/><zone>bl.test.</zone>"
                                 "<listed_addresses>127.0.0.2-127.0.0.10</listed_addresses>");
    }
    void TearDown() override {
        dns_resolver = saved_resolver;
        pipeline_areas.template_send = saved_sender;
    }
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
    EXPECT_EQ(check("a.b.www.listed.test"), 1);  // four labels: the last two are asked
    EXPECT_EQ(sent_page, "blocked");
    EXPECT_EQ(conn->variables["DNSBL_IP"], "127.0.0.2");
    EXPECT_EQ(conn->variables["FILTER"], "DNS BlackList");
    EXPECT_EQ(conn->log_entry.filter_name, "DNSBL");
    EXPECT_EQ(conn->log_entry.filter_reason, "127.0.0.2");
    EXPECT_EQ(check("www.other.test"), 0);
    EXPECT_EQ(check("clean.test"), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"listed.test.bl.test", "other.test.bl.test", "clean.test.bl.test"}));
}

TEST_F(DnsblTest, AddressHostsBypassAndRecentMissesAskNothing) {
    EXPECT_EQ(check("10.0.0.1"), 0);
    EXPECT_EQ(check("[::1]"), 0);
    EXPECT_EQ(check("www.unlisted.test"), 0);
    EXPECT_EQ(check("mail.unlisted.test"), 0);  // the same name missed a moment ago
    EXPECT_EQ(asked, (std::vector<std::string>{"unlisted.test.bl.test"}));
    conn = std::make_unique<CONNECTION_T>();
    conn->bypass_flags = BYPASS_DNSBL;
    conn->request_header = request_for("http", "www.listed.test", 80, "/");
    answers["listed.test.bl.test"] = "127.0.0.3";
    EXPECT_EQ(section->check_and_block(conn.get()), 0);
    EXPECT_EQ(asked.size(), 1u);
}

TEST(RecentMissesTest, ExpireAfterTheirTimeAndWhenFull) {
    RecentMisses m;
    m.add("a", 1000);
    EXPECT_TRUE(m.recent("a", 1000 + RecentMisses::TTL - 1));
    EXPECT_FALSE(m.recent("a", 1000 + RecentMisses::TTL));
    EXPECT_FALSE(m.recent("a", 1000));  // expired entries are gone
    m.add("b", 5);
    EXPECT_FALSE(m.recent("b", 4));     // a clock that went back
    for (size_t i = 0; i <= RecentMisses::CAPACITY; ++i) m.add("n" + std::to_string(i), 10);
    EXPECT_FALSE(m.recent("n0", 10));
    EXPECT_TRUE(m.recent("n" + std::to_string(RecentMisses::CAPACITY), 10));
}

}  // namespace
