#include "http/text.h"

#include <gtest/gtest.h>

#include "runtime/utf8.h"

namespace {

TEST(Text, BoundedCopies) {
    char buf[8];
    s_strncpy(buf, "abcdefghij", sizeof(buf));
    EXPECT_STREQ(buf, "abcdefg");
    s_strncpy(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    s_strncpy(buf, "ab", sizeof(buf));
    s_strncat(buf, "cdefghij", sizeof(buf));
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    EXPECT_STREQ(s_strcasestr("x-GZip, y", "gzip"), "GZip, y");
    EXPECT_EQ(s_strcasestr("deflate", "gzip"), nullptr);
}

TEST(Text, BreakMergeIsipIsempty) {
    EXPECT_EQ(string_break(",,a,,b,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(string_break(",,,", ',').empty());
    EXPECT_EQ(array_merge({"a", "b", "c"}, ':'), "a:b:c");
    struct Ip {
        const char* text;
        bool ip;
    };
    for (const Ip& c : {Ip{"10.0.0.1", true}, Ip{"10.0.1", false}, Ip{"1.2.3.4.5", false},
                        Ip{"1.2.3.a", false}, Ip{"", false}, Ip{"255.255.255.255", true}})
        EXPECT_EQ(isip(c.text), c.ip) << c.text;
    EXPECT_TRUE(isempty(" \t\r\n", 4));
    EXPECT_FALSE(isempty("  x", 3));
    EXPECT_TRUE(isempty("  x", 2));
}

TEST(Text, Utf8Sequence) {
    struct Case {
        std::string_view text;
        size_t length;
        uint32_t code_point;
    };
    using namespace std::string_view_literals;
    for (const Case& c : {
             Case{"a"sv, 1, 'a'}, Case{"\0x"sv, 1, 0}, Case{"\xC3\xA9!"sv, 2, 0xE9},
             Case{"\xE2\x82\xAC"sv, 3, 0x20AC}, Case{"\xF0\x9F\x98\x80"sv, 4, 0x1F600},
             Case{"\xF4\x8F\xBF\xBF"sv, 4, 0x10FFFF}, Case{""sv, 0, 0},
             Case{"\x80"sv, 0, 0},                             // a continuation byte alone
             Case{"\xFF\xFE"sv, 0, 0},                         // never in UTF-8
             Case{"\xC3"sv, 0, 0},                             // cut short
             Case{"\xE2\x82"sv, 0, 0}, Case{"\xC3("sv, 0, 0},  // not a continuation
             Case{"\xC0\xAF"sv, 0, 0},                         // overlong "/"
             Case{"\xE0\x80\xAF"sv, 0, 0}, Case{"\xF0\x80\x80\xAF"sv, 0, 0},
             Case{"\xED\xA0\x80"sv, 0, 0},      // a surrogate
             Case{"\xF4\x90\x80\x80"sv, 0, 0},  // above U+10FFFF
         }) {
        uint32_t code_point = 0;
        EXPECT_EQ(utf8_sequence(c.text, &code_point), c.length) << c.text;
        if (c.length > 0) {
            EXPECT_EQ(code_point, c.code_point) << c.text;
        }
    }
}

TEST(Text, StringToHtml) {
    EXPECT_EQ(string_to_html("<a href=\"x\">&</a>", 0, 0),
              "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(string_to_html("a b\nc", HTML_BR | HTML_NBSP, 0), "a&nbsp;b<br>c");
    EXPECT_EQ(string_to_html("a.b*", HTML_REGEX, 0), "a\\.b\\*");
    std::string word(25, 'w');
    EXPECT_EQ(string_to_html(word, HTML_BR, 10),
              std::string(10, 'w') + "<br>" + std::string(10, 'w') + "<br>" + std::string(5, 'w'));
    EXPECT_EQ(string_to_html("aaaaaa aaaaaa", HTML_BR, 10),
              "aaaaaa aaaaaa");                                      // blanks reset the run
    EXPECT_EQ(string_to_html(word, HTML_BR | HTML_NBSP, 10), word);  // only with flags exactly 1
    EXPECT_EQ(string_to_html("a\nb", HTML_BR), "a<br>b");
}

TEST(Text, CmdlineParse) {
    struct Case {
        std::string in;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"  prog -a  b ", {"prog", "-a", "b"}},
        {"prog \"two words\" 'single \"q\"'", {"prog", "two words", "single \"q\""}},
        {"a\\ b c\\\"d", {"a b", "c\"d"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"\"", {""}},
        {"\"unclosed rest", {"unclosed rest"}},
        {"trailing\\", {"trailing"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(cmdline_parse(c.in), c.words) << c.in;
    EXPECT_EQ(cmdline_parse(std::string(400, 'k'))[0].size(), CMDLINE_WORD_MAX);
}

TEST(Numbers, Filesize) {
    struct Case {
        uint64_t n;
        const char* text;
    };
    const Case cases[] = {{0, "0.0 B"},           {1023, "1023.0 B"},    {1024, "1.0 KB"},
                          {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {0x3FFFFFFF, "1024.0 MB"},
                          {0x40000000, "1.0 GB"}, {5ull << 30, "5.0 GB"}};
    for (const auto& c : cases) EXPECT_EQ(filesize(c.n), c.text) << c.n;
    char unit;
    EXPECT_DOUBLE_EQ(s_filesize(1536, &unit), 1.5);
    EXPECT_EQ(unit, 'K');
    EXPECT_STREQ(unit_to_string(unit), "KB");
}

}  // namespace
