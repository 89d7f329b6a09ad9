#pragma once
// A fake IVENA interface program: it registers itself in schnittstelle_def, watches aufgaben for its task
// rows ("IVENA MANV Zuweisung", WERT "3|" + patient id) and, a chosen delay after it first saw a row,
// answers with a row of ivena_patienten. Time is either driven by the test (Tick, for instance from the
// server's wait between two reads) or real (Start, a thread that looks every few milliseconds).

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vyx::test {

class TFakeIvena {
public:
    // Registers the interface (DATEINAME "Schn_IVENA.exe", STARTTYP 1) and answers after `delay`.
    // The link written is `urlPrefix` followed by the patient id.
    explicit TFakeIvena(std::chrono::milliseconds delay,
                        std::string urlPrefix = "https://ivena.test/zuweisung/");
    ~TFakeIvena();
    TFakeIvena(const TFakeIvena&) = delete;
    TFakeIvena& operator=(const TFakeIvena&) = delete;

    int SchnittstellenId() const { return FId; }
    // Looks for new task rows (seen at the current time), then lets `elapsed` pass and answers every row
    // whose delay has run out.
    void Tick(std::chrono::milliseconds elapsed);
    // The same on a thread of its own in real time.
    void Start();
    void Stop();
    // Task rows seen and answered so far.
    int Seen() const;
    int Answered() const;

private:
    void Look();
    void AnswerDue();
    std::chrono::milliseconds FDelay;
    std::string FUrlPrefix;
    int FId = 0;
    mutable std::mutex FLock;
    std::chrono::milliseconds FNow{0};
    std::map<int, std::pair<int, std::chrono::milliseconds>> FPending; // task id -> patient id, seen at
    int FSeen = 0;
    int FAnswered = 0;
    std::atomic<bool> FRunning{false};
    std::thread FThread;
};

} // namespace vyx::test
