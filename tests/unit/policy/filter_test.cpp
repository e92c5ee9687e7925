// URL filter decisions: allow/deny order, entry conditions, destination
// addresses through the DNS cache, blocking with templates and the "filter"
// page.
#include "policy/filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/network.h"
#include "policy_fixture.h"
#include "proxy/admission.h"
#include "proxy/urlcommand.h"

using namespace policy_test;

namespace {

// What the template sender was asked for (the test's stand-in for the
// templates section).
struct SentPage {
    // The last template name and status sent, and how many sends there were.
    std::string name;
    int status = 0;
    int count = 0;
};
SentPage sent;

// Installed as template_sender in SetUp; records the call and returns 1.
int record_template(const std::string& name, CONNECTION_T*, int status) {
    sent.name = name;
    sent.status = status;
    ++sent.count;
    return 1;
}

class FilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<FilterSection>();
        saved_resolver = dns_resolver;
        dns_resolver = [this](const char* host) -> std::vector<IpAddress> {
            ++lookups;
            auto it = addresses.find(host);
            if (it == addresses.end()) return {};
            return {*ip_parse(it->second)};
        };
        saved_sender = template_sender;
        template_sender = record_template;
        sent = SentPage();
        conn.client_ip = "127.0.0.9";
        request("www.example.org", "/index.html");
    }
    void TearDown() override {
        dns_resolver = saved_resolver;
        template_sender = saved_sender;
        conn.request_header = nullptr;
    }

    // Global settings and allow/deny entries (maps of field values).
    using Values = std::map<std::string, std::string>;
    // Allow entries are added before deny entries, with 0 and 1 selecting the list. The whole body
    // is loaded in one section_values call.
    void configure(bool enabled, bool allow_first, const std::vector<Values>& allow,
                   const std::vector<Values>& deny, const std::string& templ = "") {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><allow_first>" + (allow_first ? "true" : "false") +
                           "</allow_first><template>" + templ + "</template>";
        for (const Values& v : allow) body += entry(*section, 0, v);
        for (const Values& v : deny) body += entry(*section, 1, v);
        section_values(*section, body);
    }
    void request(const std::string& host, const std::string& path) {
        req = request_for("http", host, 80, path);
        conn.request_header = std::move(req);
    }
    // Takes the section's read guard for the check and records whether the match was the section's
    // default entry.
    const Filter* check() {
        SectionReadGuard g(*section);
        const Filter* f = section->check(&conn);
        last_default = f != nullptr && section->is_default(f);
        return f;
    }

    std::unique_ptr<FilterSection> section;
    CONNECTION_T conn;
    HeaderPtr req;
    std::map<std::string, std::string> addresses;
    int lookups = 0;
    bool last_default = false;
    std::function<std::vector<IpAddress>(const char*)> saved_resolver;
    int (*saved_sender)(const std::string&, CONNECTION_T*, int) = nullptr;
};

TEST_F(FilterTest, DisabledFilterAllowsEverything) {
    // The deny entry "." would match any host, but the filter is disabled: nothing is blocked and
    // no template is sent.
    configure(false, false, {}, {{{"host", "."}}});
    EXPECT_EQ(check(), nullptr);
    EXPECT_EQ(section->check_and_block(&conn), 0);
    EXPECT_EQ(sent.count, 0);
}

TEST_F(FilterTest, AllowFirstWithoutAllowEntriesBlocksWithTheDefaultEntry) {
    // With allow_first and nothing allowed, the default entry matches, and the filter page names
    // it "Global Policy".
    configure(true, true, {}, {});
    EXPECT_NE(check(), nullptr);
    EXPECT_TRUE(last_default);
    EXPECT_NE(section->check_show_page(&conn).find("Global Policy"), std::string::npos);
}

TEST_F(FilterTest, DenyFirstDecisions) {
    // intranet.example.org also matches the deny host pattern, yet the case table expects the
    // allow entry to let it through. Host patterns match regardless of case.
    configure(true, false, {{{"host", "^intranet\\."}}},
              {{{"host", "EXAMPLE\\.org$"}}, {{"file", "\\.exe$"}}});
    struct {
        const char* host;
        const char* path;
        bool blocked;
    } cases[] = {
        {"www.example.org", "/", true},           // deny by host, ignoring case
        {"www.example.com", "/setup.EXE", true},  // deny by path
        {"www.example.com", "/", false},          // nothing denies
        {"intranet.example.org", "/", false},     // the allow entry lets it through
    };
    for (const auto& c : cases) {
        request(c.host, c.path);
        EXPECT_EQ(check() != nullptr, c.blocked) << c.host << c.path;
    }
    EXPECT_FALSE(last_default);
}

TEST_F(FilterTest, ProfilesGroupsAndBypassRestrictEntries) {
    // Entries conditioned only on profiles or groups; a connection with neither matches no entry.
    configure(true, false, {}, {{{"profiles", "kids"}}, {{"groups", "CN=guests"}}});
    EXPECT_EQ(check(), nullptr);
    conn.profiles = StringList("kids");
    EXPECT_NE(check(), nullptr);
    conn.bypass_flags = BYPASS_URLFILTER;
    EXPECT_EQ(check(), nullptr) << "the bypass command switches the filter off";
    conn.bypass_flags = 0;
    conn.profiles.clear();
    conn.user_groups = StringList("CN=guests");
    EXPECT_NE(check(), nullptr);
}

TEST_F(FilterTest, DestinationAddressesAreResolvedOncePerCall) {
    addresses["www.example.org"] = "10.1.2.3";
    configure(true, false, {{{"destination_ips", "10.1.0.0-10.1.255.255"}, {"profiles", "never"}}},
              {{{"destination_ips", "192.168.0.0-192.168.255.255"}},
               {{"destination_ips", "10.0.0.0-10.255.255.255"}}});
    // Purging the cache forces a real resolver call on the first check.
    net_dns_purge("www.example.org");
    lookups = 0;
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(lookups, 1) << "three entries ask, one look-up";
    request("www.example.org", "/");
    conn.flags = FLAG_OFFLINE;
    sent = SentPage();
    EXPECT_EQ(section->check_and_block(&conn), 1)
        << "offline: the first deny entry holds without an address";
    conn.flags = 0;
    addresses["other.example"] = "172.16.0.1";
    request("other.example", "/");
    EXPECT_EQ(check(), nullptr);
}

TEST_F(FilterTest, HostThatDoesNotResolveMeetsTheDestinationCondition) {
    // A host that does not resolve meets the destination condition: one DNS failure line, and one
    // blocked line with the client address.
    configure(true, false, {}, {{{"destination_ips", "10.0.0.0-10.255.255.255"}}});
    request("no-such-host.invalid", "/");
    LogCapture log(LOG_ERRORS | LOG_URLFILTER);
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(log.lines_with("DNS: failed: no-such-host.invalid").size(), 1u);
    EXPECT_EQ(log.lines_with("[IP:127.0.0.9] blocked: no-such-host.invalid/").size(), 1u);
}

TEST_F(FilterTest, BlockSetsVariablesTemplateAndVerdict) {
    // The first deny entry has its own template; "." catches everything else with the section's
    // template.
    configure(true, false, {}, {{{"host", "example"}, {"template", "custom"}}, {{"host", "."}}},
              "section-page");
    conn.variables["FILTER"] = "old";
    conn.variables["REASON"] = "old reason";
    LogCapture log(LOG_URLFILTER);
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(sent.name, "custom");
    EXPECT_EQ(sent.status, 200);
    // FILTER is overwritten and REASON removed. The page is sent with status 200, while the log
    // entry records 403.
    EXPECT_EQ(conn.variables["FILTER"], "URL Filter");
    EXPECT_EQ(conn.variables.count("REASON"), 0u);
    const LogEntry& e = conn.log_entry;
    EXPECT_EQ(e.filter_name, "url-filter");
    EXPECT_EQ(e.filter_reason, "-");
    EXPECT_EQ(e.cache_code, LOG_CACHE_DENIED);
    EXPECT_EQ(e.peer_code, LOG_PEER_DIRECT);
    EXPECT_EQ(e.peer, "quarvelin");
    EXPECT_EQ(e.status, 403u);
    EXPECT_EQ(log.lines_with("[IP:127.0.0.9] blocked: www.example.org/index.html").size(), 1u);

    // other.test misses "example", so the "." entry applies.
    request("other.test", "/");
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(sent.name, "section-page") << "an entry without a template uses the section's";
    // With no entries and an empty section template, the default entry sends "blocked".
    configure(true, true, {}, {});
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(sent.name, "blocked");
}

TEST_F(FilterTest, PatternThatDoesNotCompileSetsNoCondition) {
    LogCapture log(LOG_ERRORS);
    // The broken host pattern is logged and gives no condition, so the entry matches on its file
    // pattern alone.
    configure(true, false, {}, {{{"host", "[broken"}, {"file", "^/only-here"}}});
    EXPECT_EQ(log.lines_with("failed to compile regular expression: [broken").size(), 1u);
    request("anything.example", "/only-here");
    EXPECT_NE(check(), nullptr);
    request("anything.example", "/elsewhere");
    EXPECT_EQ(check(), nullptr);
}

TEST_F(FilterTest, FilterPageShowsTheEntryOrNone) {
    configure(true, false, {}, {{{"host", "example"}, {"comment", "no <b>examples</b>"}}});
    std::string page = section->check_show_page(&conn);
    EXPECT_NE(page.find("URL filter match for www.example.org/index.html"), std::string::npos)
        << page;
    // The comment is HTML-escaped, and its spaces become &nbsp;.
    EXPECT_NE(page.find("no&nbsp;&lt;b&gt;examples&lt;/b&gt;"), std::string::npos) << page;
    // A host with angle brackets must appear escaped on the page, never raw.
    request("a<b>.test", "/");
    page = section->check_show_page(&conn);
    EXPECT_NE(page.find("<p>None</p>"), std::string::npos);
    EXPECT_NE(page.find("a&lt;b&gt;.test"), std::string::npos);
    EXPECT_EQ(page.find("a<b>"), std::string::npos);
}

TEST_F(FilterTest, InterfaceRequestsAreNeverFiltered) {
    // allow_first with no allow entries blocks every host except the interface host.
    configure(true, true, {}, {});
    request("quarvelin.invalid", "/");
    EXPECT_EQ(filter_reqcheck(&conn, nullptr), 0);
    request("elsewhere.test", "/");
    EXPECT_EQ(filter_reqcheck(&conn, nullptr), 1);
}

}  // namespace
