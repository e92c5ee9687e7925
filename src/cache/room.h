// The cache area's state for one request on a client connection.
#pragma once

#include "net/rooms.h"

struct CACHEMAP;
class HTMLStream;

// Request-scoped: cleared at the end of every request.
struct CacheRoom : Room {
    static constexpr RoomScope scope = RoomScope::request;
    // The server confirmed the cached object (a 304 or the same
    // Last-Modified): its stored headers are served as revalidated.
    bool validated = false;
    // How many prefetch steps led to this request: 0 for a client's own
    // request, set by the prefetcher on the record it serves a link with.
    int prefetch_depth = 0;
    // The stored object the request is served from, revalidates or stores
    // into (conn->cache_use says which); released by the object cache's
    // Finish before the request ends.
    CACHEMAP* object = nullptr;
    // The client's own validators (If-None-Match, If-Modified-Since): a
    // stored response they match is answered "304 Not Modified".
    // The stored response may not be served stale, not even when its
    // origin is out of reach (see CacheSection::HitView).
    bool stale_forbidden = false;
    std::string client_if_none_match;
    std::string client_if_modified_since;
    // The prefetcher's parser of this response, while it scans the body.
    HTMLStream* html_stream = nullptr;
};
