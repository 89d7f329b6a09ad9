#pragma once
// Child programs of a test: started from an argument vector (no shell), in their own process group,
// and always stopped again.

#include <string>
#include <sys/types.h>
#include <vector>

namespace vyx::test {

// A program running beside the test; its whole process group is ended at Stop or destruction.
class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess() { Stop(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // args[0] is the program path; standard output and error go to `logFile` (or /dev/null when
    // empty). False with `error` set when the program could not be started.
    bool Start(const std::vector<std::string>& args, const std::string& logFile,
               std::string* error = nullptr);
    bool Running();
    // SIGTERM to the group, SIGKILL after `graceMs`; waits for the child.
    void Stop(int graceMs = 3000);
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
};

struct TProgramResult {
    bool Started = false;
    bool TimedOut = false;
    int ExitCode = -1;  // -1 when killed by a signal
    std::string Output; // standard output
};

// Runs a program to its end (killed after `timeoutMs`) and collects its standard output.
TProgramResult RunProgram(const std::vector<std::string>& args, int timeoutMs = 10000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

} // namespace vyx::test
