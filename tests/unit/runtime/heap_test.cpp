// Heap release: a request is remembered until the timer job runs once.
#include "runtime/heap.h"

#include <gtest/gtest.h>

namespace {

TEST(HeapRelease, RunsOnceAfterARequestAndOnlyThen) {
    heap_release_run(nullptr);  // whatever an earlier test asked for
    EXPECT_FALSE(heap_release_pending());
    heap_release_request();
    heap_release_request();
    EXPECT_TRUE(heap_release_pending());
    heap_release_run(nullptr);
    EXPECT_FALSE(heap_release_pending());
    heap_release_run(nullptr);
    EXPECT_FALSE(heap_release_pending());
}

}  // namespace
