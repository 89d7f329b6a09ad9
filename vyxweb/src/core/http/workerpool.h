#pragma once
// The pool of threads that runs the handlers. A few idle workers spin briefly before they sleep, so
// that under load a request is taken up without waking a sleeping thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vyx {

class TWorkerPool {
public:
    // spinners: how many idle workers may spin at once (0: none).
    TWorkerPool(int threads, int spinners);
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // False (and the task is dropped) once the pool is joined.
    bool Post(std::function<void()> task);
    // Waits until every queued and running task is done, then ends the threads.
    void Join();

private:
    void Work();
    std::mutex FLock;
    std::condition_variable FWake, FIdle;
    std::deque<std::function<void()>> FQueue;
    std::atomic<size_t> FPending{0};
    std::atomic<int> FSpinning{0};
    int FSleeping = 0;
    int FRunning = 0;
    int FMaxSpinners;
    bool FStop = false;
    std::vector<std::thread> FThreads;
};

} // namespace vyx
