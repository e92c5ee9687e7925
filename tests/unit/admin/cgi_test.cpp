// Parameters of interface requests: query strings and form bodies.
#include "admin/cgi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct ParseCase {
    const char* text;
    std::map<std::string, std::string> want;
};

TEST(CgiParse, Table) {
    const ParseCase cases[] = {
        {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
        {"", {}},
        {"name=J%C3%B6rg+Smith", {{"name", "J\xC3\xB6rg Smith"}}},
        {"x=a%3Db", {{"x", "a=b"}}},
        {"k=v=w", {{"k=v", "w"}}},        // the last "=" separates
        {"flag&a=1", {{"flag&a", "1"}}},  // a piece without "=" joins the next name
        {"a=1&flag", {{"a", "1"}}},       // ... and is dropped at the end
        {"&&a=1&&", {{"&&a", "1"}}},
        {"=5", {{"", "5"}}},
        {"a=", {{"a", ""}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},                 // a broken escape stays as written
        {"nul=a%00b", {{"nul", std::string("a\0b", 3)}}},  // kept, for the editor to refuse
        {"hi=%C3%a9%fF", {{"hi", "\xC3\xA9\xFF"}}},
        {"p=%3Cscript%3E", {{"p", "<script>"}}},
    };
    for (const ParseCase& c : cases) {
        CGIMap cgi;
        cgi.parse(c.text);
        std::map<std::string, std::string> got(cgi.begin(), cgi.end());
        EXPECT_EQ(got, c.want) << "input: " << c.text;
    }
}

TEST(CgiParse, AbsentNameReadsEmptyWithoutAdding) {
    CGIMap cgi;
    cgi.parse("a=1");
    EXPECT_EQ(cgi.get("missing"), "");
    EXPECT_FALSE(cgi.has_value("missing"));
    EXPECT_EQ(cgi.size(), 1u);
}

TEST(CgiParse, Xatoi) {
    const std::pair<const char*, int> cases[] = {
        {"", -1}, {"12", 12}, {"12abc", 12}, {"abc", 0}, {"-4", -4}, {"99999999999", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(xatoi(text), want) << text;
}

TEST(CgiParse, MaskedHidesPasswordsAndFieldValues) {
    EXPECT_EQ(cgi_masked("username=bob&password=s3cret&section=access&F12=peerpass&F3_active=on"),
              "username=bob&password=*****&section=access&F12=*****&F3_active=*****");
    EXPECT_EQ(cgi_masked("a=1&b"), "a=1&b");
}

}  // namespace
