#pragma once
// Programs run from an argument vector (posix_spawnp, never a shell): to their end with their output
// collected, or started on their own.

#include <functional>
#include <string>
#include <vector>

namespace vyx {

struct TProcessOptions {
    std::string StdinFile;  // empty: /dev/null
    std::string StdoutFile; // empty: collected into Output
    // Called about every 50 ms while the program runs (a desktop program keeps its window alive there).
    std::function<void()> Idle;
    // Asked as often as Idle: true ends the program (SIGTERM) and the result says Cancelled.
    std::function<bool()> Cancel;
};

struct TProcessResult {
    bool Started = false;
    std::string StartError; // why it could not be started
    int ExitCode = -1;      // -1 when ended by a signal
    std::string Output;     // standard output, unless redirected to a file
    std::string ErrorOutput;
    bool Cancelled = false;
    bool Succeeded() const { return Started && !Cancelled && ExitCode == 0; }
};

TProcessResult RunProcess(const std::vector<std::string>& Args, const TProcessOptions& Options = {});

// Starts a program that runs on without being waited for (its end is reaped). False with `Error` set
// when it could not be started.
bool StartDetachedProcess(const std::vector<std::string>& Args, std::string* Error = nullptr);

} // namespace vyx
