#pragma once
// The outside TLS proxy program ssl-proxy.exe: started with an argument vector (never a shell),
// restarted after it ends with a pause of 1 s doubling up to 60 s (reset once it ran for a minute).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vyx {

class TSSLProxy {
public:
    TSSLProxy() = default;
    ~TSSLProxy();
    TSSLProxy(const TSSLProxy&) = delete;
    TSSLProxy& operator=(const TSSLProxy&) = delete;

    // The Part's command line of the proxy and its argument vector for a port and domain.
    static std::string CommandLineFor(const std::string& program, int port, const std::string& domain);
    static std::vector<std::string> ArgumentsFor(const std::string& program, int port,
                                                 const std::string& domain);

    // Starts the program; raises when it cannot be started.
    void Start(const std::vector<std::string>& args, const std::string& commandLine);
    // Clears the command line (no restart) and ends the program (SIGTERM, SIGKILL after 2 s).
    void Terminate();
    bool Running() const;
    std::string CommandLine() const;
    int StartCount() const;
    // First pause after an end (tests shorten it).
    std::chrono::milliseconds FirstDelay{1000};
    std::chrono::milliseconds MaxDelay{60000};
    std::chrono::milliseconds ResetAfter{60000};

private:
    bool Spawn();
    void Watch();
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::vector<std::string> FArgs;
    std::string FCommandLine;
    pid_t FPid = -1;
    bool FExited = true;
    int FStarts = 0;
    std::thread FWatcher;
};

// sslproxyTerminate: logs "SSL-Proxy beendet." (the supervisor restarts while the command line is set).
void sslproxyTerminate();

} // namespace vyx
