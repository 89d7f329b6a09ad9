#pragma once
// A figure beside its peer in the same run: three interleaved rounds of the subject and its peer (each
// the median of a few runs), reported as the medians, the median of the three ratios subject / peer and
// the load average of the machine at the end.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

namespace vyx::bench {

struct TPeerRun {
    std::function<void()> Prepare; // untimed, before each run of the subject and of the peer
    std::function<void()> Subject;
    std::function<void()> Peer;
    int Runs = 3;   // per round and side
    int Rounds = 3; // interleaved
};

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double LoadAverage1() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// Runs the rounds as the only iteration of `state`: its time is the subject's median; counters
// subject_ms, peer_ms, ratio (the median of the rounds' ratios) and load1.
inline void RunBesidePeer(benchmark::State& state, const TPeerRun& run) {
    using Clock = std::chrono::steady_clock;
    auto timed = [&](const std::function<void()>& f) {
        std::vector<double> ms;
        for (int i = 0; i < run.Runs; ++i) {
            if (run.Prepare) run.Prepare();
            auto start = Clock::now();
            f();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return Median(ms);
    };
    std::vector<double> subject, peer, ratio;
    for (auto _ : state) {
        for (int r = 0; r < run.Rounds; ++r) {
            subject.push_back(timed(run.Subject));
            peer.push_back(timed(run.Peer));
            ratio.push_back(peer.back() > 0 ? subject.back() / peer.back() : 0);
        }
        state.SetIterationTime(Median(subject) / 1000.0);
    }
    state.counters["subject_ms"] = Median(subject);
    state.counters["peer_ms"] = Median(peer);
    state.counters["ratio"] = Median(ratio);
    state.counters["load1"] = LoadAverage1();
}

} // namespace vyx::bench
