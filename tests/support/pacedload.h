#pragma once
// The benchmark drivers' paced load: a fixed request rate over several threads, each latency taken from
// the request's planned start, so a server that falls behind shows in the percentiles.

#include <functional>
#include <vector>

namespace vyx::test {

struct TPacedLoad {
    double Rate = 0;    // requests per second, all threads together
    double Seconds = 0; // how long
    int Threads = 1;
};

struct TPacedResult {
    std::vector<double> LatenzMs; // every request, from its planned start to its answer
    int Fehler = 0;               // requests whose function gave false
    double Dauer = 0;             // seconds from the first planned start to the last answer
};

// Runs on each thread before its first request (opening its connection, say) and gives that thread's
// request `i` of `perThread` (false for a failure).
using TPacedWorker = std::function<std::function<bool(int i)>(int thread, int perThread)>;

TPacedResult RunPaced(const TPacedLoad& load, const TPacedWorker& worker);

// The value at fraction `p` (0..1) of the sorted values; 0 for none.
double Percentile(std::vector<double> values, double p);

} // namespace vyx::test
