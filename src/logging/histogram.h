// A latency histogram for the metrics page: fixed upper bounds, one atomic
// counter per bucket, so that recording a value is a few relaxed atomic
// additions and never takes a lock on the request path.
//
// Buckets are kept apart (not cumulative) while recording; `snapshot()`
// makes them cumulative and derives the count from them, so that the last
// (+Inf) bucket always equals the count even while other threads record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class LatencyHistogram {
  public:
    // Upper bounds in microseconds, ascending; values above the last one
    // fall into the +Inf bucket.
    explicit LatencyHistogram(std::span<const std::uint64_t> bounds_us);
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    // Records one duration; a bucket holds the values up to and including
    // its bound.
    void observe(std::uint64_t micros);

    struct Snapshot {
        std::vector<std::uint64_t> bounds_us;   // as given
        std::vector<std::uint64_t> cumulative;  // bounds_us.size() + 1 (the last is +Inf)
        std::uint64_t count = 0;                // == cumulative.back()
        std::uint64_t sum_us = 0;
    };
    Snapshot snapshot() const;

  private:
    static constexpr std::size_t MAX_BUCKETS = 24;
    std::vector<std::uint64_t> bounds_;
    std::array<std::atomic<std::uint64_t>, MAX_BUCKETS + 1> buckets_{};
    std::atomic<std::uint64_t> sum_us_{0};
};

// Request durations, from the start of a request to its access record: one
// observation per record written.
LatencyHistogram& request_latency();
