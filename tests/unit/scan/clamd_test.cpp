// clamd conversation: reply lines, INSTREAM framing over a session, stale
// session detection and the pool of idle sessions.
#include "scan/clamd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "scan/clamav.h"

namespace {

// One reply line, the command number it is parsed against, and the expected kind and result;
// result is the text after "N: stream: ", or empty when the line has no such prefix.
struct ReplyCase {
    const char* line;
    unsigned id;  // the number of the command the reply answers
    ClamdReply::Kind kind;
    const char* result;
};

TEST(ClamdReply, ReadsSessionReplies) {
    const ReplyCase cases[] = {
        {"1: stream: OK", 1, ClamdReply::CLEAN, "OK"},
        {"7: stream: OK\r\n", 7, ClamdReply::CLEAN, "OK"},
        {"2: stream: bad.bin.UNOFFICIAL FOUND", 2, ClamdReply::VIRUS, "bad.bin.UNOFFICIAL FOUND"},
        // A signature name holding ":" is kept whole.
        {"3: stream: Win.Test:1 FOUND", 3, ClamdReply::VIRUS, "Win.Test:1 FOUND"},
        // clamd failing is no finding: the scan fails open.
        {"4: stream: Can't allocate memory ERROR", 4, ClamdReply::FAILED,
         "Can't allocate memory ERROR"},
        {"1: INSTREAM size limit exceeded. ERROR", 1, ClamdReply::FAILED, ""},
        {"garbage", 1, ClamdReply::FAILED, ""},
        {"", 1, ClamdReply::FAILED, ""},
    };
    // The CR LF in the second case is dropped from the result, and error text after a stream
    // prefix is kept while an unprefixed error gives an empty result.
    for (const ReplyCase& c : cases) {
        const ClamdReply reply = clamd_reply_parse(c.line, c.id);
        EXPECT_EQ(reply.kind, c.kind) << c.line;
        EXPECT_EQ(reply.result, c.result) << c.line;
    }
}

// Only the exact clean reply for the command sent is clean: a result that
// merely begins with "OK" is a result like any other and blocks, and a
// reply that is not about this stream answers nothing of ours.
TEST(ClamdReply, OnlyTheExactCleanReplyIsClean) {
    // The missing space after "stream:", a prefix other than "stream", a leading space and "11"
    // against command 1 all fail, so the number is compared whole and the prefix exactly.
    const ReplyCase cases[] = {
        {"1: stream: OK but not really", 1, ClamdReply::VIRUS, "OK but not really"},
        {"1: stream: OKAY", 1, ClamdReply::VIRUS, "OKAY"},
        {"1: stream: ok", 1, ClamdReply::VIRUS, "ok"},
        {"1: stream: OK ", 1, ClamdReply::VIRUS, "OK "},
        {"1: stream:  OK", 1, ClamdReply::VIRUS, " OK"},
        {"1: stream: OK\tFOUND", 1, ClamdReply::VIRUS, "OK\tFOUND"},
        {"1: stream:OK", 1, ClamdReply::FAILED, ""},
        {"1: file: OK", 1, ClamdReply::FAILED, ""},
        {"1: OK", 1, ClamdReply::FAILED, ""},
        {"OK", 1, ClamdReply::FAILED, ""},
        {"x: stream: OK", 1, ClamdReply::FAILED, ""},
        {"2: stream: OK", 1, ClamdReply::FAILED, ""},  // an earlier or later command's answer
        {"11: stream: OK", 1, ClamdReply::FAILED, ""},
        {" 1: stream: OK", 1, ClamdReply::FAILED, ""},
    };
    for (const ReplyCase& c : cases) {
        const ClamdReply reply = clamd_reply_parse(c.line, c.id);
        EXPECT_EQ(reply.kind, c.kind) << c.line;
        EXPECT_EQ(reply.result, c.result) << c.line;
    }
}

// A connected pair: the proxy's ClamdConnection and the fake clamd's end.
struct Pair {
    // The proxy side owns its descriptor through UniqueFd; the fake clamd end is a raw descriptor
    // that a test may close itself, setting it to −1 so the destructor skips it.
    std::unique_ptr<ClamdConnection> proxy;
    int clamd = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        proxy = std::make_unique<ClamdConnection>(UniqueFd(fds[0]));
        clamd = fds[1];
    }
    ~Pair() {
        if (clamd >= 0) ::close(clamd);
    }
    // A stream socket read may return fewer bytes than asked, so it loops; end of file or an error
    // stops it early and the returned string is then shorter than n.
    std::string read_exactly(size_t n) const {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(clamd, out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
};

TEST(ClamdConnection, SendsTheBodyAsOneChunkAndReadsTheReply) {
    Pair pair;
    std::string seen;
    std::thread clamd([&] {
        // 10 bytes "nINSTREAM\n", a 4-byte length 5 with the high byte first, the 5 body bytes,
        // and a 4-byte zero length ending the stream: 23 in all.
        seen = pair.read_exactly(10 + 4 + 5 + 4);
        const char reply[] = "1: stream: OK\n";
        ASSERT_EQ(::write(pair.clamd, reply, sizeof reply - 1),
                  static_cast<ssize_t>(sizeof reply - 1));
    });
    std::string reply;
    EXPECT_EQ(pair.proxy->instream("hello", 5, 5, reply), ClamdIo::OK);
    clamd.join();
    EXPECT_EQ(seen, std::string("nINSTREAM\n\0\0\0\5hello\0\0\0\0", 23));
    // The newline is gone from the reply, and command_id 1 matches the "1:" that the reply must
    // carry.
    EXPECT_EQ(reply, "1: stream: OK");
    EXPECT_EQ(pair.proxy->command_id(), 1u);
}

TEST(ClamdConnection, EmptyBodyIsOnlyTheEndOfStream) {
    Pair pair;
    std::string seen;
    std::thread clamd([&] {
        seen = pair.read_exactly(14);
        ASSERT_EQ(::write(pair.clamd, "1: stream: OK\n", 14), 14);
    });
    std::string reply;
    EXPECT_EQ(pair.proxy->instream(nullptr, 0, 5, reply), ClamdIo::OK);
    clamd.join();
    // No zero-length chunk is sent for an empty body: only the 10-byte command and the 4-byte
    // terminator.
    EXPECT_EQ(seen, std::string("nINSTREAM\n\0\0\0\0", 14));
}

TEST(ClamdConnection, ClosedOrSilentPeerFailsTheRead) {
    {
        Pair pair;
        ::close(pair.clamd);
        // With the peer closed the exchange cannot complete, so any result other than OK is
        // accepted.
        pair.clamd = -1;
        std::string reply;
        EXPECT_NE(pair.proxy->instream("x", 1, 1, reply), ClamdIo::OK);
    }
    {
        Pair pair;  // reads everything, never answers: bounded by the time-out
        std::string reply;
        // 19 = 10 + 4 + 1 + 4 for a one-byte body; the fake reads it all and never writes a reply.
        std::thread clamd([&] { pair.read_exactly(19); });
        EXPECT_EQ(pair.proxy->instream("x", 1, 1, reply), ClamdIo::READ_FAILED);
        clamd.join();
    }
}

TEST(ClamdConnection, IdleSessionEndedByClamdIsNotUsable) {
    Pair open;
    // A session is usable while idle only if clamd has neither closed it nor sent anything;
    // unasked-for data makes it unusable just as a close does.
    EXPECT_TRUE(open.proxy->idle_usable());
    Pair closed;
    ::close(closed.clamd);
    closed.clamd = -1;
    EXPECT_FALSE(closed.proxy->idle_usable());
    Pair chatty;
    ASSERT_EQ(::write(chatty.clamd, "x", 1), 1);
    EXPECT_FALSE(chatty.proxy->idle_usable());
}

class ClamavPoolTest : public ::testing::Test {
  protected:
    ClamavPool pool;
    time_t now = 1000;
    std::vector<std::unique_ptr<Pair>> peers;

    void SetUp() override {
        // At most two idle sessions, and the pool's clock reads the fixture's now so idle ages can
        // be set by hand.
        pool.limit = 2;
        pool.clock = [this] { return now; };
    }
    ClamdConnection* add() {
        peers.push_back(std::make_unique<Pair>());
        ClamdConnection* raw = peers.back()->proxy.get();
        // The pool takes ownership; the raw pointer is kept only to compare with what Find
        // returns, and the Pair still closes its clamd end.
        pool.Add(std::move(peers.back()->proxy));
        return raw;
    }
};

// The third Add drops the first session; Find hands the rest out oldest first and removes each,
// giving nullptr when empty.
TEST_F(ClamavPoolTest, KeepsAtMostTheLimitDroppingTheOldest) {
    add();
    ClamdConnection* second = add();
    ClamdConnection* third = add();
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.Find().get(), second);
    EXPECT_EQ(pool.Find().get(), third);
    EXPECT_EQ(pool.Find(), nullptr);
}

TEST_F(ClamavPoolTest, FindSkipsSessionsClamdEnded) {
    add();
    ClamdConnection* alive = add();
    ::close(peers[0]->clamd);
    peers[0]->clamd = -1;
    // Find discards the first session, whose peer closed, and returns the live one, leaving
    // nothing in the pool.
    EXPECT_EQ(pool.Find().get(), alive);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ClamavPoolTest, CleanClosesConnectionsIdleForAMinute) {
    add();
    now += 30;
    add();
    now += 29;
    // Sessions added at 1000 and 1030; at 1059 the first is 59 seconds idle and kept, at 1060 it
    // reaches 60 and is closed, and Clean(true) closes the rest whatever their age.
    EXPECT_EQ(pool.Clean(false), 0u);
    now += 1;
    EXPECT_EQ(pool.Clean(false), 1u);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.Clean(true), 1u);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
