/*
 * Holds the registered object cache, answering with a static empty one while none is registered.
 */
#include "proxy/object_cache.h"

namespace {

EmptyObjectCache empty_cache;
ObjectCache* registered = nullptr;

}  // namespace

void object_cache_register(ObjectCache* cache) {
    registered = cache;
}

ObjectCache& object_cache() {
    return registered != nullptr ? *registered : empty_cache;
}
