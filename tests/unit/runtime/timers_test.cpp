/*
 * Exercises the timer list against a clock the test moves by hand: timers_init gets a callable
 * returning the current time, and each test adds entries, moves FakeTime::now, then calls
 * timers_check to run what is due. The record callback logs each run and may push the clock
 * further to mimic a slow callback. Tests read timers->entries directly to see what remains and
 * when it is next due.
 */
#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A clock the test moves by hand; callbacks may move it too.
struct FakeTime {
    time_t now = 1000;
    std::vector<std::string> runs;
    // Seconds that record adds to now on each run; 0 leaves the clock where the test put it.
    int advance_in_callback = 0;
};

struct Job {
    FakeTime* time;
    std::string name;
};

void record(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->time->runs.push_back(job->name);
    job->time->now += job->time->advance_in_callback;
}

class Timers : public ::testing::Test {
  protected:
    FakeTime time;
    // The lambda captures this, so the list reads the fixture's clock at each call; time is
    // declared first and so exists before timers_init runs.
    std::unique_ptr<TIMERS> timers = timers_init([this] { return time.now; });
};

TEST_F(Timers, SameDueTimeRunsInInsertionOrder) {
    Job a{&time, "a"}, b{&time, "b"}, c{&time, "c"}, early{&time, "early"};
    timers_add(*timers, 5, 0, record, &a);
    timers_add(*timers, 5, 0, record, &b);
    timers_add(*timers, 2, 0, record, &early);
    timers_add(*timers, 5, 0, record, &c);
    time.now += 5;
    timers_check(*timers);
    // "early" is due at 1002 and the others at 1005; one check at 1005 runs all four, earliest
    // first and equal due times in the order they were added.
    EXPECT_EQ(time.runs, (std::vector<std::string>{"early", "a", "b", "c"}));
}

TEST_F(Timers, NothingRunsBeforeItIsDue) {
    Job a{&time, "a"};
    timers_add(*timers, 3, 1, record, &a);
    time.now += 2;
    timers_check(*timers);
    EXPECT_TRUE(time.runs.empty());
    ASSERT_EQ(timers->entries.size(), 1u);
}

TEST_F(Timers, OneShotDisappears) {
    Job a{&time, "a"};
    int id = timers_add(*timers, 1, 0, record, &a);
    EXPECT_EQ(id, 0);
    time.now += 1;
    timers_check(*timers);
    time.now += 10;
    timers_check(*timers);
    EXPECT_EQ(time.runs.size(), 1u);
    EXPECT_TRUE(timers->entries.empty());
}

TEST_F(Timers, RepeatingKeepsItsInterval) {
    Job a{&time, "a"};
    timers_add(*timers, 10, 1, record, &a);
    time.now += 10;
    timers_check(*timers);
    ASSERT_EQ(timers->entries.size(), 1u);
    // Added at 1000 with interval 10, it runs at 1010 and is next due 1010 + 10 = 1020.
    EXPECT_EQ(timers->entries.front().due, 1020);
}

TEST_F(Timers, LateRepeatingTimerGoesToNowPlusOne) {
    Job a{&time, "a"};
    timers_add(*timers, 2, 1, record, &a);
    time.now += 2;
    time.advance_in_callback = 7;  // the callback outlasts its interval
    timers_check(*timers);
    ASSERT_EQ(time.runs.size(), 1u);
    ASSERT_EQ(timers->entries.size(), 1u);
    // Due at 1002, the callback moves now to 1009, so 1002 + 2 = 1004 is already past; the entry
    // is set to now + 1 = 1010 instead.
    EXPECT_EQ(timers->entries.front().due, time.now + 1);
}

TEST_F(Timers, RescheduledEntryKeepsOrderBehindEqualDueTimes) {
    Job r{&time, "repeat"}, o{&time, "other"};
    timers_add(*timers, 1, 1, record, &r);
    timers_add(*timers, 2, 0, record, &o);
    time.now += 1;
    timers_check(*timers);  // "repeat" is now due at 1002, like "other"
    time.now += 1;
    timers_check(*timers);
    // After the check at 1001 "repeat" is due at 1002 and goes behind "other", already due then,
    // so the check at 1002 runs "other" first.
    EXPECT_EQ(time.runs, (std::vector<std::string>{"repeat", "other", "repeat"}));
}

TEST_F(Timers, ZeroIntervalRepeatRunsOncePerCheck) {
    Job a{&time, "a"};
    timers_add(*timers, 0, 1, record, &a);
    timers_check(*timers);
    EXPECT_EQ(time.runs.size(), 1u);
    // With interval 0 the entry is set to now + 1, so a single check runs it once instead of
    // looping.
    EXPECT_EQ(timers->entries.front().due, time.now + 1);
}

}  // namespace
