/*
 * Runs the server's life cycle around one asio loop: timers, signals and posted tasks are handled
 * on the thread that drives it. The constructor sets up the timers and hooks, ServiceStart locks
 * the program folder, opens the log, reads the settings and runs the registered start steps, and
 * ServiceStop runs the stop steps and leaves the exit to close_timer. Quit ends the loop and
 * Shutdown then releases timers, signals, lock and log. The rest writes the systemd unit, prepares
 * the folder's ownership and modes, and answers two settings lookups.
 */
#include "core/service.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <malloc.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/logging.h"
#include "core/sqlcore.h"

namespace vyx {

// Set at the end of the constructor to the newest instance and cleared by the destructor only if
// it still points to that instance. It does not own the object, so users must check for null.
Tvyxwebservice* vyxwebservice = nullptr;

struct Tvyxwebservice::TImpl {
    // Declared first so that it is destroyed last: the work guard, the timers and the signal set
    // below all refer to this loop.
    boost::asio::io_context Loop;
    // Keeps Loop.run() from returning while nothing is queued; Quit drops it.
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> Work;
    std::thread Background;
    // The thread that drives the loop: first the constructing thread, then the one that enters Run
    // or the background thread. Invoke relies on it to decide whether it may wait.
    std::thread::id MainThread;
    // Filled by Arm on first use, so an entry may be missing or null for a timer that never ran.
    std::map<TServiceTimer*, std::unique_ptr<boost::asio::steady_timer>> Timers;
    std::unique_ptr<boost::asio::signal_set> Signals;
    // The folder lock lasts as long as this descriptor is open; Shutdown closes it.
    TFileDescriptor LockFd;
};

// --- timers ------------------------------------------------------------------

TServiceTimer::TServiceTimer(Tvyxwebservice* owner, std::string name, int interval, bool enabled)
    : Name(std::move(name)), FOwner(owner), FInterval(interval), FEnabled(enabled), FDesignEnabled(enabled) {}

// The change is made on the loop thread, where the timer state is used, so it takes effect only
// once the loop gets to it. A running wait starts over with the full new interval.
void TServiceTimer::SetInterval(int ms) {
    FOwner->Post([this, ms] {
        FInterval = ms;
        if (FEnabled) Arm();
    });
}

void TServiceTimer::SetEnabled(bool on) {
    FOwner->Post([this, on] {
        FEnabled = on;
        if (on) {
            Arm();
        } else {
            // Cancelling cannot call back a handler that is already queued; the raised generation
            // makes that one return without effect.
            ++FGeneration;
            auto& t = FOwner->FImpl->Timers[this];
            if (t) t->cancel();
        }
    });
}

// Must run on the loop thread. Each call replaces the wait before it: the generation goes up, the
// old wait is cancelled, and a handler acts only if its captured number is still the current one.
// Arming twice in a row, say as 4 and then 5, therefore fires once, for 5.
void TServiceTimer::Arm() {
    auto& impl = *FOwner->FImpl;
    auto& t = impl.Timers[this];
    if (!t) t = std::make_unique<boost::asio::steady_timer>(impl.Loop);
    uint64_t gen = ++FGeneration;
    t->cancel();
    t->expires_after(std::chrono::milliseconds(FInterval));
    t->async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || gen != FGeneration || !FEnabled) return;
        try {
            // Since the next wait begins after the event, the event's own run time adds to the
            // period: a 30000 ms timer whose event takes 2000 ms starts it about every 32000 ms.
            // An exception is logged and does not stop the timer.
            if (OnTimer) OnTimer();
        } catch (const std::exception& e) {
            TryWriteLog(Name + ": " + e.what(), 3);
        }
        // The interval restarts after the event (a timer that switched itself off stays off).
        if (FEnabled && gen == FGeneration) Arm();
    });
}

// --- service -------------------------------------------------------------------

Tvyxwebservice::Tvyxwebservice() : FImpl(std::make_unique<TImpl>()) {
    FImpl->MainThread = std::this_thread::get_id();
    FImpl->Work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        FImpl->Loop.get_executor());
    // ServiceCreate: the program information
    TProgrammInfo info = ReadProgrammInfo();
    Version = info.FileVersion;
    Produktversion = info.ProductVersion;
    // Enabled timers are only marked here; nothing ticks until the task posted at the end of
    // ServiceStart arms them on the loop.
    sessiontimer = &AddTimer("sessiontimer", 145000, true);
    rectimer = &AddTimer("rectimer", 20000, true);
    authtimer = &AddTimer("authtimer", 30000, true);
    tmrKeepAlive = &AddTimer("tmrKeepAlive", 30000, false);
    // Large answers and audiences leave free pages in the allocator's arenas; they go back to the
    // system every few seconds, and the arenas are bounded so that the workers do not each hold a peak.
    mallopt(M_ARENA_MAX, int(std::max(2u, std::thread::hardware_concurrency())));
    speichertimer = &AddTimer("speichertimer", kMemoryTrimIntervalMs, true);
    speichertimer->OnTimer = [] {
        // A trim walks every free piece and gives each free page back (to be faulted in again at its
        // next use): under steady load that costs more than it returns, so it runs only when much is free.
        constexpr size_t kTrimWhenFree = size_t(16) << 20;
        if (mallinfo2().fordblks >= kTrimWhenFree) malloc_trim(0);
    };
    close_timer = &AddTimer("close_timer", 2500, false);
    close_timer->OnTimer = [this] {
        // Cleared directly, as this already runs on the loop thread. SetEnabled would only post
        // the change, and Arm would start another wait before it took effect. This way the event
        // fires once per ServiceStop.
        close_timer->FEnabled = false;
        if (ExitHook) ExitHook(0);
    };
    // ServiceStart makes its key pairs through this hook, so another generator can be put in its
    // place.
    KeyPairGenerator = [](const std::string& folder, const std::string& prefix) {
        GenerateRSAKeyPair(folder, prefix);
    };
    // The default gives exactly the format the regional check of ServiceStart compares with, so
    // the warning appears only when another function is set here.
    SystemShortDate = [](TDateTime t) { return FormatDateTime("dd.mm.yyyy", t); };
    SystemLongTime = [](TDateTime t) { return FormatDateTime("hh:nn:ss", t); };
    vyxwebservice = this;
}

Tvyxwebservice::~Tvyxwebservice() {
    try {
        // The loop is stopped and the background thread joined before Shutdown takes away the
        // timers its handlers use.
        Quit();
        Shutdown();
    } catch (...) {
        // a destructor throws nothing: the service is gone either way
    }
    if (vyxwebservice == this) vyxwebservice = nullptr;
}

// The timer lives on the heap, so the returned reference stays valid while more timers are added.
// Names are not checked for duplicates; FindTimer returns the first match.
TServiceTimer& Tvyxwebservice::AddTimer(const std::string& name, int intervalMs, bool enabled) {
    FTimers.push_back(std::unique_ptr<TServiceTimer>(new TServiceTimer(this, name, intervalMs, enabled)));
    return *FTimers.back();
}

TServiceTimer* Tvyxwebservice::FindTimer(const std::string& name) {
    for (auto& t : FTimers)
        if (SameText(t->Name, name)) return t.get();
    return nullptr;
}

// Several steps may share a number and then run in the order they were registered. Numbers outside
// 8 to 24 are stored, but RunStartSteps passes over them.
void Tvyxwebservice::RegisterStartStep(int number, std::string name, TStartStep step) {
    FStartSteps[number].emplace_back(std::move(name), std::move(step));
}

// ServiceStop runs the steps of number 4 and then those of 5; it looks up no other number.
void Tvyxwebservice::RegisterStopStep(int number, std::string name, TStopStep step) {
    FStopSteps[number].emplace_back(std::move(name), std::move(step));
}

void Tvyxwebservice::InstallStopSignals() {
    // Kept in FImpl because destroying the set would cancel the wait.
    FImpl->Signals = std::make_unique<boost::asio::signal_set>(FImpl->Loop, SIGTERM, SIGINT);
    // One wait handles one signal, and ServiceStop then runs on the loop thread. Shutdown cancels
    // the wait, which arrives here as an error and must not start a stop.
    FImpl->Signals->async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        ServiceStop();
    });
}

// The task is queued even when called on the loop thread, so it never runs inside this call. Tasks
// posted before the loop runs wait for it. An exception from a task would leave Loop.run(), so
// tasks have to catch their own.
void Tvyxwebservice::Post(std::function<void()> task) {
    boost::asio::post(FImpl->Loop, std::move(task));
}

bool Tvyxwebservice::OnMainThread() const {
    return std::this_thread::get_id() == FImpl->MainThread;
}

void Tvyxwebservice::Invoke(const std::function<void()>& task) {
    // On the loop thread, waiting for a queued task would block the very thread that has to run
    // it; on a stopped loop the task would never be reached. Both cases run it directly.
    if (OnMainThread() || FImpl->Loop.stopped()) {
        task();
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    // Capturing by reference is sound because the caller stays in f.get() until the task has
    // finished. An exception of the task is carried through the promise and raised again in the
    // caller.
    Post([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    f.get();
}

// Blocks the calling thread, which becomes the main thread, until Quit stops the loop.
void Tvyxwebservice::Run() {
    FImpl->MainThread = std::this_thread::get_id();
    FImpl->Loop.run();
}

void Tvyxwebservice::RunInBackground() {
    // A second call while the thread exists changes nothing.
    if (FImpl->Background.joinable()) return;
    std::promise<void> ready;
    auto f = ready.get_future();
    FImpl->Background = std::thread([this, &ready] {
        FImpl->MainThread = std::this_thread::get_id();
        ready.set_value();
        FImpl->Loop.run();
    });
    // Waits until the new thread has entered itself as main thread, so that OnMainThread and
    // Invoke decide correctly as soon as this call returns.
    f.get();
}

void Tvyxwebservice::Quit() {
    FImpl->Work.reset();
    // Stops without working off the queue: tasks not yet started stay undone.
    FImpl->Loop.stop();
    // A thread cannot join itself, so a call from a handler on the background thread only stops
    // the loop.
    if (FImpl->Background.joinable() && FImpl->Background.get_id() != std::this_thread::get_id())
        FImpl->Background.join();
}

void Tvyxwebservice::Shutdown() {
    tcpclient.reset();
    for (auto& [t, timer] : FImpl->Timers)
        if (timer) timer->cancel();
    FImpl->Timers.clear();
    // Waits already queued see another generation and do nothing. The enabled state returns to the
    // one given to AddTimer, so poolcleanup, which is added disabled, stays off until ServiceStart
    // enables it again.
    for (auto& t : FTimers) {
        ++t->FGeneration;
        t->FEnabled = t->FDesignEnabled;
    }
    if (FImpl->Signals) {
        boost::system::error_code ec;
        FImpl->Signals->cancel(ec);
        FImpl->Signals.reset();
    }
    DeactivateConnectionManager();
    FImpl->LockFd.Reset();
    // The global log is cleared only if it is this service's own; one set by somebody else stays
    // in force.
    if (Log && GlobalLogFile() == Log) SetGlobalLogFile(nullptr);
    Log.reset();
}

namespace {
// Does nothing without an open log, so it can also be called after ServiceStop has released it.
void LogAdd(Tvyxwebservice& s, int level, const std::string& text) {
    if (s.Log) s.Log->Add(level, text);
}
} // namespace

bool Tvyxwebservice::ServiceStart() {
    Started = false;
    Stopped = false;
    const std::string P = ProgramFolder();
    // One server per program folder.
    if (!FImpl->LockFd) {
        std::string lockName = P + "vyxweb.lock";
        // The lock belongs to the open descriptor, not to the file's existence: a vyxweb.lock left
        // behind by an ended process does not block a start. A second open in this same process
        // would conflict with the first, which is why a lock already held is kept.
        TFileDescriptor fd(::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (!fd || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("Der Programmordner " + P +
                                     " wird bereits von einem anderen VYXweb verwendet.");
        FImpl->LockFd = std::move(fd);
    }
    // From here on a std::exception is logged and becomes the result false, whereas a failed lock
    // above reaches the caller as an exception.
    try {
        // 1. The TLS library of the HTTP server is OpenSSL 3 (linked).
        // 2. Log file
        Log = std::make_shared<TLogFile>();
        Log->sFolderLogFilesOld = P + "Logs";
        Log->bRotateLogFileDaily = true;
        Log->bRotateLogFileAtStart = true;
        // Opened at the level the settings put in force (step 6), so that the header names it.
        Log->Open(P + "vyxweb.log", TIniFile(P + "vyxweb.ini").ReadBool("Logging", "Debug", false) ? 9 : 6);
        SetGlobalLogFile(Log);
        LogAdd(*this, 6, "VYXweb wird gestartet, bitte warten...");
        TIniFile::SetWarningHandler([](const std::string& text) { TryWriteLog(text, 4); });

        // 3. Regional check
        {
            // A mismatch is only logged; the start goes on.
            TDateTime today = Date();
            if (SystemShortDate && SystemShortDate(today) != FormatDateTime("dd.mm.yyyy", today)) {
                LogAdd(*this, 3,
                       "Ihr Betriebssystem ist für den Systembenutzer noch nicht auf deutsche "
                       "Ländereinstellungen "
                       "aktiv geschaltet.Bitte beachten Sie die Hinweise unter " +
                           RegionalHelpURL());
            }
        }

        // 4. Settings
        IniFile = std::make_unique<TIniFile>(P + "vyxweb.ini");
        IniOptions = ReadServerSettings(*IniFile);
        // Encrypt_Passwort counts as on when the key is missing, so the warning needs both a
        // password and the setting switched off explicitly.
        if (!IniFile->ReadString("Database", "Passwort", "").empty() &&
            !IniFile->ReadBool("Database", "Encrypt_Passwort", true))
            LogAdd(*this, 4,
                   "Das Datenbank-Passwort steht im Klartext in der vyxweb.ini (Encrypt_Passwort=0).");
        if (IniOptions.JWTExternal.Active && Trim(IniOptions.JWTExternal.Audience).empty()) {
            // Switched off only in the settings in memory; vyxweb.ini keeps its entry. An Audience
            // made up of blanks counts as missing.
            IniOptions.JWTExternal.Active = false;
            LogAdd(*this, 4,
                   "Warnung: [JWT External] Aktiv=1 ohne Audience. Die Anmeldung über JWT External bleibt "
                   "ausgeschaltet, bis Audience eingetragen ist.");
        }
        if (SameText(Trim(IniOptions.Database.User), "root"))
            LogAdd(*this, 4,
                   "VYXweb meldet sich als root an der Datenbank an. Bitte einen eigenen Datenbankbenutzer "
                   "mit den nötigen Rechten verwenden.");

        // 5. Key folder
        {
            std::string keys = P + "keys";
            if (!DirectoryExists(keys) && !ForceDirectories(keys, nullptr, 0700)) {
                // A missing key folder that cannot be created ends the start here with false and
                // without an exception. The lock and the log stay open until Shutdown.
                LogAdd(*this, 3, "Key-Ordner konnte nicht angelegt werden.");
                Started = false;
                return false;
            }
            ::chmod(keys.c_str(), 0700);
            for (const char* prefix : {"api", "websockets", "jwt_internal"}) DeleteRSAKeyPair(keys, prefix);
            KeyPairGenerator(keys, "api");
            KeyPairGenerator(keys, "websocket");
        }

        // 6. Final log level
        Log->SetLogLevel(IniOptions.Logging.Debug ? 9 : 6);

        // 7. Pooled connection definition
        RegisterConnectionDefinition(IniOptions.Database);
        LogAdd(*this, 6, "Datenbank-Connection-Pool gestartet.");
        {
            // the pool looks for expired connections every 60 s
            TServiceTimer& cleanup =
                FindTimer("poolcleanup") ? *FindTimer("poolcleanup") : AddTimer("poolcleanup", 60000, false);
            // A further start finds the timer by its name and reuses it, so no second poolcleanup
            // is added.
            cleanup.OnTimer = [] {
                // Without a pool the tick does nothing.
                if (auto p = ConnectionPool()) p->Cleanup();
            };
            cleanup.SetEnabled(true);
        }

        // 8 to 24: the steps of the subsystems (13: ReportMutex is a member of the module)
        if (!RunStartSteps()) return false;

        // 25.
        LogAdd(*this, 6, "VYXweb gestartet.");
        Started = true;
        // The timers run on the main loop: arm the enabled ones there.
        Post([this] {
            // The task waits in the loop until Run or RunInBackground drives it, so ServiceStart
            // may be called first. poolcleanup may already have been armed by its own posted
            // SetEnabled; arming it again merely restarts its wait.
            for (auto& t : FTimers)
                if (t->FEnabled) t->Arm();
        });
    } catch (const std::exception& e) {
        std::string msg = std::string("VYXweb konnte nicht gestartet werden! (") + e.what() + ")";
        if (Log) LogAdd(*this, 3, msg);
        Started = false;
    }
    return Started;
}

std::string Tvyxwebservice::RegionalHelpURL() const {
    TIniFile ini(ProgramFolder() + "vyxweb.ini");
    return ini.ReadString("VYXweb", "HilfeLaendereinstellungen", "/public/hilfe/laendereinstellungen.html");
}

// The first step that returns false ends the start, and the steps after it are not run; nothing is
// undone here. An exception from a step is caught and logged by ServiceStart.
bool Tvyxwebservice::RunStartSteps() {
    for (auto& [number, steps] : FStartSteps) {
        if (number < 8 || number > 24) continue;
        for (auto& [name, step] : steps) {
            if (!step(*this)) {
                Started = false;
                return false;
            }
        }
    }
    return true;
}

bool Tvyxwebservice::ServiceStop() {
    bool waited = true;
    try {
        LogAdd(*this, 6, "VYXweb wird heruntergefahren.");
        // The closing timer is set before the stop steps, so the exit hook is still called when
        // one of them raises. If this runs on the loop thread, as after a signal, the posted
        // changes take effect only when ServiceStop has returned, and the delay counts from then.
        close_timer->SetInterval(CloseDelayMs);
        close_timer->SetEnabled(true);
        sessiontimer->SetEnabled(false);
        // Wait for a running session-activity thread.
        waited = false;
        // Looks every 50 ms and gives up after StopWaitMs: with 100 it checks at about 0, 50 and
        // 100 ms. After a timeout the stop goes on with waited false.
        for (int t = 0; t <= StopWaitMs; t += 50) {
            if (FSessionTimerRunning.load() == 0) {
                waited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int number : {4, 5}) {
            auto it = FStopSteps.find(number);
            if (it == FStopSteps.end()) continue;
            for (auto& [name, step] : it->second) step(*this);
        }
        // Reached only when no stop step raised; otherwise the result stays false after a normal
        // start.
        Stopped = true;
        LogAdd(*this, 6, "VYXweb beendet.");
        // If the session activity did not end in time, the log stays open, because that thread may
        // still write to it.
        if (waited) {
            if (GlobalLogFile() == Log) SetGlobalLogFile(nullptr);
            Log.reset();
        }
    } catch (const std::exception& e) {
        LogAdd(*this, 3, std::string("VYXweb kann nicht gestoppt werden! (") + e.what() + ")");
    }
    return Stopped;
}

// Writes straight to its own file and does not need the service's log, so it also works when the
// start failed before the log was opened. Its own failures are swallowed so that they do not hide
// the error being reported.
void WriteStartupFatal(const std::string& className, const std::string& message) {
    try {
        std::string folder = ProgramFolder() + "Logs";
        ForceDirectories(folder);
        std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) +
                           " | FATAL | Startup abgebrochen | " + className + ": " + message + "\r\n";
        AppendFileBytes(folder + "/startup_fatal.log", line);
    } catch (...) {
    }
}

namespace {
// A path or argument of ExecStart: double quotes, C escapes, and the unit file's specifier and variable
// characters doubled.
std::string UnitQuoted(const std::string& value) {
    // For example, the path /opt/a$b/50% becomes "/opt/a$$b/50%%", with the quotes included; a
    // quote or backslash inside gets a backslash before it.
    std::string r = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') r += '\\';
        if (c == '%') r += '%';
        if (c == '$') r += '$';
        r += c;
    }
    return r + "\"";
}

// A single path setting (WorkingDirectory): taken as it stands, blanks included; only specifiers doubled.
std::string UnitPath(const std::string& value) {
    return ReplaceAll(value, "%", "%%");
}

// Uses lstat and lchown, so a symbolic link gets the new owner itself and is neither followed nor
// descended into. A failed entry makes the result false, but the walk goes on with the others: the
// recursive call stands before && ok so that it is always made.
bool ChownTree(const std::string& path, uid_t uid, gid_t gid) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    bool ok = ::lchown(path.c_str(), uid, gid) == 0;
    if (S_ISDIR(st.st_mode))
        for (auto& e : ListDirectory(path)) ok = ChownTree(path + "/" + e.Name, uid, gid) && ok;
    return ok;
}
} // namespace

// Only writes the unit file and returns its path; enabling and starting the service is left to the
// caller. An empty unitDir means /etc/systemd/system. An existing vyxwebservice.service there is
// written anew, and a folder or file that cannot be written raises.
std::string ServiceAfterInstall(const std::string& unitDir, const std::string& executable,
                                const std::string& programFolder) {
    std::string dir = unitDir.empty() ? std::string("/etc/systemd/system") : unitDir;
    std::string folder = ExcludeTrailingSlash(programFolder);
    std::string unit = "[Unit]\n"
                       "Description=" +
                       std::string(Tvyxwebservice::Description) +
                       "\n"
                       "After=network-online.target mariadb.service\n"
                       "Wants=network-online.target\n\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "User=" +
                       std::string(ServiceUser) +
                       "\n"
                       "Group=" +
                       std::string(ServiceUser) +
                       "\n"
                       // ports below 1024 without root
                       "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                       "WorkingDirectory=" +
                       UnitPath(folder) +
                       "\n"
                       "ExecStart=" +
                       UnitQuoted(executable) + " --home " + UnitQuoted(folder) +
                       "\n"
                       "LimitNOFILE=65536\n"
                       "KillSignal=SIGTERM\n"
                       "TimeoutStopSec=10\n"
                       "Restart=on-failure\n\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n";
    if (!ForceDirectories(dir)) throw std::runtime_error("Ordner " + dir + " konnte nicht angelegt werden.");
    std::string path = IncludeTrailingSlash(dir) + "vyxwebservice.service";
    if (!WriteFileBytes(path, unit, 0644))
        throw std::runtime_error("Die Datei \"" + path + "\" konnte nicht erstellt werden.");
    return path;
}

// Returns the problems as texts instead of raising; an empty list means that every step succeeded.
// A missing system user, or a caller who is not root, ends it before anything is changed.
std::vector<std::string> PrepareServiceFolder(const std::string& programFolder) {
    std::vector<std::string> problems;
    const std::string P = IncludeTrailingSlash(programFolder);
    struct passwd* pw = ::getpwnam(ServiceUser);
    if (!pw) {
        problems.push_back(std::string("Der Systembenutzer ") + ServiceUser +
                           " fehlt: die Rechte im Programmordner bleiben unverändert.");
        return problems;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (::geteuid() != 0) {
        problems.push_back("Ohne Administratorrechte bleiben die Rechte im Programmordner unverändert.");
        return problems;
    }
    // The folder itself: the service may add files and rename its own (lock, log rotation, vyxweb.ini),
    // never those of others (sticky).
    if (::chown(P.c_str(), static_cast<uid_t>(-1), gid) != 0 || ::chmod(P.c_str(), 01775) != 0)
        problems.push_back("Rechte des Programmordners " + P + " konnten nicht gesetzt werden.");
    struct TPart {
        const char* Name;
        bool Folder;
        mode_t Mode;
    };
    // The mode applies to the named file or folder itself; what lies inside a folder gets the
    // owner and group but keeps its modes.
    const TPart parts[] = {{"Logs", true, 0750},        {"keys", true, 0700},
                           {"html", true, 0750},        {"rechte", true, 0750},
                           {"vyxweb.log", false, 0640}, {"vyxweb.lock", false, 0640},
                           {"vyxweb.ini", false, 0640}};
    for (const TPart& part : parts) {
        std::string path = P + part.Name;
        bool ok = true;
        if (part.Folder) {
            ok = DirectoryExists(path) || ForceDirectories(path, nullptr, part.Mode);
        } else if (!FileExists(path)) {
            // the settings file is the installation's to write; the others start empty
            if (std::string(part.Name) == "vyxweb.ini") continue;
            // The descriptor is a temporary and closes at the end of this statement; the call only
            // creates the file. The umask may narrow the mode given here, so the chmod below sets
            // it exactly.
            ok = TFileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, part.Mode)).Valid();
        }
        // The steps run only while the ones before succeeded. A failure is noted for this part and
        // the loop goes on with the next.
        ok = ok && ChownTree(path, uid, gid) && ::chmod(path.c_str(), part.Mode) == 0;
        if (!ok) problems.push_back("Rechte von " + path + " konnten nicht gesetzt werden.");
    }
    return problems;
}

} // namespace vyx

namespace vyx {

// Gives an empty text while no service exists.
std::string OrganisationName() {
    return vyxwebservice ? vyxwebservice->IniOptions.OrganisationName : std::string();
}

std::string WikiFolder() {
    const std::string P = ProgramFolder();
    std::string dir = vyxwebservice && vyxwebservice->IniFile
                          ? vyxwebservice->IniFile->ReadString("wiki", "dir", P + "wiki")
                          : P + "wiki";
    // A relative setting is taken from the program folder: with /srv/vyx/ as that folder,
    // docs/wiki gives /srv/vyx/docs/wiki. An absolute path stays as it is, and before the settings
    // are loaded the folder is wiki in the program folder.
    dir = SlashPath(dir);
    if (!dir.empty() && dir[0] != '/') dir = P + dir;
    return ExcludeTrailingSlash(dir);
}

} // namespace vyx
