#include "http/template_vars.h"

#include <gtest/gtest.h>

#include "http/filebuf.h"

namespace {

std::string substitute(Variables& map, const std::string& text) {
    Filebuf b;
    b.Add(text);
    variables_parse(map, b);
    return std::string(b.view());
}

TEST(Text, VariablesParse) {
    Variables map{{"NAME", "x"}, {"EMPTY", ""}};
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a@NAME@b@@c", "axb@c"},
        {"a@MISSING@b", "ab"},
        {"@EMPTY@", ""},
        {"mail@host", "mail"},
        {"@@", "@"},
        {"end@", "end"},
        {"@@NAME@", "@NAME"},  // the trailing "@" opens an empty name
        // An unclosed "@" swallows the 63-byte name and one byte more.
        {"@" + std::string(70, 'z'), std::string(6, 'z')},
        {"a@" + std::string(62, 'n') + "@b", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute(map, c.in), c.out) << c.in;
    EXPECT_EQ(map.count("MISSING"), 1u);
    EXPECT_EQ(map["MISSING"], "");
}

}  // namespace
