// The reputation area's state for one request on a client connection.
#pragma once

#include "net/rooms.h"
#include "reputation/sitecat_cache.h"

// Request-scoped: cleared at the end of every request.
struct ReputationRoom : Room {
    static constexpr RoomScope scope = RoomScope::request;
    // The requested host's site category scores, looked up once per request
    // by the first sitecat pass; -1 everywhere until then or when the
    // look-up failed.
    SitecatScores categories;

    ReputationRoom() { categories.fill(-1); }
};
