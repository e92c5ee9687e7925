/*
 * Tests LatencyHistogram, which counts observed microsecond values against ascending upper bounds.
 * Its snapshot reports cumulative counts, one per bound plus a final +Inf bucket, together with
 * the total count and the sum. The parameterised suite checks where single values land at and
 * around each bound. The other tests check totals, counting from several threads, and the shape of
 * the shared request_latency histogram.
 */
#include "logging/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// Three bounds give four cumulative buckets, the last being +Inf.
constexpr std::uint64_t BOUNDS[] = {10, 100, 1000};

struct Case {
    std::uint64_t micros;
    std::vector<std::uint64_t> cumulative;  // le=10, le=100, le=1000, +Inf
};

class HistogramBucket : public testing::TestWithParam<Case> {};

// A bound belongs to its own bucket (le means "less than or equal"); every
// bucket at or above the value's counts it.
TEST_P(HistogramBucket, ValueCountsInItsBucketAndEveryLaterOne) {
    LatencyHistogram h{std::span<const std::uint64_t>(BOUNDS)};
    h.observe(GetParam().micros);
    const LatencyHistogram::Snapshot s = h.snapshot();
    EXPECT_EQ(s.cumulative, GetParam().cumulative);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.sum_us, GetParam().micros);
}

// A value equal to a bound lands in that bound's bucket: 10 counts in le=10, while 11 counts only
// from le=100 up. UINT32_MAX is above every bound and reaches only +Inf. The name generator
// produces test names such as us1001.
INSTANTIATE_TEST_SUITE_P(Bounds, HistogramBucket,
                         testing::Values(Case{0, {1, 1, 1, 1}}, Case{10, {1, 1, 1, 1}},
                                         Case{11, {0, 1, 1, 1}}, Case{100, {0, 1, 1, 1}},
                                         Case{1000, {0, 0, 1, 1}}, Case{1001, {0, 0, 0, 1}},
                                         Case{UINT32_MAX, {0, 0, 0, 1}}),
                         [](const testing::TestParamInfo<Case>& param) {
                             return "us" + std::to_string(param.param.micros);
                         });

TEST(Histogram, CumulativeCountsAndSum) {
    LatencyHistogram h{std::span<const std::uint64_t>(BOUNDS)};
    // Worked: le=10 holds 5 and 7 (2), le=100 adds both 50s (4), le=1000 adds 500 (5) and +Inf
    // adds 5000 (6). The sum is 5+50+50+500+5000+7 = 5612.
    for (std::uint64_t v : {5, 50, 50, 500, 5000, 7}) h.observe(v);
    const LatencyHistogram::Snapshot s = h.snapshot();
    EXPECT_EQ(s.bounds_us, std::vector<std::uint64_t>(std::begin(BOUNDS), std::end(BOUNDS)));
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 4, 5, 6}));
    EXPECT_EQ(s.count, 6u);
    EXPECT_EQ(s.sum_us, 5612u);
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
    LatencyHistogram h{std::span<const std::uint64_t>(BOUNDS)};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&h, t] {
            // Each thread observes 1000 values from t*400 to t*400+6. No observation may be lost,
            // so the count must reach 4000 and the +Inf bucket must equal it.
            for (int i = 0; i < 1000; ++i) h.observe(static_cast<std::uint64_t>(t * 400 + i % 7));
        });
    for (std::thread& w : workers) w.join();
    const LatencyHistogram::Snapshot s = h.snapshot();
    EXPECT_EQ(s.count, 4000u);
    EXPECT_EQ(s.cumulative.back(), s.count);
    // Cumulative counts must not fall from one bucket to the next, even after concurrent writers.
    for (std::size_t i = 1; i < s.cumulative.size(); ++i)
        EXPECT_LE(s.cumulative[i - 1], s.cumulative[i]);
}

TEST(Histogram, RequestLatencyHasAscendingBounds) {
    // Only the shape of the shared histogram is checked: bounds strictly ascending, and one more
    // cumulative count than bounds for the +Inf bucket.
    const LatencyHistogram::Snapshot s = request_latency().snapshot();
    ASSERT_FALSE(s.bounds_us.empty());
    for (std::size_t i = 1; i < s.bounds_us.size(); ++i)
        EXPECT_LT(s.bounds_us[i - 1], s.bounds_us[i]);
    EXPECT_EQ(s.cumulative.size(), s.bounds_us.size() + 1);
}

}  // namespace
