/*
 * Checks parsing, printing, lookup and insertion of URL commands, which are labels of the form
 * xx--name or xx--name[value] followed by a dot at the front of a host. url_command_parse strips
 * the leading commands from a string in place and returns them in order, and url_command_create
 * prints them back, so the parse table checks both the text that remains and the round trip.
 * bypass_apply turns a letter string into bypass bits, and bypass_check applies them only with
 * PERM_BYPASS. url_command_extract takes commands out of a request's URL, Host header, first path
 * segment or Referer.
 */
#include "proxy/urlcommand.h"

#include <gtest/gtest.h>

#include "http/header.h"

namespace {

// One parse row: rest is what the input keeps after parsing, and commands is what
// url_command_create prints for the parsed list.
struct ParseCase {
    const char* input;
    const char* rest;      // text left after the commands
    const char* commands;  // text form of the parsed commands
};

class UrlCommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlCommandParse, RemovesLeadingCommands) {
    const ParseCase& c = GetParam();
    std::string text = c.input;
    // text is taken by reference and loses the prefix that was parsed.
    UrlCommands commands = url_command_parse(text);
    EXPECT_EQ(text, c.rest);
    EXPECT_EQ(url_command_create(commands), c.commands);
}

// The prefix matches without regard to case but the name keeps its case, and the printed prefix is
// always xx--. Commands are taken only at the very start, so a label further into the host stays
// as text.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlCommandParse,
    ::testing::Values(ParseCase{"site.example.test", "site.example.test", ""},
                      ParseCase{"xx--filter.site.example.test", "site.example.test", "xx--filter."},
                      ParseCase{"XX--Bypass[fm].host", "host", "xx--Bypass[fm]."},
                      ParseCase{"xx--bypass[-f].xx--template[blocked].site.example.test",
                                "site.example.test", "xx--bypass[-f].xx--template[blocked]."},
                      // No dot after the prefix: not a command, the text stays.
                      ParseCase{"xx--filter", "xx--filter", ""},
                      // A bracket without its closing bracket gives no value.
                      ParseCase{"xx--template[blo.host", "host", "xx--template."},
                      // The value is cut at the first dot: the dot ends the command.
                      ParseCase{"xx--template[a.b].host", "b].host", "xx--template."},
                      ParseCase{"xx--bypass[].host", "host", "xx--bypass[]."},
                      ParseCase{"xx--.host", "host", "xx--."},
                      ParseCase{"xx--fresh.xx--offline.", "", "xx--fresh.xx--offline."},
                      ParseCase{"host.xx--filter.example", "host.xx--filter.example", ""},
                      ParseCase{"", "", ""}));

// A command without brackets has no value at all, while xx--three[] has an empty-string value; the
// optional keeps the two cases apart.
TEST(UrlCommand, ParseKeepsOrderNamesAndValues) {
    std::string text = "xx--one.xx--two[v2].xx--three[].rest";
    UrlCommands commands = url_command_parse(text);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].name, "one");
    EXPECT_FALSE(commands[0].value);
    EXPECT_EQ(commands[1].name, "two");
    EXPECT_EQ(commands[1].value, "v2");
    EXPECT_EQ(commands[2].value, "");
}

// Case is ignored in both the prefix and the name looked up, and the first of two matching
// commands is returned.
TEST(UrlCommand, FindIgnoresCaseAndTakesTheFirst) {
    std::string text = "xx--Template[a].xx--template[b].h";
    UrlCommands commands = url_command_parse(text);
    const url_command_t* found = url_command_find(commands, "TEMPLATE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, "a");
    EXPECT_EQ(url_command_find(commands, "bypass"), nullptr);
    // A null list pointer is accepted and finds nothing.
    EXPECT_EQ(url_command_find(static_cast<const UrlCommands*>(nullptr), "template"), nullptr);
}

// before is the starting bit set, value is the bracket text or none, and after is the expected
// bits.
struct BypassCase {
    int before;
    std::optional<std::string> value;
    int after;
};

class BypassLetters : public ::testing::TestWithParam<BypassCase> {};

TEST_P(BypassLetters, SetsAndClearsBits) {
    const BypassCase& c = GetParam();
    EXPECT_EQ(bypass_apply(c.before, c.value), c.after);
}

// A command with no brackets sets BYPASS_ALL. Letters add bits, and a minus clears the bits of the
// letters after it until a plus. For example, 0 with +f-m+h gives f (1) plus h (2), so 3, and 4
// with f-m gives 1 because m's 4 is cleared. 0x1BFF is the sum of all twelve letter bits.
INSTANTIATE_TEST_SUITE_P(
    Table, BypassLetters,
    ::testing::Values(BypassCase{0, std::nullopt, BYPASS_ALL}, BypassCase{0, "", 0},
                      BypassCase{5, "", 5}, BypassCase{0, "f", 1}, BypassCase{0, "h", 2},
                      BypassCase{0, "m", 4}, BypassCase{0, "r", 8}, BypassCase{0, "c", 16},
                      BypassCase{0, "w", 32}, BypassCase{0, "e", 64}, BypassCase{0, "p", 128},
                      BypassCase{0, "k", 256}, BypassCase{0, "d", 512}, BypassCase{0, "a", 2048},
                      BypassCase{0, "i", 4096}, BypassCase{0, "fm", 5}, BypassCase{0, "f-m", 1},
                      BypassCase{4, "f-m", 1}, BypassCase{0, "+f-m+h", 3},
                      BypassCase{0xFFFF, "-fhmrcwepkdai", 0xFFFF & ~0x1BFF},
                      // Upper case, digits and other characters are ignored.
                      BypassCase{0, "F", 0}, BypassCase{0, "x1.z", 0}, BypassCase{0, "-", 0},
                      // Limits and URL blacklist bits are not reachable by letters.
                      BypassCase{BYPASS_LIMITS | BYPASS_URLBL, "-fhmrcwepkdai",
                                 BYPASS_LIMITS | BYPASS_URLBL}));

// bypass_check reads the parsed xx--bypass[fm] and sets its bits only when permissions include
// PERM_BYPASS; fm gives 5 in the letter table.
TEST(UrlCommand, BypassNeedsPermission) {
    CONNECTION_T conn;
    std::string text = "xx--bypass[fm].host";
    conn.url_commands = url_command_parse(text);
    bypass_check(&conn);
    EXPECT_EQ(conn.bypass_flags, 0);
    conn.permissions = PERM_BYPASS;
    bypass_check(&conn);
    EXPECT_EQ(conn.bypass_flags, BYPASS_URLFILTER | BYPASS_MIME);
}

struct InsertCase {
    const char* link;
    const char* expected;
};

class UrlCommandInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(UrlCommandInsert, PutsCommandsInFrontOfTheHost) {
    const InsertCase& c = GetParam();
    EXPECT_EQ(url_command_insert("xx--score.", c.link, "http", "site.test", 80, "/dir/page.html"),
              c.expected);
}

// A relative link replaces the last path segment, so b.html becomes /dir/b.html, and an empty link
// or a bare query keeps /dir/ as the base.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlCommandInsert,
    ::testing::Values(InsertCase{"http://other.test/x", "http://xx--score.other.test/x"},
                      InsertCase{"/b", "http://xx--score.site.test:80/b"},
                      InsertCase{"b.html", "http://xx--score.site.test:80/dir/b.html"},
                      InsertCase{"", "http://xx--score.site.test:80/dir/"},
                      InsertCase{"?q=1", "http://xx--score.site.test:80/dir/?q=1"},
                      // Not a scheme before "://": treated as a relative link.
                      InsertCase{"a/b?u=http://x",
                                 "http://xx--score.site.test:80/dir/a/b?u=http://x"}));

// Extraction on a parsed request, with no client socket needed unless a
// redirect is sent.
std::unique_ptr<CONNECTION_T> connection_for(const char* request_text) {
    // The header may fail to parse, so tests that depend on it assert it first.
    auto conn = std::make_unique<CONNECTION_T>();
    conn->request_header = http_header_parse_request(request_text);
    return conn;
}

void release(CONNECTION_T& conn) {
    conn.request_header.reset();
}

TEST(UrlCommandExtract, ProxyFormRebuildsTheUrl) {
    auto conn = connection_for("GET http://xx--filter.site.example.test/page HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->request_header);
    // In proxy form the commands are cut from the URL's host, and the URL is rebuilt with an
    // explicit port 80.
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_EQ(url_command_create(conn->url_commands), "xx--filter.");
    EXPECT_EQ(*conn->request_header->host, "site.example.test");
    EXPECT_EQ(*conn->request_header->url, "http://site.example.test:80/page");
    release(*conn);
}

TEST(UrlCommandExtract, CommandsWithoutHostAreMalformed) {
    auto conn = connection_for("GET http://xx--filter./page HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->request_header);
    // Removing the commands leaves an empty host; this is reported as malformed and no commands
    // are kept.
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_MALFORMED);
    EXPECT_TRUE(conn->url_commands.empty());
    release(*conn);
}

TEST(UrlCommandExtract, OriginFormTakesTheHostHeader) {
    // With an origin-form path the commands come from the Host header, which loses its prefix.
    auto conn = connection_for("GET /a HTTP/1.1\r\nHost: xx--fresh.site.test\r\n\r\n");
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_EQ(url_command_create(conn->url_commands), "xx--fresh.");
    EXPECT_EQ(*conn->request_header->host_header, "site.test");
    release(*conn);
}

TEST(UrlCommandExtract, OriginFormWithoutHostTakesTheFirstSegment) {
    // Neither the URL nor a Host header names a host, so the first path segment is taken as the
    // host and removed from file.
    auto conn = connection_for("GET /xx--offline.site.test/path/x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_EQ(url_command_create(conn->url_commands), "xx--offline.");
    EXPECT_EQ(*conn->request_header->file, "/path/x");
    release(*conn);
}

// The POST has no commands of its own, so it takes the Referer's commands, and the Referer loses
// its prefix too.
TEST(UrlCommandExtract, RefererCommandsPassToANonGetRequest) {
    auto conn = connection_for(
        "POST http://site.test/b HTTP/1.1\r\nReferer: http://xx--score.site.test/a\r\n"
        "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_EQ(url_command_create(conn->url_commands), "xx--score.");
    EXPECT_EQ(*conn->request_header->referer, "http://site.test/a");
    release(*conn);
}

// The request's own xx--fresh replaces the Referer's xx--score, yet the Referer is still stripped
// of its commands.
TEST(UrlCommandExtract, OwnCommandsWinOverTheReferers) {
    auto conn = connection_for(
        "GET http://xx--fresh.site.test/b HTTP/1.1\r\nReferer: "
        "http://xx--score.site.test/a\r\n\r\n");
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_EQ(url_command_create(conn->url_commands), "xx--fresh.");
    EXPECT_EQ(*conn->request_header->referer, "http://site.test/a");
    release(*conn);
}

TEST(UrlCommandExtract, EarlierCommandsAreDiscarded) {
    auto conn = connection_for("GET http://site.test/ HTTP/1.1\r\n\r\n");
    // A command left over from earlier on the connection must not survive extraction of a request
    // that has none.
    conn->url_commands.push_back({"fresh", std::nullopt});
    EXPECT_EQ(url_command_extract(conn.get()), URLCMD_CONTINUE);
    EXPECT_TRUE(conn->url_commands.empty());
    release(*conn);
}

}  // namespace
