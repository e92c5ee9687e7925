#include "proxy/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/connection.h"
#include "net/socket.h"
#include "net/unique_fd.h"

namespace {

// A connected loopback TCP pair: `near` goes to the proxy, `far` is the peer.
struct TcpPair {
    UniqueFd near, far;
};

TcpPair tcp_pair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    TcpPair p;
    p.far = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(p.far.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    p.near = UniqueFd(::accept(listener.get(), nullptr, nullptr));
    return p;
}

void send_all(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Everything the peer receives until the end of stream; "<timeout>" appended
// when no end comes within 5 seconds.
std::string read_to_end(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return got + "<timeout>";
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

struct Tunnel {
    CONNECTION_T conn;
    int client = -1;  // the client's end
    int server = -1;  // the origin's end
    TcpPair c = tcp_pair(), s = tcp_pair();
    std::thread relay;
    size_t moved = 0;
    std::atomic<bool> over{false};

    explicit Tunnel(bool spliced, int idle_seconds = 0) {
        conn.client_ip = "127.0.0.1";
        conn.read_timeout = 5;
        conn.client_sock = std::make_unique<Socket>(c.near.release());
        conn.server_sock = std::make_unique<Socket>(s.near.release());
        // A rate limit keeps the bytes in user space (the copying relay).
        if (!spliced) conn.client_sock->SetRate(std::make_shared<LimitGroup>(100000000u), nullptr);
        client = c.far.get();
        server = s.far.get();
        relay = std::thread([this, idle_seconds] {
            moved = net_proxy(&conn, -1, idle_seconds);
            over = true;
        });
    }
    ~Tunnel() {
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        if (relay.joinable()) relay.join();
    }
};

class HalfClose : public ::testing::TestWithParam<bool> {};

// The client sends its request and shuts its sending side; the answer that
// the origin sends afterwards still reaches it.
TEST_P(HalfClose, ClientFinishesFirst) {
    Tunnel t(GetParam());
    send_all(t.client, "request");
    ::shutdown(t.client, SHUT_WR);
    EXPECT_EQ(read_to_end(t.server), "request");
    send_all(t.server, "answer");
    ::shutdown(t.server, SHUT_WR);
    EXPECT_EQ(read_to_end(t.client), "answer");
    t.relay.join();  // both directions ended: the tunnel is over
    EXPECT_EQ(t.moved, 13u);
}

// The origin sends and shuts its sending side; what the client sends after
// it saw that end still reaches the origin.
TEST_P(HalfClose, OriginFinishesFirst) {
    Tunnel t(GetParam());
    send_all(t.server, "banner");
    ::shutdown(t.server, SHUT_WR);
    EXPECT_EQ(read_to_end(t.client), "banner");
    send_all(t.client, "late data");
    ::shutdown(t.client, SHUT_WR);
    EXPECT_EQ(read_to_end(t.server), "late data");
    t.relay.join();
    EXPECT_EQ(t.moved, 15u);
}

// A reset on one side ends the tunnel even while the other stays silent.
TEST_P(HalfClose, ResetEndsTheTunnel) {
    Tunnel t(GetParam());
    send_all(t.client, "x");
    ::shutdown(t.server, SHUT_WR);  // the origin is done sending...
    EXPECT_EQ(read_to_end(t.client), "");
    linger off{1, 0};  // ...and the client goes away with a reset
    ::setsockopt(t.client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(t.c.far.release());
    t.client = -1;
    t.relay.join();
    t.conn.server_sock.reset();  // what protocol_connect's caller does next
    EXPECT_EQ(read_to_end(t.server), "x");
}

// True once the relay ends by itself, waiting at most 5 seconds.
bool ends_within_5s(const Tunnel& t) {
    for (int i = 0; i < 50 && !t.over; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return t.over;
}

// With an idle time-out a silent tunnel ends; one that moved bytes in one
// direction within the time-out does not.
TEST_P(HalfClose, IdleTimeOutEndsASilentTunnel) {
    Tunnel t(GetParam(), 2);
    for (int i = 0; i < 6; ++i) {
        send_all(t.server, "x");  // one way only, every quarter second
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(t.over);
    EXPECT_TRUE(ends_within_5s(t));
    t.relay.join();
    EXPECT_EQ(t.moved, 6u);
}

INSTANTIATE_TEST_SUITE_P(Relays, HalfClose, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "spliced" : "copied";
                         });

}  // namespace
