/*
 * Checks the comma-separated performance record against its legend. Both the legend and a record
 * built by Build have 63 columns; the tests read columns by 1-based number, and column n + 29
 * holds the change since the last Build for the total in column n. The first Build reports each
 * total as its own change, later ones only the difference.
 */
#include "runtime/perflog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits a record on commas; getline returns no empty item after a final comma, so "a,b," gives
// two columns.
std::vector<std::string> columns(const std::string& record) {
    std::vector<std::string> out;
    std::stringstream in(record);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// 1-based column as a number.
long long column(const std::vector<std::string>& c, int n) {
    // at() throws on a column past the end and stoll on a non-number, so a short or malformed
    // record fails the test instead of reading past the vector.
    return std::stoll(c.at(static_cast<size_t>(n - 1)));
}

TEST(PerformanceLog, LegendNamesEveryColumnOfARecord) {
    std::string legend = performance_legend;
    ASSERT_EQ(legend.back(), '\n');
    PerformanceLog log;
    // The legend and a record from a fresh log must have the same count, so every value has a
    // name.
    EXPECT_EQ(columns(legend).size(), 63u);
    EXPECT_EQ(columns(log.Build(false)).size(), 63u);
}

TEST(PerformanceLog, DeltasStartAtTheTotalsThenFollowChanges) {
    PerformanceLog log;
    log.set_connections_handled(7);
    log.set_connections_handled(3);  // never lowered
    log.set_requests_completed(2);
    log.set_bytes_in(3000);  // 2 whole KBytes
    log.set_dns_hit(1);
    log.set_connection_pool_size(4);
    auto first = columns(log.Build(false));
    EXPECT_EQ(column(first, 2), 0) << "no elapsed time while no file is open";
    EXPECT_EQ(column(first, 3), 7);
    EXPECT_EQ(column(first, 5), 2);
    EXPECT_EQ(column(first, 17), 2);
    EXPECT_EQ(column(first, 21), 1);
    EXPECT_EQ(column(first, 16), 4);
    // In the first record the change columns start from zero and therefore equal their totals, for
    // columns 3–6 and 12–23.
    for (int n : {3, 4, 5, 6}) EXPECT_EQ(column(first, n), column(first, n + 29)) << n;
    for (int n = 12; n <= 23; ++n) EXPECT_EQ(column(first, n), column(first, n + 29)) << n;

    log.set_requests_completed(5);
    log.set_bytes_in(100);  // still 3100 bytes: 3 KBytes
    log.set_connection_pool_size(1);
    // Totals accumulate (requests 2 + 5 = 7, bytes 3100 / 1024 = 3 KBytes) while change columns
    // hold only the last step: requests 5, connections 0 since 7 did not move, KBytes 3 − 2 = 1,
    // and pool size 1 − 4 = −3.
    auto second = columns(log.Build(true));
    EXPECT_EQ(column(second, 5), 7);
    EXPECT_EQ(column(second, 34), 5);
    EXPECT_EQ(column(second, 32), 0);
    EXPECT_EQ(column(second, 17), 3);
    EXPECT_EQ(column(second, 46), 1);
    EXPECT_EQ(column(second, 45), -3) << "a set counter may shrink";
}

}  // namespace
