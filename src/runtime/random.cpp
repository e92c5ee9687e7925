/*
 * Each thread's generator is seeded once, on its first call, from std::random_device.
 */
#include "runtime/random.h"

#include <random>

uint32_t thread_random() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}
