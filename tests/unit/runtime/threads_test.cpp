/*
 * Drives the thread table through its public calls. SetUp shrinks the table to three slots and
 * rebuilds it with threads_init, after which slot 0 is assigned to the calling thread; workers
 * created into slots 1 and 2 report to a shared Board under its mutex. Tests read slot states
 * under threadlistlock and poll for a state with wait_state, and TearDown waits for every worker
 * slot to go free so the next test starts from an empty table.
 */
#include "runtime/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/settings.h"

namespace {

using namespace std::chrono_literals;

// What the test workers saw, shared with the test body.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CONNECTION_T*> served;
    std::vector<uint32_t> client_ids;
    // Set under the lock and announced through changed to let each blocking_worker return.
    bool release = false;
};
// Worker functions receive only a connection, so they reach the current fixture's Board through
// this pointer; SetUp sets it and TearDown clears it.
Board* board = nullptr;

int STOP_TOKEN;  // handing this over makes a test worker end
// An address no test connection uses; serving_worker leaves its loop when this is handed to it.
CONNECTION_T* const STOP = reinterpret_cast<CONNECTION_T*>(&STOP_TOKEN);

// Serves connections like a real worker: one, then whatever is handed over.
void serving_worker(CONNECTION_T* connection) {
    // Serves the first connection, then blocks in thread_wait_handoff for the next; the loop ends
    // on a null or STOP, and id counts up per connection so the Board shows a fresh client id for
    // each: 1, then 2.
    for (uint32_t id = 1; connection && connection != STOP;
         connection = thread_wait_handoff(), ++id) {
        thread_set_clientid(id);
        std::lock_guard guard(board->lock);
        board->served.push_back(connection);
        board->client_ids.push_back(thread_get_clientid());
        board->changed.notify_all();
    }
}

// Holds its slot until the test releases it.
void blocking_worker(CONNECTION_T*) {
    std::unique_lock guard(board->lock);
    // The 30-second bound keeps a missed release from holding the slot for ever.
    board->changed.wait_for(guard, 30s, [] { return board->release; });
}

int slot_state(int index) {
    std::lock_guard guard(threadlistlock);
    return threads[index].state;
}

// Waits (bounded) until slot `index` reaches `state`.
bool wait_state(int index, int state) {
    // 3000 tries 10 ms apart bound the wait at about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
        if (slot_state(index) == state) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ThreadTable : public ::testing::Test {
  protected:
    void SetUp() override {
        board = &board_;
        saved_max_ = settings().MAXTHREADS;
        saved_timeout_ = settings().THREAD_TIMEOUT;
        mutable_settings().MAXTHREADS = 3;
        mutable_settings().THREAD_TIMEOUT = 30;
        // Runs after MAXTHREADS is changed so the table is built with three slots; the old values
        // are restored in TearDown.
        threads_init();
    }
    // Slot 0 is skipped because it belongs to the test thread itself, not a worker.
    void TearDown() override {
        // Every test thread has left its slot before the next test starts.
        for (int i = 1; i < settings().MAXTHREADS; ++i) EXPECT_TRUE(wait_state(i, THREAD_FREE));
        mutable_settings().MAXTHREADS = saved_max_;
        mutable_settings().THREAD_TIMEOUT = saved_timeout_;
        board = nullptr;
    }
    Board board_;
    int saved_max_ = 0, saved_timeout_ = 0;
};

TEST_F(ThreadTable, ReportAfterInitCountsMainThreadOnly) {
    thread_repo_t repo;
    thread_report(repo);
    // Three slots after init: two free and one assigned to the caller.
    EXPECT_EQ(repo.counts[THREAD_FREE], settings().MAXTHREADS - 1);
    EXPECT_EQ(repo.counts[THREAD_ASSIGNED], 1);
    EXPECT_EQ(
        repo.counts[THREAD_BUSY] + repo.counts[THREAD_IDLE] + repo.counts[THREAD_TRANSFERRING], 0);
    EXPECT_EQ(thread_find(), 0);
}

TEST_F(ThreadTable, IdleWorkerTakesTheNextConnection) {
    int first = 1, second = 2;
    auto* c1 = reinterpret_cast<CONNECTION_T*>(&first);
    auto* c2 = reinterpret_cast<CONNECTION_T*>(&second);
    // −1 means no worker was waiting for a handoff, and the callback is not needed.
    EXPECT_EQ(thread_handoff_idle(c1, nullptr), -1);  // nobody idle yet
    int slot = thread_create(serving_worker, c1);
    ASSERT_EQ(slot, 1);
    // After serving c1 the worker waits in thread_wait_handoff, which shows as THREAD_IDLE.
    ASSERT_TRUE(wait_state(slot, THREAD_IDLE));
    thread_repo_t repo;
    thread_report(repo);
    EXPECT_EQ(repo.counts[THREAD_IDLE], 1);

    int assigned = -1;
    // The callback receives the index of the slot that took the connection, the same value the
    // call returns.
    EXPECT_EQ(thread_handoff_idle(c2, [&](int index) { assigned = index; }), slot);
    EXPECT_EQ(assigned, slot);
    {
        std::unique_lock guard(board->lock);
        ASSERT_TRUE(board->changed.wait_for(guard, 30s, [] { return board->served.size() == 2; }));
        EXPECT_EQ(board->served, (std::vector<CONNECTION_T*>{c1, c2}));
        EXPECT_EQ(board->client_ids, (std::vector<uint32_t>{1, 2}));
    }
    // Waiting for IDLE again makes sure the worker is back in thread_wait_handoff, so STOP is
    // handed over and ends it before TearDown checks the slot.
    ASSERT_TRUE(wait_state(slot, THREAD_IDLE));
    EXPECT_EQ(thread_handoff_idle(STOP, nullptr), slot);
}

TEST_F(ThreadTable, FullTableRejectsAndFreedSlotIsReused) {
    int token = 0;
    auto* c = reinterpret_cast<CONNECTION_T*>(&token);
    EXPECT_EQ(thread_create(blocking_worker, c), 1);
    EXPECT_EQ(thread_create(blocking_worker, c), 2);
    // Slot 0 is the test thread and slots 1 and 2 hold blocked workers, so all three slots are in
    // use.
    EXPECT_EQ(thread_create(blocking_worker, c), -1);  // settings().MAXTHREADS slots in use
    {
        std::lock_guard guard(board->lock);
        board->release = true;
        board->changed.notify_all();
    }
    ASSERT_TRUE(wait_state(1, THREAD_FREE));
    ASSERT_TRUE(wait_state(2, THREAD_FREE));
    board->release = false;
    // A freed slot is taken again from the lowest index, so this worker lands in slot 1.
    EXPECT_EQ(thread_create(blocking_worker, c), 1);  // lowest free slot
    // Releasing this worker too lets slot 1 go free before TearDown waits on it.
    std::lock_guard guard(board->lock);
    board->release = true;
    board->changed.notify_all();
}

TEST_F(ThreadTable, BackgroundThreadTakesFirstFreeSlot) {
    // The background thread returns at once; on a fresh table the first free slot is 1.
    EXPECT_EQ(thread_create_internal([](void*) {}, nullptr), 1);
}

}  // namespace
