// The read-write lock of sections, log files and statistics groups: readers
// share it, a writer excludes everyone, waiting threads wake when the lock
// is released, and a reader may take it again while a writer waits.
#include "logging/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; false when it never did.
template <class Pred>
bool eventually(Pred done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(RwLock, ReadersShareWriterWaitsForTheLastReader) {
    RwLock lock;
    lock.lock_shared();
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock();
        written = true;
        lock.unlock();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(written.load());
    // A reader still enters while the writer waits (readers are preferred),
    // so a thread holding the read lock can take it again.
    lock.lock_shared();
    lock.unlock();
    lock.unlock();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(written.load());
    lock.unlock();
    EXPECT_TRUE(eventually([&] { return written.load(); }));
    writer.join();
}

TEST(RwLock, WriterExcludesReadersAndWakesThemOnRelease) {
    RwLock lock;
    lock.lock();
    std::atomic<int> entered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            lock.lock_shared();
            ++entered;
            lock.unlock();
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(entered.load(), 0);
    lock.unlock();
    EXPECT_TRUE(eventually([&] { return entered.load() == 3; }));
    for (std::thread& t : readers) t.join();
    // Released by everyone: a writer gets it at once.
    lock.lock();
    lock.unlock();
}

// Writers change two values that readers must always see equal; every
// thread runs a fixed number of rounds.
TEST(RwLock, ReadersNeverSeeHalfAWrite) {
    RwLock lock;
    long first = 0, second = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.lock();
                ++first;
                std::this_thread::yield();
                ++second;
                lock.unlock();
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                lock.lock_shared();
                if (first != second) ++torn;
                lock.unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, 4000);
    EXPECT_EQ(second, 4000);
}

}  // namespace
