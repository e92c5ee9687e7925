#include <gtest/gtest.h>

#include "net/connection.h"
#include "proxy/protocol.h"

namespace {

struct RequestRoom : Room {
    static constexpr RoomScope scope = RoomScope::request;
    int value = 0;
};
struct ConnectionRoom : Room {
    static constexpr RoomScope scope = RoomScope::connection;
    int value = 0;
};

// The reset that runs after every request clears the areas' request rooms
// and the chosen peer with its credentials; connection state stays for the
// next request on the same connection.
TEST(RequestReset, ClearsRequestRoomsAndPeerKeepsConnectionRooms) {
    CONNECTION_T conn;
    conn.room<RequestRoom>().value = 1;
    conn.room<ConnectionRoom>().value = 2;
    conn.proxy_type = PROXY_HTTP;
    conn.proxy_host = "peer.test";
    conn.proxy_user = "user";
    conn.proxy_password = "secret";
    conn.proxy_client_credentials = true;
    request_reset(&conn);
    EXPECT_EQ(conn.room_if<RequestRoom>(), nullptr);
    ASSERT_NE(conn.room_if<ConnectionRoom>(), nullptr);
    EXPECT_EQ(conn.room_if<ConnectionRoom>()->value, 2);
    EXPECT_EQ(conn.proxy_type, PROXY_DIRECT);
    EXPECT_TRUE(conn.proxy_host.empty());
    EXPECT_TRUE(conn.proxy_user.empty());
    EXPECT_TRUE(conn.proxy_password.empty());
    EXPECT_FALSE(conn.proxy_client_credentials);
}

}  // namespace
