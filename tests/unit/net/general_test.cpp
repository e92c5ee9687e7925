// General entries: first match by groups and profiles, defaults without an
// entry; FTP settings.
#include "net/general.h"

#include <gtest/gtest.h>

namespace {

// Builds one schema element carrying its index n, a comment, a default value, a type name and an
// empty description.
std::string field(const char* name, int n, const char* type, const char* value) {
    return "<" + std::string(name) + " n=\"" + std::to_string(n) + "\"><comment>" + name +
           "</comment><value>" + value + "</value><type>" + type + "</type><desc/></" + name + ">";
}

// Builds a schema of two parts. "general" has five globals and a sixteen-field entry template, and
// a subsection lets entries use that template. "ftp" has six globals and no entries.
std::string schema() {
    std::string general = "<general><comment>General</comment><desc>d</desc><global>" +
                          field("hostname", 0, "STRING", "proxy.example") +
                          field("tmp", 1, "STRING", "/tmp") + field("line", 2, "INT", "100") +
                          field("pool", 3, "INT", "32") + field("pooltime", 4, "INT", "30") +
                          "</global><template><entry>";
    // The template's fields in order; entry() below relies on the same names and defaults at the
    // same positions.
    const char* entry[][3] = {
        {"enabled", "BOOL", "true"},
        {"comment", "STRING", ""},
        {"groups", "STRING_LIST", ""},
        {"profiles", "STRING_LIST", ""},
        {"ctimeout", "INT", "60"},
        {"timeout", "INT", "60"},
        {"keeptimeout", "INT", "60"},
        {"maxdbuffer", "FILE_SIZE", "0"},
        {"maxubuffer", "FILE_SIZE", "0"},
        {"bufferwait", "INT", "0"},
        {"cportrange", "PORT_RANGE_LIST", ""},
        {"encodemime", "STRING", ""},
        {"compressout", "INT", "0"},
        {"compressin", "INT", "0"},
        {"xforwardedfor", "INT", "0"},
        {"via", "INT", "0"},
    };
    for (int i = 0; i < 16; ++i) general += field(entry[i][0], i, entry[i][1], entry[i][2]);
    general +=
        "</entry></template><subsection><entry><comment>Entries</comment><template>entry</template>"
        "<desc>d</desc></entry></subsection></general>";
    std::string ftp = "<ftp><comment>FTP</comment><desc>d</desc><global>" +
                      field("passive", 0, "BOOL", "true") + field("timeout", 1, "INT", "120") +
                      field("user", 2, "STRING", "anonymous") +
                      field("password", 3, "STRING", "me@") + field("order", 4, "INT", "1") +
                      field("sort", 5, "INT", "2") + "</global></ftp>";
    return "<section>" + general + ftp + "</section>";
}

// One entry element from its first values in field order; the rest take
// the template defaults.
std::string entry(std::vector<std::string> v) {
    // The defaults mirror the template's defaults position by position. Padding starts at
    // v.size(), so five given values set enabled through ctimeout, and all later fields take the
    // defaults.
    static const char* defaults[] = {"true", "",  "", "", "60", "60", "60", "0",
                                     "0",    "0", "", "", "0",  "0",  "0",  "0"};
    for (size_t i = v.size(); i < 16; ++i) v.push_back(defaults[i]);
    static const char* names[] = {"enabled",     "comment",    "groups",        "profiles",
                                  "ctimeout",    "timeout",    "keeptimeout",   "maxdbuffer",
                                  "maxubuffer",  "bufferwait", "cportrange",    "encodemime",
                                  "compressout", "compressin", "xforwardedfor", "via"};
    std::string out = "<entry>";
    for (size_t i = 0; i < v.size(); ++i)
        out += "<" + std::string(names[i]) + ">" + v[i] + "</" + names[i] + ">";
    return out + "</entry>";
}

// The globals differ from the schema defaults (gw.example against proxy.example, 80 against 100,
// and so on), so a passing test shows the loaded values were used.
const std::string kGlobals =
    "<hostname>gw.example</hostname><tmp>/var/tmp</tmp><line>80</line><pool>8</pool>"
    "<pooltime>15</pooltime>";

class GeneralTest : public ::testing::Test {
  protected:
    // The schema is parsed into the shared sectionxml first; the sections are created only
    // afterwards.
    void SetUp() override {
        std::string error;
        sectionxml = xml_parse(schema(), error);
        ASSERT_NE(sectionxml, nullptr) << error;
        general = std::make_unique<GeneralSection>();
        ftp = std::make_unique<FtpSection>();
    }
    // The sections go before the schema and the loaded document. The document is cleared under
    // documentlock because it is shared state guarded by that mutex.
    void TearDown() override {
        general.reset();
        ftp.reset();
        sectionxml.reset();
        std::lock_guard<std::mutex> lock(documentlock);
        document.reset();
    }
    // Wraps the entries in a general section after kGlobals and loads them as document 1; the test
    // fails at once if parsing or loading fails.
    void load(const std::string& entries) {
        std::string error;
        auto doc = xml_parse("<quarvelin><general>" + kGlobals + entries + "</general></quarvelin>",
                             error);
        ASSERT_NE(doc, nullptr) << error;
        ASSERT_TRUE(config_load_document(1, std::move(doc)));
    }

    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<FtpSection> ftp;
    std::vector<std::string> no_names;
};

// With no entry, every per-entry value is the template default. No port list admits any port (25
// here), and no pattern encodes no type. The globals come from kGlobals, and general_section
// refers to this fixture's object.
TEST_F(GeneralTest, DefaultsWithoutEntries) {
    load("");
    GeneralMatch m{no_names, no_names};
    int c = 0, t = 0, k = 0;
    general->timeouts_get(m, c, t, k);
    EXPECT_EQ(c, 60);
    EXPECT_EQ(t, 60);
    EXPECT_EQ(k, 60);
    EXPECT_TRUE(general->cportrange_check(m, 25));
    EXPECT_FALSE(general->encodemime_check(m, "text/html"));
    EXPECT_EQ(general->maxdbuffer_get(m), 0u);
    EXPECT_EQ(general->maxubuffer_get(m), 0u);
    EXPECT_EQ(general->bufferwait_get(m), 0);
    EXPECT_EQ(general->compressout_get(m), 0);
    EXPECT_EQ(general->compressin_get(m), 0);
    EXPECT_EQ(general->xforwardedfor_get(m), 0);
    EXPECT_EQ(general->via_get(m), 0);
    EXPECT_EQ(general->hostname_get(), "gw.example");
    EXPECT_EQ(general->tempdir_get(), "/var/tmp");
    EXPECT_EQ(general->linelength_get(), 80);
    EXPECT_EQ(general->poolsize_get(), 8);
    EXPECT_EQ(general->pooltimeout_get(), 15);
    EXPECT_EQ(general_section, general.get());
}

// The first entry is disabled, so its ctimeout of 5 never applies. The second needs the profile
// "staff": "guests" falls back to 60, while "staff" gets 6.
TEST_F(GeneralTest, DisabledAndNonMatchingEntriesDoNotApply) {
    load(entry({"false", "", "", "", "5"}) + entry({"true", "", "", "staff", "6"}));
    std::vector<std::string> guests{"guests"};
    GeneralMatch m{no_names, guests};
    int c = 0, t = 0, k = 0;
    general->timeouts_get(m, c, t, k);
    EXPECT_EQ(c, 60);
    std::vector<std::string> staff{"staff"};
    general->timeouts_get(GeneralMatch{no_names, staff}, c, t, k);
    EXPECT_EQ(c, 6);
}

// The first entry needs group CN=web, so CN=mail passes it by. The second names no groups or
// profiles and fits anyone, so it supplies every value; the third is never reached. "1M" reads as
// 1048576 and "2K" as 2048. The port list "443" admits only 443, and "^text/" matches regardless
// of case. CN=web stops at the first entry (ctimeout 1).
TEST_F(GeneralTest, FirstMatchingEntryGivesEveryValue) {
    load(entry({"true", "", "CN=web", "", "1"}) +
         entry({"true", "all", "", "", "10", "20", "30", "1M", "2K", "7", "443", "^text/", "1", "2",
                "1", "1"}) +
         entry({"true", "never reached", "", "", "99"}));
    std::vector<std::string> groups{"CN=mail"};
    GeneralMatch m{groups, no_names};
    int c = 0, t = 0, k = 0;
    general->timeouts_get(m, c, t, k);
    EXPECT_EQ(c, 10);
    EXPECT_EQ(t, 20);
    EXPECT_EQ(k, 30);
    EXPECT_EQ(general->maxdbuffer_get(m), 1048576u);
    EXPECT_EQ(general->maxubuffer_get(m), 2048u);
    EXPECT_EQ(general->bufferwait_get(m), 7);
    EXPECT_TRUE(general->cportrange_check(m, 443));
    EXPECT_FALSE(general->cportrange_check(m, 8443));
    EXPECT_TRUE(general->encodemime_check(m, "TEXT/html"));
    EXPECT_FALSE(general->encodemime_check(m, "image/png"));
    EXPECT_EQ(general->compressout_get(m), 1);
    EXPECT_EQ(general->compressin_get(m), 2);
    EXPECT_EQ(general->xforwardedfor_get(m), 1);
    EXPECT_EQ(general->via_get(m), 1);
    std::vector<std::string> web{"CN=web"};
    general->timeouts_get(GeneralMatch{web, no_names}, c, t, k);
    EXPECT_EQ(c, 1);
}

// compressout is on, but with an empty encodemime pattern no type is encoded; the empty port list
// still admits port 1.
TEST_F(GeneralTest, EmptyPatternNeverCompresses) {
    load(entry({"true", "", "", "", "60", "60", "60", "0", "0", "0", "", "", "1"}));
    EXPECT_FALSE(general->encodemime_check(GeneralMatch{no_names, no_names}, "text/html"));
    EXPECT_TRUE(general->cportrange_check(GeneralMatch{no_names, no_names}, 1));
}

struct FitCase {
    std::vector<std::string> have;
    std::vector<std::string> patterns;
    int want;
};

// profile_find gives 1 on a fit. An empty pattern list fits anything. A plain name needs a
// matching entry in `have`, and "!x" fits only a non-empty list without x. Patterns are tried in
// order, and the first one that hits decides, so {"!x","a"} rejects {"x","a"} while {"a","!x"}
// accepts it.
TEST(ProfileFit, PatternLists) {
    const FitCase cases[] = {
        {{}, {}, 1},
        {{"a"}, {}, 1},
        {{}, {"!x"}, 0},  // negation needs a non-empty list
        {{"a"}, {"a", "b"}, 1},
        {{"c"}, {"a", "b"}, 0},
        {{"a"}, {"!x"}, 1},
        {{"x"}, {"!x"}, 0},
        {{"x", "a"}, {"!x", "a"}, 0},  // first hit decides
        {{"x", "a"}, {"a", "!x"}, 1},
        {{"A"}, {"a"}, 0},  // case-sensitive
    };
    for (const FitCase& c : cases) EXPECT_EQ(profile_find(c.have, c.patterns), c.want);
}

// Only the ftp section is in the document. Each value differs from its schema default: order 0
// reads back as the sort order and sort 3 as the sort field.
TEST_F(GeneralTest, FtpSettings) {
    std::string error;
    auto doc = xml_parse(
        "<quarvelin><ftp><passive>false</passive><timeout>30</timeout><user>u</user>"
        "<password>p</password><order>0</order><sort>3</sort></ftp></quarvelin>",
        error);
    ASSERT_TRUE(config_load_document(1, std::move(doc)));
    EXPECT_FALSE(ftp->passive_get());
    EXPECT_EQ(ftp->timeout_get(), 30);
    EXPECT_EQ(ftp->username_get(), "u");
    EXPECT_EQ(ftp->password_get(), "p");
    EXPECT_EQ(ftp->sortorder_get(), 0);
    EXPECT_EQ(ftp->sortfield_get(), 3);
}

}  // namespace
