// The regular-expression layer: the matching the sections rely on (Perl
// syntax, case folding, search anywhere), bodies with NUL bytes, patterns
// that do not compile, and the match limit that stops a pattern which
// backtracks catastrophically.
#include "http/regexp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "policy_fixture.h"

using namespace policy_test;

namespace {

struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(Regexp, MatchesAsTheSectionsExpect) {
    const MatchCase cases[] = {
        {"example\\.org", "www.EXAMPLE.org", true},  // case folded, found anywhere
        {"^www\\.", "www.example.org", true},
        {"^example", "www.example.org", false},  // anchors hold
        {"\\.(gif|jpe?g)$", "/img/a.JPEG", true},
        {"\\.(gif|jpe?g)$", "/img/a.jpeg?x=1", false},
        {"\\d{3}", "abc123", true},  // Perl classes
        {"a.c", "a\nc", false},      // '.' does not match a line feed
        {"^b", "a\nb", false},       // not multi-line
        {"", "anything", true},
        {"(?i)x", "X", true},
        {"\\bcat\\b", "concatenate", false},
    };
    for (const MatchCase& c : cases) {
        RegexPtr r = reg_compile(c.pattern, REG_COMPILE_ICASE);
        ASSERT_NE(r, nullptr) << c.pattern;
        EXPECT_EQ(reg_exec(r.get(), c.text) == 0, c.matches) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(reg_match(r.get(), c.text) == RegResult::match, c.matches) << c.pattern;
    }
}

// Patterns that are an anchored plain text are compared without PCRE2,
// and texts shorter than a pattern's shortest match are refused before
// matching; the same pattern with PCRE2's start optimisations off is the
// reference, and both must agree (case, a final line feed before '$',
// folded values, longer and shorter texts, escapes, and patterns that only
// look like plain text).
TEST(Regexp, ShortcutsAnswerAsPcre2Does) {
    const char* patterns[] = {"^Accept$",
                              "^accept",
                              "^X\\-Bench\\.1$",
                              "^$",
                              "^",
                              "^a b$",
                              "^a#b",
                              "^A-Z$",
                              "^a\\d$",
                              "^ab?$",
                              "^a$b",
                              "^a\\$",
                              "^x{2}$",
                              "^a]$",
                              "^caf\xc3\xa9$",
                              "^(www\\.)?x-bench\\.1$",
                              "accept$",
                              "(?<=a)b",
                              "a\\Kb",
                              "b|accept"};
    const char* texts[] = {"Accept",
                           "ACCEPT",
                           "accept\n",
                           "Accept\r\n",
                           "Accept\n\n",
                           "Accepts",
                           "Accep",
                           "",
                           "\n",
                           "X-Bench.1",
                           "x-bench.1",
                           "X-Bench-1",
                           "a b",
                           "a#bc",
                           "A-Z",
                           "a-z",
                           "a5",
                           "a",
                           "ab",
                           "a$",
                           "xx",
                           "a]",
                           "CAF\xc3\xa9",
                           "caf\xc3\xa9",
                           "a\n b",
                           "www.x-bench.1",
                           "b"};
    for (const char* p : patterns)
        for (int flags : {0, REG_COMPILE_ICASE}) {
            RegexPtr direct = reg_compile(p, flags);
            RegexPtr reference = reg_compile(std::string("(*NO_START_OPT)(?:") + p + ")", flags);
            ASSERT_NE(direct, nullptr) << p;
            ASSERT_NE(reference, nullptr) << p;
            for (const char* t : texts)
                EXPECT_EQ(reg_match(direct.get(), t), reg_match(reference.get(), t))
                    << p << " ~ " << t << " flags " << flags;
        }
}

TEST(Regexp, CaseKeptWithoutTheFlag) {
    RegexPtr r = reg_compile("Example", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reg_exec(r.get(), "Example"), 0);
    EXPECT_NE(reg_exec(r.get(), "example"), 0);
}

TEST(Regexp, BadPatternIsLoggedAndNull) {
    LogCapture log(LOG_ERRORS);
    for (const char* bad : {"(unclosed", "[z-a]", "*start", "a{2,1}"}) {
        EXPECT_EQ(reg_compile(bad, REG_COMPILE_ICASE), nullptr) << bad;
        EXPECT_EQ(
            log.lines_with(std::string("failed to compile regular expression: ") + bad).size(), 1u);
    }
    EXPECT_EQ(reg_compile_field(""), nullptr);
}

TEST(Regexp, NullInputsNeverMatch) {
    RegexPtr r = reg_compile("x", REG_COMPILE_ICASE);
    EXPECT_NE(reg_exec(nullptr, "x"), 0);
    EXPECT_NE(reg_exec(r.get(), static_cast<const char*>(nullptr)), 0);
    EXPECT_NE(reg_exec_n(nullptr, "x", 1), 0);
    EXPECT_EQ(reg_match(nullptr, "x"), RegResult::no_match);
    // An empty view without data is the empty text.
    RegexPtr empty = reg_compile("^$", REG_COMPILE_ICASE);
    EXPECT_EQ(reg_match(empty.get(), std::string_view()), RegResult::match);
    EXPECT_EQ(reg_exec_n(empty.get(), nullptr, 0), 0);
}

TEST(Regexp, LengthFormSearchesPastNulBytes) {
    RegexPtr r = reg_compile("secret", REG_COMPILE_ICASE);
    const std::string body("binary\0\0data SECRET here", 24);
    EXPECT_EQ(reg_exec_n(r.get(), body.data(), body.size()), 0);
    EXPECT_NE(reg_exec(r.get(), body.c_str()), 0);      // a C text ends at the NUL
    EXPECT_NE(reg_exec_n(r.get(), body.data(), 6), 0);  // only the bytes given
}

TEST(Regexp, CatastrophicBacktrackingHitsTheLimitOnceLogged) {
    LogCapture log(LOG_ERRORS);
    RegexPtr r = reg_compile("^(a+)+$", REG_COMPILE_ICASE);
    ASSERT_NE(r, nullptr);
    const std::string crafted = std::string(40, 'a') + "!";
    EXPECT_EQ(reg_match(r.get(), crafted), RegResult::limit);
    EXPECT_NE(reg_exec(r.get(), crafted), 0);  // the limit counts as no match
    EXPECT_EQ(log.lines_with("match limit reached").size(), 1u);
    // The same pattern still matches ordinary text.
    EXPECT_EQ(reg_exec(r.get(), "aaaa"), 0);
}

TEST(Regexp, LowerLimitsApplyToLaterMatches) {
    // A class rather than a literal at the end: no required-byte shortcut.
    RegexPtr r = reg_compile("(x+x+)+[yz]", REG_COMPILE_ICASE);
    const std::string text(14, 'x');
    reg_limits_set(100, 50);
    EXPECT_EQ(reg_match(r.get(), text), RegResult::limit);
    reg_limits_set(0, 0);
    EXPECT_EQ(reg_match(r.get(), text), RegResult::no_match);
    EXPECT_EQ(reg_match(r.get(), "xxy"), RegResult::match);
}

TEST(Regexp, OnePatternSharedByThreads) {
    RegexPtr r = reg_compile("needle", REG_COMPILE_ICASE);
    std::vector<std::thread> threads;
    std::vector<int> hits(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                if (reg_exec(r.get(), (i % 2) ? "hay NEEDLE hay" : "hay only") == 0) ++hits[t];
        });
    for (std::thread& th : threads) th.join();
    for (int h : hits) EXPECT_EQ(h, 1000);
}

TEST(RegBudget, OneBudgetBoundsManyMatches) {
    // Each match hits the per-match limit; the budget stops the series
    // after a few of them, and every later match gives up at once.
    RegexPtr r = reg_compile("(a|aa)*$", REG_COMPILE_ICASE | REG_COMPILE_COUNTED);
    ASSERT_NE(r, nullptr);
    const std::string crafted = std::string(40, 'a') + "b";
    RegBudget budget(2'000'000);
    int matched = 0;
    while (!budget.spent() && matched < 1000) {
        reg_match(r.get(), crafted, budget);
        ++matched;
    }
    EXPECT_TRUE(budget.spent());
    EXPECT_LT(matched, 10);
    EXPECT_EQ(budget.steps_left(), 0u);
    EXPECT_EQ(reg_match(r.get(), "b", budget), RegResult::budget);
    // The same compiled pattern outside the budget is not counted.
    EXPECT_EQ(reg_match(r.get(), "aab"), RegResult::match);
}

TEST(RegBudget, OrdinaryMatchesTakeFewStepsAndKeepTheirResults) {
    RegexPtr r = reg_compile("FILE0000[0-4]", REG_COMPILE_ICASE | REG_COMPILE_COUNTED);
    RegBudget budget(1'000'000);
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "file" + std::to_string(100000 + i).substr(1) + ".txt";
        const RegResult result = reg_match(r.get(), name, budget);
        ASSERT_NE(result, RegResult::budget) << i;
        hits += result == RegResult::match ? 1 : 0;
    }
    EXPECT_EQ(hits, 5);
    EXPECT_FALSE(budget.spent());
}

TEST(RegBudget, UncountedPatternIsChargedOneStepPerMatch) {
    RegexPtr r = reg_compile("x", REG_COMPILE_ICASE);
    RegBudget budget(2);
    EXPECT_EQ(reg_match(r.get(), "x", budget), RegResult::match);
    EXPECT_EQ(reg_match(r.get(), "y", budget), RegResult::no_match);
    EXPECT_EQ(reg_match(r.get(), "x", budget), RegResult::budget);
    EXPECT_TRUE(budget.spent());
}

// A clock that runs one millisecond on every reading.
std::chrono::nanoseconds one_ms_per_reading() {
    static std::atomic<long long> now{0};
    return std::chrono::milliseconds(++now);
}

TEST(RegBudget, CpuCeilingStopsFewButCostlySteps) {
    // A back-reference over a long text takes few steps, each comparing
    // thousands of bytes: the steps alone would allow seconds.
    RegexPtr r = reg_compile("^(a*)\\1$", REG_COMPILE_ICASE | REG_COMPILE_COUNTED);
    const std::string text = std::string(200000, 'a') + "b";
    RegBudget budget(20'000'000, std::chrono::milliseconds(50), one_ms_per_reading);
    EXPECT_EQ(reg_match(r.get(), text, budget), RegResult::budget);
    EXPECT_TRUE(budget.spent());
    EXPECT_GT(budget.steps_left(), 19'000'000u);  // the clock stopped it, not the steps
    EXPECT_EQ(reg_match(r.get(), "aa", budget), RegResult::budget);
}

}  // namespace
