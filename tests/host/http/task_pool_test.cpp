// The task pool wakes only idle threads; these cases would hang or lose work
// if a wake-up went missing or a thread slept with work queued.
#include "host/http/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, EveryTaskRunsOnceUnderManySubmitters) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(3, 0));
    constexpr int kSubmitters = 4, kEach = 5000;
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s)
        submitters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
                if (i % 97 == 0) std::this_thread::sleep_for(50us);  // let threads fall idle now and then
            }
        });
    for (std::thread &t : submitters) t.join();
    pool.stop();  // runs what is queued
    EXPECT_EQ(ran.load(), kSubmitters * kEach);
    EXPECT_FALSE(pool.submit([] {}));
}

// A thread stuck in one task must not keep a free thread from the next.
TEST(TaskPool, IdleThreadTakesWorkWhileAnotherIsStuck) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(2, 0));
    std::mutex m;
    std::condition_variable cv;
    bool release = false, second = false;
    ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    }));
    ASSERT_TRUE(pool.submit([&] {
        std::lock_guard lock(m);
        second = true;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return second; }));
        release = true;
    }
    cv.notify_all();
    pool.stop();
}

// Stuck tasks (a plug-in waiting on a slow upstream) make the pool grow up to
// its most, and no further: a task beyond that waits for a stuck one. Each
// task comes after the pool has finished nothing for a while.
TEST(TaskPool, GrowsPastStuckTasksUpToItsMost) {
    constexpr int kMost = 6;
    TaskPool pool;
    ASSERT_TRUE(pool.start(kMost, 0));
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(pool.threads(), std::min(processors, kMost));
    std::mutex m;
    std::condition_variable cv;
    int stuck = 0;
    bool release = false;
    auto submitStuck = [&] {
        std::this_thread::sleep_for(30ms);  // longer than the pool waits before it grows
        return pool.submit([&] {
            std::unique_lock lock(m);
            ++stuck;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    };
    auto stuckReach = [&](int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return stuck == n; });
    };
    for (int i = 0; i < kMost - 1; ++i) ASSERT_TRUE(submitStuck());
    ASSERT_TRUE(stuckReach(kMost - 1));
    std::this_thread::sleep_for(30ms);
    std::atomic<bool> freeOneRan{false};
    ASSERT_TRUE(pool.submit([&] { freeOneRan = true; }));
    for (int i = 0; i < 1000 && !freeOneRan; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(freeOneRan.load());
    // Every thread stuck now: one more task must wait.
    ASSERT_TRUE(submitStuck());
    ASSERT_TRUE(stuckReach(kMost));
    std::this_thread::sleep_for(30ms);
    std::atomic<bool> lastRan{false};
    ASSERT_TRUE(pool.submit([&] { lastRan = true; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(lastRan.load());
    EXPECT_EQ(pool.threads(), kMost);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    pool.stop();
    EXPECT_TRUE(lastRan.load());
}

// Short tasks that keep finishing do not grow the pool: more threads would
// only share the same processors.
TEST(TaskPool, BusyButMovingPoolDoesNotGrow) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(64, 0));
    const int before = pool.threads();
    std::atomic<int> ran{0};
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    for (int i = 0; i < 1000 && ran < 20000; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 20000);
    EXPECT_EQ(pool.threads(), before);
    pool.stop();
}

TEST(TaskPool, ResponsiveUntilEveryThreadIsStuckPastTheStall) {
    TaskPool pool;
    EXPECT_FALSE(pool.responsive(1s));  // not running
    ASSERT_TRUE(pool.start(1, 0));
    EXPECT_TRUE(pool.responsive(1s));
    std::atomic<bool> release{false}, entered{false};
    ASSERT_TRUE(pool.submit([&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
    }));
    while (!entered) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pool.responsive(20ms));
    EXPECT_TRUE(pool.responsive(1h));
    release = true;
    pool.stop();
}

TEST(TaskPool, BoundedQueueMakesTheSubmitterWait) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(1, 1));
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        ++ran;
    }));
    std::this_thread::sleep_for(20ms);  // the first task is running; the queue is empty
    ASSERT_TRUE(pool.submit([&] { ++ran; }));  // fills the queue
    std::atomic<bool> thirdIn{false};
    std::thread third([&] {
        EXPECT_TRUE(pool.submit([&] { ++ran; }));
        thirdIn = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(thirdIn.load());
    release = true;
    third.join();
    pool.stop();
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace raven
