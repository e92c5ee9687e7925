// Keyword filter: scores of bodies under entry conditions, the block with
// its texts and verdict, the buffering decision and the "score" page.
#include "policy/keywords.h"

#include <gtest/gtest.h>

#include "http/filebuf.h"
#include "policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;

namespace {

// Remembers the last page sent and how many were sent; SetUp resets it before each test.
struct SentPage {
    std::string name;
    int status = 0;
    int count = 0;
};
SentPage sent;

// Stands in for template_sender, recording each call and reporting the page as sent.
int record_template(const std::string& name, CONNECTION_T*, int status) {
    sent.name = name;
    sent.status = status;
    ++sent.count;
    return 1;
}

using Values = std::map<std::string, std::string>;

class KeywordTest : public ::testing::Test {
  protected:
    // The schema is loaded first, so the section is built after it. The real sender is saved and
    // restored in TearDown.
    void SetUp() override {
        schema_load();
        section = std::make_unique<KeywordSection>();
        saved_sender = template_sender;
        template_sender = record_template;
        sent = SentPage();
        conn.client_ip = "127.0.0.9";
        conn.request_header = request_for("http", "www.example.org", 80, "/page.html");
        // Every test starts from an HTML response unless it calls respond again.
        respond("text/html");
    }
    void TearDown() override {
        template_sender = saved_sender;
        conn.request_header = nullptr;
        conn.response_header = nullptr;
    }

    // Every entry has kind 0. The template element is always written, empty unless a name is
    // given, so the default page applies then.
    void configure(const std::vector<Values>& entries, int threshold = 10, bool enabled = true,
                   const std::string& templ = "") {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><threshold>" + std::to_string(threshold) +
                           "</threshold><template>" + templ + "</template>";
        for (const Values& v : entries) body += entry(*section, 0, v);
        section_values(*section, body);
    }
    // A new response header replaces the old one each time; a null type leaves content_type unset.
    void respond(const char* content_type) {
        HeaderPtr h = header_new();
        h->type = HEADER_RESPONSE;
        h->code = 200;
        if (content_type != nullptr) h->content_type = content_type;
        conn.response_header = std::move(h);
    }
    // The text becomes one Filebuf body, and the score is the sum check returns for it.
    int score(const std::string& text) {
        Filebuf body;
        body.Add(text);
        return section->check(&conn, &body);
    }

    std::unique_ptr<KeywordSection> section;
    CONNECTION_T conn;
    int (*saved_sender)(const std::string&, CONNECTION_T*, int) = nullptr;
};

TEST_F(KeywordTest, ScoresUnderEntryConditions) {
    // The image entry has no keyword, so any image scores 100. The text/plain entry needs both its
    // type and "bet".
    configure({
        {{"keyword", "casino"}, {"score", "5"}},
        {{"keyword", "homework"}, {"score", "-3"}},
        {{"keyword", "poker"}, {"score", "7"}, {"profiles", "kids"}},
        {{"keyword", "jackpot"}, {"score", "11"}, {"enabled", "false"}},
        {{"mime", "^image/"}, {"score", "100"}},  // no keyword: every image
        {{"mime", "^text/plain"}, {"keyword", "bet"}, {"score", "20"}},
    });
    // A keyword counts once, however often it occurs, and case is ignored. "bet at the casino" as
    // text/plain scores 20 + 5 = 25. Matching goes on past a NUL byte.
    struct {
        const char* type;  // null: no Content-Type
        std::string body;
        int expected;
    } cases[] = {
        {"text/html", "Casino and HOMEWORK", 2},  // 5 - 3, case ignored
        {"text/html",
         std::string(100, ' ') +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "casino ";
                 return s;
             }(),
         5},                              // counted once
        {"text/html", "poker night", 0},  // profile does not fit
        {"text/html", "jackpot", 0},      // disabled entry
        {"image/png", "anything", 100},   // mime-only entry
        {"text/plain", "place a bet at the casino", 25},
        {"text/html", "place a bet", 0},                   // mime of the entry differs
        {nullptr, "casino bet", 5},                        // no type: the empty text
        {"text/html", std::string("bin\0casino", 10), 5},  // past a NUL byte
    };
    // The type is reset per case, so mime conditions see only that case's Content-Type.
    for (const auto& c : cases) {
        respond(c.type);
        EXPECT_EQ(score(c.body), c.expected)
            << (c.type ? c.type : "-") << ": " << c.body.substr(0, 40);
    }
    // With profile "kids", the poker entry applies, and its 7 is counted.
    conn.profiles = StringList("kids");
    respond("text/html");
    EXPECT_EQ(score("poker"), 7);
    // Without a body every applicable entry counts, keyword or not.
    EXPECT_EQ(section->check(&conn, nullptr), 5 - 3 + 7);
}

// A disabled section and BYPASS_KEYWORD both score 0. With the bypass, the body passes
// check_and_block and no buffering is asked for.
TEST_F(KeywordTest, DisabledOrBypassedScoresNothing) {
    configure({{{"keyword", "casino"}, {"score", "5"}}}, 1, false);
    EXPECT_EQ(score("casino"), 0);
    configure({{{"keyword", "casino"}, {"score", "5"}}}, 1, true);
    conn.bypass_flags = BYPASS_KEYWORD;
    EXPECT_EQ(score("casino"), 0);
    Filebuf body;
    body.Add("casino");
    EXPECT_EQ(section->check_and_block(&conn, &body), 0);
    EXPECT_EQ(keyword_buffcheck(&conn, nullptr), 0);
}

// Threshold 2 and score 5 - 3 = 2: a score equal to the threshold already blocks. With no template
// given, the default "blocked" page is sent with status 200.
TEST_F(KeywordTest, BlockAtThresholdWithItsTexts) {
    configure({{{"keyword", "casino"}, {"score", "5"}}, {{"keyword", "homework"}, {"score", "-3"}}},
              2);
    LogCapture log(LOG_KEYWORD);
    Filebuf body;
    body.Add("casino homework");
    // keyword_respcheck returns 1 when the response was blocked.
    EXPECT_EQ(keyword_respcheck(&conn, &body), 1);
    EXPECT_EQ(sent.name, "blocked");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(conn.variables["FILTER"], "KeyWord Filter");
    EXPECT_EQ(conn.variables["REASON"], "score: 2 exceeded threshold: 2");
    EXPECT_EQ(conn.variables["SCORE"], "2");
    EXPECT_EQ(conn.variables["THRESHOLD"], "2");
    EXPECT_EQ(conn.log_entry.filter_name, "keyword-filter");
    EXPECT_EQ(conn.log_entry.filter_reason, "2");
    EXPECT_EQ(conn.log_entry.status, 403u);
    EXPECT_EQ(conn.log_entry.cache_code, static_cast<unsigned>(LOG_CACHE_DENIED));
    EXPECT_EQ(conn.log_entry.peer, "quarvelin");
    // The log line writes score and threshold with no spaces after the colons.
    EXPECT_EQ(log.lines_with("blocked: [IP: 127.0.0.9] score:2 threshold:2").size(), 1u);
}

// Threshold 6: a score of 5 passes but still sets SCORE, and a score of 0 sets no variables.
// "casino casino" with score 6 counts once, reaches 6, and sends "kwpage".
TEST_F(KeywordTest, BelowThresholdOrZeroPasses) {
    configure({{{"keyword", "casino"}, {"score", "5"}}, {{"keyword", "homework"}, {"score", "-5"}}},
              6, true, "kwpage");
    Filebuf body;
    body.Add("casino");
    EXPECT_EQ(section->check_and_block(&conn, &body), 0);
    EXPECT_EQ(conn.variables["SCORE"], "5");  // set, though nothing was blocked
    // Cleared so the next check can show it sets nothing.
    conn.variables.clear();
    Filebuf zero;
    zero.Add("casino homework");
    EXPECT_EQ(section->check_and_block(&conn, &zero), 0);
    EXPECT_EQ(conn.variables.count("SCORE"), 0u);  // a score of 0 sets nothing
    EXPECT_EQ(sent.count, 0);
    Filebuf more;
    more.Add("casino casino");
    // The new entries replace the old ones, so homework no longer lowers the score.
    configure({{{"keyword", "casino"}, {"score", "6"}}}, 6, true, "kwpage");
    // Here check_and_block returns 1 when it blocked.
    EXPECT_EQ(section->check_and_block(&conn, &more), 1);
    EXPECT_EQ(sent.name, "kwpage");
}

// keyword_buffcheck asks for buffering (1) only when an entry that applies to the type has a
// keyword to search. A mime-only entry needs no body.
TEST_F(KeywordTest, BufferingOnlyWhenAKeywordIsToBeSearched) {
    configure({{{"mime", "^image/"}, {"score", "1"}},
               {{"mime", "^text/"}, {"keyword", "x"}, {"score", "1"}}});
    respond("image/gif");
    EXPECT_EQ(keyword_buffcheck(&conn, nullptr), 0);
    respond("text/html");
    EXPECT_EQ(keyword_buffcheck(&conn, nullptr), 1);
    // The web interface itself is never scored.
    conn.request_header = request_for("http", "quarvelin", 80, "/");
    // (whether that host is the interface depends on the build's name;
    // the entry points simply must not block it when it is)
    if (isthis_interface_request(&conn)) {
        EXPECT_EQ(keyword_buffcheck(&conn, nullptr), 0);
        EXPECT_EQ(keyword_respcheck(&conn, nullptr), 0);
    }
}

// The page names the host and path of the request and contains the score of 5 for this body.
TEST_F(KeywordTest, ScorePageShowsTheNumber) {
    configure({{{"keyword", "casino"}, {"score", "5"}}});
    Filebuf body;
    body.Add("casino");
    const std::string page = section->score_page(&conn, &body);
    EXPECT_NE(page.find("Keyword score for www.example.org/page.html"), std::string::npos);
    EXPECT_NE(page.find("5"), std::string::npos);
}

// Plain text, groups and look-arounds can join the combined pass. Back-references, named
// references, (?P< groups, subroutine calls, recursion, backtracking verbs and branch reset
// cannot.
TEST(KeywordCombine, WhichPatternsJoinTheSinglePass) {
    struct {
        const char* pattern;
        bool combinable;
    } cases[] = {
        {"casino", true},           {"(forbidden|banned)-word\\b", true},
        {"(?i)poker(?=\\s)", true}, {"(?<!no )bet", true},
        {"\\\\1 literal", true},  // an escaped backslash, not a reference
        {"(a)\\1", false},          {"(?<w>x)\\k<w>", false},
        {"(?P<w>x)", false},        {"(a)(?1)", false},
        {"(?R)?x", false},          {"a(*COMMIT)b", false},
        {"(?|(a)|(b))", false},
    };
    // The pattern is printed on failure to show which case went wrong.
    for (const auto& c : cases) EXPECT_EQ(keyword_combinable(c.pattern), c.combinable) << c.pattern;
}

// The single pass over a clean body must never hide an entry that matches:
// overlapping keywords, one left out of the pass, anchors and look-arounds.
TEST_F(KeywordTest, SinglePassAgreesWithEntryByEntry) {
    // Two keywords can overlap in one text, and "(la)\1" is not combinable and is scanned on its
    // own. ^ and $ anchor to the start and end of the whole body, so " <html>" scores 0 while
    // "<html> at the end" scores 8 + 16.
    configure({
        {{"keyword", "casino"}, {"score", "1"}},
        {{"keyword", "casino royale"}, {"score", "2"}},
        {{"keyword", "(la)\\1"}, {"score", "4"}},  // scanned on its own
        {{"keyword", "^<html"}, {"score", "8"}},
        {{"keyword", "end$"}, {"score", "16"}},
        {{"keyword", "(?<!no )bet"}, {"score", "32"}},
    });
    struct {
        const char* body;
        int expected;
    } cases[] = {
        {"clean text", 0},  {"Casino Royale", 3}, {"lala land", 4}, {"<html> at the end", 8 + 16},
        {"no bet here", 0}, {"a bet", 32},        {" <html>", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(score(c.body), c.expected) << c.body;
}

// "^(a+)+$" against 5000 a's followed by "!" is given up on and counted as no match. Only "aaa",
// counted once, adds its 1.
TEST_F(KeywordTest, PathologicalKeywordGivesUpAsNoMatch) {
    configure({{{"keyword", "^(a+)+$"}, {"score", "50"}}, {{"keyword", "aaa"}, {"score", "1"}}});
    EXPECT_EQ(score(std::string(5000, 'a') + "!"), 1);
}

}  // namespace
