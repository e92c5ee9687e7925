#include "proxy/transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "http/filebuf.h"
#include "http/header.h"
#include "net/network.h"

namespace {

TEST(Transfer, AllowanceTake) {
    struct Case {
        uint64_t allowance;
        uint64_t bytes;
        uint64_t left;
        bool exhausted;
    };
    const Case cases[] = {
        // Unlimited stays unlimited, however much is taken.
        {ALLOWANCE_UNLIMITED, 1, ALLOWANCE_UNLIMITED, false},
        {ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, ALLOWANCE_UNLIMITED, false},
        {100, 40, 60, false},
        // The block that uses up the rest stops the transfer.
        {100, 100, 0, true},
        {100, 150, 0, true},
        {ALLOWANCE_UNLIMITED - 1, ALLOWANCE_UNLIMITED - 1, 0, true},
        // Allowances beyond 32 bits are counted down whole.
        {6ull << 30, 5ull << 30, 1ull << 30, false},
        {5ull << 30, 0xFFFFFFFFu, (5ull << 30) - 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        uint64_t allowance = c.allowance;
        EXPECT_EQ(allowance_take(allowance, c.bytes), c.exhausted)
            << c.allowance << " - " << c.bytes;
        EXPECT_EQ(allowance, c.left) << c.allowance << " - " << c.bytes;
    }
    // Many blocks in a row never wear an unlimited allowance down.
    uint64_t allowance = ALLOWANCE_UNLIMITED;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(allowance_take(allowance, 0x7FFFFFFFu));
    EXPECT_EQ(allowance, ALLOWANCE_UNLIMITED);
}

// A connection whose client socket is one end of a socketpair; the test
// plays the client on the other end and has sent `request` (header, body and
// whatever follows it).
struct Upload {
    CONNECTION_T conn;
    int peer = -1;
    explicit Upload(const std::string& header, const std::string& rest) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn.client_sock = std::make_unique<Socket>(fds[0]);
        conn.client_ip = "127.0.0.1";
        conn.read_timeout = 5;
        conn.connect_timeout = 5;
        peer = fds[1];
        conn.request_header = http_header_parse_request(header);
        EXPECT_TRUE(conn.request_header);
        EXPECT_EQ(write(peer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    }
    ~Upload() { close(peer); }
    // The next bytes the client sent after the body.
    std::string following(size_t n) {
        std::string out(n, '\0');
        const int got = conn.client_sock->Read(out.data(), static_cast<int>(n), 5);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
};

std::string chunked(const std::string& data, size_t piece) {
    std::string out;
    char head[16];
    for (size_t i = 0; i < data.size(); i += piece) {
        const std::string part = data.substr(i, piece);
        std::snprintf(head, sizeof head, "%zx\r\n", part.size());
        out += head + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(Transfer, ChunkedRequestBodyIsBoundedByTheLimit) {
    const std::string header = "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string data(1000, 'c');
    struct Case {
        size_t limit;
        bool fits;
        size_t stored;  // data bytes read: whole chunks before the one passing the limit
    };
    const Case cases[] = {
        {100000, true, 1000},
        {1000, true, 1000},  // exactly the limit fits
        {999, false, 900},
        {50, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Upload u(header, chunked(data, 100) + "NEXT");
        Filebuf body;
        EXPECT_EQ(http_transfer_filebuf_within(&u.conn, SIDE_CLIENT, body, c.limit), c.fits);
        EXPECT_EQ(body.view(), data.substr(0, c.stored));
        // A body that fits was read to its exact end, trailer line included.
        if (c.fits) {
            EXPECT_EQ(u.following(4), "NEXT");
        }
    }
}

TEST(Transfer, DiscardReadsTheBodyToItsExactEnd) {
    struct Case {
        const char* name;
        std::string header;
        std::string body;
    };
    const std::string data(300000, 'u');
    const Case cases[] = {
        {"length", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", data},
        {"chunked", "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked(data, 4093)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upload u(c.header, "");
        // The body does not fit the socket buffers at once: a writer feeds it.
        const std::string stream = c.body + "NEXT";
        std::thread writer([&] {
            size_t off = 0;
            while (off < stream.size()) {
                const ssize_t n = write(u.peer, stream.data() + off, stream.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        });
        http_transfer_discard(&u.conn, SIDE_CLIENT);
        EXPECT_EQ(u.following(4), "NEXT");
        EXPECT_FALSE(u.conn.request_header->flags & HEADER_BODY_PENDING);
        writer.join();
    }
}

}  // namespace
