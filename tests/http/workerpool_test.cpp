// The worker pool: spinning and sleeping workers, blocked tasks, several queues.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "core/http/workerpool.h"

using namespace vyx;
using namespace std::chrono_literals;

TEST(WorkerPool, TaskPostedWhileAWorkerSpinsDoesNotWaitBehindTheTaskItTook) {
    // Two workers, both allowed to spin: after a task the worker spins briefly, the other sleeps.
    // Two tasks posted in that moment must run side by side: the first waits for the second.
    TWorkerPool pool(2, 2);
    int leftBehind = 0;
    for (int round = 0; round < 100 && leftBehind == 0; ++round) {
        std::atomic<bool> warm{false}, second{false};
        std::atomic<int> finished{0};
        pool.Post([&] { warm = true; });
        while (!warm) std::this_thread::yield();
        pool.Post([&] {
            auto until = std::chrono::steady_clock::now() + 300ms;
            while (!second && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
            if (!second) ++leftBehind;
            ++finished;
        });
        pool.Post([&] {
            second = true;
            ++finished;
        });
        while (finished < 2) std::this_thread::sleep_for(100us);
        // Both workers asleep again before the next round.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(leftBehind, 0);
}

namespace {
// Waits up to ten seconds for the condition (a pool that loses a task never meets it).
template <class F> bool Eventually(F done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    return done();
}
} // namespace

TEST(WorkerPool, BlockedTasksDoNotHoldBackTheTasksBehindThem) {
    // More blocked tasks than the pool keeps awake, all in one queue: the task that releases them
    // is run by a worker the pool wakes in their place, also one of another queue.
    struct TCase {
        int Threads, Spinners, Queues, Blocked;
    };
    for (TCase c : {TCase{4, 0, 2, 3}, TCase{4, 2, 2, 3}, TCase{8, 0, 4, 7}, TCase{2, 0, 1, 1}}) {
        SCOPED_TRACE(c.Threads * 1000 + c.Queues * 10 + c.Spinners);
        TWorkerPool pool(c.Threads, c.Spinners, c.Queues);
        std::atomic<bool> release{false};
        std::atomic<int> started{0}, finished{0};
        for (int i = 0; i < c.Blocked; ++i)
            pool.Post(
                [&] {
                    ++started;
                    while (!release) std::this_thread::sleep_for(100us);
                    ++finished;
                },
                0);
        ASSERT_TRUE(Eventually([&] { return started == c.Blocked; }));
        pool.Post([&] { release = true; }, 0);
        EXPECT_TRUE(Eventually([&] { return finished == c.Blocked; }));
        release = true;
    }
}

TEST(WorkerPool, EveryTaskOfEveryQueueRunsOnceAndJoinWaitsForThem) {
    TWorkerPool pool(6, 1, 3);
    std::atomic<int> runs{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < 2000; ++i) {
                pool.Post(
                    [&] {
                        if (runs % 97 == 0) std::this_thread::sleep_for(50us);
                        ++runs;
                    },
                    size_t(p + i));
                if (i % 500 == 0) std::this_thread::sleep_for(2ms); // idle in between: sleepers
            }
        });
    for (auto& t : posters) t.join();
    pool.Join();
    EXPECT_EQ(runs.load(), 6000);
    EXPECT_FALSE(pool.Post([&] { ++runs; }));
    EXPECT_EQ(runs.load(), 6000);
}
