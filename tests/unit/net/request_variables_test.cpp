/*
 * Checks that RequestVariables, which can hold writes as recorded entries instead of putting them
 * straight into its map, reads exactly like a plain sorted map that took every write in order. A
 * header line becomes the key prefix[lowercased name], and a later write of the same key, by any
 * route, wins. Tests mix add_header_line(s), set, operator[], erase, clear and release, then
 * compare iteration order and contents with expected strings or with a std::map model.
 */
#include "net/request_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Joins name=value; in iteration order, so the expected strings also check that keys come out
// sorted.
std::string listing(const RequestVariables& vars) {
    std::string out;
    for (const auto& [name, value] : vars) out += name + "=" + value + ";";
    return out;
}

}  // namespace

// Whatever mix of recorded and immediate writes, the variables must read
// exactly as if every write had gone into the map at once.
TEST(RequestVariables, ReadAsIfEveryWriteWentIntoTheMapAtOnce) {
    struct Step {
        char op;  // 'h' header line, 's' set, 'w' operator[] write, 'e' erase, 'c' clear
        const char* key;
        const char* value;
    };
    // Each case lists its writes and the expected listing. Keys sort bytewise: in the last case
    // CLIENT comes before CLIENTA because it is shorter, and CLIENTA before CLIENT[a] because A
    // precedes [. Only ASCII letters in header names are lowercased; a high byte stays as it is,
    // and an empty name gives CLIENT[].
    const struct {
        std::vector<Step> steps;
        const char* expected;
    } cases[] = {
        {{{'h', "User-Agent", "a"}, {'h', "user-agent", "b"}}, "CLIENT[user-agent]=b;"},
        {{{'h', "X", "1"}, {'w', "CLIENT[x]", "2"}}, "CLIENT[x]=2;"},
        {{{'w', "CLIENT[x]", "2"}, {'h', "X", "1"}}, "CLIENT[x]=1;"},
        {{{'h', "X", "1"}, {'e', "CLIENT[x]", ""}, {'h', "Y", "2"}}, "CLIENT[y]=2;"},
        {{{'h', "X", "1"}, {'w', "FILTER", "f"}, {'e', "REASON", ""}}, "CLIENT[x]=1;FILTER=f;"},
        {{{'h', "X", "1"}, {'c', "", ""}, {'w', "IP", "i"}}, "IP=i;"},
        {{{'h', "\xC4-Ab", ""}, {'h', "", "empty name"}}, "CLIENT[]=empty name;CLIENT[\xC4-ab]=;"},
        {{{'s', "A", "1"}, {'s', "A", "2"}}, "A=2;"},
        {{{'s', "A", "1"}, {'w', "A", "2"}, {'s', "B", "3"}}, "A=2;B=3;"},
        {{{'w', "A", "1"}, {'s', "A", "2"}, {'w', "B", "3"}}, "A=2;B=3;"},
        {{{'w', "B", "1"}, {'s', "A", "2"}, {'s', "B", "3"}, {'s', "A", "4"}}, "A=4;B=3;"},
        {{{'s', "A", "1"}, {'e', "A", ""}, {'s', "B", "2"}}, "B=2;"},
        {{{'s', "A", "1"}, {'e', "B", ""}, {'s', "A", "2"}}, "A=2;"},
        {{{'s', "CLIENT[x]", "1"}, {'h', "X", "2"}, {'w', "FILTER", "f"}}, "CLIENT[x]=2;FILTER=f;"},
        {{{'h', "X", "2"}, {'s', "CLIENT[x]", "1"}}, "CLIENT[x]=1;"},
        {{{'w', "Z", ""}, {'h', "X", "2"}, {'s', "CLIENT[x]", "1"}, {'h', "x", "3"}},
         "CLIENT[x]=3;Z=;"},
        {{{'s', "A", "1"}, {'c', "", ""}, {'s', "B", "2"}}, "B=2;"},
        {{{'w', "USERNAME", "u"}, {'h', "X", "1"}, {'s', "A", "2"}, {'h', "x", "3"}},
         "A=2;CLIENT[x]=3;USERNAME=u;"},
        {{{'w', "CLIENT[y]", "0"}, {'h', "X", "1"}, {'h', "Y", "2"}, {'s', "CLIENT[x]", "3"}},
         "CLIENT[x]=3;CLIENT[y]=2;"},
        {{{'w', "CLIENTA", "0"}, {'w', "CLIENT", "0"}, {'h', "A", "1"}, {'h', "a", "2"}},
         "CLIENT=0;CLIENTA=0;CLIENT[a]=2;"},
    };
    // A fresh object per case, so no recorded writes carry over.
    for (const auto& c : cases) {
        RequestVariables vars;
        for (const Step& s : c.steps) {
            switch (s.op) {
                case 'h':
                    vars.add_header_line("CLIENT", s.key, s.value);
                    break;
                case 's':
                    vars.set(s.key, s.value);
                    break;
                case 'w':
                    vars[s.key] = s.value;
                    break;
                case 'e':
                    vars.erase(s.key);
                    break;
                case 'c':
                    vars.clear();
                    break;
            }
        }
        // Reading the listing is the first read, so it must account for every write still
        // recorded.
        EXPECT_EQ(listing(vars), c.expected);
    }
}

// A reference from operator[] sees later writes of its key.
TEST(RequestVariables, ReferencesStayCurrent) {
    // The test requires the reference taken from operator[] to show later writes of its key, both
    // a set and a header line that maps to the same key.
    RequestVariables vars;
    vars.set("A", "1");
    std::string& a = vars["A"];
    EXPECT_EQ(a, "1");
    vars.set("A", "2");
    EXPECT_EQ(a, "2");
    std::string& x = vars["CLIENT[x]"];
    vars.add_header_line("CLIENT", "X", "3");
    EXPECT_EQ(x, "3");
}

// Header names are cut to 1023 characters in the key, so 1100 N characters become 1023 n
// characters inside SERVER[...]; a value with an embedded NUL is kept whole.
TEST(RequestVariables, ReadersSeeRecordedLines) {
    RequestVariables vars;
    vars.add_header_line("SERVER", std::string(1100, 'N'), "long");
    vars.add_header_line("SERVER", "Content-Type", std::string("a\0b", 3));
    EXPECT_EQ(vars.count("SERVER[content-type]"), 1u);
    EXPECT_EQ(vars.size(), 2u);
    // Reading through the VariableMap base, and copying into a plain VariableMap, must also see
    // the recorded lines.
    const VariableMap& map = vars;
    EXPECT_EQ(map.at("SERVER[content-type]"), std::string("a\0b", 3));
    EXPECT_EQ(map.at("SERVER[" + std::string(1023, 'n') + "]"), "long");
    VariableMap copy = vars;
    EXPECT_EQ(copy, map);
}

TEST(RequestVariables, BlocksOfHeaderLinesAndAnEmptyPrefix) {
    struct Line {
        std::string name, value;
    };
    const std::vector<Line> lines = {{"A", "1"}, {"b", "2"}, {"A", "3"}};
    RequestVariables vars;
    // An empty prefix yields keys such as [a], so the header lines below overwrite this plain set;
    // the later A line wins, giving [a]=3, and an empty block changes nothing.
    vars.set("[a]", "plain");
    vars.add_header_lines("", lines);
    vars.add_header_lines("S", std::vector<Line>{});
    vars.set("X", "x");
    EXPECT_EQ(listing(vars), "X=x;[a]=3;[b]=2;");
    vars.add_header_lines("S", lines);
    // A single B line overwrites the earlier [b].
    vars.add_header_lines("", std::vector<Line>{{"B", "4"}});
    EXPECT_EQ(listing(vars), "S[a]=3;S[b]=2;X=x;[a]=3;[b]=4;");
}

// Random mixes of every operation against a plain map written at once;
// reads come rarely, so that long logs of pending writes build up.
TEST(RequestVariables, RandomOperationsMatchAPlainMap) {
    struct Line {
        std::string name, value;
    };
    // The keys overlap the header-line keys (C[a], S[a], [a]) and their near misses (CA, C, AB),
    // so recorded lines and direct writes collide and sort next to each other.
    const char* const keys[] = {"",     "A",    "B",     "AB",   "[a]", "[b]",
                                "C[a]", "C[b]", "C[ab]", "S[a]", "CA",  "C"};
    const char* const names[] = {"", "a", "A", "b", "B", "ab", "aB"};
    const char* const prefixes[] = {"", "C", "S"};
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(7);
    auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };
    for (int round = 0; round < 200; ++round) {
        RequestVariables vars;
        std::map<std::string, std::string> model;
        // Builds the key a header line should produce: the prefix, [, the lowercased name, then ].
        auto model_line = [&model](std::string prefix, std::string name, const std::string& value) {
            std::string key = std::move(prefix) + "[";
            for (char c : name)
                key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            model[key + "]"] = value;
        };
        for (int step = 0; step < 60; ++step) {
            std::string value = std::to_string(step);
            // Eight-way split: sets take two of eight, then single lines, line blocks, operator[]
            // writes, erases, rare clears and rare comparisons.
            switch (rng() % 8) {
                case 0:
                case 1: {
                    std::string key = pick(keys);
                    vars.set(key, value);
                    model[key] = value;
                    break;
                }
                case 2: {
                    std::string prefix = pick(prefixes), name = pick(names);
                    vars.add_header_line(prefix, name, value);
                    model_line(prefix, name, value);
                    break;
                }
                case 3: {
                    std::string prefix = pick(prefixes);
                    std::vector<Line> lines = {{pick(names), value}, {pick(names), value + "x"}};
                    vars.add_header_lines(prefix, lines);
                    for (const Line& l : lines) model_line(prefix, l.name, l.value);
                    break;
                }
                case 4: {
                    std::string key = pick(keys);
                    vars[key] = value;
                    model[key] = value;
                    break;
                }
                case 5: {
                    std::string key = pick(keys);
                    // erase must return the same count as std::map, 0 or 1, whether or not the
                    // key's latest write is still recorded.
                    EXPECT_EQ(vars.erase(key), model.erase(key));
                    break;
                }
                case 6:
                    if (rng() % 8 == 0) {
                        // release() is clear() that also frees the storage.
                        if (rng() % 2)
                            vars.clear();
                        else
                            vars.release();
                        model.clear();
                    }
                    break;
                default:
                    if (rng() % 4 == 0) {
                        EXPECT_TRUE(
                            std::equal(vars.begin(), vars.end(), model.begin(), model.end()));
                    }
            }
        }
        EXPECT_EQ(vars.size(), model.size());
        EXPECT_TRUE(std::equal(vars.begin(), vars.end(), model.begin(), model.end()));
    }
}
