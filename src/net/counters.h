// Process-wide network counters: connections, DNS look-ups and bytes, counted
// by the sockets, the connects and the DNS cache and read by the tests.
#pragma once

#include <atomic>
#include <cstdint>

struct NetCounters {
    std::atomic<uint64_t> successful_connections{0};
    std::atomic<uint64_t> failed_connections{0};
    std::atomic<uint64_t> dns_failures{0};
    std::atomic<uint64_t> dns_hits{0};
    std::atomic<uint64_t> dns_misses{0};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<uint64_t> closed_connections{0};
};
inline NetCounters net_counters;
