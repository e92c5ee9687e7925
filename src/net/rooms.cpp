#include "net/rooms.h"

#include <atomic>

namespace rooms_detail {

std::size_t slot_new() {
    // Room types are first used from any worker thread.
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rooms_detail

void Rooms::end_request() {
    for (Slot& s : slots_)
        if (s.scope == RoomScope::request) s.room.reset();
}
