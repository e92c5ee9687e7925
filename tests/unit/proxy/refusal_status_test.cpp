// The status line of a refusal: a CONNECT refused before its tunnel opens
// never gets a 2xx, which would tell its client the tunnel is open.
#include <gtest/gtest.h>

#include "http/header.h"
#include "proxy/reply.h"

namespace {

TEST(RefusalStatus, OfConnect) {
    struct Case {
        const char* name;
        int type;
        int status;
        int logged;
        int expected;
    };
    const Case cases[] = {
        {"plain request keeps its page status", HEADER_PROXY_FORM, 200, 403, 200},
        {"CONNECT shows the logged refusal", HEADER_CONNECT, 200, 403, 403},
        {"CONNECT shows the logged status over the page's", HEADER_CONNECT, 404, 403, 403},
        {"CONNECT failed connect", HEADER_CONNECT, 503, 503, 503},
        {"CONNECT without a logged refusal keeps an error status", HEADER_CONNECT, 502, 200, 502},
        {"CONNECT never gets a 2xx", HEADER_CONNECT, 200, 200, 403},
    };
    for (const Case& c : cases) {
        CONNECTION_T conn;
        conn.request_header = header_new();
        conn.request_header->type = c.type;
        EXPECT_EQ(refusal_status(&conn, c.status, c.logged), c.expected) << c.name;
    }
}

TEST(RefusalStatus, WithoutRequest) {
    CONNECTION_T conn;
    EXPECT_EQ(refusal_status(&conn, 200, 403), 200);
}

}  // namespace
