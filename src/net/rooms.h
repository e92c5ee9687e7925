// Rooms: the state one area keeps on a connection record, owned by that
// area. The record holds one slot per room type; an area declares its room
// type in its own folder, so this layer never learns what an area keeps.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

// How long a room's state lives. Most state belongs to one request and
// must not reach the next one on a keep-alive connection; a few things (an
// NTLM handshake) belong to the connection itself.
enum class RoomScope { request, connection };

// Base of every room type. A room type T derives from it, is default
// constructible (its defaults are the state at the start of a request) and
// says how long it lives:
//     struct CacheRoom : Room {
//         static constexpr RoomScope scope = RoomScope::request;
//         bool validated = false;
//     };
class Room {
  public:
    virtual ~Room() = default;
};

namespace rooms_detail {
// The next free slot number; each room type takes one when first used.
std::size_t slot_new();
}  // namespace rooms_detail

// The slot of room type T, the same for every record of the process.
template <class T>
std::size_t room_slot() {
    static const std::size_t slot = rooms_detail::slot_new();
    return slot;
}

// The rooms of one connection record. Like the record, used by one thread
// at a time. Slots are added when a room type is first used on this record,
// so a request that touches no room costs nothing.
class Rooms {
  public:
    // The room of type T, created with its defaults on first use.
    template <class T>
    T& get() {
        static_assert(std::is_base_of_v<Room, T>, "a room type derives from Room");
        const std::size_t slot = room_slot<T>();
        if (slot >= slots_.size()) slots_.resize(slot + 1);
        Slot& s = slots_[slot];
        if (!s.room) {
            s.room = std::make_unique<T>();
            s.scope = T::scope;
        }
        return static_cast<T&>(*s.room);
    }
    // The room of type T if it exists; for checks that must not create it.
    template <class T>
    T* find() const {
        static_assert(std::is_base_of_v<Room, T>, "a room type derives from Room");
        const std::size_t slot = room_slot<T>();
        if (slot >= slots_.size()) return nullptr;
        return static_cast<T*>(slots_[slot].room.get());
    }
    // Destroys every request-scoped room at the end of a request: the next
    // request starts from each room's defaults. Connection-scoped rooms stay.
    void end_request();

  private:
    struct Slot {
        std::unique_ptr<Room> room;
        RoomScope scope = RoomScope::request;
    };
    std::vector<Slot> slots_;
};
