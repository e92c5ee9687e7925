/*
 * Tests the Socket's input buffer, line reading, frozen and queued output, event callbacks and
 * client TLS refusals, then LimitGroup's shared per-window byte budget. Each socket test builds a
 * Pair from a Unix stream socketpair, with one end owned by the Socket and the other kept raw to
 * feed or drain it. Checks read the Socket's in_count, out_count, closed, frozen and tls_active
 * fields directly. PushFront bytes are always read before anything from the wire. The LimitGroup
 * tests inject a fake clock whose sleep advances time instead of waiting.
 */
#include "net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "net/unique_fd.h"

namespace {

// A connected pair: `sock` is the Socket under test, `peer` the raw far end.
struct Pair {
    // Owns fds[0]; peer owns fds[1], so destroying the Pair closes both ends.
    std::unique_ptr<Socket> sock;
    UniqueFd peer;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer.reset(fds[1]);
    }
    void send(const std::string& s) const {
        ASSERT_EQ(::write(peer.get(), s.data(), s.size()), (ssize_t)s.size());
    }
    std::string drain() const {
        std::string out;
        char b[65536];
        ssize_t n;
        while ((n = ::recv(peer.get(), b, sizeof(b), MSG_DONTWAIT)) > 0) out.append(b, (size_t)n);
        return out;
    }
};

TEST(Socket, ReadZeroTimeoutOnIdleSocketReturnsZero) {
    Pair p;
    char buf[16];
    // A zero timeout with nothing on the wire yields 0 rather than blocking.
    EXPECT_EQ(p.sock->Read(buf, sizeof(buf), 0), 0);
}

TEST(Socket, BufferedBytesSatisfyReadWithoutNetwork) {
    Pair p;
    p.sock->PushFront("hello", 5);
    char buf[8] = {};
    // Nothing is on the wire: a network read would time out or block.
    EXPECT_EQ(p.sock->Read(buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(p.sock->in_count, 0u);
}

TEST(Socket, ReadTakesBufferedThenNetworkAndKeepsSurplus) {
    Pair p;
    p.sock->PushFront("ab", 2);
    p.send("cdefgh");
    char buf[8] = {};
    // Worked case: 2 buffered bytes plus the 6 read from the wire make "abcdefgh"; 4 are copied
    // out and the remaining 4 stay in the buffer.
    EXPECT_EQ(p.sock->Read(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(p.sock->in_count, 4u);  // "efgh" stays buffered
    // Asks for 8, but only the 4 surplus bytes are available, and Read returns those.
    EXPECT_EQ(p.sock->Read(buf, 8, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
}

TEST(Socket, ReadReportsEndOfStream) {
    Pair p;
    p.peer.reset();
    char buf[4];
    // End of stream may come back as 0 or negative; the closed flag is what must be set.
    EXPECT_LE(p.sock->Read(buf, 4, 1), 0);
    EXPECT_EQ(p.sock->closed, 1);
}

TEST(Socket, PushFrontIsReadFirstByGetLine) {
    Pair p;
    p.send("second\n");
    // A null buffer with -1 pulls "second\n" from the wire into the input buffer without copying
    // it out, so PushFront below must put its bytes ahead of it.
    ASSERT_GT(p.sock->Read(nullptr, -1, 1), 0);
    p.sock->PushFront("first\n", 6);
    char line[32];
    EXPECT_EQ(p.sock->GetLine(line, sizeof(line), 1), 6);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(p.sock->GetLine(line, sizeof(line), 1), 7);
    EXPECT_STREQ(line, "second\n");
}

TEST(Socket, GetLineCutsLongLineAndDropsRest) {
    struct Case {
        int dst_len;
        std::string line;
        int expect;
        std::string text;
    };
    const std::string long_line = std::string(100, 'x') + "\n";
    // Cut line: 63 chars plus NUL, returning 64, with the other 37 x's and the newline dropped.
    // Exact fit in 8: 7 chars plus NUL. With 9 bytes: the whole 8-byte line plus NUL.
    const Case cases[] = {
        {64, long_line, 64, std::string(63, 'x')},
        {8, "1234567\n", 8, "1234567"},  // exactly fills: NUL replaces "\n"
        {9, "1234567\n", 8, "1234567\n"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.send(c.line + "next\n");
        char dst[128];
        // Pre-filled with 'Z' so text written without its terminator cannot compare equal to the
        // expected string.
        std::memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(p.sock->GetLine(dst, c.dst_len, 1), c.expect);
        EXPECT_EQ(std::string(dst), c.text);
        char next[16];
        // 5 is the length of "next\n", which proves the rest of the cut line was discarded.
        EXPECT_EQ(p.sock->GetLine(next, sizeof(next), 1), 5);
        EXPECT_STREQ(next, "next\n");
    }
}

TEST(Socket, GetLineSkipsWithMinusOne) {
    Pair p;
    p.send("skip me\nkeep\n");
    // A null buffer with -1 consumes one line and returns 0.
    EXPECT_EQ(p.sock->GetLine(nullptr, -1, 1), 0);
    char line[16];
    EXPECT_EQ(p.sock->GetLine(line, sizeof(line), 1), 5);
    EXPECT_STREQ(line, "keep\n");
}

TEST(Socket, GetLineOnClosedPeerWithoutNewline) {
    Pair p;
    p.send("partial");
    p.peer.reset();
    char line[16];
    // An unterminated "partial" at end of stream gives less than 1, not the partial text.
    EXPECT_LT(p.sock->GetLine(line, sizeof(line), 1), 1);
}

TEST(Socket, FrozenSocketSendsNothingUntilFlush) {
    Pair p;
    p.sock->Freeze(true);
    // While frozen, Write queues and returns 0; out_count then holds 4 + 3 = 7 bytes.
    EXPECT_EQ(p.sock->Write("one ", 4), 0);
    EXPECT_EQ(p.sock->Write("two", 3), 0);
    EXPECT_EQ(p.drain(), "");
    EXPECT_EQ(p.sock->out_count, 7u);
    p.sock->Flush();
    EXPECT_EQ(p.drain(), "one two");
    EXPECT_EQ(p.sock->out_count, 0u);
    EXPECT_EQ(p.sock->frozen, 0);
}

TEST(Socket, WriteToClosedPeerSetsClosedKeepsBytesAndFlushDiscards) {
    Pair p;
    p.peer.reset();
    // The failed write leaves its 4 bytes queued; Flush on the closed socket empties the queue
    // anyway.
    EXPECT_EQ(p.sock->Write("data", 4), -1);
    EXPECT_EQ(p.sock->closed, 1);
    EXPECT_EQ(p.sock->out_count, 4u);
    p.sock->Flush();
    EXPECT_EQ(p.sock->out_count, 0u);
}

TEST(Socket, QueuedBytesGoOutInOrder) {
    Pair p;
    p.sock->Freeze(true);
    p.sock->Write("ab", 2);
    p.sock->Freeze(false);
    // The return counts both the 2 queued bytes and the 2 new ones, sent queued first.
    EXPECT_EQ(p.sock->Write("cd", 2), 4);
    EXPECT_EQ(p.drain(), "abcd");
}

// Returning -1 aborts the operation that triggered the callback; count_cb adds each event's length
// to an int.
int abort_cb(void*, int, const char*) {
    return -1;
}
int count_cb(void* arg, int len, const char*) {
    *static_cast<int*>(arg) += len;
    return 0;
}

TEST(Socket, ReadCallbackAbortMakesReadFail) {
    Pair p;
    p.send("xyz");
    int seen = 0;
    // Registered before the aborting callback, so it still sees all 3 bytes.
    p.sock->CallBackAdd(count_cb, &seen, SOCKET_EVENT_READ);
    const int id = p.sock->CallBackAdd(abort_cb, nullptr, SOCKET_EVENT_READ);
    char buf[8];
    EXPECT_EQ(p.sock->Read(buf, 3, 1), -1);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(p.sock->CallBackMaskGet(id), SOCKET_EVENT_READ);
    p.sock->CallBackRemove(id);
    EXPECT_EQ(p.sock->CallBackMaskGet(id), -1);
}

TEST(Socket, CallbackMasksSelectEvents) {
    Pair p;
    int reads = 0, writes = 0;
    p.sock->CallBackAdd(count_cb, &reads, SOCKET_EVENT_READ);
    // A zero mask selects no events, so this callback stays silent until CallBackMaskSet gives it
    // SOCKET_EVENT_WRITE.
    const int w = p.sock->CallBackAdd(count_cb, &writes, 0);
    p.sock->Write("12345", 5);
    EXPECT_EQ(writes, 0);
    p.sock->CallBackMaskSet(w, SOCKET_EVENT_WRITE);
    p.sock->Write("123", 3);
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(reads, 0);
}

TEST(Socket, EncryptRefusesServerModeAndMissingHost) {
    Pair p;
    // Only mode 1 is accepted here; modes 0 and 2 and an empty host name fail.
    EXPECT_FALSE(p.sock->Encrypt(0, "example.test"));
    EXPECT_FALSE(p.sock->Encrypt(2, "example.test"));
    EXPECT_FALSE(p.sock->Encrypt(1, ""));
}

TEST(Socket, EncryptFailsAgainstNonTlsPeer) {
    Pair p;
    p.send("HTTP/1.0 200 OK\r\n\r\n");  // not a TLS server hello
    EXPECT_FALSE(p.sock->Encrypt(1, "localhost"));
    EXPECT_EQ(p.sock->tls_active, 0);
}

TEST(Socket, EncryptGivesUpOnAServerThatDribblesWithinItsTimeLimit) {
    Pair p;
    // The start of a server hello that announces a 16 KiB record and then
    // sends it one byte every 100 ms: each wait sees progress, the whole
    // handshake must not.
    std::atomic<bool> done{false};
    std::thread server([&] {
        const unsigned char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        (void)::send(p.peer.get(), head, sizeof head, MSG_NOSIGNAL);
        // Bounded by 100 sends and by done, so the thread ends soon after Encrypt returns.
        for (int i = 0; i < 100 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)::send(p.peer.get(), "\0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the limit on the whole handshake; the 5 s bound shows a byte arriving
    // every 100 ms does not keep renewing it.
    EXPECT_FALSE(p.sock->Encrypt(1, "localhost", {}, nullptr, 500));
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    server.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(p.sock->tls_active, 0);
}

// Fake monotonic clock: sleeping advances it instead of waiting.
struct FakeTime {
    // One second on the fake clock, which is window 10 of 100000 µs windows.
    std::chrono::microseconds now{1000000};
};

TEST(LimitGroup, TwoSocketsShareOneBudgetPerWindow) {
    FakeTime t;
    // A budget of 10000 per second, which the Throttle test below shows as 1000 bytes per 100 ms
    // window.
    auto group = std::make_shared<LimitGroup>(
        10000, [&t] { return t.now; }, [&t](std::chrono::microseconds d) { t.now += d; });
    Pair a, b;
    a.sock->SetRate(nullptr, group);
    b.sock->SetRate(nullptr, group);
    const std::string payload(5000, 'p');
    std::map<long, int> per_window;  // window index -> bytes written in it
    auto record = [&](int w) {
        // Window index from the fake clock, e.g. 1000000 / 100000 = 10; only positive results are
        // counted.
        if (w > 0) per_window[t.now.count() / 100000] += w;
    };
    record(a.sock->Write(payload.data(), 5000));
    record(b.sock->Write(payload.data(), 5000));
    // Write(nullptr, -1) pushes queued bytes out under the group's budget; the loop is capped at
    // 100 rounds.
    for (int i = 0; i < 100 && (a.sock->out_count || b.sock->out_count); i++) {
        record(a.sock->Write(nullptr, -1));
        record(b.sock->Write(nullptr, -1));
    }
    EXPECT_EQ(a.sock->out_count + b.sock->out_count, 0u);
    int total = 0;
    for (const auto& [window, bytes] : per_window) {
        EXPECT_LE(bytes, 1000) << "window " << window;
        total += bytes;
    }
    EXPECT_EQ(total, 10000);
    // 10000 bytes at no more than 1000 per window needs at least 10 windows; an 11th allows for
    // the first window being partly spent.
    EXPECT_GE(per_window.size(), 10u);
    EXPECT_LE(per_window.size(), 11u);
    EXPECT_EQ(a.drain().size() + b.drain().size(), 10000u);
}

TEST(LimitGroup, NewWindowAfterHundredMilliseconds) {
    FakeTime t;
    int sleeps = 0;
    LimitGroup g(
        10000, [&t] { return t.now; },
        [&](std::chrono::microseconds d) {
            sleeps++;
            t.now += d;
        });
    // A fresh window offers the full 1000; spending 600 leaves 400.
    EXPECT_EQ(g.Throttle(), 1000u);
    g.Count(600);
    EXPECT_EQ(g.Throttle(), 400u);
    t.now += std::chrono::milliseconds(100);
    EXPECT_EQ(g.Throttle(), 1000u);  // window expired: fresh budget, no sleep
    g.Count(1000);
    // With the window spent, Throttle sleeps to the next window, gets its full 1000 and counts one
    // sleep.
    EXPECT_EQ(g.Throttle(), 1000u);  // spent: sleeps out the window
    EXPECT_EQ(sleeps, 1);
}

}  // namespace
