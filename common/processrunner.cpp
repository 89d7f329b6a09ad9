/*
 * Spawns programs without a shell and passes the calling process's environment on. RunProcess
 * wires the child's standard streams to pipes or files, drains the pipes to their end and only
 * then reaps the child, asking Idle and Cancel in both phases. StartDetachedProcess returns once
 * the program is started and leaves the reaping to a thread.
 */
#include "common/processrunner.h"

#include "common/filedescriptor.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vyx {

namespace {
struct TPipe {
    TFileDescriptor Read, Write;
    bool Open() {
        int fds[2];
        // Close-on-exec keeps these ends out of spawned programs; the copies that dup2 makes at 1
        // and 2 lack the flag and stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
        return true;
    }
};

// The pointers lead into args, so args must stay alive and unchanged until the spawn call has
// returned. The closing null marks the end of the vector.
std::vector<char*> ArgVector(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}
} // namespace

TProcessResult RunProcess(const std::vector<std::string>& Args, const TProcessOptions& Options) {
    TProcessResult r;
    if (Args.empty()) {
        r.StartError = "Kein Programm angegeben";
        return r;
    }
    TPipe out, err;
    if ((Options.StdoutFile.empty() && !out.Open()) || !err.Open()) {
        r.StartError = std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(
        &fa, 0, Options.StdinFile.empty() ? "/dev/null" : Options.StdinFile.c_str(), O_RDONLY, 0);
    if (Options.StdoutFile.empty())
        posix_spawn_file_actions_adddup2(&fa, out.Write.Get(), 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, Options.StdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    posix_spawn_file_actions_adddup2(&fa, err.Write.Get(), 2);
    std::vector<char*> argv = ArgVector(Args);
    pid_t pid = -1;
    // The error number comes back as the result, not in errno.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or read would never report the end of the output and
    // the loop below would not finish.
    out.Write.Reset();
    err.Write.Reset();
    if (rc != 0) {
        r.StartError = std::strerror(rc);
        return r;
    }
    r.Started = true;
    std::vector<pollfd> fds;
    if (out.Read) fds.push_back({out.Read.Get(), POLLIN, 0});
    fds.push_back({err.Read.Get(), POLLIN, 0});
    char buf[8192];
    // SIGTERM is sent once; after that the loops go on until the pipes close and the child is
    // reaped.
    auto checkCancel = [&] {
        if (!r.Cancelled && Options.Cancel && Options.Cancel()) {
            r.Cancelled = true;
            ::kill(pid, SIGTERM);
        }
    };
    while (!fds.empty()) {
        // The timeout lets Idle and Cancel run while the child is silent.
        int n = ::poll(fds.data(), fds.size(), 50);
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size();) {
            // A hang-up counts too: read then returns 0 and the pipe is dropped.
            if (fds[i].revents) {
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    (fds[i].fd == err.Read.Get() ? r.ErrorOutput : r.Output).append(buf, size_t(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // The next entry moves into slot i, so i is not advanced.
                    fds.erase(fds.begin() + long(i));
                    continue;
                }
            }
            ++i;
        }
        if (Options.Idle) Options.Idle();
        checkCancel();
    }
    int status = 0;
    // A child can close its outputs and run on, so it is polled without blocking.
    while (true) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (Options.Idle) Options.Idle();
        checkCancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool StartDetachedProcess(const std::vector<std::string>& Args, std::string* Error) {
    if (Args.empty()) {
        if (Error) *Error = "Kein Programm angegeben";
        return false;
    }
    std::vector<char*> argv = ArgVector(Args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group led by the child, so a Ctrl+C in the parent's terminal does not
    // reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (Error) *Error = std::strerror(rc);
        return false;
    }
    // Reaped in the background so that no zombie stays behind.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace vyx
