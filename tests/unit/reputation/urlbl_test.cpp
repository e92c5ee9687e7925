// URL blacklist decisions: rule order of both modes, rule conditions,
// bypass, the page and log record of a block, and loading a changed
// directory into new lists.
#include "reputation/urlbl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "policy/policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;
namespace fs = std::filesystem;

namespace {

struct SentPage {
    std::string name;
    int count = 0;
};
// Reset in SetUp, so the name and count cover only the current test.
SentPage sent;

// Put in place of template_sender: records the page name, counts the pages and reports success
// with 1.
int record_template(const std::string& name, CONNECTION_T*, int) {
    sent.name = name;
    ++sent.count;
    return 1;
}

// Builds two list collections under a temporary directory: "one" with adult, ads and good, and
// "two" with only adult. Each category directory holds domains or urls files.
class URLBLTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        char tmpl[] = "/tmp/qv-urlbl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write("one/adult/domains", "listed.example\n");
        write("one/ads/domains", "ads.example\nlisted.example\n");
        write("one/ads/urls", "news.example/ads\n");
        write("one/good/domains", "good.example\n");
        write("two/adult/domains", "other.example\n");
        section = std::make_unique<URLBLSection>();
        // The spawn hook only counts background starts and never runs the job, so lists change
        // only when a test calls load().
        section->spawn = [this](void (*)(void*), void*) {
            ++spawned;
            return true;
        };
        saved_sender = template_sender;
        template_sender = record_template;
        sent = SentPage();
        conn.client_ip = "127.0.0.9";
    }
    void TearDown() override {
        template_sender = saved_sender;
        conn.request_header = nullptr;
        section.reset();
        fs::remove_all(dir_);
    }
    void write(const std::string& rel, const std::string& text) {
        // Creates any missing parent directories so category paths like one/ads/urls can be
        // written directly.
        fs::create_directories(fs::path(dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }

    using Values = std::map<std::string, std::string>;
    // Allow rules go into entry list 0 and deny rules into list 1; the directory is taken relative
    // to the temporary one.
    void configure(const std::string& mode, const std::string& directory,
                   const std::vector<Values>& allow, const std::vector<Values>& deny,
                   const std::string& templ = "") {
        std::string body = "<enabled>true</enabled><mode>" + mode + "</mode><directory>" +
                           (dir_ / directory).string() + "</directory><template>" + templ +
                           "</template>";
        for (const Values& v : allow) body += entry(*section, 0, v);
        for (const Values& v : deny) body += entry(*section, 1, v);
        section_values(*section, body);
    }
    // The blocking rule's template (or "default"), or "" when the request passes.
    std::string decide(const std::string& host, const std::string& path = "/") {
        conn.request_header = request_for("http", host, 80, path);
        SectionReadGuard g(*section);
        URLBLDecision d = section->check(&conn);
        // A null blocking rule means the request passes.
        if (d.blocking == nullptr) return "";
        return d.blocking->template_name.empty() ? "default" : d.blocking->template_name;
    }

    fs::path dir_;
    std::unique_ptr<URLBLSection> section;
    CONNECTION_T conn;
    int spawned = 0;
    int (*saved_sender)(const std::string&, CONNECTION_T*, int) = nullptr;
};

TEST_F(URLBLTest, DenyFirstAndAllowFirstDecisions) {
    configure("deny_first", "one", {{{"categories", "good"}, {"template", "A"}}},
              {{{"categories", "adult"}, {"template", "D"}},
               {{"categories", "ads,good"}, {"template", "E"}}});
    section->load();
    struct Case {
        const char* host;
        const char* path;
        const char* verdict;
    } deny_first[] = {
        {"www.listed.example", "/", "D"},  // adult comes before ads in the first rule
        {"ads.example", "/", "E"},
        {"news.example", "/ADS/banner", "E"},
        {"news.example", "/news", ""},
        {"good.example", "/", ""},  // denied by E, let through by the allow rule
        {"unlisted.example", "/", ""},
    };
    for (const Case& c : deny_first)
        EXPECT_EQ(decide(c.host, c.path), c.verdict) << c.host << c.path;

    // Only the mode and rules change; the lists loaded from "one" stay in use without another
    // load().
    configure("allow_first", "one", {{{"categories", "good"}}},
              {{{"categories", "adult"}, {"template", "D"}}});
    EXPECT_EQ(decide("unlisted.example"), "default");  // no allow rule lists it
    EXPECT_EQ(decide("good.example"), "");
    EXPECT_EQ(spawned, 0);  // the directory did not change
}

TEST_F(URLBLTest, RuleConditionsAndBypass) {
    configure("deny_first", "one", {},
              {{{"categories", "adult"}, {"profiles", "kids"}, {"template", "K"}},
               {{"categories", "adult"}, {"enabled", "false"}}});
    section->load();
    EXPECT_EQ(decide("listed.example"), "");
    conn.profiles = StringList("kids");
    // A rule with a profiles condition applies only once the connection has profile kids; the
    // disabled adult rule never applies.
    EXPECT_EQ(decide("listed.example"), "K");
    conn.bypass_flags = BYPASS_URLBL;
    // BYPASS_URLBL lets the request pass even though the kids rule matches.
    EXPECT_EQ(decide("listed.example"), "");
}

TEST_F(URLBLTest, BlockSendsThePageAndRecordsTheCategory) {
    configure("deny_first", "one", {}, {{{"categories", "adult"}}});
    LogCapture log(LOG_URLBL);
    section->load();
    // Collection "one" has three category directories: adult, ads and good.
    EXPECT_EQ(log.lines_with("loaded 3 categories").size(), 1u);
    conn.request_header = request_for("http", "www.listed.example", 80, "/x");
    EXPECT_EQ(section->check_and_block(&conn), 1);
    // With no template set, the page sent is "blacklisted".
    EXPECT_EQ(sent.name, "blacklisted");
    EXPECT_EQ(conn.variables["CATEGORY"], "adult");
    EXPECT_EQ(conn.variables["FILTER"], "URL BlackList");
    EXPECT_EQ(conn.log_entry.filter_name, "urlbl");
    EXPECT_EQ(conn.log_entry.filter_reason, "adult");
    EXPECT_EQ(log.lines_with("[IP:127.0.0.9] match found in adult category").size(), 1u);
    EXPECT_EQ(log.lines_with("blocked www.listed.example/x").size(), 1u);

    // The section's template, and no page for a request without a host.
    configure("allow_first", "one", {}, {}, "mine");
    conn.request_header = request_for("http", "unlisted.example", 80, "/");
    // In allow_first mode with no allow rules every named host is blocked, here with the section's
    // template "mine".
    EXPECT_EQ(section->check_and_block(&conn), 1);
    EXPECT_EQ(sent.name, "mine");
    conn.request_header = request_for("http", "", 80, "/");
    // A request without a host gets no page and returns 0.
    EXPECT_EQ(section->check_and_block(&conn), 0);
}

TEST_F(URLBLTest, ChangedDirectoryLoadsNewListsAndMissingOneKeepsThem) {
    configure("deny_first", "one", {}, {{{"categories", "adult"}}});
    EXPECT_EQ(decide("listed.example"), "");  // nothing loaded yet
    section->load();
    // Holds the first list object so it can be checked after the switch to "two".
    auto first = section->blacklist();
    EXPECT_EQ(decide("listed.example"), "default");
    configure("deny_first", "two", {}, {{{"categories", "adult"}}});
    EXPECT_EQ(spawned, 1);                           // a reload was started in the background
    EXPECT_EQ(decide("listed.example"), "default");  // the old lists answer meanwhile
    section->load();
    // After load() only the lists from "two" answer, so listed.example passes and other.example is
    // blocked.
    EXPECT_EQ(decide("listed.example"), "");
    EXPECT_EQ(decide("other.example"), "default");
    EXPECT_EQ(section->blacklist()->categories().size(),
              1u);  // another collection: only its categories
    // The held object still answers from the old lists, because the switch replaced the section's
    // lists without changing this one.
    EXPECT_NE(first->find("listed.example", "/", [](const std::string&) { return true; }), nullptr);

    LogCapture log(LOG_URLBL);
    configure("deny_first", "missing", {}, {{{"categories", "adult"}}});
    // A missing directory logs the failure and keeps the lists from "two", so other.example is
    // still blocked.
    section->load();
    EXPECT_EQ(log.lines_with("failed to load URL blacklist from").size(), 1u);
    EXPECT_EQ(decide("other.example"), "default");
}

}  // namespace
