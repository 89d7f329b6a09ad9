#include "core/http/workerpool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VYX_PAUSE() _mm_pause()
#else
#define VYX_PAUSE() std::this_thread::yield()
#endif

namespace vyx {

TWorkerPool::TWorkerPool(int threads, int spinners) : FMaxSpinners(spinners) {
    if (threads < 1) threads = 1;
    for (int i = 0; i < threads; ++i) FThreads.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() {
    Join();
}

bool TWorkerPool::Post(std::function<void()> task) {
    bool wake;
    {
        std::lock_guard<std::mutex> l(FLock);
        if (FStop) return false;
        FQueue.push_back(std::move(task));
        FPending.fetch_add(1);
        // Spinning workers take one task each without a wake-up; a sleeper is woken for the rest.
        wake = FSleeping > 0 && FQueue.size() > size_t(std::max(0, FSpinning.load()));
    }
    if (wake) FWake.notify_one();
    return true;
}

void TWorkerPool::Work() {
    using clock = std::chrono::steady_clock;
    for (;;) {
        if (FSpinning.fetch_add(1) < FMaxSpinners) {
            auto until = clock::now() + std::chrono::microseconds(50);
            for (int i = 0; FPending.load(std::memory_order_relaxed) == 0; ++i) {
                VYX_PAUSE();
                if ((i & 63) == 63 && clock::now() >= until) break;
            }
        }
        FSpinning.fetch_sub(1);
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> l(FLock);
            while (FQueue.empty() && !FStop) {
                ++FSleeping;
                FWake.wait(l);
                --FSleeping;
            }
            if (FQueue.empty()) return;
            task = std::move(FQueue.front());
            FQueue.pop_front();
            FPending.fetch_sub(1);
            ++FRunning;
            // More waiting than this worker takes: pass the wake-up on.
            if (!FQueue.empty() && FSleeping > 0) FWake.notify_one();
        }
        try {
            task();
        } catch (...) {
        }
        task = nullptr;
        std::lock_guard<std::mutex> l(FLock);
        if (--FRunning == 0 && FQueue.empty()) FIdle.notify_all();
    }
}

void TWorkerPool::Join() {
    {
        std::unique_lock<std::mutex> l(FLock);
        FIdle.wait(l, [this] { return (FQueue.empty() && FRunning == 0) || FStop; });
        FStop = true;
    }
    FWake.notify_all();
    for (auto& t : FThreads)
        if (t.joinable()) t.join();
    FThreads.clear();
    // Tasks posted meanwhile are dropped.
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> l(FLock);
        rest.swap(FQueue);
    }
}

} // namespace vyx
