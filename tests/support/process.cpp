/*
 * Starts programs with posix_spawn and signals them through their process group. Both ways of
 * starting make the child leader of a new group, so the negative of its pid addresses it together
 * with descendants that stay in that group. TChildProcess keeps one child in FPid between calls;
 * Running and Stop reap it and set FPid back to -1. RunProgram keeps no state: it spawns, reads a
 * pipe until end of file or the deadline, then reaps.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vyx::test {

namespace {
using TClock = std::chrono::steady_clock;

// The pointers lead into the strings of `args`, so `args` must stay alive and unchanged until the
// spawn call has returned. The closing null ends the list, as posix_spawn expects.
std::vector<char*> ArgVector(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits up to `ms` for the child to end; true when it was reaped.
bool WaitChild(pid_t pid, int ms, int* status) {
    auto deadline = TClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended; `status` is
        // then left as the caller set it. The deadline is checked after waitpid, so even a wait of
        // 0 ms looks once.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (TClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

bool TChildProcess::Start(const std::vector<std::string>& args, const std::string& logFile,
                          std::string* error) {
    // One object holds one child: an earlier one is ended before FPid can be overwritten, even
    // when the new start fails.
    Stop();
    if (args.empty()) {
        if (error) *error = "kein Programm angegeben";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char* out = logFile.empty() ? "/dev/null" : logFile.c_str();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the open of descriptor 1: standard error becomes a duplicate of it, so both
    // share one file offset and do not overwrite each other in the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Nothing else of the test process: a server socket held by a child would neither be read nor
    // closed when the server closes it, and a client keeping it alive would wait on it for ever.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0); // its own group, so its children can be ended with it
    auto argv = ArgVector(args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so the message comes from `rc` and not from
        // errno.
        if (error) *error = args[0] + ": " + std::strerror(rc);
        return false;
    }
    FPid = pid;
    return true;
}

// Has a side effect: the call that finds the child ended also reaps it and forgets the pid, so a
// later Stop returns at once.
bool TChildProcess::Running() {
    if (FPid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r == 0) return true;
    // Ended: what it left in its group goes too.
    kill(-FPid, SIGKILL);
    FPid = -1;
    return false;
}

void TChildProcess::Stop(int graceMs) {
    if (FPid <= 0) return;
    int status = 0;
    kill(-FPid, SIGTERM);
    // A child that ends within `graceMs` is reaped here. Otherwise the whole group is killed and
    // the child gets up to 5 s to be reaped, so that it does not stay behind as a zombie.
    if (!WaitChild(FPid, graceMs, &status)) {
        kill(-FPid, SIGKILL);
        WaitChild(FPid, 5000, &status);
    }
    kill(-FPid, SIGKILL); // grandchildren that outlived the leader
    FPid = -1;
}

TProgramResult RunProgram(const std::vector<std::string>& args, int timeoutMs) {
    TProgramResult result;
    if (args.empty()) return result;
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of programs spawned elsewhere at the same time. The
    // duplicate made on descriptor 1 does not inherit the flag, so this child keeps its output.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto argv = ArgVector(args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go before reading: end of file comes once no process holds a
    // write end, and this copy would hold it back until the timeout.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return result;
    }
    result.Started = true;
    auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Whole milliseconds, rounded down: with 0.6 ms left this is 0 and counts as timed out.
        // The rest is worked out anew in each round, so output trickling in does not extend the
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) {
            result.TimedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int n = poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.Output.append(buf, size_t(got));
    }
    close(pipefd[0]);
    int status = 0;
    // End of file shows that the output was closed, not that the program has ended. One that runs
    // on gets 5 s more before its group is killed.
    if (!WaitChild(pid, 5000, &status)) {
        kill(-pid, SIGKILL);
        WaitChild(pid, 5000, &status);
    }
    // A program ended by a signal has no exit code, so ExitCode keeps its initial -1.
    if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    return result;
}

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
    // `a`. If a step fails, the result stays -1.
    a.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // Closing gives the port back so that the caller can bind it; from here on nothing reserves
    // it.
    close(fd);
    return port;
}

} // namespace vyx::test
