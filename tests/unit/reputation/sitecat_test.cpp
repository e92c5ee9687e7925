/*
 * Tests the site-category lookup pieces, from plain helpers up to the section that acts on
 * connections. It covers the category name table and the cache bucket key, score-range and
 * hint-line parsing, and MX answers that mx_answer builds by hand in DNS wire format and feeds
 * through parse. It also covers hint and cache files, read and saved in a temporary directory that
 * SitecatFileTest creates and removes. SitecatSectionTest then sets scores in a connection's
 * per-request ReputationRoom and checks which profiles the configured rules add or remove.
 */
#include "reputation/sitecat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/connection.h"
#include "reputation/room.h"
#include "reputation/sitecat_cache.h"

namespace fs = std::filesystem;

namespace {

// Category names match case-sensitively, so "Porn" and "" give -1, while the bucket key ignores
// case and puts an empty name in bucket 0.
TEST(SitecatTableTest, NamesIndexesAndBucketKey) {
    EXPECT_EQ(sitecat_category_index("ads"), 0);
    EXPECT_EQ(sitecat_category_index("porn"), 22);
    EXPECT_EQ(sitecat_category_index("business"), 30);
    EXPECT_EQ(sitecat_category_index("Porn"), -1);
    EXPECT_EQ(sitecat_category_index(""), -1);
    EXPECT_STREQ(sitecat_category_title(2), "Adult Education");
    // "a": 8111 + 20*65 + (65 >> 4) + (65 >> 2) = 9431, modulo 8111.
    EXPECT_EQ(sc_cache_key(8111, "a"), 1320u);
    EXPECT_EQ(sc_cache_key(8111, "a"), sc_cache_key(8111, "A"));
    EXPECT_EQ(sc_cache_key(8111, ""), 0u);
    EXPECT_EQ(sc_cache_key(7, "Example.ORG"), sc_cache_key(7, "example.org"));
}

// The text splits at its last dash. "-5--1" gives -5 and -1, "-1-0" gives -1 and 0, an empty right
// side as in "7-" gives 0, and a lone "-1" sets both bounds.
TEST(SitecatRangeTest, SplitsAtTheLastDash) {
    struct Case {
        const char* text;
        bool ok;
        int low, high;
    } cases[] = {
        {"50-100", true, 50, 100}, {"0", true, 0, 0},  {"-1", true, -1, -1},
        {"-5--1", true, -5, -1},   {"7-", true, 7, 0}, {"-1-0", true, -1, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both values start at 99, so a parse that leaves either one unwritten shows up as a
        // mismatch.
        int low = 99, high = 99;
        ASSERT_EQ(score_range_parse(c.text, low, high), c.ok);
        // On a failed parse only the return value is checked, not the output values.
        if (!c.ok) continue;
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

// Builds a tab-separated line of SITECAT_SLOTS comma-separated scores: the given first score, then
// 1, 2, … up to SITECAT_SLOTS - 1. A full line reports 33 fields, the host plus 32 scores.
std::string full_line(const std::string& host, int first) {
    std::string line = host + "\t" + std::to_string(first);
    for (int i = 1; i < SITECAT_SLOTS; ++i) line += "," + std::to_string(i);
    return line;
}

// fields counts the host plus the scores read before the first bad one. "host.org\tx,1" stops at
// "x" and gives 1, and a host with a space or slash, or 2000 characters long, gives 0.
TEST(SitecatLineTest, ParsesCompleteAndPartialLines) {
    SitecatLine full = sitecat_parse_line(full_line("Example.org", 80));
    EXPECT_EQ(full.fields, 33);
    EXPECT_EQ(full.host, "Example.org");
    EXPECT_EQ(full.scores[0], 80);
    EXPECT_EQ(full.scores[31], 31);
    // A trailing carriage return, as in a CRLF file, still yields a complete line.
    EXPECT_EQ(sitecat_parse_line(full_line("x.org", -1) + "\r").fields, 33);
    struct Case {
        std::string line;
        int fields;
    } cases[] = {
        {"host.org\t1,2,3", 4},
        {"host.org", 1},
        {"host.org\t", 1},
        {"host.org\tx,1", 1},
        {"ho st.org\t1", 0},
        {"bad/host\t1", 0},
        {"", 0},
        {std::string(2000, 'a') + "\t1", 0},
        {full_line("x.org", 1).substr(0, 20), 8},  // cut after a comma
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(sitecat_parse_line(c.line).fields, c.fields);
    }
}

// A DNS answer to an MX question for `name`, with the given answer records
// (type, preference, exchange) in wire format.
struct Rr {
    // Record type: 15 makes an MX record with preference and exchange, and any other type gets a
    // fixed 4-byte rdata.
    unsigned type;
    unsigned preference;
    std::string exchange;
};

// Appends v as two bytes, high byte first, which is DNS network byte order.
void put16(std::string& m, unsigned v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xff));
}

// Writes each dot-separated label with its length in front and ends with a zero byte, so "a.test"
// becomes 1 'a' 4 't' 'e' 's' 't' 0.
std::string wire_name(const std::string& name) {
    std::string out;
    std::stringstream ss(name);
    std::string label;
    while (std::getline(ss, label, '.')) {
        out.push_back(static_cast<char>(label.size()));
        out += label;
    }
    out.push_back(0);
    return out;
}

// The header is six 16-bit fields: id, flags 0x8180 for a normal response, one question,
// rrs.size() answers and no other records. Being 12 bytes long, it puts the question name at
// offset 12, which is where the 0xC00C owner pointer points.
std::string mx_answer(const std::string& name, const std::vector<Rr>& rrs) {
    std::string m;
    put16(m, 0x1234);
    put16(m, 0x8180);
    put16(m, 1);
    put16(m, static_cast<unsigned>(rrs.size()));
    put16(m, 0);
    put16(m, 0);
    m += wire_name(name);
    // The question's type 15 (MX) and class 1 (IN).
    put16(m, 15);
    put16(m, 1);
    for (const Rr& rr : rrs) {
        put16(m, 0xC00C);  // the owner: a pointer to the question's name
        put16(m, rr.type);
        put16(m, 1);
        // The TTL is 32 bits, written as the halves 0 and 60, which makes 60 seconds.
        put16(m, 0);
        put16(m, 60);
        std::string rdata;
        if (rr.type == 15) {
            put16(rdata, rr.preference);
            rdata += wire_name(rr.exchange);
        } else {
            rdata = std::string("\x7f\x00\x00\x02", 4);
        }
        put16(m, static_cast<unsigned>(rdata.size()));
        m += rdata;
    }
    return m;
}

// Passes the raw bytes and their length to sitecat_parse_mx and returns what it returns; scores is
// filled in place.
int parse(const std::string& m, SitecatScores& scores) {
    return sitecat_parse_mx(reinterpret_cast<const unsigned char*>(m.data()),
                            static_cast<int>(m.size()), scores);
}

// Each MX exchange names a category and its preference is the score, so "porn" at preference 80
// sets index 22 to 80. The result 3 equals the number of MX records in the answer.
TEST(SitecatMxTest, ScoresFromMxRecordsAndFailuresOnBrokenAnswers) {
    SitecatScores scores{};
    std::string good = mx_answer(
        "site.test.cat.test", {{15, 80, "porn"}, {15, 20, "News"}, {15, 5, "unknown"}, {1, 0, ""}});
    EXPECT_EQ(parse(good, scores), 3);
    EXPECT_EQ(scores[22], 80);
    EXPECT_EQ(scores[21], 20);  // names compare without case
    EXPECT_EQ(scores[0], 0);
    EXPECT_EQ(parse(mx_answer("a.test", {}), scores), 0);
    // Every cut of a good answer short of its end fails or uses fewer records.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        // No cut short of the full answer may report all three records, so a parse never reads
        // past the bytes it was given.
        EXPECT_LT(parse(good.substr(0, cut), scores), 3);
    }
    // A compression pointer that loops, and one that points past the end.
    std::string loop = mx_answer("a.test", {{15, 1, "ads"}});
    // Overwrites the start of the question name at offset 12 with a pointer to offset 12, a name
    // that points to itself.
    loop[12] = static_cast<char>(0xC0);
    loop[13] = 12;
    EXPECT_EQ(parse(loop, scores), -1);
    std::string wild = mx_answer("a.test", {{15, 1, "ads"}});
    // The last five bytes hold the exchange "ads" (length, three letters, zero). Its first two
    // become a pointer to offset 255, beyond the end of this short message.
    wild[wild.size() - 5] = static_cast<char>(0xC0);
    wild[wild.size() - 4] = static_cast<char>(0xFF);
    EXPECT_LE(parse(wild, scores), 0);
    EXPECT_EQ(sitecat_parse_mx(nullptr, 0, scores), -1);
}

class SitecatFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path
        // afterwards.
        char tmpl[] = "/tmp/qv-sitecat-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode writes bytes such as \r, \0 or \xff exactly as given, so the corrupt-file cases
    // reach the parser unchanged; the full path is returned.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

TEST_F(SitecatFileTest, HintFilesTakeOnlyCompleteLines) {
    SitecatCache cache;
    std::string error;
    std::string path =
        write("local.sitecat", "\n" + full_line("one.test", 7) + "\nhalf.test\t1,2\n" +
                                   full_line("two.test", 9) + "\n");
    // Of the four lines, the blank one and half.test with two scores are skipped, which leaves 2
    // complete entries.
    EXPECT_EQ(sitecat_read_file(path, true, cache, error), 2);
    ASSERT_TRUE(cache.find("ONE.test").has_value());
    EXPECT_EQ((*cache.find("one.test"))[0], 7);
    EXPECT_FALSE(cache.find("half.test").has_value());
    // A file that does not exist gives -1 rather than 0.
    EXPECT_EQ(sitecat_read_file((dir_ / "missing").string(), true, cache, error), -1);
}

TEST_F(SitecatFileTest, SavedCacheReloadsAndCorruptFilesAreRejectedWhole) {
    SitecatCache cache;
    SitecatScores scores{};
    scores[22] = 80;
    cache.add("first.test", scores);
    scores[22] = 1;
    cache.add("second.test", scores);
    cache.add("first.test", scores);  // a second entry: the first stays in use
    std::string error;
    const std::string directory = (dir_ / "deep" / "hints").string();
    // The nested deep/hints directory does not exist beforehand, so the save has to create it.
    ASSERT_TRUE(sitecat_save_file(directory, cache, error)) << error;
    EXPECT_EQ(cache.added_since_save(), 0u);
    const std::string path = directory + "/sitecat.cache";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.front(), '\n');  // every record starts with a line feed
    // No leftover ".new" file may remain beside the saved cache.
    EXPECT_FALSE(fs::exists(path + ".new"));

    SitecatCache reloaded;
    // The duplicate add is saved too, so 3 entries come back, and first.test still reads 80 from
    // its first entry.
    EXPECT_EQ(sitecat_read_file(path, false, reloaded, error), 3);
    EXPECT_EQ((*reloaded.find("first.test"))[22], 80);
    EXPECT_EQ((*reloaded.find("second.test"))[22], 1);

    // A file cut short by 7 bytes, one with a garbage line appended, and pure binary bytes must
    // each fail as a whole with a reason and leave nothing in the cache.
    for (const std::string& bad : {text.substr(0, text.size() - 7), text + "\ngarbage \x01\x02",
                                   std::string("\xff\xfe\x00\x01", 4)}) {
        SitecatCache other;
        std::string why;
        write("sitecat.cache", bad);
        EXPECT_EQ(sitecat_read_file((dir_ / "sitecat.cache").string(), false, other, why), -1);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(other.size(), 0u);
    }
}

TEST_F(SitecatFileTest, NothingIsWrittenWithoutNewEntriesAndRemoveForgets) {
    SitecatCache cache;
    std::string error;
    // Saving with nothing added succeeds but creates no file.
    EXPECT_TRUE(sitecat_save_file(dir_.string(), cache, error));
    EXPECT_FALSE(fs::exists(dir_ / "sitecat.cache"));
    cache.add("x.test", SitecatScores{});
    // Removal ignores case, and a second removal returns false because the entry is gone.
    EXPECT_TRUE(cache.remove("X.TEST"));
    EXPECT_FALSE(cache.find("x.test").has_value());
    EXPECT_FALSE(cache.remove("x.test"));
}

}  // namespace

// ------------------------------------------------------------ the section

#include "policy/policy_fixture.h"

namespace {

using namespace policy_test;

class SitecatSectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<SITECAT_Section>();
        conn.client_ip = "127.0.0.9";
        conn.request_header = request_for("http", "site.test", 80, "/");
        // Filling with 0 makes every score known, so rules with score range "0" match unless a
        // test changes the score.
        conn.room<ReputationRoom>().categories.fill(0);
    }
    void TearDown() override { conn.request_header = nullptr; }
    using Values = std::map<std::string, std::string>;
    // An empty zone makes every network lookup fail; each rule map becomes an entry in list 0 of
    // the section.
    void configure(const std::vector<Values>& rules, const std::string& hints = "") {
        std::string body =
            "<enabled>true</enabled><hints_directory>" + hints + "</hints_directory><zone/>";
        for (const Values& v : rules) body += entry(*section, 0, v);
        section_values(*section, body);
    }
    std::unique_ptr<SITECAT_Section> section;
    CONNECTION_T conn;
};

// A connection's categories are unknown (-1) until looked up, and a
// looked-up score does not reach the connection's next request.
TEST(ReputationRoomTest, CategoriesStartUnknownForEveryRequest) {
    CONNECTION_T conn;
    // Asking for the room creates it with every score -1; end_request drops it, so room_if returns
    // nullptr until room() makes a fresh one.
    for (int score : conn.room<ReputationRoom>().categories) EXPECT_EQ(score, -1);
    conn.room<ReputationRoom>().categories[3] = 7;
    conn.rooms.end_request();
    EXPECT_EQ(conn.room_if<ReputationRoom>(), nullptr);
    for (int score : conn.room<ReputationRoom>().categories) EXPECT_EQ(score, -1);
}

TEST_F(SitecatSectionTest, RulesAddAndRemoveProfilesByScore) {
    configure({
        {{"categories", "porn"}, {"score_range", "50-100"}, {"add_profiles", "adult,late"}},
        {{"categories", "nosuch,news"}, {"score_range", "3"}, {"remove_profiles", "late"}},
        {{"categories", "games"},
         {"score_range", "0"},
         {"profiles", "adult"},
         {"add_profiles", "second"}},
        {{"categories", "games"},
         {"score_range", "0"},
         {"enabled", "false"},
         {"add_profiles", "off"}},
        {{"categories", ""},
         {"score_range", "0"},
         {"add_profiles", "nocat"},
         {"log_changes", "true"}},
        {{"categories", "games"},
         {"score_range", ""},
         {"add_profiles", "norange"},
         {"log_changes", "true"}},
    });
    LogCapture log(LOG_ERRORS | LOG_PROFILES);
    conn.room<ReputationRoom>().categories[22] = 20;
    // A porn score of 20 is outside 50-100, and news is 0, not 3, so no rule changes the profiles.
    section->check_profiles(&conn, 0);
    EXPECT_TRUE(conn.profiles.empty());
    conn.room<ReputationRoom>().categories[22] = 80;
    conn.room<ReputationRoom>().categories[21] = 3;
    section->check_profiles(&conn, 0);
    EXPECT_EQ(conn.profiles,
              StringList("adult"));  // added by the first, "late" removed by the second
    // Pass 0 skips rules with profile conditions; pass 1 takes them.
    section->check_profiles(&conn, 1);
    EXPECT_EQ(conn.profiles, StringList("adult,second"));
    // The rule without categories and the one without a score range are each reported on every one
    // of the three check_profiles calls, which gives 3 lines each.
    EXPECT_EQ(log.lines_with("malformed entry: category not specified.").size(), 3u);
    EXPECT_EQ(log.lines_with("malformed entry: score range not specified.").size(), 3u);
}

TEST_F(SitecatSectionTest, FailedLookupLeavesMinusOneAndFeedIsReadOnce) {
    // The range "-1" matches the score left by a failed lookup.
    configure({{{"categories", "porn"}, {"score_range", "-1"}, {"add_profiles", "unknown"}}});
    conn.room<ReputationRoom>().categories.fill(-1);
    section->store_sitecat(&conn);  // no zone: the look-up fails
    EXPECT_EQ(conn.room<ReputationRoom>().categories[0], -1);
    section->check_profiles(&conn, 0);
    EXPECT_EQ(conn.profiles, StringList("unknown"));

    SitecatScores scores{};
    scores[3] = 7;
    section->cache().add("Site.Test", scores);
    conn.room<ReputationRoom>().categories.fill(-1);
    // The cached entry "Site.Test" answers for host site.test whatever the case. Its 7 goes to
    // index 3, and the other indexes get the entry's zeros instead of -1.
    section->store_sitecat(&conn);
    EXPECT_EQ(conn.room<ReputationRoom>().categories[3], 7);
    EXPECT_EQ(conn.room<ReputationRoom>().categories[0], 0);

    char tmpl[] = "/tmp/qv-scfeed-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The 22 bytes are a blank line, site.test (already cached) and other.test, which has no cache
    // entry and needs a lookup that fails.
    ASSERT_EQ(write(fd, "\nsite.test\nother.test\n", 22), 22);
    close(fd);
    LogCapture log(LOG_DEBUG | LOG_PROFILES | LOG_ERRORS);
    section->read_feed(tmpl);
    EXPECT_EQ(log.lines_with("failed to lookup site: other.test").size(), 1u);
    // The feed file is deleted once it has been read.
    EXPECT_FALSE(fs::exists(tmpl));
}

TEST_F(SitecatSectionTest, FailedHostIsNotAskedAgainForAMinute) {
    configure({});
    LogCapture log(LOG_ERRORS);
    conn.request_header = request_for("http", "again.test", 80, "/");
    // Only the first of three lookups is attempted and logged; the remembered miss suppresses the
    // other two.
    for (int i = 0; i < 3; ++i) section->store_sitecat(&conn);
    EXPECT_EQ(log.lines_with("failed to lookup site: again.test").size(), 1u);
    section->forget_misses();
    // After forget_misses the host is looked up again and a second failure is logged.
    section->store_sitecat(&conn);
    EXPECT_EQ(log.lines_with("failed to lookup site: again.test").size(), 2u);
}

}  // namespace
