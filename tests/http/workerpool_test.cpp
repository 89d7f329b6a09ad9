// The worker pool: tasks posted while idle workers spin.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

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
