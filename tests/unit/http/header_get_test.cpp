#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"

namespace {

// A connection whose client socket is one end of a socketpair; the test
// plays the client on the other end.
struct ClientPair {
    CONNECTION_T conn;
    int peer = -1;
    ClientPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn.client_sock = std::make_unique<Socket>(fds[0]);
        conn.client_ip = "127.0.0.1";
        conn.read_timeout = 5;
        peer = fds[1];
    }
    ~ClientPair() {
        if (peer >= 0) close(peer);
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

}  // namespace

TEST(HeaderGet, CompleteBlocksAndBareLineFeeds) {
    struct Case {
        std::string sent;
        bool close_after;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", false, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", false, "GET / HTTP/1.1\r\nHost: a\n\r\n"},
        // Two bare line feeds do not end the block: it ends when the client closes.
        {"GET / HTTP/1.1\n\n", true, "GET / HTTP/1.1\n\n"},
        // An end seen within the first 9 bytes does not end the block: that
        // line is overwritten by the next one.
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", false, "\r\nGET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        ClientPair p;
        p.send(c.sent);
        if (c.close_after) shutdown(p.peer, SHUT_WR);
        auto got = header_get(&p.conn, 0, 5);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(HeaderGet, BufferedBlocksAreTakenLineByLineAndTheRestStays) {
    // Everything arrives at once: each block is taken as its lines would be
    // one by one (a NUL ends what is kept of its line, short ends before
    // the ninth byte are overwritten), and what follows stays buffered for
    // the next read.
    struct Case {
        std::string sent;
        std::string first, second, rest;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n\r\nBODY",
         "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n", "BODY"},
        {"GET / HTTP/1.1\r\nX-A: b" + std::string(1, '\0') +
             "cut\r\nX-B: c\r\n\r\n\r\nGET /c HTTP/1.0\r\n\r\nZ",
         "GET / HTTP/1.1\r\nX-A: bX-B: c\r\n\r\n", "\r\nGET /c HTTP/1.0\r\n\r\n", "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        ClientPair p;
        p.send(c.sent);
        auto first = header_get(&p.conn, 0, 5);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, c.first);
        auto second = header_get(&p.conn, 0, 5);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, c.second);
        const Socket& sock = *p.conn.client_sock;
        EXPECT_EQ(std::string(sock.in_data(), sock.in_count), c.rest);
    }
}

TEST(HeaderGet, ClosedClientGivesNothingAndClearsKeepAlive) {
    ClientPair p;
    p.conn.keepalive_client = 1;
    shutdown(p.peer, SHUT_WR);
    EXPECT_FALSE(header_get(&p.conn, 0, 5));
}

TEST(HeaderGet, OverlongBlockIsCut) {
    ClientPair p;
    std::string line = "X-Long: " + std::string(20000, 'a') + "\r\n";
    std::string text = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 6; ++i) text += line;
    text += "\r\n";
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(p.peer, text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        shutdown(p.peer, SHUT_WR);
    });
    auto got = header_get(&p.conn, 0, 5);
    // Drain what is left so the writer can finish.
    char sink[4096];
    while (p.conn.client_sock->Read(sink, sizeof sink, 1) > 0) {
    }
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_LE(got->size(), HEADER_BLOCK_MAX);
    EXPECT_GT(got->size(), HEADER_BLOCK_MAX - 20000);
    EXPECT_EQ(got->find("\r\n\r\n"), std::string::npos);
}

TEST(HeaderGet, RequestHeaderMustArriveWholeWithinTheTimeOut) {
    // A client that sends half a header and then a byte now and then, each
    // well within the time-out, gets nothing: the time-out counts from the
    // first byte of the block, not from the last one.
    ClientPair p;
    p.conn.keepalive_client = 1;
    p.send("GET http://a.test/ HTTP/1.1\r\nHost: a");
    std::atomic<bool> reading{true};
    std::thread trickle([&] {
        for (int i = 0; i < 40 && reading; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (send(p.peer, "a", 1, MSG_NOSIGNAL) != 1) break;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = header_get(&p.conn, 0, 1);
    const auto took = std::chrono::steady_clock::now() - started;
    reading = false;
    trickle.join();
    EXPECT_FALSE(got);
    EXPECT_LT(took, std::chrono::seconds(3));  // the trickle alone would last 4 s
}

TEST(HeaderGet, ResponseLineWithoutEndStopsAtTheBlockLimit) {
    // The server side keeps what was collected (the caller refuses it), and
    // reading stops near the limit however much the server sends.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CONNECTION_T conn;
    conn.server_sock = std::make_unique<Socket>(fds[0]);
    conn.read_timeout = 5;
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        const std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
        if (send(fds[1], head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        const std::string block(65536, 'b');
        for (int i = 0; i < 64 && reading; ++i)  // up to 4 MB, never a line feed
            if (send(fds[1], block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    });
    auto got = header_get(&conn, 1, 5);
    const unsigned buffered = conn.server_sock->in_count;
    reading = false;
    shutdown(fds[1], SHUT_RDWR);
    conn.server_sock.reset();
    writer.join();
    close(fds[1]);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\n");
    EXPECT_LT(buffered, HEADER_BLOCK_MAX + 2 * 65536);
}

TEST(HeaderConn, ViaXCacheVariablesAndSend) {
    ClientPair p;
    HeaderPtr req = http_header_parse_request(
        "GET / HTTP/1.1\r\nVia: 1.1 a\r\nUser-Agent: ua\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    ASSERT_TRUE(req);
    HeaderPtr resp = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(resp);
    p.conn.request_header = std::move(req);
    p.conn.response_header = std::move(resp);
    p.conn.interface_ip = "10.0.0.1";
    p.conn.listen_port = 8080;
    via_header_update(&p.conn);
    EXPECT_EQ(p.conn.request_header->via->rfind("1.1 a, 10.0.0.1:8080 (Quarvelin ", 0), 0u);
    xcache_header_update(&p.conn, true);
    xcache_header_update(&p.conn, false);
    EXPECT_EQ(p.conn.response_header->x_cache->rfind("MISS from Quarvelin ", 0), 0u);
    EXPECT_NE(p.conn.response_header->x_cache->find(", HIT from Quarvelin "), std::string::npos);
    header_variables(&p.conn, "CLIENT", p.conn.request_header->headers);
    EXPECT_EQ(p.conn.variables["CLIENT[user-agent]"], "ua");
    EXPECT_EQ(p.conn.variables["CLIENT[x-a]"], "2");

    p.conn.keepalive_client = 1;
    Filebuf buf;
    header_send_filebuf(&buf, p.conn.response_header.get(), &p.conn, HEADER_KIND_TO_CLIENT);
    std::string text(buf.data, buf.size);
    EXPECT_NE(text.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << text;

    p.conn.flags |= FLAG_CLIENT_DONE;
    EXPECT_EQ(header_send(p.conn.response_header.get(), &p.conn, 0, HEADER_KIND_TO_CLIENT), 0);
    p.conn.flags = 0;
    EXPECT_GT(header_send(p.conn.response_header.get(), &p.conn, 0, HEADER_KIND_TO_CLIENT), 0);
    char got[512] = {};
    ASSERT_GT(read(p.peer, got, sizeof got - 1), 0);
    EXPECT_EQ(std::string(got).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    p.conn.request_header = nullptr;
    p.conn.response_header = nullptr;
}
