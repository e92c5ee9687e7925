// Memory of the object cache: a cleaning that drops objects hands the
// freed heap back (the objects were allocated by many worker threads, and
// the allocator would otherwise keep their pages).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cache/cache.h"
#include "policy/policy_fixture.h"
#include "runtime/heap.h"

namespace {

// The shipped cache settings, switched on.
std::string shipped_cache_enabled() {
    std::ifstream in(policy_test::source_dir() + "/etc/quarvelin.xml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start =
        text.find("<cache>") + 7;  // the section; its refresh entries hold <cache> too
    std::string body = text.substr(start, text.find("\n    </cache>", start) - start);
    const std::string off = "<enabled>false</enabled>";
    return body.replace(body.find(off), off.size(), "<enabled>true</enabled>");
}

void store(CacheSection& cache, unsigned n) {
    // With a validator: an answer that could never be served unvalidated
    // would not be stored at all.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
        "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n";
    CACHEMAP* o = cache.cache_open(nullptr, "http://example.test:80/" + std::to_string(n), head,
                                   CACHE_WRITING);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(cache.add(o, "body", 4), 0);
    cache.cache_close(o, true);
}

TEST(CacheMemory, ACleaningThatDropsObjectsAsksForTheHeapBack) {
    policy_test::schema_load();
    CacheSection cache;
    policy_test::section_values(cache, shipped_cache_enabled());
    ASSERT_TRUE(cache.enabled_get());
    heap_release_run(nullptr);
    for (unsigned n = 1; n < CACHE_MAX_MEMENTRIES; ++n) store(cache, n);
    EXPECT_EQ(cache.memory_objects_get(), CACHE_MAX_MEMENTRIES - 1);
    EXPECT_FALSE(heap_release_pending());
    store(cache, CACHE_MAX_MEMENTRIES);  // reaches the limit: a cleaning runs
    EXPECT_LT(cache.memory_objects_get(), CACHE_MAX_MEMENTRIES / 2);
    EXPECT_TRUE(heap_release_pending());
    heap_release_run(nullptr);
}

}  // namespace
