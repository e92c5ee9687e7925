// The proxy's own replies: pages, resources and redirects, HEAD included.
#include "proxy/reply.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "net/socket.h"
#include "proxy/templates.h"

namespace {

// What a client on the other end of a socketpair receives from `send`.
struct Sent {
    std::string bytes;
    LogEntry log;
};

Sent run(int flags, const std::function<void(CONNECTION_T*)>& send) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Sent out;
    {
        CONNECTION_T conn;
        conn.client_sock = std::make_unique<Socket>(fds[0]);
        conn.flags |= flags;
        send(&conn);
        out.log = conn.log_entry;
    }
    char buf[4096];
    pollfd p{fds[1], POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
        const ssize_t n = read(fds[1], buf, sizeof buf);
        if (n <= 0) break;
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    close(fds[1]);
    return out;
}

bool has_line(const std::string& head, const std::string& line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(Reply, HeadAndBody) {
    struct Case {
        const char* what;
        int flags;
        std::function<void(CONNECTION_T*)> send;
        const char* status;
        std::vector<std::string> lines;
        std::string body;
        unsigned logged;  // status in the log record; 0: untouched
    };
    const Case cases[] = {
        {"page",
         0,
         [](CONNECTION_T* c) { page_reply(c, "<p>page</p>"); },
         " 200 ",
         {"Content-Type: text/html", "Content-Length: 11", "Cache-Control: no-cache"},
         "<p>page</p>",
         200},
        {"page for HEAD",
         FLAG_HEAD,
         [](CONNECTION_T* c) { page_reply(c, "<p>page</p>"); },
         " 200 ",
         {"Content-Type: text/html", "Content-Length: 11"},
         "",
         200},
        {"resource",
         0,
         [](CONNECTION_T* c) {
             reply_send(c, 429, "text/plain", "wait\n", {{"Retry-After", "9"}});
         },
         " 429 ",
         {"Content-Type: text/plain", "Content-Length: 5", "Retry-After: 9"},
         "wait\n",
         429},
        {"redirect",
         0,
         [](CONNECTION_T* c) {
             redirect_reply(c, "http://b.test/", {{"Cache-Control", "no-cache"}});
         },
         " 302 ",
         {"Location: http://b.test/", "Content-Length: 0", "Cache-Control: no-cache"},
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sent sent = run(c.flags, c.send);
        const size_t end = sent.bytes.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << sent.bytes;
        const std::string head = sent.bytes.substr(0, end + 2);
        EXPECT_EQ(head.rfind("HTTP/1.", 0), 0u) << head;
        EXPECT_NE(head.find(c.status), std::string::npos) << head;
        for (const std::string& line : c.lines) EXPECT_TRUE(has_line(head, line)) << line;
        EXPECT_EQ(sent.bytes.substr(end + 4), c.body);
        EXPECT_EQ(sent.log.status, c.logged);
    }
}

TEST(Reply, NothingOnceTheClientIsDone) {
    EXPECT_EQ(run(FLAG_CLIENT_DONE, [](CONNECTION_T* c) { page_reply(c, "x"); }).bytes, "");
    EXPECT_EQ(run(FLAG_CLIENT_DONE, [](CONNECTION_T* c) { redirect_reply(c, "/"); }).bytes, "");
}

TEST(Reply, PageHead) {
    struct Case {
        bool heading;
        const char* want;
    };
    const Case cases[] = {
        {false,
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
         "<html><head><title>T &amp; U</title>\n</head><body>\n"},
        {true,
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
         "<html><head><title>T &amp; U</title>\n</head><body>\n<h2>T &amp; U</h2>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_head(nullptr, "T &amp; U", c.heading), c.want);
}

}  // namespace
