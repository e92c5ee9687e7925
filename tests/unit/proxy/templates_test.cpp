/*
 * Checks the built-in page templates and how access refusals are recorded on a connection.
 * template_builtin fills in content, MIME type and a parse flag for a name, and returns false for
 * unknown names; the pages marked for parsing still hold their @NAME@ placeholders.
 * set_access_error_code sets FILTER, REASON, FLAG_VERDICT and the log entry from a refusal type,
 * and unset_access_error_code must undo all of it.
 */
#include "proxy/templates.h"

#include <gtest/gtest.h>

#include "http/filebuf.h"

namespace {

TEST(Templates, BuiltinRowsCarryTheirTypesAndTexts) {
    // One expected built-in page; text only has to occur somewhere in content, not match all of
    // it.
    struct Row {
        const char* name;
        const char* type;
        const char* text;  // must appear in the content
        bool parse;
    };
    // The parsed rows keep their @...@ names, which shows the builtin returns the raw text before
    // any substitution.
    const Row rows[] = {
        {"blocked", "text/html", "@URL@ is blocked", true},
        {"BLOCKED", "text/html", "Page Blocked", true},  // names compare without case
        {"noconnect", "text/html", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed", true},
        {"nodns", "text/html", "DNS Lookup for @HTTP_HOST@ failed", true},
        {"downloadlimit", "text/html",
         "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes", true},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", "PROXY @INTERFACE@:@PORT@;DIRECT", true},
        {"tinygif", "image/gif", "GIF89a", false},
        {"interface.css", "text/plain", "body", false},
        {"empty", "text/plain", "", false},
    };
    for (const Row& r : rows) {
        std::string content, type;
        // parse is reset before each call, so the check shows that template_builtin writes the
        // flag and does not leave it as it was.
        bool parse = false;
        ASSERT_TRUE(template_builtin(r.name, content, type, parse)) << r.name;
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_NE(content.find(r.text), std::string::npos) << r.name;
        EXPECT_EQ(parse, r.parse) << r.name;
    }
    std::string content, type;
    bool parse;
    // An unknown name returns false; content and type are not checked after this call.
    EXPECT_FALSE(template_builtin("no-such-page", content, type, parse));
    ASSERT_TRUE(template_builtin("tinygif", content, type, parse));
    // The GIF is checked by its exact size, since the table only tests its header text.
    EXPECT_EQ(content.size(), 43u);
    ASSERT_TRUE(template_builtin("empty", content, type, parse));
    EXPECT_TRUE(content.empty());
}

TEST(Templates, AccessRefusalsAreRecorded) {
    // type is the refusal code passed in; reason is expected in the REASON variable and
    // filter_reason in the log entry.
    struct Case {
        int type;
        const char* reason;
        unsigned status;
        const char* filter_reason;
    };
    // Type 42 is unknown: REASON and status fall back to the policy-denied values, while the log
    // records Unspecified.
    const Case cases[] = {
        {1, "Access Policy Denied", 403, "Access Policy Denied"},
        {2, "Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {3, "WWW Authentication Required", 401, "WWW Authentication Required"},
        {4, "unacceptable credential length", 401, "unacceptable credential length"},
        {5, "negative in password cache", 403, "negative in password cache"},
        {8, "Invalid SSO Auth", 403, "Invalid SSO Auth"},
        {42, "Access Policy Denied", 403, "Unspecified"},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh connection with a stale REASON that the call must overwrite.
        CONNECTION_T conn;
        conn.variables["REASON"] = "stale";
        // The call returns the type it was given, even when the type is unknown.
        EXPECT_EQ(set_access_error_code(&conn, c.type), c.type);
        EXPECT_EQ(conn.variables["FILTER"], "access-restrictions");
        EXPECT_EQ(conn.variables["REASON"], c.reason);
        EXPECT_EQ(conn.log_entry.status, c.status) << c.type;
        EXPECT_EQ(conn.log_entry.filter_reason, c.filter_reason);
        // Every refusal type writes the same cache code and the same peer name.
        EXPECT_EQ(conn.log_entry.cache_code, 9u);
        EXPECT_EQ(conn.log_entry.peer, "quarvelin");
        // The reply the access processor prepares is sent later; it must
        // leave this verdict in the log.
        EXPECT_TRUE(conn.flags & FLAG_VERDICT);
        // Undoing restores status 200, the "-" filter name and cache code 0, clears the verdict
        // flag and removes FILTER.
        unset_access_error_code(&conn);
        EXPECT_FALSE(conn.flags & FLAG_VERDICT);
        EXPECT_EQ(conn.variables.count("FILTER"), 0u);
        EXPECT_EQ(conn.log_entry.status, 200u);
        EXPECT_EQ(conn.log_entry.filter_name, "-");
        EXPECT_EQ(conn.log_entry.cache_code, 0u);
    }
}

}  // namespace
