#include "http/response_framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "http/header.h"
#include "net/socket.h"

namespace {

using namespace std::string_literals;

struct HeadCase {
    const char* name;
    std::string head;
    bool usable;
    bool chunked;
    long long length;  // -1: none
};

const std::string OK = "HTTP/1.1 200 OK\r\n";

class ResponseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHead, IsCheckedBeforeUse) {
    const HeadCase& c = GetParam();
    const ResponseFraming f = response_head_check(c.head);
    EXPECT_EQ(f.problem == nullptr, c.usable) << (f.problem ? f.problem : "usable");
    if (!c.usable) return;
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.length ? static_cast<long long>(*f.length) : -1, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHead,
    ::testing::Values(
        HeadCase{"plain", OK + "Content-Length: 2\r\n\r\n", true, false, 2},
        HeadCase{"bare line feeds", "HTTP/1.0 404 Not Found\nContent-Length: 0\n\n", true, false,
                 0},
        HeadCase{"no reason phrase", "HTTP/1.1 204\r\n\r\n", true, false, -1},
        HeadCase{"equal lengths", OK + "Content-Length: 7, 7\r\nContent-Length: 7\r\n\r\n", true,
                 false, 7},
        HeadCase{"chunked", OK + "Transfer-Encoding: Chunked\r\n\r\n", true, true, -1},
        HeadCase{"both framings", OK + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                 true, true, 3},
        HeadCase{"length beyond 32 bits", OK + "Content-Length: 5000000000\r\n\r\n", true, false,
                 5000000000LL},
        HeadCase{"blanks in a value", OK + "X-A: a b\t\r\nContent-Length:  4 \r\n\r\n", true, false,
                 4},
        // Refused: the head itself.
        HeadCase{"no empty line", OK + "Content-Length: 2\r\n", false, false, -1},
        HeadCase{"cut in a line", OK + "Content-Le", false, false, -1},
        HeadCase{"letter O status", "HTTP/1.1 2OO OK\r\n\r\n", false, false, -1},
        HeadCase{"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, false, -1},
        HeadCase{"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, false, -1},
        HeadCase{"status 600", "HTTP/1.1 600 Odd\r\n\r\n", false, false, -1},
        HeadCase{"status 099", "HTTP/1.1 099 Low\r\n\r\n", false, false, -1},
        HeadCase{"other protocol", "ICY/1.0 200 OK\r\n\r\n", false, false, -1},
        HeadCase{"HTTP/2 text", "HTTP/2.0 200 OK\r\n\r\n", false, false, -1},
        HeadCase{"NUL byte", OK + "X-A: a\0b\r\n\r\n"s, false, false, -1},
        HeadCase{"bare CR", OK + "X-A: a\rContent-Length: 1\r\n\r\n", false, false, -1},
        HeadCase{"folded line", OK + "X-A: a\r\n b\r\n\r\n", false, false, -1},
        HeadCase{"blank before colon", OK + "Content-Length : 2\r\n\r\n", false, false, -1},
        HeadCase{"line without colon", OK + "Content-Length 2\r\n\r\n", false, false, -1},
        HeadCase{"empty name", OK + ": x\r\n\r\n", false, false, -1},
        HeadCase{"over-long line", OK + "X-Big: " + std::string(HEADER_LINE_MAX, 'b') + "\r\n\r\n",
                 false, false, -1},
        // Refused: framing.
        HeadCase{"length in letters", OK + "Content-Length: abc\r\n\r\n", false, false, -1},
        HeadCase{"negative length", OK + "Content-Length: -1\r\n\r\n", false, false, -1},
        HeadCase{"length with junk", OK + "Content-Length: 1x\r\n\r\n", false, false, -1},
        HeadCase{"empty length", OK + "Content-Length: \r\n\r\n", false, false, -1},
        HeadCase{"lengths differ", OK + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", false,
                 false, -1},
        HeadCase{"list differs", OK + "Content-Length: 2, 3\r\n\r\n", false, false, -1},
        HeadCase{"length overflows", OK + "Content-Length: 99999999999999999999\r\n\r\n", false,
                 false, -1},
        HeadCase{"length one beyond 64 bits", OK + "Content-Length: 18446744073709551616\r\n\r\n",
                 false, false, -1},
        HeadCase{"gzip then chunked", OK + "Transfer-Encoding: gzip, chunked\r\n\r\n", false, false,
                 -1},
        HeadCase{"identity", OK + "Transfer-Encoding: identity\r\n\r\n", false, false, -1},
        HeadCase{"chunked twice",
                 OK + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
                 false, -1},
        HeadCase{"empty coding", OK + "Transfer-Encoding: \r\n\r\n", false, false, -1}),
    [](const ::testing::TestParamInfo<HeadCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ResponseHead, ConflictingFramingIsReported) {
    EXPECT_TRUE(response_head_check(OK + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n")
                    .conflicting());
    EXPECT_FALSE(response_head_check(OK + "Transfer-Encoding: chunked\r\n\r\n").conflicting());
}

TEST(ChunkSize, LinesAndBounds) {
    struct Case {
        const char* line;
        long long size;  // -1: refused
    } cases[] = {
        {"0", 0},         {"1a", 26},
        {"FF", 255},      {"10;name=value", 16},
        {"10 ;ext", 16},  {"7fffffff", 0x7fffffff},
        {"80000000", -1}, {"", -1},
        {"zz", -1},       {"-1", -1},
        {"0x10", -1},     {"10 junk", -1},
        {" 10", -1},      {"ffffffffffffffffff", -1},
    };
    for (const Case& c : cases) {
        const auto got = chunk_size_parse(c.line, 0x7fffffff);
        EXPECT_EQ(got ? static_cast<long long>(*got) : -1, c.size) << c.line;
    }
    EXPECT_TRUE(chunk_data_end(""));
    EXPECT_TRUE(chunk_data_end("\r"));
    EXPECT_FALSE(chunk_data_end("XX"));
}

// One end of a socketpair as a Socket; the test writes on the other end.
struct Pair {
    std::unique_ptr<Socket> sock;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

LineDeadline in_ms(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

TEST(LineWait, ReadyTooLongTimedOutClosed) {
    {
        Pair p;
        p.send("abc\r\nrest");
        EXPECT_EQ(line_wait(*p.sock, 100, in_ms(2000)), LineWait::ready);
        char line[16];
        EXPECT_EQ(p.sock->GetLine(line, sizeof line), 5);  // taken without waiting
    }
    {
        // A line without end stops once the limit is buffered, however much
        // more the peer sends.
        Pair p;
        p.send(std::string(20000, 'a'));
        EXPECT_EQ(line_wait(*p.sock, 1000, in_ms(2000)), LineWait::too_long);
        EXPECT_LT(p.sock->in_count, 1000u + 65536u);
    }
    {
        Pair p;
        p.send("half a line");
        EXPECT_EQ(line_wait(*p.sock, 100, in_ms(50)), LineWait::timed_out);
    }
    {
        Pair p;
        p.send("no end");
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(line_wait(*p.sock, 100, LINE_NO_DEADLINE), LineWait::closed);
    }
}

}  // namespace
