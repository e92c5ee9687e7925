// The HTTPS inspection section: which tunnels its entries choose, the
// server-name policy it gives the pipeline, and an authority that cannot
// be used.
#include "inspect/section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "policy/policy_fixture.h"

using namespace policy_test;

namespace {

// Exercises the HTTPS inspection section by loading XML bodies into it through the policy
// fixture's section_values, then checking what its InspectRules and the section itself decide.
// rules_of turns the items of the two subsections, indexed by INSPECT and NEVER, into separate
// rule lists. globals writes every global field, so fields a load does not name keep their current
// values from one load to the next. A fake category scorer fed from the file-wide scores map
// replaces the site_category_score hook. SetUp saves that hook and TearDown restores it, so each
// test starts with the real hook and an empty map.
constexpr size_t INSPECT = 0;
constexpr size_t NEVER = 1;

// The category scores the fake category service knows for the test's site.
std::map<std::string, int> scores;

// Categories the current case did not list answer -1; scores is replaced wholesale for each case,
// so no score carries over from the case before.
int fake_category_score(CONNECTION_T*, const std::string& category) {
    auto it = scores.find(category);
    return it != scores.end() ? it->second : -1;
}

class InspectSectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<InspectSection>();
        // The hook is a global, and tests swap in the fake or nullptr; saving it here lets
        // TearDown put the original back after every test.
        saved_score = site_category_score;
    }
    void TearDown() override {
        site_category_score = saved_score;
        scores.clear();
    }

    // Loads `body` (globals and entries) and builds the rules of its entries.
    InspectRules rules_of(const std::string& body) {
        // Each load replaces the section's values, and the rules are then rebuilt from the loaded
        // items, with inspect entries and never entries kept apart.
        section_values(*section, body);
        InspectRules rules;
        for (const Item& item : section->subsections.at(INSPECT).items)
            rules.inspect.emplace_back(item);
        for (const Item& item : section->subsections.at(NEVER).items)
            rules.never.emplace_back(item);
        return rules;
    }
    std::string entry_of(size_t sub, const std::map<std::string, std::string>& values) {
        return entry(*section, sub, values);
    }
    // Every global field, with its current value unless `values` names it.
    std::string globals(const std::map<std::string, std::string>& values) {
        std::string out;
        // A field the caller does not name falls back to f.text, its current value, so a later
        // load changes only what it names. In UnusableAuthorityInspectsNothing this is why enabled
        // stays true when only the file paths are cleared.
        for (const Field& f : section->fields) {
            auto v = values.find(f.name);
            out += "<" + f.name + ">" + xml_text(v != values.end() ? v->second : f.text) + "</" +
                   f.name + ">";
        }
        return out;
    }

    std::unique_ptr<InspectSection> section;
    SiteCategoryScoreFunc saved_score = nullptr;
};

TEST_F(InspectSectionTest, EntriesChooseTunnelsAndNeverWins) {
    // Both disabled entries use "*". If they were honoured, every name would be inspected or every
    // name excluded, so the other cases show that disabled entries are skipped.
    const InspectRules rules = rules_of(
        globals({}) + entry_of(INSPECT, {{"hosts", "Example.COM"}}) +
        entry_of(INSPECT, {{"profiles", "staff"}}) +
        entry_of(INSPECT, {{"categories", "news"}, {"score_range", "50-100"}}) +
        entry_of(INSPECT, {{"enabled", "false"}, {"hosts", "*"}}) +
        entry_of(NEVER, {{"hosts", "bank.example.com"}}) +
        entry_of(NEVER, {{"categories", "finance"}}) + entry_of(NEVER, {{"profiles", "exempt"}}) +
        entry_of(NEVER, {{"enabled", "false"}, {"hosts", "*"}}));
    struct Case {
        const char* name;
        std::vector<std::string> profiles;
        std::map<std::string, int> scores;
        bool service;  // the category service answers
        bool refused;
        bool chosen;
    } cases[] = {
        {"example.com", {}, {}, true, false, true},
        {"WWW.example.Com", {}, {}, true, false, true},   // subdomain, any case
        {"www.example.com.", {}, {}, true, false, true},  // the root's dot
        {"notexample.com", {}, {}, true, false, false},   // not a subdomain
        {"example.com.evil.test", {}, {}, true, false, false},
        {"bank.example.com", {}, {}, true, false, false},  // never wins
        {"Web.Bank.Example.com", {}, {}, true, false, false},
        {"other.test", {"staff"}, {}, true, false, true},
        {"other.test", {"guest"}, {}, true, false, false},
        {"other.test", {"staff", "exempt"}, {}, true, false, false},
        {"news.test", {}, {{"news", 70}}, true, false, true},
        {"news.test", {}, {{"news", 30}}, true, false, false},
        {"news.test", {}, {{"news", 70}}, false, false, false},  // no category service
        {"shop.example.com", {}, {{"finance", 5}}, true, false, false},
        {"news.test", {}, {{"news", 70}, {"finance", 100}}, true, false, false},
        // A refused tunnel is inspected to show the block page, unless excluded.
        {"other.test", {}, {}, true, true, true},
        {"bank.example.com", {}, {}, true, true, false},
        {"other.test", {"exempt"}, {}, true, true, false},
    };
    for (const Case& c : cases) {
        // The trace names the host and marks refused cases, because the same host appears in
        // several rows.
        SCOPED_TRACE(std::string(c.name) + (c.refused ? " refused" : ""));
        CONNECTION_T conn;
        for (const std::string& p : c.profiles) conn.profiles.push_back(p);
        scores = c.scores;
        // With the hook set to nullptr the news entry cannot match, even at score 70, which lies
        // inside its 50-100 range.
        site_category_score = c.service ? fake_category_score : nullptr;
        // Never entries win over inspect entries: bank.example.com matches the inspect host
        // Example.COM as a subdomain and is still excluded. A refused tunnel is chosen with no
        // matching inspect entry at all, unless a never entry matches it.
        EXPECT_EQ(rules.chosen(&conn, c.name, c.refused), c.chosen);
    }

    // "*" (or an entry without conditions) inspects every name.
    for (const char* hosts : {"*", ""}) {
        SCOPED_TRACE(hosts);
        const InspectRules all = rules_of(globals({}) + entry_of(INSPECT, {{"hosts", hosts}}) +
                                          entry_of(NEVER, {{"hosts", ".bank.test"}}));
        CONNECTION_T conn;
        EXPECT_TRUE(all.chosen(&conn, "anything.example", false));
        EXPECT_TRUE(all.chosen(&conn, "192.0.2.1", false));
        EXPECT_FALSE(all.chosen(&conn, "www.BANK.test", false));
    }
}

TEST_F(InspectSectionTest, ServerNamePolicyFromTheSettings) {
    struct Case {
        const char* check;
        const char* mismatch;
        const char* timeout;
        bool read_hello;
        bool refuse;
        int timeout_ms;
    } cases[] = {
        {"true", "check", "10", true, false, 10000}, {"false", "refuse", "3", false, true, 3000},
        {"true", "Refuse", "0", true, false, 1000},  // anything but "refuse" checks
        {"true", "", "600", true, false, 60000},     {"true", "refuse", "-5", true, true, 1000},
    };
    for (const Case& c : cases) {
        // Worked from the table: the timeout is taken as seconds times 1000 and held between 1000
        // and 60000 ms, so 3 gives 3000, 600 gives 60000, and 0 or -5 give 1000. Only the exact,
        // case-sensitive "refuse" sets refuse_mismatch, and that is independent of whether the
        // hello is read.
        SCOPED_TRACE(std::string(c.mismatch) + " " + c.timeout);
        section_values(*section, globals({{"check_server_name", c.check},
                                          {"name_mismatch", c.mismatch},
                                          {"hello_timeout", c.timeout}}));
        const ServerNamePolicy policy = section->name_policy();
        EXPECT_EQ(policy.read_hello, c.read_hello);
        EXPECT_EQ(policy.refuse_mismatch, c.refuse);
        EXPECT_EQ(policy.hello_timeout_ms, c.timeout_ms);
    }
    // No origin CA file is set before a load names one, so origin_trust reports an empty path.
    EXPECT_EQ(section->origin_trust().ca_file, "");
    section_values(*section, globals({{"origin_ca_file", "/etc/ssl/internal.pem"}}));
    EXPECT_EQ(section->origin_trust().ca_file, "/etc/ssl/internal.pem");
}

// An enabled section whose authority cannot be used (here: a key that
// others may read and that is no key) inspects nothing, says why, and logs
// an error that never holds the key's contents.
TEST_F(InspectSectionTest, UnusableAuthorityInspectsNothing) {
    char dir[] = "/tmp/qv_inspect_XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the directory. The files are removed by hand at the
    // end of the test.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/ca.pem", key = std::string(dir) + "/ca.key";
    std::ofstream(cert) << "not a certificate\n";
    std::ofstream(key) << "SECRET-KEY-MATERIAL\n";
    // The key is readable by group and others, and the certificate is not PEM, so the authority is
    // unusable on either ground. The test checks only that it fails and that the log never holds
    // the key text.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const std::string everything = entry_of(INSPECT, {{"hosts", "*"}});
    CONNECTION_T conn;
    std::string why;

    // LogCapture records the error lines written while it lives; lines_with filters them below.
    LogCapture log(LOG_ERRORS);
    section_values(
        *section,
        globals({{"enabled", "true"}, {"ca_certificate", cert}, {"ca_key", key}}) + everything);
    EXPECT_TRUE(section->authority_failed(why));
    EXPECT_FALSE(why.empty());
    // Once the authority has failed, nothing is chosen, not even a refused tunnel, although the
    // loaded entry matches every host.
    EXPECT_FALSE(section->chosen(&conn, "example.com", false));
    EXPECT_FALSE(section->chosen(&conn, "example.com", true));
    EXPECT_EQ(section->server_context("example.com"), nullptr);
    const std::vector<std::string> errors = log.lines_with("HTTPS inspection: ");
    // Exactly one error line is expected, so a broken authority is reported once, and that line
    // must not echo the key file's contents.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("SECRET-KEY-MATERIAL"), std::string::npos);

    // Enabled without files: the same failure; switched off: none.
    section_values(*section, globals({{"ca_certificate", ""}, {"ca_key", ""}}));
    // enabled is still true from the first load because globals keeps fields it is not given. With
    // both paths empty, the reason names the unset files.
    EXPECT_TRUE(section->authority_failed(why));
    EXPECT_NE(why.find("not set"), std::string::npos);
    section_values(*section, globals({{"enabled", "false"}}));
    // Switched off, the section reports no failure and chooses nothing, even for refused tunnels.
    EXPECT_FALSE(section->authority_failed(why));
    EXPECT_FALSE(section->chosen(&conn, "example.com", true));

    unlink(cert.c_str());
    unlink(key.c_str());
    rmdir(dir);
}

}  // namespace
