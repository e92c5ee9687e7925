// Random numbers for worker threads: each thread draws from a generator of
// its own, seeded from the system's entropy, so draws never race and never
// repeat across threads or runs (std::rand is neither thread-safe nor
// seeded).
#pragma once

#include <cstdint>

// A uniformly distributed 32-bit number from this thread's generator.
uint32_t thread_random();
