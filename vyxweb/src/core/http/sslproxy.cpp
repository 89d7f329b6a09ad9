/*
 * Keeps one child process running beside the server until told to stop. Start launches it through
 * Spawn and leaves it to a watcher thread, which waits for its end, pauses and calls Spawn again.
 * The command line doubles as the run flag: Terminate empties it, and both the pause and Spawn
 * check it before going on. FLock guards the state shared by callers and watcher, while FWake cuts
 * the pause short and tells Terminate of an exit.
 */
#include "core/http/sslproxy.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

#include "core/logging.h"

extern char** environ;

namespace vyx {

std::string TSSLProxy::CommandLineFor(const std::string& program, int port, const std::string& domain) {
    return program + "   -from ssl-proxy -from 0.0.0.0:" + std::to_string(port) +
           " -to 127.0.0.1:" + std::to_string(port - 1) + " -domain=" + domain;
}

std::vector<std::string> TSSLProxy::ArgumentsFor(const std::string& program, int port,
                                                 const std::string& domain) {
    return {program,
            "-from",
            "ssl-proxy",
            "-from",
            "0.0.0.0:" + std::to_string(port),
            "-to",
            "127.0.0.1:" + std::to_string(port - 1),
            "-domain=" + domain};
}

TSSLProxy::~TSSLProxy() {
    Terminate();
}

void TSSLProxy::Start(const std::vector<std::string>& args, const std::string& commandLine) {
    // The previous watcher must be joined before FWatcher is assigned below, because assigning to
    // a joinable std::thread calls std::terminate.
    Terminate();
    {
        std::lock_guard<std::mutex> l(FLock);
        FArgs = args;
        FCommandLine = commandLine;
    }
    Spawn();
    FWatcher = std::thread([this] { Watch(); });
}

bool TSSLProxy::Spawn() {
    // Under the lock: a Terminate either sees the new process or keeps it from being started.
    std::lock_guard<std::mutex> l(FLock);
    if (FCommandLine.empty()) return false;
    std::vector<char*> argv;
    for (auto& a : FArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The listeners and every other descriptor of the server stay with the server.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    // argv[0] is taken as a path without a PATH search. The error is the return value, so strerror
    // gets rc and not errno.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("SSL-Proxy konnte nicht gestartet werden: " + std::string(strerror(rc)));
    FPid = pid;
    FExited = false;
    ++FStarts;
    return true;
}

void TSSLProxy::Watch() {
    auto delay = FirstDelay;
    for (;;) {
        pid_t pid;
        {
            std::lock_guard<std::mutex> l(FLock);
            pid = FPid;
        }
        auto started = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> l(FLock);
            FExited = true;
            FPid = -1;
        }
        FWake.notify_all();
        sslproxyTerminate();
        // Tested before the pause, so a process that lasted ResetAfter comes back after
        // FirstDelay. With the defaults, quick ends wait 1, 2, 4, 8, 16, 32 and then 60 s, the cap
        // on 64.
        if (std::chrono::steady_clock::now() - started >= ResetAfter) delay = FirstDelay;
        std::unique_lock<std::mutex> l(FLock);
        if (FWake.wait_for(l, delay, [this] { return FCommandLine.empty(); })) return;
        l.unlock();
        delay = std::min(delay * 2, MaxDelay);
        try {
            if (!Spawn()) return;
        } catch (const std::exception& e) {
            TryWriteLog(e.what(), 3);
            std::lock_guard<std::mutex> g(FLock);
            FCommandLine.clear();
            return;
        }
    }
}

void TSSLProxy::Terminate() {
    pid_t pid;
    {
        std::lock_guard<std::mutex> l(FLock);
        // Emptied before the signal, so that the watcher finds no command line after the exit and
        // returns instead of starting another process.
        FCommandLine.clear();
        pid = FExited ? -1 : FPid;
    }
    FWake.notify_all();
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        std::unique_lock<std::mutex> l(FLock);
        if (!FWake.wait_for(l, std::chrono::seconds(2), [this] { return FExited; })) ::kill(pid, SIGKILL);
    }
    if (FWatcher.joinable()) FWatcher.join();
}

bool TSSLProxy::Running() const {
    std::lock_guard<std::mutex> l(FLock);
    return !FExited;
}

std::string TSSLProxy::CommandLine() const {
    std::lock_guard<std::mutex> l(FLock);
    return FCommandLine;
}

int TSSLProxy::StartCount() const {
    std::lock_guard<std::mutex> l(FLock);
    return FStarts;
}

void sslproxyTerminate() {
    TryWriteLog("SSL-Proxy beendet.", 6);
}

} // namespace vyx
