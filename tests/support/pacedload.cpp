/*
 * Spreads a fixed schedule of requests over threads and gathers their latencies and failures. Each
 * thread writes only to its own slot of the result vectors, so no lock is needed; the slots are
 * merged after the join.
 */
#include "support/pacedload.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vyx::test {

TPacedResult RunPaced(const TPacedLoad& load, const TPacedWorker& worker) {
    using TClock = std::chrono::steady_clock;
    const int threads = load.Threads;
    // Rounded down per thread: 100 per second for 2 s on 3 threads gives 66 each, 198 in all.
    const int perThread = int(load.Rate * load.Seconds / threads);
    const auto abstand = std::chrono::duration<double>(threads / load.Rate);
    std::vector<std::vector<double>> latenz(threads);
    std::vector<int> fehler(threads, 0);
    auto start = TClock::now() + std::chrono::milliseconds(50);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::function<bool(int)> request = worker(t, perThread);
            // Threads start shifted by one request interval: at 200 per second on 4 threads each
            // sends every 20 ms, shifted by 5 ms, so together one goes out every 5 ms.
            auto versatz = std::chrono::duration<double>(1.0 / load.Rate * t);
            for (int i = 0; i < perThread; ++i) {
                auto geplant =
                    start + std::chrono::duration_cast<TClock::duration>(versatz + abstand * double(i));
                // Returns at once when the planned time has passed, so a late thread catches up
                // without pauses.
                std::this_thread::sleep_until(geplant);
                if (!request(i)) ++fehler[t];
                latenz[t].push_back(
                    std::chrono::duration<double, std::milli>(TClock::now() - geplant).count());
            }
        });
    for (auto& th : pool) th.join();
    TPacedResult r;
    r.Dauer = std::chrono::duration<double>(TClock::now() - start).count();
    for (int t = 0; t < threads; ++t) {
        r.LatenzMs.insert(r.LatenzMs.end(), latenz[t].begin(), latenz[t].end());
        r.Fehler += fehler[t];
    }
    return r;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank: for 5 values and p = 0.9, 0.9 * 4 + 0.5 = 4.1 gives index 4, the largest.
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

} // namespace vyx::test
