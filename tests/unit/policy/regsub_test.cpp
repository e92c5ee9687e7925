// Substitution patterns: compiling, captured groups, the template language,
// global replacement (including empty matches) and the match limits.
#include "http/regsub.h"

#include <gtest/gtest.h>

#include "http/filebuf.h"
#include "policy_fixture.h"

using namespace policy_test;

namespace {

// Builds the string from data and size rather than as a C text, so NUL bytes in the buffer survive
// the comparison; a null data pointer is replaced by an empty literal.
std::string content(const Filebuf& buf) {
    return std::string(buf.data != nullptr ? buf.data : "", buf.size);
}

// A match with the given captured strings (group 0 first).
RegMatchSub match_of(std::vector<std::string> groups) {
    // Only the captures are filled in; every other field of the match keeps its default, which is
    // all that reg_sub_expand reads in these cases.
    RegMatchSub m;
    m.captures = std::move(groups);
    return m;
}

// One expansion: the template, the groups handed to the match (group 0 first) and the text it must
// give.
struct TemplateCase {
    const char* templ;
    std::vector<std::string> groups;
    const char* expected;
};

TEST(RegSub, TemplateLanguage) {
    // Sixteen groups g0 to g15, so the characters after '9' (':' through '?') can reach groups 10
    // to 15; the case with only two groups then shows '$?' giving nothing.
    std::vector<std::string> sixteen;
    for (int g = 0; g < 16; ++g) sixteen.push_back("g" + std::to_string(g));
    const TemplateCase cases[] = {
        {"$1-$2", {"all", "one"}, "one-"},  // a missing group gives nothing
        {"cost: $$5", {"x"}, "cost: $5"},   // "$$" is one "$"
        {"end$", {"x"}, "end$"},            // "$" at the very end stays
        {"a$zb", {"x"}, "ab"},              // "$" before another character: both dropped
        {"$0", {"whole"}, "whole"},
        {"$9", {"x"}, ""},
        {"$:$;$<$=$>$?", sixteen, "g10g11g12g13g14g15"},
        {"$?", {"a", "b"}, ""},
        {R"(a\\b)", {}, R"(a\b)"},
        {R"(\a\e\f\n\r\t)", {}, "\a\x1b\f\n\r\t"},
        {R"(\$1\q)", {"x", "one"}, "$1q"},  // an escaped "$" is plain
        {"tail\\", {}, "tail"},             // backslash at the end: nothing
        {"", {"x"}, ""},
    };
    for (const TemplateCase& c : cases) {
        RegMatchSub m = match_of(c.groups);
        EXPECT_EQ(reg_sub_expand(&m, c.templ), c.expected) << c.templ;
    }
    // A null match still expands the template, and each group reference gives nothing, so 'x$1y'
    // becomes 'xy'.
    EXPECT_EQ(reg_sub_expand(nullptr, "x$1y"), "xy");
}

TEST(RegSub, VariablesComeFirstAndTheirValuesAreExpandedToo) {
    // ODD holds '$1' and the last word of the expected text is 'page', so variables are replaced
    // first and their values are expanded as templates afterwards; '@@' gives a single '@'.
    Variables vars{{"HOST", "h.test"}, {"ODD", "$1"}};
    RegexSubPtr p = reg_sub_compile("/(\\w+)$", REGSUB_REDIRECT);
    ASSERT_TRUE(p);
    RegMatchSubPtr m = reg_sub_exec(p.get(), "http://a.test/page");
    ASSERT_TRUE(m);
    EXPECT_EQ(reg_sub_parse(m.get(), "http://@HOST@/$1 @@ @ODD@", &vars),
              "http://h.test/page @ page");
    // With no variables, '@HOST@' is left as written while '$1' is still expanded.
    EXPECT_EQ(reg_sub_parse(m.get(), "@HOST@/$1", nullptr), "@HOST@/page");
}

TEST(RegSub, ExecGivesOffsetsAndGroupsUpToSixteen) {
    std::string pattern;
    std::string text;
    // Eighteen one-character groups over 'a' to 'r' after two dashes: the match spans offsets 2 to
    // 20, count() stops at REGSUB_GROUPS, and group 15 holds 'o', the fifteenth letter.
    for (int g = 0; g < 18; ++g) {
        pattern += "(\\w)";
        text += static_cast<char>('a' + g);
    }
    RegexSubPtr p = reg_sub_compile(pattern, 0);
    ASSERT_TRUE(p);
    RegMatchSubPtr m = reg_sub_exec(p.get(), "--" + text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 2u);
    EXPECT_EQ(m->end, 20u);
    ASSERT_EQ(m->count(), REGSUB_GROUPS);
    EXPECT_EQ(m->captures[15], "o");

    // An optional group that took no part yields an empty capture but still counts, so count() is
    // 3 for group 0 and both groups.
    RegexSubPtr optional = reg_sub_compile("a(x)?(b)", 0);
    RegMatchSubPtr m2 = reg_sub_exec(optional.get(), "ab");
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->count(), 3);
    EXPECT_EQ(m2->captures[1], "");  // took no part
    EXPECT_EQ(m2->captures[2], "b");
    // Both a text without a match and a null pattern give a null result.
    EXPECT_FALSE(reg_sub_exec(optional.get(), "zzz"));
    EXPECT_FALSE(reg_sub_exec(nullptr, "ab"));
}

// A text (from its offset) shorter than any match is refused before the
// match; PCRE2 with its start optimisations off is the reference.
TEST(RegSub, ShortTextsAnswerAsPcre2Does) {
    const char* patterns[] = {"^http://redirect\\.example/(.*)$", "(?<=ab)cd", "a\\Kbc", "x{3}"};
    const char* texts[] = {"http://redirect.example/",
                           "http://redirect.example",
                           "abcd",
                           "bcd",
                           "cd",
                           "abc",
                           "xxx",
                           "xx",
                           ""};
    for (const char* p : patterns) {
        RegexSubPtr direct = reg_sub_compile(p, 0);
        RegexSubPtr reference = reg_sub_compile(std::string("(*NO_START_OPT)") + p, 0);
        ASSERT_TRUE(direct && reference) << p;
        // Every offset from 0 through the text's length is tried, so lookbehind and '\K' patterns
        // are checked when part of what they look at lies before the offset.
        for (const std::string t : texts)
            for (size_t offset = 0; offset <= t.size(); ++offset) {
                RegMatchSubPtr a = reg_sub_exec(direct.get(), t, offset);
                RegMatchSubPtr b = reg_sub_exec(reference.get(), t, offset);
                // The two must agree on whether there is a match and, when there is, on every
                // capture.
                ASSERT_EQ(a != nullptr, b != nullptr) << p << " ~ " << t << " at " << offset;
                if (a) {
                    EXPECT_EQ(a->captures, b->captures) << p << " ~ " << t;
                }
            }
    }
}

TEST(RegSub, OptionsFromLettersAndTheRedirectSet) {
    // Each of the letters i, m, s, x and u maps to one option; unknown letters are ignored, so
    // 'IqZ' still yields caseless alone.
    EXPECT_EQ(pcre_options("imsxu"), REGSUB_CASELESS | REGSUB_MULTILINE | REGSUB_DOTALL |
                                         REGSUB_EXTENDED | REGSUB_UNGREEDY);
    EXPECT_EQ(pcre_options("IqZ"), REGSUB_CASELESS);
    EXPECT_EQ(pcre_options(""), 0u);
    // Extended: blanks and comments in the pattern are ignored; caseless;
    // dot matches a line feed.
    RegexSubPtr p = reg_sub_compile("^ HTTP://(a.b) # a comment", REGSUB_REDIRECT);
    ASSERT_TRUE(p);
    RegMatchSubPtr m = reg_sub_exec(p.get(), "http://a\nb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->captures[1], "a\nb");
    // Without the redirect options the blank is literal and case matters, so this pattern does not
    // match 'http'.
    RegexSubPtr plain = reg_sub_compile("^ HTTP", 0);
    EXPECT_FALSE(reg_sub_exec(plain.get(), "http"));
}

TEST(RegSub, BadPatternIsLoggedAndGivesNull) {
    LogCapture log(LOG_ERRORS);
    EXPECT_FALSE(reg_sub_compile("(unclosed", 0));
    EXPECT_EQ(log.lines_with("failed to compile regular expression: (unclosed").size(), 1u);
}

TEST(RegSub, PathologicalPatternCountsAsNoMatchAndIsLoggedOnce) {
    // Warnings are captured along with errors, so the count covers the limit message at either
    // level.
    LogCapture log(LOG_WARNINGS | LOG_ERRORS);
    RegexSubPtr p = reg_sub_compile("^(a+)+$", 0);
    ASSERT_TRUE(p);
    const std::string hostile = std::string(40, 'a') + "!";
    EXPECT_FALSE(reg_sub_exec(p.get(), hostile));
    // The hostile text is run twice, but only one line is logged.
    EXPECT_FALSE(reg_sub_exec(p.get(), hostile));
    EXPECT_EQ(log.lines_with("match limit reached").size(), 1u);
    // The pattern still works on ordinary text.
    EXPECT_TRUE(reg_sub_exec(p.get(), "aaaa"));
}

// One global replacement: pattern, input, template, the buffer expected afterwards and the count
// reg_replace must return.
struct ReplaceCase {
    const char* pattern;
    const char* input;
    const char* templ;  // null deletes
    const char* expected;
    int count;
};

TEST(RegSub, GlobalReplacement) {
    const ReplaceCase cases[] = {
        {"o", "foo boo", "0", "f00 b00", 4},
        {"(\\w+)@(\\w+)", "a@b, c@d", "$2 at $1", "b at a, d at c", 2},
        {"x", "abc", "y", "abc", 0},
        {"b", "abcb", nullptr, "ac", 2},
        // Empty matches: the expansion goes in and the search moves on.
        {"x*", "abc", "-", "-a-b-c-", 4},
        {"^", "line", ">", ">line", 1},
        {"$", "line", "<", "line<", 1},
        {"x*", "", "-", "-", 1},
        {"b*", "abbc", "-", "-a--c-", 4},
    };
    // Trace of 'b*' on 'abbc': replacements at the empty match at 0, at 'bb', at the empty match
    // at 3 right after it, and at the end, giving '-a--c-' and a count of 4.
    for (const ReplaceCase& c : cases) {
        RegexSubPtr p = reg_sub_compile(c.pattern, 0);
        ASSERT_TRUE(p) << c.pattern;
        // The buffer is filled by Add and then rewritten in place by reg_replace.
        Filebuf buf;
        buf.Add(std::string_view(c.input));
        EXPECT_EQ(reg_replace(buf, p.get(), c.templ, nullptr), c.count)
            << c.pattern << " on " << c.input;
        EXPECT_EQ(content(buf), c.expected) << c.pattern << " on " << c.input;
    }
}

TEST(RegSub, GlobalReplacementOnBinaryContentAndWithVariables) {
    RegexSubPtr p = reg_sub_compile("SEP", 0);
    Filebuf buf;
    // The NUL before 'SEP' must survive: the replacement works on the buffer's size, not on a C
    // text, and '@V@' expands to '[v]'.
    buf.Add(std::string_view("a\0SEPb", 6));
    Variables vars{{"V", "[v]"}};
    EXPECT_EQ(reg_replace(buf, p.get(), "@V@", &vars), 1);
    EXPECT_EQ(content(buf), std::string("a\0[v]b", 6));
}

TEST(RegSub, PlainTextReplacement) {
    Filebuf buf;
    buf.Add(std::string_view("one two one"));
    // The result is 0 after two replacements, so unlike reg_replace this return value is not a
    // count.
    EXPECT_EQ(string_replace(buf, "one", "1"), 0);
    EXPECT_EQ(content(buf), "1 two 1");
    // A null replacement deletes each occurrence.
    string_replace(buf, " ", nullptr);
    EXPECT_EQ(content(buf), "1two1");
    string_replace(buf, "", "x");  // an empty search text changes nothing
    EXPECT_EQ(content(buf), "1two1");
    // '11' does not occur in '1two1', so nothing changes.
    string_replace(buf, "11", "x");
    EXPECT_EQ(content(buf), "1two1");
}

}  // namespace
