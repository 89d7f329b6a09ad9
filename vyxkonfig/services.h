#pragma once
// The product's services on this computer: systemd units of the service names, asked and driven through
// systemctl (the program name is replaceable, tests put a fake first on PATH).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// Service states as the overview knows them.
constexpr int SERVICE_STOPPED = 1;
constexpr int SERVICE_RUNNING = 4;
constexpr int SERVICE_UNKNOWN = -1; // not installed, no access, or the query failed

struct TProductService {
    const char* Name;
    const char* Anzeige;
};

// The ten services of the product, in the overview's order.
const std::vector<TProductService>& ProductServices();

constexpr const char* kServiceVYXServer = "VYXSrv";
constexpr const char* kServiceVYXweb = "vyxwebservice";
constexpr const char* kServiceWatchdog = "vyxguardian";

// One unit as `systemctl show` reports it.
struct TServiceStatus {
    int State = SERVICE_UNKNOWN;
    std::string BinaryPath; // the program of ExecStart
    std::string WorkingDirectory;
};

// The answer of one `systemctl show`: every unit asked for, and why the call failed (empty after a success).
struct TServiceQuery {
    std::map<std::string, TServiceStatus> Status;
    std::string Error;
};

class TServiceControl {
public:
    explicit TServiceControl(std::string Systemctl = "systemctl") : FSystemctl(std::move(Systemctl)) {}
    const std::string& Program() const { return FSystemctl; }

    // One `systemctl show` for all names; a failed call leaves every state SERVICE_UNKNOWN.
    std::map<std::string, TServiceStatus> QueryServices(const std::vector<std::string>& Names) const;
    // The same without LastError, so several threads may ask at once. `Cancel` is asked while systemctl
    // runs: true ends it, and the answer is a failure.
    TServiceQuery ShowServices(const std::vector<std::string>& Names,
                               const std::function<bool()>& Cancel = {}) const;

    std::string ServiceGetBinaryPath(const std::string& Name) const;
    // WorkingDirectory, else the folder of the program; with a trailing "/"; empty when unknown.
    std::string ServiceGetBinaryFolder(const std::string& Name) const;
    int ServiceGetState(const std::string& Name) const;
    bool ServiceIsRunning(const std::string& Name) const { return ServiceGetState(Name) == SERVICE_RUNNING; }
    bool ServiceIsInstalled(const std::string& Name) const {
        return ServiceGetState(Name) != SERVICE_UNKNOWN;
    }
    // Request the start or stop without waiting; true when the service is in that state right after.
    bool ServiceStartByName(const std::string& Name) const;
    bool ServiceStopByName(const std::string& Name) const;

    // The watchdog first (its failure is silent), then the service. Returns the German message of a failed
    // request for the service (systemctl's exit code and error output), else empty.
    std::string StartWithWatchdog(const std::string& Name) const;
    std::string StopWithWatchdog(const std::string& Name) const;

    // The last systemctl failure (exit code and error output), empty after a success.
    const std::string& LastError() const { return FLastError; }

private:
    bool Request(const char* verb, const std::string& Name) const;
    std::string FSystemctl;
    mutable std::string FLastError;
};

// The `show` output of several units (blocks separated by blank lines, in the order asked).
std::map<std::string, TServiceStatus> ParseSystemctlShow(std::string_view Output,
                                                         const std::vector<std::string>& Names);

} // namespace vyx
