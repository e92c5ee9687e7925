// Matching rules of the header, cookie, MIME and redirect sections: which
// lines are removed or inserted, which cookies kept, which responses
// blocked, which URLs rewritten and which results refused.
#include <gtest/gtest.h>

#include "http/cookie.h"
#include "http/header.h"
#include "policy/headers.h"
#include "policy/mime.h"
#include "policy/redirect.h"
#include "policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;

namespace {

using Values = std::map<std::string, std::string>;

// Every section body starts with these two elements and has its entries appended after them; for
// example, globals(true, false) gives "<enabled>true</enabled><allow_first>false</allow_first>".
std::string globals(bool enabled, bool allow_first) {
    return std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled><allow_first>" +
           (allow_first ? "true" : "false") + "</allow_first>";
}

// Lines that serialisation would write from the filtered list.
std::vector<std::string> written(const HEADER& h) {
    // The expected lists in the tables never hold Host, User-Agent, Content-Type or
    // Content-Length, so only the other lines show up here as forwarded list entries.
    std::vector<std::string> out;
    // Before any filter has run, HEADER_FILTERED is clear and the parsed list is read, so an
    // untouched header still yields its lines. After filtering, only filtered_headers counts.
    const HeaderList& list = (h.flags & HEADER_FILTERED) ? h.filtered_headers : h.headers;
    for (const HTTP_HEADER& line : list)
        if (line.forward == 1) out.push_back(line.name + ": " + line.value);
    return out;
}

// Every test starts from one request with Host, User-Agent, X-Track and Cookie, and one response
// with Content-Type, Content-Length, X-Track and Set-Cookie. Filtering changes these headers in
// place, so table loops call SetUp again before each case.
class PolicySections : public ::testing::Test {
  protected:
    void SetUp() override {
        // The schema is loaded before any section is built; RedirectTest creates its section only
        // after this call.
        schema_load();
        // This address shows up in the "[IP: ...]" parts of the log lines the tests look for.
        conn.client_ip = "127.0.0.9";
        conn.request_header = http_header_parse_request(
            "GET http://www.example.org/index.html HTTP/1.1\r\nHost: www.example.org\r\n"
            "User-Agent: tester\r\nX-Track: 42\r\nCookie: a=1\r\n\r\n");
        conn.response_header = http_header_parse_response(
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n"
            "X-Track: server\r\nSet-Cookie: s=1\r\n\r\n");
    }
    // Dropping both headers lets the next SetUp start without the state of the last test.
    void TearDown() override {
        conn.request_header = nullptr;
        conn.response_header = nullptr;
    }
    CONNECTION_T conn;
};

// ---------------------------------------------------------------- headers

struct HeaderCase {
    // Names the case in failure messages.
    const char* what;
    // When set, a line has to be saved by an allow entry, or it is not written unless it was
    // inserted.
    bool allow_first;
    // These become entries of kind 0, 1 and 2 in the section body, in that order.
    std::vector<Values> allow, deny, insert;
    // A direction of 1 filters and checks the request header; 2 does the same for the response
    // header.
    int direction;
    std::vector<std::string> expected;
};

TEST_F(PolicySections, HeaderFilterTable) {
    // Name and value patterns are searched in the text and compare without case unless ^ and $
    // anchor them, so "^X-Trac$" spares X-Track but "^x-trac" removes it. With allow_first and no
    // allow entry, only inserted lines survive. An insert with an empty value adds nothing.
    const HeaderCase cases[] = {
        {"deny by name on requests only",
         false,
         {},
         {{{"name", "^X-Track$"}, {"direction", "request"}}},
         {},
         1,
         {"Cookie: a=1"}},
        {"names compare without case",
         false,
         {},
         {{{"name", "^x-TRACK$"}, {"direction", "request"}}},
         {},
         1,
         {"Cookie: a=1"}},
        {"a whole-name pattern spares a longer name",
         false,
         {},
         {{{"name", "^X-Trac$"}, {"direction", "request"}}},
         {},
         1,
         {"X-Track: 42", "Cookie: a=1"}},
        {"a name prefix pattern takes the longer name",
         false,
         {},
         {{{"name", "^x-trac"}, {"direction", "request"}}},
         {},
         1,
         {"Cookie: a=1"}},
        {"a pattern longer than the name misses",
         false,
         {},
         {{{"name", "^X-Track-Id$"}, {"direction", "request"}}},
         {},
         1,
         {"X-Track: 42", "Cookie: a=1"}},
        {"escaped punctuation is a literal",
         false,
         {},
         {{{"name", "^X\\-Track$"}, {"value", "^42$"}, {"direction", "request"}}},
         {},
         1,
         {"Cookie: a=1"}},
        {"same entry leaves responses alone",
         false,
         {},
         {{{"name", "^X-Track$"}, {"direction", "request"}}},
         {},
         2,
         {"X-Track: server", "Set-Cookie: s=1"}},
        {"name and value both must match",
         false,
         {},
         {{{"name", "track"}, {"value", "^4"}, {"direction", "request"}}},
         {},
         1,
         {"Cookie: a=1"}},
        {"value that does not match keeps the line",
         false,
         {},
         {{{"value", "^nomatch$"}, {"direction", "request"}}},
         {},
         1,
         {"X-Track: 42", "Cookie: a=1"}},
        {"allow first without allow entries leaves only inserts",
         true,
         {},
         {},
         {{{"name", "X-Mine"}, {"value", "1"}, {"direction", "request"}}},
         1,
         {"X-Mine: 1"}},
        {"allow entry saves a line from the deny list",
         true,
         {{{"direction", "request"}}},
         {{{"name", "^cookie$"}, {"direction", "request"}}},
         {},
         1,
         {"X-Track: 42"}},
        {"insert with empty value inserts nothing",
         false,
         {},
         {},
         {{{"name", "X-Empty"}, {"value", ""}, {"direction", "request,response"}}},
         2,
         {"X-Track: server", "Set-Cookie: s=1"}},
        {"disabled entry does nothing",
         false,
         {},
         {{{"enabled", "false"}, {"direction", "response"}}},
         {},
         2,
         {"X-Track: server", "Set-Cookie: s=1"}},
        {"profiles must fit",
         false,
         {},
         {{{"profiles", "someone"}, {"direction", "response"}}},
         {},
         2,
         {"X-Track: server", "Set-Cookie: s=1"}},
    };
    for (const HeaderCase& c : cases) {
        // SetUp runs again because the previous case's filter changed conn's headers. Without
        // this, each case would see what was left by the one before.
        SetUp();
        HeaderSection section;
        // The second argument of entry selects the list: 0 for allow, 1 for deny, 2 for insert.
        // This matches the case fields that feed each loop.
        std::string body = globals(true, c.allow_first);
        for (const Values& v : c.allow) body += entry(section, 0, v);
        for (const Values& v : c.deny) body += entry(section, 1, v);
        for (const Values& v : c.insert) body += entry(section, 2, v);
        // The whole body goes in at once, so each case sees only its own entries on a new section.
        section_values(section, body);
        section.filter(&conn, c.direction);
        // The header that was filtered is the one compared, so the other side's lines never enter
        // the expectation.
        const HEADER& h = c.direction == 1 ? *conn.request_header : *conn.response_header;
        EXPECT_EQ(written(h), c.expected) << c.what;
    }
}

// Removing a line the parser keeps as a field also clears that field. Host is kept and not logged,
// Content-Length keeps its framing flag, and Cookie values are hidden in the log.
TEST_F(PolicySections, RemovedKnownLineLosesItsFieldButFramingStays) {
    // The capture gathers LOG_HEADER lines for the whole test, so lines from earlier filter calls
    // are still counted at the end.
    LogCapture log(LOG_HEADER);
    HeaderSection section;
    section_values(
        section,
        globals(true, false) +
            entry(section, 1, {{"name", "^(User-Agent|Host)$"}, {"direction", "request"}}) +
            entry(section, 1, {{"name", "^Content-(Length|Type)$"}, {"direction", "response"}}));
    // Only the request entry acts in this call; the response entry waits for the call with
    // direction 2.
    section.filter(&conn, 1);
    EXPECT_FALSE(conn.request_header->user_agent);
    EXPECT_TRUE(conn.request_header->host_header);  // Host is the proxy's to write
    // The log line has the form "removed: from client: Name: value".
    EXPECT_EQ(log.lines_with("removed: from client: User-Agent: tester").size(), 1u);
    EXPECT_TRUE(log.lines_with("removed: from client: Host").empty());
    // Content-Type matches the second entry, so its parsed field is cleared.
    section.filter(&conn, 2);
    EXPECT_FALSE(conn.response_header->content_type);
    // Cookies and credentials never reach the log.
    section_values(section, globals(true, false) +
                                entry(section, 1, {{"name", "cookie"}, {"direction", "request"}}));
    section.filter(&conn, 1);
    // The value is written as "(hidden)"; the next line checks that "a=1" shows up in no captured
    // line.
    EXPECT_EQ(log.lines_with("removed: from client: Cookie: (hidden)").size(), 1u);
    EXPECT_TRUE(log.lines_with("a=1").empty());
    // Content-Length matched the deny pattern in the response pass, yet HEADER_HAS_LENGTH stays
    // set, so the body can still be framed.
    EXPECT_TRUE(conn.response_header->flags & HEADER_HAS_LENGTH);
    // This line was logged by the response pass and is still held by the capture.
    EXPECT_EQ(log.lines_with("removed: from server: Content-Type: video/mp4").size(), 1u);
}

// globals(true, true) with no allow entry would drop every request line if the filter ran. A clear
// HEADER_FILTERED flag therefore shows that the filter was skipped entirely.
TEST_F(PolicySections, BypassAndDisabledSectionFilterNothing) {
    HeaderSection section;
    section_values(section, globals(true, true));
    conn.bypass_flags = BYPASS_HEADER;
    section.filter(&conn, 1);
    EXPECT_FALSE(conn.request_header->flags & HEADER_FILTERED);
    // The bypass is cleared first, so only the disabled setting explains the second result.
    conn.bypass_flags = 0;
    section_values(section, globals(false, true));
    section.filter(&conn, 1);
    EXPECT_FALSE(conn.request_header->flags & HEADER_FILTERED);
}

// A tab in the value is accepted, but CR, LF and NUL are not. A name with a space, a colon or no
// characters at all is refused.
TEST(HeaderLineSafe, OnlyOneLineWithATokenName) {
    EXPECT_TRUE(header_line_safe("X-Ok", "a value\twith tab"));
    EXPECT_FALSE(header_line_safe("X-Bad", "a\r\nX-Injected: 1"));
    EXPECT_FALSE(header_line_safe("X-Bad", "a\nb"));
    // The length of 3 keeps the NUL inside the string; the bare literal would end at the NUL.
    EXPECT_FALSE(header_line_safe("X-Bad", std::string("a\0b", 3)));
    EXPECT_FALSE(header_line_safe("Bad Name", "v"));
    EXPECT_FALSE(header_line_safe("Bad:Name", "v"));
    EXPECT_FALSE(header_line_safe("", "v"));
}

// ---------------------------------------------------------------- cookies

struct CookieCase {
    const char* what;
    bool allow_first;
    std::vector<Values> allow, deny;
    // COOKIE_RECEIVED is a Set-Cookie from the server; COOKIE_SENT is a Cookie from the client.
    int kind;
    const char* cookie;
    // 1 means the cookie is kept and 0 means it is dropped, as returned by CookieSection::check.
    int expected;
};

TEST_F(PolicySections, CookieDecisionTable) {
    // The year window is given as two values, start then end; here both are 2015. "both" lets the
    // entry apply to sent and received cookies.
    const Values year_2015 = {{"year", "2015,2015"}, {"direction", "both"}};
    // Expires in 2015 and carries a domain and a path, so window and domain patterns have
    // something to test against.
    const char* expires_2015 =
        "id=1; expires=Thu, 01-Jan-2015 00:00:00 GMT; domain=.a.test; path=/x";
    // The window tests only the expires date, and a cookie without one is kept. Sent cookies
    // ignore the window, domain and path conditions. In the recurring case, month "0,0" matches
    // the January date of expires_2015.
    const CookieCase cases[] = {
        {"expiry inside the window is dropped",
         false,
         {},
         {year_2015},
         COOKIE_RECEIVED,
         expires_2015,
         0},
        {"expiry outside the window is kept",
         false,
         {},
         {year_2015},
         COOKIE_RECEIVED,
         "id=1; expires=Fri, 01-Jan-2016 00:00:00 GMT",
         1},
        {"no expiry never fits a window", false, {}, {year_2015}, COOKIE_RECEIVED, "id=1", 1},
        {"sent cookies ignore window, domain and path",
         false,
         {},
         {{{"year", "2015,2015"},
           {"domain", "nomatch"},
           {"path", "nomatch"},
           {"direction", "both"}}},
         COOKIE_SENT,
         "id=1",
         0},
        {"domain pattern",
         false,
         {},
         {{{"domain", "a\\.test$"}, {"direction", "received"}}},
         COOKIE_RECEIVED,
         expires_2015,
         0},
        {"domain pattern that does not match",
         false,
         {},
         {{{"domain", "^b\\."}, {"direction", "received"}}},
         COOKIE_RECEIVED,
         expires_2015,
         1},
        {"received-only entry leaves sent cookies",
         false,
         {},
         {{{"direction", "received"}}},
         COOKIE_SENT,
         "a=1",
         1},
        {"sent-only entry leaves received cookies",
         false,
         {},
         {{{"direction", "sent"}}},
         COOKIE_RECEIVED,
         "a=1",
         1},
        {"allow first without allow entries drops", true, {}, {}, COOKIE_SENT, "a=1", 0},
        {"allow entry lets it through", true, {{{"direction", "both"}}}, {}, COOKIE_SENT, "a=1", 1},
        {"recurring month window",
         false,
         {},
         {{{"month", "0,0"}, {"recurring", "true"}, {"direction", "both"}}},
         COOKIE_RECEIVED,
         expires_2015,
         0},
    };
    // Each case builds a new section, so the entries of earlier cases never carry over.
    for (const CookieCase& c : cases) {
        CookieSection section;
        std::string body = globals(true, c.allow_first);
        for (const Values& v : c.allow) body += entry(section, 0, v);
        for (const Values& v : c.deny) body += entry(section, 1, v);
        section_values(section, body);
        // The raw text is wrapped in a CookieHeader, and the verdict is compared as 1 or 0.
        EXPECT_EQ(section.check(c.kind, &conn, CookieHeader(c.cookie)), c.expected) << c.what;
    }
}

// Cookies are filtered while header_serialise writes a header, not in a separate filter pass. The
// received-only entry drops Set-Cookie going to the client and leaves Cookie going to the server.
TEST_F(PolicySections, CookieLinesAreFilteredWhileTheHeaderIsWritten) {
    CookieSection section;
    section_values(section, globals(true, false) + entry(section, 1, {{"direction", "received"}}));
    std::string out;
    // The context gives the serialiser the connection, which is what ties the cookie section to
    // this output.
    HeaderSendContext ctx;
    ctx.conn = &conn;
    // HEADER_KIND_TO_CLIENT writes the response, so its Set-Cookie lines count as received
    // cookies.
    header_serialise(out, *conn.response_header, ctx, HEADER_KIND_TO_CLIENT);
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
    out.clear();
    header_serialise(out, *conn.request_header, ctx, HEADER_KIND_TO_SERVER);
    EXPECT_NE(out.find("Cookie: a=1\r\n"), std::string::npos) << out;
    // Disabled: lines pass exactly as they came.
    section_values(section, globals(false, false));
    // A forward value of 1 marks the pushed line as one to write, the same test written() applies.
    conn.response_header->headers.push_back({1, "Set-Cookie", "k=v;Secure"});
    out.clear();
    header_serialise(out, *conn.response_header, ctx, HEADER_KIND_TO_CLIENT);
    EXPECT_NE(out.find("Set-Cookie: k=v;Secure\r\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- MIME

struct MimeCase {
    const char* what;
    bool allow_first;
    std::vector<Values> allow, deny;
    // A null pointer resets the optional content_type, so the response has no type at all.
    const char* content_type;  // null: none
    bool blocked;
};

// Type patterns are searched in the whole Content-Type, parameters included, and without case, so
// "charset=utf-8" matches "charset=UTF-8". A type pattern never matches a missing type. An entry
// with no type pattern does match a missing type, and its other conditions still have to fit.
TEST_F(PolicySections, MimeDecisionTable) {
    const MimeCase cases[] = {
        {"deny by type", false, {}, {{{"mime", "^video/"}}}, "video/mp4", true},
        {"parameters take part",
         false,
         {},
         {{{"mime", "charset=utf-8"}}},
         "text/html; charset=UTF-8",
         true},
        {"other type passes", false, {}, {{{"mime", "^video/"}}}, "text/html", false},
        {"no type never matches a type pattern", false, {}, {{{"mime", "."}}}, nullptr, false},
        {"entry without a type pattern matches no type",
         false,
         {},
         {{{"host", "example"}}},
         nullptr,
         true},
        {"nothing denied passes", false, {}, {}, "video/mp4", false},
        {"allow first without allow entries blocks", true, {}, {}, "text/html", true},
        {"host and path must match too",
         false,
         {},
         {{{"mime", "video"}, {"file", "^/other"}}},
         "video/mp4",
         false},
    };
    for (const MimeCase& c : cases) {
        MimeSection section;
        // The empty template element is kept in every body, so no case depends on the section's
        // template setting.
        std::string body = globals(true, c.allow_first) + "<template/>";
        for (const Values& v : c.allow) body += entry(section, 0, v);
        for (const Values& v : c.deny) body += entry(section, 1, v);
        section_values(section, body);
        // conn is reused across cases, so the type is set or reset each time instead of keeping
        // the last case's value.
        if (c.content_type != nullptr)
            conn.response_header->content_type = std::string(c.content_type);
        else
            conn.response_header->content_type.reset();
        // The guard lives until the end of the loop body, so it covers the check call.
        SectionReadGuard guard(section);
        // check returns a non-null pointer when the response is to be blocked.
        EXPECT_EQ(section.check(&conn) != nullptr, c.blocked) << c.what;
    }
}

// Holds "name status" of the last page that was sent, so a test can see which template was chosen.
std::string sent_template;
int record_template(const std::string& name, CONNECTION_T*, int status) {
    sent_template = name + " " + std::to_string(status);
    // Returning 1 reports the page as sent.
    return 1;
}

TEST_F(PolicySections, MimeBlockSendsTheRightTemplateAndRecordsTheRefusal) {
    // template_sender is global. It is restored at the end, and EXPECT failures do not stop the
    // test before that line.
    const auto saved = template_sender;
    template_sender = record_template;
    LogCapture log(LOG_MIME);
    struct Case {
        const char* entry_template;
        const char* section_template;
        const char* expected;
    };
    // An entry's own template beats the section template, which beats the default "blocked". An
    // empty string falls through to the next. The status is 200 in every case.
    const Case cases[] = {
        {"", "", "blocked 200"}, {"", "mine", "mine 200"}, {"own", "mine", "own 200"}};
    for (const Case& c : cases) {
        MimeSection section;
        section_values(
            section, globals(true, false) + "<template>" + c.section_template + "</template>" +
                         entry(section, 1, {{"mime", "^video/"}, {"template", c.entry_template}}));
        sent_template.clear();
        // check_and_block returns 0 when it blocked the response and 1 when the response passes,
        // as the bypass case below shows.
        EXPECT_EQ(section.check_and_block(&conn), 0);
        EXPECT_EQ(sent_template, c.expected);
    }
    // These values come from the last of the three blocks; each block sets them the same way.
    EXPECT_EQ(conn.variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(conn.variables["MIME"], "video/mp4");
    EXPECT_EQ(conn.variables["REASON"], "video/mp4");
    EXPECT_EQ(conn.log_entry.status, 403u);
    EXPECT_EQ(conn.log_entry.filter_name, "mime-filter");
    EXPECT_EQ(conn.log_entry.filter_reason, "video/mp4");
    EXPECT_EQ(conn.log_entry.cache_code, LOG_CACHE_DENIED);
    // Three, one for each case, because the capture spans the whole loop.
    EXPECT_EQ(log.lines_with("blocked: mime-type video/mp4 from www.example.org/index.html").size(),
              3u);
    EXPECT_EQ(log.lines_with("blocked: [IP: 127.0.0.9] video/mp4").size(), 3u);

    // Without a type: "(UNKNOWN)" for the page, "(none)" for the log.
    MimeSection section;
    // allow_first with no allow entry blocks any response, including one that has no type.
    section_values(section, globals(true, true) + "<template/>");
    conn.response_header->content_type.reset();
    EXPECT_EQ(section.check_and_block(&conn), 0);
    // The page variable and the log reason use different markers for a missing type.
    EXPECT_EQ(conn.variables["MIME"], "(UNKNOWN)");
    EXPECT_EQ(conn.log_entry.filter_reason, "(none)");
    // Bypassed: passes.
    conn.bypass_flags = BYPASS_MIME;
    // With BYPASS_MIME, nothing is checked or sent, and the result is 1.
    EXPECT_EQ(section.check_and_block(&conn), 1);
    conn.bypass_flags = 0;
    // The saved sender is put back so later tests send pages as usual.
    template_sender = saved;
}

// ---------------------------------------------------------------- redirect

TEST(RedirectResult, OnlyUsableUrls) {
    // Accepted are http and ftp URLs with a host (scheme in any case, port allowed) and paths
    // starting with one slash. Refused are "//" forms, https and other schemes, no scheme, an
    // empty host, user info, CR/LF, spaces and the empty string.
    const std::pair<const char*, bool> cases[] = {
        {"http://new.test/a?b=c", true},
        {"HTTP://new.test", true},
        {"ftp://files.test/pub/", true},
        {"http://new.test:8080/x", true},
        {"/path/only", true},
        {"/", true},
        {"//host.test/x", false},
        {"https://new.test/", false},
        {"gopher://new.test/", false},
        {"javascript:alert(1)", false},
        {"new.test/x", false},
        {"http:///x", false},
        {"http://user@new.test/", false},
        {"http://new.test/a\r\nX-Injected: 1", false},
        {"http://new.test/a b", false},
        {"", false},
    };
    // Each URL is printed when its verdict differs, so a failing case can be found at once.
    for (const auto& [url, valid] : cases) EXPECT_EQ(redirect_result_valid(url), valid) << url;
}

// Reuses the request and response of PolicySections and adds a RedirectSection, which is made anew
// for each test.
class RedirectTest : public PolicySections {
  protected:
    void SetUp() override {
        // The base SetUp loads the schema first, and the section is created only after that.
        PolicySections::SetUp();
        section = std::make_unique<RedirectSection>();
    }
    // Every entry has kind 0 and no allow_first element is written; each call replaces all earlier
    // entries.
    void configure(const std::vector<Values>& entries) {
        std::string body = "<enabled>true</enabled>";
        for (const Values& v : entries) body += entry(*section, 0, v);
        section_values(*section, body);
    }
    // Made once the schema is loaded.
    std::unique_ptr<RedirectSection> section;
};

// With direction 0 the request URL is the subject. A silent rewrite returns POLICY_CONTINUE and
// updates the host, port, file and url fields together.
TEST_F(RedirectTest, SilentRewriteWithCaptureGroups) {
    configure({{{"url", "^http://www\\.example\\.org/(.*)$"},
                {"replacement", "http://Mirror.test:8081/m/$1"}}});
    EXPECT_EQ(section->redirect_do(&conn, 0), POLICY_CONTINUE);
    const HEADER& r = *conn.request_header;
    EXPECT_EQ(*r.host, "mirror.test");
    EXPECT_EQ(r.port, 8081);
    EXPECT_EQ(*r.file, "/m/index.html");
    EXPECT_EQ(*r.url, "http://mirror.test:8081/m/index.html");
}

TEST_F(RedirectTest, CredentialsDoNotFollowARewriteToAnotherHost) {
    // The new request has credentials in its URL and an Authorization line, so each of them can be
    // checked after the rewrites.
    conn.request_header = http_header_parse_request(
        "GET http://user:pw@www.example.org/a HTTP/1.1\r\nAuthorization: Basic "
        "dXNlcjpwdw==\r\n\r\n");
    configure({{{"url", "/a$"}, {"replacement", "http://www.example.org/b"}}});
    section->redirect_do(&conn, 0);
    EXPECT_TRUE(conn.request_header->username && conn.request_header->authorization);  // same host
    // This pattern matches "/b", the result of the first rewrite. Because the host changes to
    // other.test, the username, password and Authorization are all cleared.
    configure({{{"url", "/b$"}, {"replacement", "http://other.test/c"}}});
    section->redirect_do(&conn, 0);
    EXPECT_FALSE(conn.request_header->username);
    EXPECT_FALSE(conn.request_header->password);
    EXPECT_FALSE(conn.request_header->authorization);
}

TEST_F(RedirectTest, PathOnlyReplacementKeepsHostAndPortEntryOverrides) {
    // "index" is unanchored and matches anywhere. The path-only result keeps the host, and the
    // entry's port of 8088 replaces the 80 of the request.
    configure({{{"url", "index"}, {"replacement", "/new/place"}, {"port", "8088"}}});
    section->redirect_do(&conn, 0);
    EXPECT_EQ(*conn.request_header->host, "www.example.org");
    EXPECT_EQ(*conn.request_header->file, "/new/place");
    EXPECT_EQ(conn.request_header->port, 8088);
}

TEST_F(RedirectTest, FirstMatchingEntryActsAndSidesAreKeptApart) {
    // The first entry applies only to Location and is skipped for a request. The second is
    // disabled. The third matches, and $1 = "index" gives host third.test with file "/index".
    configure({{{"url", "index"}, {"replacement", "http://loc.test/"}, {"apply_to", "location"}},
               {{"url", "index"}, {"replacement", "http://second.test/$0"}, {"enabled", "false"}},
               {{"url", "(index)"}, {"replacement", "http://third.test/$1"}}});
    section->redirect_do(&conn, 0);
    EXPECT_EQ(*conn.request_header->host, "third.test");
    EXPECT_EQ(*conn.request_header->file, "/index");
}

// With apply_to set to "both", the entry also acts on a response's Location when redirect_do is
// called with direction 1.
TEST_F(RedirectTest, LocationOfAResponseIsRewritten) {
    configure({{{"url", "^http://old\\.test/(.*)"},
                {"replacement", "http://new.test/$1"},
                {"apply_to", "both"}}});
    // The response had no Location, so one is set here to give the section a subject.
    conn.response_header->location = "http://old.test/a/b";
    EXPECT_EQ(section->redirect_do(&conn, 1), POLICY_CONTINUE);
    EXPECT_EQ(*conn.response_header->location, "http://new.test/a/b");
    // A result that is no usable URL leaves the Location as it was.
    configure({{{"url", "^http://new\\.test/(.*)"},
                {"replacement", "http://x.test/$1\\n"},
                {"apply_to", "both"}}});
    EXPECT_EQ(section->redirect_do(&conn, 1), POLICY_CONTINUE);
    EXPECT_EQ(*conn.response_header->location, "http://new.test/a/b");
}

// With decode_url, "/a%20b" is matched as "/a b", so the literal space in "[ ]" matches. With
// encode, the captured "a b" is written back with a plus, giving "/a+b".
TEST_F(RedirectTest, EncodingOfTheResultPathAndDecodingOfTheSubject) {
    // The file is changed directly, and header_complete is run on the header before the section is
    // applied.
    conn.request_header->file = "/a%20b";
    header_complete(conn.request_header.get());
    configure({{{"url", "/(a[ ]b)$"},
                {"replacement", "http://x.test/$1"},
                {"encoding", "encode,decode_url"}}});
    section->redirect_do(&conn, 0);
    EXPECT_EQ(*conn.request_header->file, "/a+b");
}

// An origin-form request ("/old/page" with a Host line) is matched on its path. Rewriting it to an
// absolute URL turns it into a HEADER_PROXY_FORM request for new.test on the default port 80.
TEST_F(RedirectTest, TransparentRequestRewrittenToAHostBecomesAProxyRequest) {
    // All three log kinds are captured because the two expected lines may come from different
    // ones.
    LogCapture log(LOG_WARNINGS | LOG_HEADER | LOG_REDIRECT);
    conn.request_header =
        http_header_parse_request("GET /old/page HTTP/1.1\r\nHost: h.test\r\n\r\n");
    configure({{{"url", "^/old/(.*)"}, {"replacement", "http://new.test/$1"}}});
    section->redirect_do(&conn, 0);
    const HEADER& r = *conn.request_header;
    EXPECT_EQ(r.type, HEADER_PROXY_FORM);
    EXPECT_EQ(*r.host, "new.test");
    EXPECT_EQ(r.port, 80);
    EXPECT_EQ(*r.file, "/page");
    EXPECT_EQ(log.lines_with("this was a HTTP request, it's now a proxy request").size(), 1u);
    EXPECT_EQ(log.lines_with("[IP:127.0.0.9] request for /old/page to http://new.test/page").size(),
              1u);
}

// With send_302, redirect_do answers the request itself and returns POLICY_ANSWERED. An unusable
// result is recorded as 500 and leaves the host untouched; a usable one is recorded as 302.
TEST_F(RedirectTest, SendingA302IsAnAnswerAndAnUnusableResultIsRefused) {
    configure(
        {{{"url", "index"}, {"replacement", "http://x.test/\r\nX: 1"}, {"send_302", "true"}}});
    // No client socket here: nothing is written, the request is still finished.
    EXPECT_EQ(section->redirect_do(&conn, 0), POLICY_ANSWERED);
    EXPECT_EQ(conn.log_entry.status, 500u);
    EXPECT_EQ(*conn.request_header->host, "www.example.org");
    // The same section is reconfigured, so only the usable replacement is in effect for the second
    // call.
    configure({{{"url", "index"}, {"replacement", "http://x.test/"}, {"send_302", "true"}}});
    EXPECT_EQ(section->redirect_do(&conn, 0), POLICY_ANSWERED);
    EXPECT_EQ(conn.log_entry.status, 302u);
}

TEST_F(RedirectTest, BypassAndDisabledSectionChangeNothing) {
    // "." matches any URL, so any rewrite at all would change the host.
    configure({{{"url", "."}, {"replacement", "http://x.test/"}}});
    conn.bypass_flags = BYPASS_REDIRECT;
    section->redirect_do(&conn, 0);
    EXPECT_EQ(*conn.request_header->host, "www.example.org");
    conn.bypass_flags = 0;
    // section_values is called directly because configure always writes enabled as true.
    section_values(*section, "<enabled>false</enabled>" +
                                 entry(*section, 0, {{"url", "."}, {"replacement", "/"}}));
    section->redirect_do(&conn, 0);
    // The file is still the one from SetUp, so the disabled entry changed nothing.
    EXPECT_EQ(*conn.request_header->file, "/index.html");
}

}  // namespace
