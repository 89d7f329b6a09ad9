#pragma once
// The pool of threads that runs the handlers. The tasks wait in one queue per network loop, each with
// its own lock and its own share of the workers, so that the loops do not contend for one lock; a
// worker whose queue is empty takes tasks from the other queues.
//
// Wake-ups are what a hand-off costs: a task wakes a sleeping worker only while fewer workers are
// awake than the pool's target (one per network loop); otherwise an awake worker takes it when it
// has finished its task. A worker whose task has run for more than a tick (about a millisecond) is
// taken to be blocked (on the database, say) and no longer counts, so a slow handler never holds the
// tasks behind it for longer than that: the pool's monitor wakes another worker. A few idle workers
// spin briefly before they sleep.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyx {

class TWorkerPool {
public:
    // spinners: how many idle workers may spin at once (0: none); queues: one per network loop, also
    // the number of workers kept awake while tasks wait.
    TWorkerPool(int threads, int spinners, int queues = 1);
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // Queues the task in queue `queue` (modulo the number of queues). False (and the task is dropped)
    // once the pool is joined.
    bool Post(std::function<void()> task, size_t queue = 0);
    // Tasks queued and not yet taken by a worker.
    size_t Waiting() const { return FPending.load(std::memory_order_relaxed); }
    // Waits until every queued and running task is done, then ends the threads.
    void Join();

private:
    struct alignas(64) TQueue {
        std::mutex Lock;
        std::condition_variable Wake;
        std::deque<std::function<void()>> Tasks;
        std::atomic<size_t> Pending{0};
        std::atomic<int> Sleeping{0};
        int Calls = 0; // wake-ups granted to this queue's sleepers, already counted as awake
    };
    struct alignas(64) TWorker {
        std::atomic<uint32_t> Since{0}; // the tick its task began + 1; 0 while it has none
    };
    void Work(size_t index);
    void Monitor();
    bool TryTake(TQueue& q, std::function<void()>& task);
    bool TakeAny(size_t home, std::function<void()>& task);
    bool WakeWanted() const;
    void WakeOne(size_t from);

    std::vector<std::unique_ptr<TQueue>> FQueues;
    std::vector<std::unique_ptr<TWorker>> FWorkers;
    alignas(64) std::atomic<size_t> FPending{0}; // queued tasks in all queues
    alignas(64) std::atomic<int> FAwake{0};      // workers not asleep (running, searching, spinning)
    alignas(64) std::atomic<int> FSpinning{0};
    std::atomic<int> FBlocked{0}; // workers whose task has run for more than a tick
    std::atomic<uint32_t> FTick{0};
    int FMaxSpinners;
    int FTarget;
    std::atomic<bool> FStop{false};
    std::atomic<int> FBusy{0}; // queued or running tasks
    std::mutex FIdleLock;
    std::condition_variable FIdle;
    std::mutex FMonitorLock;
    std::condition_variable FMonitorWake;
    std::atomic<bool> FMonitorAsleep{false};
    std::vector<std::thread> FThreads;
    std::thread FMonitor;
};

} // namespace vyx
