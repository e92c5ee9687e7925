#include "net/clientpool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/connection.h"

namespace {

struct ClientPoolFixture : ::testing::Test {
    time_t now = 5000;
    std::vector<std::unique_ptr<CONNECTION_T>> served, closed;
    bool workers_free = true;
    ClientPool pool{[this](std::unique_ptr<CONNECTION_T>& c) {
                        if (!workers_free) return false;
                        served.push_back(std::move(c));
                        return true;
                    },
                    [this](std::unique_ptr<CONNECTION_T> c) { closed.push_back(std::move(c)); },
                    [this] { return now; }};

    // Parks a connection over a socketpair; returns the client's end.
    int park(int keepalive = 10, int requests = 1) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto c = std::make_unique<CONNECTION_T>();
        c->client_sock = std::make_unique<Socket>(fds[0]);
        c->keepalive_timeout = keepalive;
        c->read_timeout = 3;
        c->request_count = requests;
        pool.Add(std::move(c));
        return fds[1];
    }
    static bool sees_close(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

}  // namespace

TEST_F(ClientPoolFixture, ReadableConnectionIsHandedBack) {
    int client = park();
    pool.PollRound(0);
    EXPECT_EQ(pool.size_get(), 1u);
    EXPECT_TRUE(served.empty());
    // A partial request head keeps the connection in the pool: no worker
    // waits for the rest of it.
    ASSERT_EQ(write(client, "GET", 3), 3);
    pool.PollRound(0);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(pool.size_get(), 1u);
    const std::string rest = " http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(write(client, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    pool.PollRound(0);
    ASSERT_EQ(served.size(), 1u);
    // The worker finds the whole head already read.
    EXPECT_EQ(
        std::string(served[0]->client_sock->in_data(), served[0]->client_sock->in_count_get()),
        "GET" + rest);
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_EQ(pool.CloseQueued(), 0);
    close(client);
}

TEST_F(ClientPoolFixture, IdleConnectionTimesOutAndIsClosed) {
    int fresh = park(10, 0);  // no request completed yet: read_timeout (3 s) applies
    int idle = park(10, 1);
    pool.PollRound(0);
    now += 5;
    pool.PollRound(0);
    EXPECT_EQ(pool.size_get(), 1u);
    now += 6;
    pool.PollRound(0);
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_EQ(pool.CloseQueued(), 2);
    EXPECT_EQ(closed.size(), 2u);
    // The pool shut the sockets down before queueing them.
    EXPECT_TRUE(sees_close(fresh));
    EXPECT_TRUE(sees_close(idle));
    close(fresh);
    close(idle);
}

TEST_F(ClientPoolFixture, ClientThatClosesOrFindsNoWorkerIsQueued) {
    int gone = park();
    close(gone);
    pool.PollRound(0);
    EXPECT_EQ(pool.CloseQueued(), 1);
    workers_free = false;
    int client = park();
    pool.PollRound(0);
    ASSERT_EQ(write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    pool.PollRound(0);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(pool.CloseQueued(), 1);
    close(client);
}

TEST_F(ClientPoolFixture, CleanQueuesEverythingAndStatusTable) {
    int a = park();
    int b = park();
    pool.PollRound(0);
    std::string page;
    pool.show_connections(page);
    EXPECT_NE(page.find("listodd"), std::string::npos);
    EXPECT_NE(page.find("Total Client Connections in pool: 2"), std::string::npos);
    pool.Clean();
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_EQ(pool.CloseQueued(), 2);
    pool.PollRound(0);  // consumes the wake-up byte
    close(a);
    close(b);
}

TEST_F(ClientPoolFixture, LateRequestHeadGoesToTheHeaderTimeout) {
    std::vector<std::unique_ptr<CONNECTION_T>> late;
    pool.set_header_timeout([&](std::unique_ptr<CONNECTION_T> c) { late.push_back(std::move(c)); });
    int silent = park(10, 0);   // new connection that sends nothing
    int partial = park(10, 1);  // kept-alive client that sends half a head
    int idle = park(2, 1);      // kept-alive client that sends nothing
    pool.PollRound(0);
    now += 2;
    ASSERT_EQ(write(partial, "GET / HTTP/1.1\r\n", 16), 16);
    pool.PollRound(0);  // idle expires; partial's read time-out starts now
    EXPECT_EQ(pool.CloseQueued(), 1);
    EXPECT_EQ(closed.size(), 1u);
    now += 2;
    pool.PollRound(0);  // silent: 4 s since it came, beyond its 3 s
    EXPECT_EQ(pool.size_get(), 1u);
    now += 1;
    pool.PollRound(0);  // partial: 3 s since its first byte
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_EQ(pool.CloseQueued(), 2);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_TRUE(served.empty());
    for (int fd : {silent, partial, idle}) close(fd);
}
