/*
 * Caps the allocator's arenas once at start-up unless the environment already chose a count. It
 * also lets any thread flag a heap trim, which the timer job later consumes, so requests made
 * before a run merge into one trim.
 */
#include "runtime/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> release_asked{false};

// Whether the environment sets the arena count for the allocator.
bool arenas_chosen() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv("MALLOC_ARENA_MAX") != nullptr ||
           (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr);
}

}  // namespace

void heap_arenas_limit() {
    if (arenas_chosen()) return;
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(cores, 1024L)) * HEAP_ARENAS_PER_CORE);
}

void heap_release_request() {
    release_asked.store(true, std::memory_order_relaxed);
}

void heap_release_run(void*) {
    // The exchange clears the flag as it reads it, so a request made while malloc_trim runs leads
    // to one more trim next time.
    if (!release_asked.exchange(false, std::memory_order_relaxed)) return;
    malloc_trim(0);
}

bool heap_release_pending() {
    return release_asked.load(std::memory_order_relaxed);
}
