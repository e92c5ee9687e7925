/*
 * Records request durations into fixed buckets with lock-free relaxed counters, and turns them
 * into a cumulative snapshot for reporting; request_latency holds one process-wide instance built
 * on first use.
 */
#include "logging/histogram.h"

#include <algorithm>

// Bounds past MAX_BUCKETS are dropped, so bucket indexes stay within buckets_.
LatencyHistogram::LatencyHistogram(std::span<const std::uint64_t> bounds_us)
    : bounds_(bounds_us.begin(),
              bounds_us.begin() + static_cast<std::ptrdiff_t>(
                                      std::min<std::size_t>(bounds_us.size(), MAX_BUCKETS))) {}

void LatencyHistogram::observe(std::uint64_t micros) {
    // lower_bound picks the first bound not below the value: with bounds 1000, 5000, the value
    // 5000 goes to index 1, 5001 to index 2, and anything above the last bound to bounds_.size(),
    // the +Inf bucket.
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), micros) - bounds_.begin();
    buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sum_us_.fetch_add(micros, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
    Snapshot out;
    out.bounds_us = bounds_;
    out.cumulative.reserve(bounds_.size() + 1);
    std::uint64_t running = 0;
    // The <= also takes in the +Inf bucket.
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        out.cumulative.push_back(running);
    }
    out.count = running;
    out.sum_us = sum_us_.load(std::memory_order_relaxed);
    return out;
}

namespace {

// From a cache hit on loopback (milliseconds) to a slow origin or a long
// download (a minute).
constexpr std::uint64_t REQUEST_BOUNDS_US[] = {
    1'000,   5'000,     10'000,    25'000,    50'000,     100'000,    250'000,
    500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000, 60'000'000,
};

}  // namespace

LatencyHistogram& request_latency() {
    static LatencyHistogram histogram{std::span<const std::uint64_t>(REQUEST_BOUNDS_US)};
    return histogram;
}
