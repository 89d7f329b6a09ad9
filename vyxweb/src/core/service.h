#pragma once
// The service module: composition root of the web server. One global instance owns the settings, the
// INI file, the log, the timers of the main loop and the per-start values other subsystems read.
// Subsystems add their start and stop steps through RegisterStartStep/RegisterStopStep.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/inifile.h"
#include "common/logfile.h"
#include "common/sysformat.h"
#include "core/settings.h"

namespace vyx {

class Tvyxwebservice;
class TTelegramLink;

// A timer of the main loop. Interval in milliseconds; OnTimer runs on the main thread.
class TServiceTimer {
public:
    std::string Name;
    std::function<void()> OnTimer;
    int Interval() const { return FInterval; }
    bool Enabled() const { return FEnabled; }
    void SetInterval(int ms);
    void SetEnabled(bool on);

private:
    friend class Tvyxwebservice;
    struct TImpl;
    TServiceTimer(Tvyxwebservice* owner, std::string name, int interval, bool enabled);
    void Arm();
    Tvyxwebservice* FOwner;
    int FInterval;
    bool FEnabled;
    bool FDesignEnabled;
    uint64_t FGeneration = 0;
};

// A start step: returns false to end the start without a message of its own (Started := false);
// an exception is logged as "VYXweb konnte nicht gestartet werden! (...)".
using TStartStep = std::function<bool(Tvyxwebservice&)>;
using TStopStep = std::function<void(Tvyxwebservice&)>;

class Tvyxwebservice {
public:
    Tvyxwebservice();
    ~Tvyxwebservice();
    Tvyxwebservice(const Tvyxwebservice&) = delete;
    Tvyxwebservice& operator=(const Tvyxwebservice&) = delete;

    static constexpr const char* ServiceName = "vyxwebservice";
    static constexpr const char* DisplayName = "VYXweb";
    static constexpr const char* Description = "Service-Anwendung für VYXweb.";

    // Steps by their number in the start order (1 to 25); several steps may share a number.
    void RegisterStartStep(int number, std::string name, TStartStep step);
    // Stop steps: 4 (TLS proxy) and 5 (HTTP server).
    void RegisterStopStep(int number, std::string name, TStopStep step);

    bool ServiceStart();
    bool ServiceStop();
    // Runs the main loop on the calling thread until Quit.
    void Run();
    // Runs the main loop on a thread of its own (tests).
    void RunInBackground();
    // Ends the main loop (and joins its background thread).
    void Quit();
    // Stops what the start made (timers, pool, registries) so a new start can follow in this process.
    void Shutdown();
    // SIGTERM and SIGINT run ServiceStop on the main loop.
    void InstallStopSignals();
    // Runs a task on the main thread.
    void Post(std::function<void()> task);
    // Runs a task on the main thread and waits for it.
    void Invoke(const std::function<void()>& task);
    bool OnMainThread() const;

    TServiceTimer& AddTimer(const std::string& name, int intervalMs, bool enabled);
    TServiceTimer* FindTimer(const std::string& name);

    // Settings and per-start values
    std::unique_ptr<TIniFile> IniFile;
    TIniOptions IniOptions;
    std::string Version, Produktversion;
    std::string AssetHash;
    std::string SecretKey_Files;
    // Held by every HTML-to-PDF rendering; re-entrant (the report route holds it while it renders).
    std::recursive_mutex ReportMutex;
    bool bTZV2025 = false;
    std::atomic<int> FSessionTimerRunning{0};
    std::shared_ptr<TLogFile> Log;
    bool Started = false;
    bool Stopped = false;
    // The HTTP server's current port (step 14 sets it, the TLS proxy moves it).
    int HTTPPort = 0;

    // Hooks for tests and for the program entry
    std::function<void(int)> ExitHook; // close_timer: ends the process
    std::function<void(const std::string&, const std::string&)> KeyPairGenerator; // (folder, prefix)
    // Today's date and now's time as the operating system would write them (regional checks).
    std::function<std::string(TDateTime)> SystemShortDate;
    std::function<std::string(TDateTime)> SystemLongTime;
    // The API start-up of step 9 (set by the API subsystem); may switch IniOptions.API.Aktiv off.
    std::function<void(Tvyxwebservice&)> InitAPI;
    // The address of the help page on regional settings.
    std::string RegionalHelpURL() const;
    int StopWaitMs = 3000;
    int CloseDelayMs = 2500;

    TServiceTimer* sessiontimer = nullptr;
    TServiceTimer* rectimer = nullptr;
    TServiceTimer* authtimer = nullptr;
    TServiceTimer* tmrKeepAlive = nullptr;
    TServiceTimer* close_timer = nullptr;
    TServiceTimer* speichertimer = nullptr; // returns free allocator memory to the system
    static constexpr int kMemoryTrimIntervalMs = 5000;
    // The TCP link to the incident server (start step 12); closed by Shutdown.
    std::shared_ptr<TTelegramLink> tcpclient;

    struct TImpl;
    TImpl& Impl() { return *FImpl; }

private:
    friend class TServiceTimer;
    bool RunStartSteps();
    std::unique_ptr<TImpl> FImpl;
    std::map<int, std::vector<std::pair<std::string, TStartStep>>> FStartSteps;
    std::map<int, std::vector<std::pair<std::string, TStopStep>>> FStopSteps;
    std::vector<std::unique_ptr<TServiceTimer>> FTimers;
};

// The global instance (set while one exists).
extern Tvyxwebservice* vyxwebservice;

// Appends "<time> | FATAL | Startup abgebrochen | <class>: <message>" to Logs/startup_fatal.log of the
// program folder; never raises.
void WriteStartupFatal(const std::string& className, const std::string& message);

// The system user (and group) the service runs as; the group also reads the machine key.
constexpr const char* ServiceUser = "vyxweb";

// Writes the systemd unit vyxwebservice.service into the folder; returns its path. The service runs as
// ServiceUser and may bind ports below 1024.
std::string ServiceAfterInstall(const std::string& unitDir, const std::string& executable,
                                const std::string& programFolder);
// Gives ServiceUser what the service writes in the program folder (vyxweb.log, Logs/, keys/, html/,
// rechte/, vyxweb.lock, vyxweb.ini) and lets it add files to the folder itself; creates what is
// missing but the settings file. Returns the German texts of what could not be done.
std::vector<std::string> PrepareServiceFolder(const std::string& programFolder);

} // namespace vyx
