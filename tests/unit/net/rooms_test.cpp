/*
 * Checks the per-connection rooms: typed state objects that CONNECTION_T creates with default
 * values on the first room<T>() and that room_if<T>() only looks up. Each room type gets its own
 * slot from room_slot<T>(), and the type's static scope decides whether rooms.end_request()
 * discards it (request) or keeps it across requests (connection).
 */
#include "net/rooms.h"

#include <gtest/gtest.h>

#include <string>

#include "net/connection.h"

namespace {

// Stand-ins for two areas' request state and one area's connection state.
struct FirstRoom : Room {
    static constexpr RoomScope scope = RoomScope::request;
    int count = 0;
    std::string text;
};
struct SecondRoom : Room {
    static constexpr RoomScope scope = RoomScope::request;
    int count = 0;
};
struct HandshakeRoom : Room {
    static constexpr RoomScope scope = RoomScope::connection;
    int state = 0;
};

TEST(Rooms, CreatedOnFirstUseWithDefaults) {
    CONNECTION_T conn;
    EXPECT_EQ(conn.room_if<FirstRoom>(), nullptr);  // a look does not create it
    EXPECT_EQ(conn.room_if<FirstRoom>(), nullptr);
    FirstRoom& room = conn.room<FirstRoom>();
    EXPECT_EQ(room.count, 0);
    EXPECT_TRUE(room.text.empty());
    room.count = 3;
    EXPECT_EQ(&conn.room<FirstRoom>(), &room);  // the same room afterwards
    EXPECT_EQ(conn.room_if<FirstRoom>(), &room);
}

TEST(Rooms, EachAreaHasItsOwnRoomOnEachRecord) {
    CONNECTION_T one, two;
    one.room<FirstRoom>().count = 1;
    one.room<SecondRoom>().count = 2;
    EXPECT_EQ(one.room<FirstRoom>().count, 1);
    EXPECT_EQ(one.room<SecondRoom>().count, 2);
    // Distinct types must never share a slot.
    EXPECT_NE(room_slot<FirstRoom>(), room_slot<SecondRoom>());
    EXPECT_EQ(two.room_if<FirstRoom>(), nullptr);
    EXPECT_EQ(two.room<SecondRoom>().count, 0);
}

TEST(Rooms, RequestRoomsAreClearedAtTheEndOfTheRequest) {
    CONNECTION_T conn;
    conn.room<FirstRoom>().count = 5;
    conn.room<FirstRoom>().text = "left over";
    conn.room<SecondRoom>().count = 6;
    conn.room<HandshakeRoom>().state = 2;
    // Discards both request rooms; the next room<T>() builds a fresh one, so count and text start
    // over.
    conn.rooms.end_request();
    EXPECT_EQ(conn.room_if<FirstRoom>(), nullptr);
    EXPECT_EQ(conn.room_if<SecondRoom>(), nullptr);
    EXPECT_EQ(conn.room<FirstRoom>().count, 0);
    EXPECT_TRUE(conn.room<FirstRoom>().text.empty());
    // Connection state survives any number of requests.
    conn.rooms.end_request();
    conn.rooms.end_request();
    ASSERT_NE(conn.room_if<HandshakeRoom>(), nullptr);
    EXPECT_EQ(conn.room<HandshakeRoom>().state, 2);
}

}  // namespace
