#include "runtime/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Stand-ins for connections: the dispatcher only passes the pointers on.
char slots[8];
CONNECTION_T* conn(int i) {
    return reinterpret_cast<CONNECTION_T*>(&slots[i]);
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { configure_with(2); }
    void TearDown() override {
        dispatch::worker_next();  // leaves this thread uncounted
        dispatch::reset_for_tests();
    }
    void configure_with(int limit, std::chrono::milliseconds grace = std::chrono::hours(1)) {
        dispatch::reset_for_tests();
        dispatch::configure(
            [this](CONNECTION_T* c) {
                if (refuse) return false;
                started.push_back(c);
                return true;
            },
            [this](CONNECTION_T* c) { dropped.push_back(c); }, limit, grace);
    }
    std::vector<CONNECTION_T*> started, dropped;
    bool refuse = false;
};

TEST_F(Dispatch, RunsUpToTheLimitThenQueuesInArrivalOrder) {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(dispatch::submit(conn(i)));
    EXPECT_EQ(started, (std::vector<CONNECTION_T*>{conn(0), conn(1)}));
    EXPECT_EQ(dispatch::queued(), 3);
    EXPECT_EQ(dispatch::running(), 2);
    // A worker done with its connection takes the oldest waiting one.
    dispatch::worker_begin();
    EXPECT_EQ(dispatch::worker_next(), conn(2));
    EXPECT_EQ(dispatch::worker_next(), conn(3));
    EXPECT_EQ(dispatch::worker_next(), conn(4));
    // None left: the worker stops counting as running.
    EXPECT_EQ(dispatch::worker_next(), nullptr);
    EXPECT_EQ(dispatch::running(), 1);
}

TEST_F(Dispatch, AWorkerThatStartsToWaitLetsTheQueueMove) {
    for (int i = 0; i < 3; ++i) dispatch::submit(conn(i));
    ASSERT_EQ(dispatch::queued(), 1);
    dispatch::worker_begin();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(dispatch::blocking_poll(&p, 1, 10), 0);
    // While this worker waited, the queued connection went to a worker.
    EXPECT_EQ(dispatch::queued(), 0);
    EXPECT_EQ(started.back(), conn(2));
    EXPECT_EQ(dispatch::running(), 3);  // counted again after the wait
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Dispatch, BusyWhileConnectionsWaitOrTooManyRun) {
    dispatch::worker_begin();
    dispatch::submit(conn(0));
    EXPECT_FALSE(dispatch::busy());
    dispatch::submit(conn(1));
    EXPECT_FALSE(dispatch::busy());
    dispatch::submit(conn(2));
    EXPECT_TRUE(dispatch::busy());
}

TEST_F(Dispatch, HeldUpWorkersGetHelpOneConnectionAtATime) {
    configure_with(1, std::chrono::milliseconds(30));
    for (int i = 0; i < 3; ++i) dispatch::submit(conn(i));
    // The first look only notes how far the workers have got.
    EXPECT_EQ(dispatch::dispatch_overdue(), 30);
    const int due = dispatch::dispatch_overdue();
    EXPECT_GT(due, 0);
    EXPECT_LE(due, 31);
    EXPECT_EQ(started.size(), 1u);
    // No worker moved for the grace period: the oldest gets one of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(due + 5));
    EXPECT_EQ(dispatch::dispatch_overdue(), 30);
    EXPECT_EQ(started, (std::vector<CONNECTION_T*>{conn(0), conn(1)}));
    EXPECT_EQ(dispatch::running(), 2);
    EXPECT_EQ(dispatch::queued(), 1);
}

TEST_F(Dispatch, MovingWorkersGetNoHelp) {
    configure_with(1, std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i) dispatch::submit(conn(i));
    dispatch::worker_begin();
    { dispatch::WaitScope waiting; }  // this worker waited: the next one runs
    ASSERT_EQ(started.size(), 2u);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        { dispatch::WaitScope waiting; }  // a wait begun: the workers move
        EXPECT_EQ(dispatch::dispatch_overdue(), 10);
    }
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(dispatch::queued(), 1);
}

TEST_F(Dispatch, AConnectionNoWorkerTakesStaysWithTheCallerOrTheQueue) {
    refuse = true;
    EXPECT_FALSE(dispatch::submit(conn(0)));  // ran at once and failed
    EXPECT_EQ(dispatch::running(), 0);
    refuse = false;
    dispatch::submit(conn(1));
    dispatch::submit(conn(2));
    dispatch::submit(conn(3));  // queued
    refuse = true;
    dispatch::worker_begin();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd p{fds[0], POLLIN, 0};
    dispatch::blocking_poll(&p, 1, 1);
    // The start failed: the connection is still first in the queue.
    EXPECT_EQ(dispatch::queued(), 1);
    EXPECT_TRUE(dropped.empty());
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
