/*
 * Checks ServerPool, which parks idle upstream sockets under a key of scheme, host, port, user,
 * password and owner, hands one back through Find, and closes parked sockets on eviction, expiry,
 * Clean or CloseMyTunnel. The fixture gives the pool its size limit, idle time-out and current
 * time through lambdas over its own fields, so a test changes limits or advances time just by
 * assigning them. Closing is seen from the far end of a socketpair.
 */
#include "net/serverpool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/socket.h"

namespace {

// A socket over one end of a socketpair; the other end is kept to see
// when the pool closes it.
struct Pair {
    std::unique_ptr<Socket> sock;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    ~Pair() { close(peer); }
    // True once the pool has closed our socket (the peer reads end of stream).
    bool closed_by_pool() const {
        // recv returning 0 means end of stream; -1 with EAGAIN means the pool's end is still open.
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

struct PoolFixture : ::testing::Test {
    int size = 4;
    int timeout = 30;
    time_t now = 1000;
    // The lambdas read the fields on every call, so later assignments in a test take effect at
    // once.
    ServerPool pool{{[this] { return size; }, [this] { return timeout; }}, [this] { return now; }};
};

}  // namespace

TEST_F(PoolFixture, KeyMatching) {
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int owner;
        bool hit;
    } cases[] = {
        {"http", "origin.example", 80, "alice", "Secret", -1, true},
        {"HTTP", "ORIGIN.example", 80, "ALICE", "Secret", -1,
         true},  // scheme, host, user ignore case
        {"https", "origin.example", 443, "alice", "Secret", -1, false},
        {"http", "origin.example", 8080, "alice", "Secret", -1, false},
        {"http", "origin.example", 80, "bob", "Secret", -1, false},
        {"http", "origin.example", 80, "alice", "secret", -1, false},  // passwords compare exactly
        {"http", "origin.example", 80, "alice", "Other", -1, false},
        {"http", "origin.example", 80, nullptr, nullptr, -1, false},
        {"http", "origin.example", 80, "alice", nullptr, -1, false},
        {"http", "origin.example", 80, "alice", "Secret", 7, false},  // a private request
        {"http", "other.example", 80, "alice", "Secret", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.scheme << " " << c.host << " " << c.port << " " << (c.user ? c.user : "-")
                     << " " << (c.password ? c.password : "-"));
        Pair p;
        Socket* raw = p.sock.get();
        // Each case parks a fresh socket under one fixed key, and on a hit Find must return that
        // very socket.
        pool.Add(std::move(p.sock), "http", "origin.example", 80, "alice", "Secret", -1);
        std::unique_ptr<Socket> got =
            pool.Find(c.scheme, c.host, c.port, c.user, c.password, c.owner);
        EXPECT_EQ(got != nullptr, c.hit);
        if (got) {
            EXPECT_EQ(got.get(), raw);
        }
        // Empties the common entries, so a miss leaves nothing parked for the next case.
        pool.Clean(1);
    }
}

// A parked entry without credentials is not handed to a request that has them.
TEST_F(PoolFixture, AnonymousEntriesMatchOnlyAnonymousRequests) {
    Pair p;
    pool.Add(std::move(p.sock), "http", "h", 80, nullptr, nullptr, -1);
    EXPECT_FALSE(pool.Find("http", "h", 80, "u", "p", -1));
    EXPECT_TRUE(pool.Find("http", "h", 80, nullptr, nullptr, -1));
}

TEST_F(PoolFixture, PrivateConnectionsStayWithTheirOwner) {
    Pair a, b, c;
    pool.Add(std::move(a.sock), "http", "proxy", 3128, nullptr, nullptr, 5);
    // The same client parking another connection closes its first one.
    pool.Add(std::move(b.sock), "http", "proxy", 3128, nullptr, nullptr, 5);
    EXPECT_TRUE(a.closed_by_pool());
    pool.Add(std::move(c.sock), "http", "proxy", 3128, nullptr, nullptr, -1);
    EXPECT_FALSE(b.closed_by_pool());
    // Owner 6 cannot take owner 5's private connection.
    EXPECT_FALSE(pool.Find("http", "proxy", 3128, nullptr, nullptr, 6));
    pool.Clean(1);  // common entries only
    EXPECT_TRUE(c.closed_by_pool());
    EXPECT_EQ(pool.size_get(), 1u);
    // Closes the one remaining private connection of owner 5 and reports 1.
    EXPECT_EQ(pool.CloseMyTunnel(5), 1);
    EXPECT_TRUE(b.closed_by_pool());
}

TEST_F(PoolFixture, FullPoolEvictsOldestAndCleanExpires) {
    size = 2;
    std::vector<Pair> pairs(4);
    for (int i = 0; i < 3; ++i) {
        // Worked: with size 2, adds at 1000, 1010 and 1020 on ports 80 to 82; the third evicts the
        // oldest, port 80.
        pool.Add(std::move(pairs[i].sock), "http", "h", 80 + i, nullptr, nullptr, -1);
        now += 10;
    }
    EXPECT_TRUE(pairs[0].closed_by_pool());
    EXPECT_EQ(pool.size_get(), 2u);
    // A socket whose peer hung up is not parked.
    pairs[3].sock->closed = 1;
    pool.Add(std::move(pairs[3].sock), "http", "h", 99, nullptr, nullptr, -1);
    EXPECT_TRUE(pairs[3].closed_by_pool());
    EXPECT_FALSE(pool.Find("http", "h", 99, nullptr, nullptr, -1));

    timeout = 15;  // entry 1 was added 20 s ago, entry 2 10 s ago
    // With now at 1030, entry 1 has been idle 20 s, over 15, and closes, while entry 2, idle 10 s,
    // stays.
    pool.Clean(0);
    EXPECT_TRUE(pairs[1].closed_by_pool());
    EXPECT_FALSE(pairs[2].closed_by_pool());
    size = 0;  // surplus entries go too
    pool.Clean(0);
    EXPECT_EQ(pool.size_get(), 0u);
}
