// Telegrams through the link to the fake incident server and back to a receiver: throughput of a
// pipelined stream, the round-trip time of one telegram at a time (median and 99th percentile), and the
// throughput of senders while the peer drops the link every second (every telegram must reach the
// peer or the local receivers).
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sqlcore.h"
#include "core/telegram.h"
#include "support/fakeincidentserver.h"
#include "support/testenv.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {
// Times telegrams on their way out through sendtelegramm and back into a registered receiver, and
// counts losses while the link is dropped. The benchmark thread takes a target from gCount, sends,
// and sleeps in WaitForCount until Receiver has counted that far. gLock guards both gCount and
// gRoundTrips, because Receiver and the benchmark thread share them. The burst benchmark keeps its
// own tally, gLocalDrop and the peer's list, under the prefix DROP. main has to register the
// receivers and set gPeer before a benchmark runs.
std::mutex gLock;
std::condition_variable gArrived;
// Grows over the whole process and is not reset, so waiters compute their target from its current
// value.
uint64_t gCount = 0;
std::vector<double> gRoundTrips; // microseconds, while measuring

void Receiver(const std::string& t) {
    // rfind with position 0 tests the prefix only, so telegrams of other kinds and the DROP ones
    // are neither counted nor timed.
    if (t.rfind("BENCH|", 0) != 0) return;
    auto now = Clock::now().time_since_epoch().count();
    size_t bar = t.find('|', 6);
    // The stamp starts after the six characters of "BENCH|". In "BENCH|5000|x" the second bar is
    // at 10, so substr(6, 4) gives 5000; at clock value 12000 the round trip is 7.0 microseconds,
    // with the clock ticking in nanoseconds.
    long long sent = std::stoll(t.substr(6, bar - 6));
    std::lock_guard<std::mutex> l(gLock);
    ++gCount;
    gRoundTrips.push_back(static_cast<double>(now - sent) / 1000.0);
    gArrived.notify_all();
}

test::TFakeIncidentServer* gPeer = nullptr;
// Atomic, because DropReceiver raises it without taking gLock.
std::atomic<uint64_t> gLocalDrop{0};

void DropReceiver(const std::string& t) {
    if (t.rfind("DROP|", 0) == 0) ++gLocalDrop;
}

// Has no time limit: it returns only once the count is reached, so the caller must have sent
// enough telegrams.
void WaitForCount(uint64_t count) {
    std::unique_lock<std::mutex> l(gLock);
    gArrived.wait(l, [&] { return gCount >= count; });
}

// The stamp is taken before the send, so the measured time includes whatever sendtelegramm itself
// does.
std::string Telegram(const std::string& payload) {
    return "BENCH|" + std::to_string(Clock::now().time_since_epoch().count()) + "|" + payload;
}

// A typical change telegram's size.
const std::string Payload = "EINSATZ|VERLAUF|4711|Einsatzabschnitt Nord|API";

void BM_TelegramThroughput(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    const int senders = static_cast<int>(state.range(1));
    for (auto _ : state) {
        uint64_t target;
        {
            std::lock_guard<std::mutex> l(gLock);
            // Read before the first send; a telegram arriving earlier than this read would
            // otherwise be missing from the target.
            target = gCount + static_cast<uint64_t>(batch);
            gRoundTrips.clear();
        }
        if (senders == 1) {
            for (int i = 0; i < batch; ++i) sendtelegramm(Telegram(Payload));
        } else {
            std::vector<std::thread> threads;
            for (int s = 0; s < senders; ++s)
                threads.emplace_back([&] {
                    // The batch must divide evenly by the senders, or the target is not reached:
                    // 4000 / 4 gives 1000 telegrams per thread.
                    for (int i = 0; i < batch / senders; ++i) sendtelegramm(Telegram(Payload));
                });
            for (auto& t : threads) t.join();
        }
        WaitForCount(target);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_TelegramRoundTrip(benchmark::State& state) {
    {
        std::lock_guard<std::mutex> l(gLock);
        // The library may call this function several times with growing iteration counts; clearing
        // here keeps the samples of one call only.
        gRoundTrips.clear();
    }
    for (auto _ : state) {
        uint64_t target;
        {
            std::lock_guard<std::mutex> l(gLock);
            target = gCount + 1;
        }
        sendtelegramm(Telegram(Payload));
        WaitForCount(target);
    }
    std::vector<double> rt;
    {
        std::lock_guard<std::mutex> l(gLock);
        rt = gRoundTrips;
    }
    if (!rt.empty()) {
        std::sort(rt.begin(), rt.end());
        // Upper median by index: with 200 sorted samples it takes index 100, and the 99th
        // percentile takes index 198.
        state.counters["median_us"] = rt[rt.size() / 2];
        state.counters["p99_us"] = rt[std::min(rt.size() - 1, rt.size() * 99 / 100)];
    }
    state.SetItemsProcessed(state.iterations());
}
// 4 senders for 3 s while the peer drops the link every second (in order: it stops sending and reads to
// the end); the reconnect tick opens it again after 100 ms. Telegrams per second sent; "lost" counts
// those that reached neither the peer nor the receivers.
void BM_TelegramBurstDrop(benchmark::State& state) {
    constexpr int Senders = 4;
    // Echo is off for this benchmark only and goes back on at the end, since the other two wait
    // for their telegrams to come back.
    gPeer->Echo = false;
    for (auto _ : state) {
        gPeer->ClearReceived();
        gLocalDrop = 0;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        auto start = Clock::now();
        std::thread dropper([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // The flag is checked again after the sleep, so that no new drop is requested once
                // the senders are done.
                if (!stop) gPeer->DropAfter = 1;
            }
        });
        std::vector<std::thread> threads;
        for (int s = 0; s < Senders; ++s)
            threads.emplace_back([&, s] {
                for (uint64_t i = 0; Clock::now() - start < std::chrono::seconds(3); ++i) {
                    sendtelegramm("DROP|" + std::to_string(s) + "|" + std::to_string(i) + "|" + Payload);
                    ++sent;
                }
            });
        for (auto& t : threads) t.join();
        // Taken before joining the dropper, which may still sleep for up to a second and would
        // lower the rate.
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        dropper.join();
        auto arrived = [&] {
            uint64_t n = gLocalDrop;
            for (const std::string& t : gPeer->Telegrams())
                if (t.rfind("DROP|", 0) == 0) ++n;
            return n;
        };
        // Gives telegrams still under way up to 30 seconds (300 x 100 ms) to arrive, and stops
        // early when all are accounted for.
        for (int i = 0; i < 300 && arrived() < sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.counters["telegrams_per_s"] = static_cast<double>(sent) / seconds;
        // The min keeps the unsigned subtraction from wrapping: 1000 sent and 990 arrived gives
        // 10, while 1005 arrived gives 0.
        state.counters["lost"] = static_cast<double>(sent - std::min<uint64_t>(sent, arrived()));
        state.counters["connects"] = gPeer->Connections();
    }
    gPeer->Echo = true;
}
} // namespace

// The arguments are batch size and number of senders. Wall time counts, because much of the work
// happens outside the benchmark thread.
BENCHMARK(BM_TelegramThroughput)
    ->Args({1000, 1})
    ->Args({4000, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelegramRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_TelegramBurstDrop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = test::TestTempRoot();
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    {
        // Declared before the server, which needs its settings, and therefore destroyed after it.
        test::TFakeIncidentServer peer;
        test::TTestServer server(test::DefaultIni(peer.IniSection()));
        if (!server.Start()) {
            std::fprintf(stderr, "Server startet nicht:\n%s\n", server.LogText().c_str());
            return 1;
        }
        RegisterTelegramReceiver(TTelegramReceiverSlot::Browser, "bench", Receiver);
        RegisterTelegramReceiver(TTelegramReceiverSlot::Browser, "bench-drop", DropReceiver);
        gPeer = &peer;
        server.Service().rectimer->SetInterval(100);
        peer.WaitForSubscriptions(1);
        // Waits up to 5 seconds (500 x 10 ms) for the link, so that connecting is not part of the
        // first measurement.
        for (int i = 0; i < 500 && !TelegramLinkActive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        benchmark::RunSpecifiedBenchmarks();
        UnregisterTelegramReceiver("bench");
        UnregisterTelegramReceiver("bench-drop");
    }
    return 0;
}
