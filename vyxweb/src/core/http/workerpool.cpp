/*
 * Runs posted tasks on a fixed set of threads and wakes sleepers sparingly. Post puts a task in
 * one queue; a worker in Work looks in its home queue first, then in the others, and spins or
 * sleeps when it finds nothing. The counters FPending, FSpinning, FAwake and FBlocked meet in
 * WakeWanted, which Post, the workers and the monitor ask before they call WakeOne. FBusy covers a
 * task from Post until it has run, and Join waits for it to reach zero before it stops the
 * threads.
 */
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

namespace {
// The monitor's tick, and how long it keeps ticking once the pool is idle.
constexpr auto Tick = std::chrono::milliseconds(1);
constexpr int IdleTicksBeforeSleep = 100;
} // namespace

TWorkerPool::TWorkerPool(int threads, int spinners, int queues) : FMaxSpinners(spinners) {
    if (threads < 1) threads = 1;
    // No more queues than threads, so that index % queues in Work gives each queue at least one
    // home worker.
    queues = std::clamp(queues, 1, threads);
    FTarget = queues;
    for (int i = 0; i < queues; ++i) FQueues.push_back(std::make_unique<TQueue>());
    for (int i = 0; i < threads; ++i) FWorkers.push_back(std::make_unique<TWorker>());
    // Set before the first thread starts, since each worker lowers it when it goes to sleep.
    FAwake = threads;
    for (int i = 0; i < threads; ++i) FThreads.emplace_back([this, i] { Work(size_t(i)); });
    FMonitor = std::thread([this] { Monitor(); });
}

TWorkerPool::~TWorkerPool() {
    Join();
}

bool TWorkerPool::WakeWanted() const {
    // Each spinner is expected to take a task, so only the surplus asks for a wake-up. With a
    // target of 2 and three workers awake, two of them blocked, 3 - 2 < 2 holds and another may
    // wake.
    return FPending.load() > size_t(std::max(0, FSpinning.load())) &&
           FAwake.load() - FBlocked.load(std::memory_order_relaxed) < FTarget;
}

bool TWorkerPool::Post(std::function<void()> task, size_t queue) {
    if (FStop.load()) return false;
    FBusy.fetch_add(1);
    queue %= FQueues.size();
    TQueue& q = *FQueues[queue];
    {
        std::lock_guard<std::mutex> l(q.Lock);
        q.Tasks.push_back(std::move(task));
        q.Pending.fetch_add(1);
        // Raised under the queue's lock, where TryTake lowers it: a task is counted before it can
        // be taken, and the unsigned counters do not wrap below zero.
        FPending.fetch_add(1);
    }
    if (WakeWanted()) WakeOne(queue);
    // Taking and leaving the monitor's lock lets a monitor that has just tested its condition get
    // into its wait, so the notification is not lost.
    if (FMonitorAsleep.load()) {
        { std::lock_guard<std::mutex> l(FMonitorLock); }
        FMonitorWake.notify_one();
    }
    return true;
}

void TWorkerPool::WakeOne(size_t from) {
    const size_t n = FQueues.size();
    for (size_t k = 0; k < n; ++k) {
        TQueue& q = *FQueues[(from + k) % n];
        if (q.Sleeping.load() == 0) continue;
        {
            std::lock_guard<std::mutex> l(q.Lock);
            ++q.Calls;
            // The waker counts the sleeper as awake at once, so that the next WakeWanted does not
            // call another for the same need. If the sleeper has meanwhile left by itself, the
            // call stays for the next worker that waits here.
            FAwake.fetch_add(1);
        }
        q.Wake.notify_one();
        return;
    }
    // No worker sleeps: every worker looks at all queues before it sleeps.
}

bool TWorkerPool::TryTake(TQueue& q, std::function<void()>& task) {
    if (q.Pending.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> l(q.Lock);
    if (q.Tasks.empty()) return false;
    task = std::move(q.Tasks.front());
    q.Tasks.pop_front();
    q.Pending.fetch_sub(1);
    FPending.fetch_sub(1);
    return true;
}

bool TWorkerPool::TakeAny(size_t home, std::function<void()>& task) {
    const size_t n = FQueues.size();
    for (size_t k = 0; k < n; ++k)
        if (TryTake(*FQueues[(home + k) % n], task)) return true;
    return false;
}

void TWorkerPool::Work(size_t index) {
    using clock = std::chrono::steady_clock;
    const size_t home = index % FQueues.size();
    TQueue& mine = *FQueues[home];
    TWorker& me = *FWorkers[index];
    std::function<void()> task;
    for (;;) {
        bool found = TakeAny(home, task);
        // fetch_add returns the count before this worker: with FMaxSpinners 2 the third gets 2 and
        // does not spin. It has raised the count all the same, hence the fetch_sub in both
        // branches.
        if (!found && FSpinning.fetch_add(1) < FMaxSpinners) {
            auto until = clock::now() + std::chrono::microseconds(50);
            for (int i = 0; FPending.load(std::memory_order_relaxed) == 0; ++i) {
                VYX_PAUSE();
                if ((i & 63) == 63 && (clock::now() >= until || FStop.load(std::memory_order_relaxed))) break;
            }
            FSpinning.fetch_sub(1);
            found = TakeAny(home, task);
        } else if (!found) {
            FSpinning.fetch_sub(1);
        }
        if (!found) {
            // Counted as asleep before the last look, so that a task posted meanwhile either is seen
            // here or wakes a sleeper.
            mine.Sleeping.fetch_add(1);
            FAwake.fetch_sub(1);
            found = FPending.load() > 0 && TakeAny(home, task);
            bool called = false;
            if (!found) {
                std::unique_lock<std::mutex> l(mine.Lock);
                while (mine.Tasks.empty() && mine.Calls == 0 && !FStop.load()) mine.Wake.wait(l);
                // The call may be for a task in another queue: then found stays false and the
                // worker goes round to search them all.
                if (mine.Calls > 0) {
                    --mine.Calls;
                    called = true;
                }
                if (!mine.Tasks.empty()) {
                    task = std::move(mine.Tasks.front());
                    mine.Tasks.pop_front();
                    mine.Pending.fetch_sub(1);
                    FPending.fetch_sub(1);
                    found = true;
                }
            }
            mine.Sleeping.fetch_sub(1);
            // WakeOne has already counted a called worker; one that got here otherwise counts
            // itself.
            if (!called) FAwake.fetch_add(1);
            if (!found) {
                if (FStop.load()) {
                    FAwake.fetch_sub(1);
                    return;
                }
                continue;
            }
        }
        // More waiting than the awake workers take: pass the wake-up on.
        if (WakeWanted()) WakeOne(home);
        me.Since.store(FTick.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        try {
            task();
        } catch (...) {
        }
        // Destroys what the task captured before FBusy drops, so that it is gone when Join's wait
        // ends.
        task = nullptr;
        me.Since.store(0, std::memory_order_relaxed);
        if (FBusy.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> l(FIdleLock);
            FIdle.notify_all();
        }
    }
}

void TWorkerPool::Monitor() {
    int idleTicks = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(FMonitorLock);
            if (FStop.load()) return;
            if (idleTicks >= IdleTicksBeforeSleep) {
                FMonitorAsleep = true;
                FMonitorWake.wait(l, [this] { return FStop.load() || FBusy.load() > 0; });
                FMonitorAsleep = false;
                idleTicks = 0;
                if (FStop.load()) return;
            } else {
                FMonitorWake.wait_for(l, Tick, [this] { return FStop.load(); });
                if (FStop.load()) return;
            }
        }
        uint32_t tick = FTick.fetch_add(1) + 1;
        int blocked = 0;
        for (auto& w : FWorkers) {
            uint32_t since = w->Since.load(std::memory_order_relaxed);
            // A task begun at tick 5 has Since 6: at tick 6 the difference is 1, at tick 7 it is 2
            // and the worker counts as blocked.
            if (since != 0 && tick - (since - 1) >= 2) ++blocked;
        }
        FBlocked.store(blocked, std::memory_order_relaxed);
        idleTicks = FBusy.load() == 0 ? idleTicks + 1 : 0;
        // Tasks wait behind blocked workers: wake others in their place.
        for (size_t i = 0; i < FQueues.size() && WakeWanted(); ++i) WakeOne(i);
    }
}

void TWorkerPool::Join() {
    {
        std::unique_lock<std::mutex> l(FIdleLock);
        // A second Join, such as the destructor's, passes here because FStop is set, and finds no
        // threads left to join. A task must not call Join: its own count in FBusy would keep the
        // wait from ending.
        FIdle.wait(l, [this] { return FBusy.load() == 0 || FStop.load(); });
    }
    FStop = true;
    for (auto& q : FQueues) {
        { std::lock_guard<std::mutex> l(q->Lock); }
        q->Wake.notify_all();
    }
    { std::lock_guard<std::mutex> l(FMonitorLock); }
    FMonitorWake.notify_all();
    for (auto& t : FThreads)
        if (t.joinable()) t.join();
    FThreads.clear();
    if (FMonitor.joinable()) FMonitor.join();
    // Tasks posted meanwhile are dropped.
    for (auto& q : FQueues) {
        std::deque<std::function<void()>> rest;
        {
            std::lock_guard<std::mutex> l(q->Lock);
            rest.swap(q->Tasks);
            FPending.fetch_sub(q->Pending.exchange(0));
        }
    }
}

} // namespace vyx
