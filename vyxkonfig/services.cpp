/*
 * Asks and drives the product's systemd units by running systemctl. ShowServices makes one call
 * for all names and has ParseSystemctlShow split the answer into one status per name, without
 * touching shared state. QueryServices wraps it and records the error in FLastError, and the
 * getters for a single service as well as start and stop go through it. Each of these calls
 * therefore replaces the last error, which has to be read before the next one.
 */
#include "vyxkonfig/services.h"

#include "common/fileutil.h"
#include "common/processrunner.h"
#include "common/textutil.h"

namespace vyx {

// The names must equal the unit names exactly, including upper and lower case, because UnitOf only
// appends ".service": "VYXSrv" asks for "VYXSrv.service".
const std::vector<TProductService>& ProductServices() {
    static const std::vector<TProductService> list = {
        {"VYXSrv", "VYX-Server"},
        {"vyxwebservice", "VYXweb - Dienst"},
        {"VYXeinsatzservice", "VYX Einsatzserver"},
        {"VYXcomSrv", "VYXcom Server"},
        {"vyxguardian", "VYXguardian - Dienstüberwachnung"},
        {"lomidsvc", "KEZ-Schnittstelle"},
        {"vyxbmaservice", "VYX BMA-Server"},
        {"VYX-WDX3", "WDX3-Schnittstelle zu Cobra 4"},
        {"Tarvosvc", "Mailserver VYXcommand"},
        {"VYXBMASQLServer", "VYXBMASQLServer"},
    };
    return list;
}

namespace {
std::string UnitOf(const std::string& name) {
    return name + ".service";
}

// "{ path=/opt/vyx/vyxweb ; argv[]=... }": the program.
std::string ExecStartPath(std::string_view v) {
    // In the example above the path starts at position 7 and " ;" is found at 22, which gives the
    // 15 characters "/opt/vyx/vyxweb". Looking for " ;" instead of a blank keeps a path with
    // blanks whole.
    size_t p = v.find("path=");
    if (p == std::string_view::npos) return std::string();
    p += 5;
    size_t e = v.find(" ;", p);
    return Trim(v.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
}

void ApplyBlock(std::map<std::string, std::string>& props, std::map<std::string, TServiceStatus>& result,
                const std::vector<std::string>& names, size_t index) {
    std::string name;
    auto id = props.find("Id");
    if (id != props.end() && EndsStr(".service", id->second)) {
        // 8 is the length of ".service": "VYXSrv.service" has 14 characters and leaves "VYXSrv".
        std::string unit = id->second.substr(0, id->second.size() - 8);
        for (const std::string& n : names)
            if (n == unit) name = n;
    }
    // When Id matches none of the names, as for an alias that systemd reports under its main name,
    // the position of the block decides. This relies on systemctl answering in the order asked. A
    // block beyond the last name is dropped.
    if (name.empty() && index < names.size()) name = names[index];
    if (name.empty()) return;
    TServiceStatus s;
    std::string load = props["LoadState"];
    // A missing LoadState reads as empty and counts as unknown. For a loaded unit only "active"
    // means running; "activating", "failed" and "inactive" all become SERVICE_STOPPED.
    if (load.empty() || load == "not-found" || load == "bad-setting" || load == "error" || load == "masked")
        s.State = SERVICE_UNKNOWN;
    else
        s.State = props["ActiveState"] == "active" ? SERVICE_RUNNING : SERVICE_STOPPED;
    s.BinaryPath = ExecStartPath(props["ExecStart"]);
    std::string wd = props["WorkingDirectory"];
    // "-" (optional) and "!" prefixes of systemd are not part of the folder
    while (!wd.empty() && (wd[0] == '-' || wd[0] == '!')) wd.erase(0, 1);
    s.WorkingDirectory = wd;
    result[name] = s;
}
} // namespace

std::map<std::string, TServiceStatus> ParseSystemctlShow(std::string_view Output,
                                                         const std::vector<std::string>& Names) {
    std::map<std::string, TServiceStatus> result;
    // Gives each requested name an entry before parsing, so one that gets no block stays
    // SERVICE_UNKNOWN instead of being absent.
    for (const std::string& n : Names) result[n] = TServiceStatus();
    std::map<std::string, std::string> props;
    size_t index = 0;
    for (const std::string& raw : SplitString(Output, '\n')) {
        std::string line = TrimRight(raw);
        if (line.empty()) {
            // The index advances per block and not per blank line, so several blank lines in a row
            // do not shift the fallback by position.
            if (!props.empty()) ApplyBlock(props, result, Names, index++);
            props.clear();
            continue;
        }
        // Splits at the first "=" only, as values such as "{ path=/opt/vyx/vyxweb ; ..." contain
        // more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // emplace keeps the first value of a repeated key, so of several ExecStart lines the first
        // one counts.
        props.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    // The last block need not be followed by a blank line.
    if (!props.empty()) ApplyBlock(props, result, Names, index);
    return result;
}

TServiceQuery TServiceControl::ShowServices(const std::vector<std::string>& Names,
                                            const std::function<bool()>& Cancel) const {
    std::vector<std::string> args = {FSystemctl, "show", "--no-pager",
                                     "--property=Id,LoadState,ActiveState,WorkingDirectory,ExecStart"};
    for (const std::string& n : Names) args.push_back(UnitOf(n));
    TProcessOptions options;
    options.Cancel = Cancel;
    TProcessResult r = RunProcess(args, options);
    TServiceQuery q;
    if (!r.Succeeded()) {
        // Whether systemctl started is asked first, since without a process neither the cancelling
        // nor the exit code says anything.
        q.Error = !r.Started    ? "systemctl konnte nicht gestartet werden: " + r.StartError
                  : r.Cancelled ? std::string("systemctl show wurde abgebrochen.")
                                : "systemctl show: Exit-Code " + std::to_string(r.ExitCode) + ": " +
                                      Trim(r.ErrorOutput);
        for (const std::string& n : Names) q.Status[n] = TServiceStatus();
        return q;
    }
    q.Status = ParseSystemctlShow(r.Output, Names);
    return q;
}

std::map<std::string, TServiceStatus>
TServiceControl::QueryServices(const std::vector<std::string>& Names) const {
    TServiceQuery q = ShowServices(Names);
    // Assigned after a success too, which clears an older failure.
    FLastError = q.Error;
    return std::move(q.Status);
}

std::string TServiceControl::ServiceGetBinaryPath(const std::string& Name) const {
    return QueryServices({Name})[Name].BinaryPath;
}

std::string TServiceControl::ServiceGetBinaryFolder(const std::string& Name) const {
    TServiceStatus s = QueryServices({Name})[Name];
    if (!s.WorkingDirectory.empty()) return IncludeTrailingSlash(s.WorkingDirectory);
    std::string path = s.BinaryPath;
    // A leading quote is removed before the folder is cut off: "/opt/vyx/vyxweb" gives
    // "/opt/vyx/". A program without a slash has no known folder and gives an empty text.
    if (!path.empty() && path[0] == '"') path.erase(0, 1);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

int TServiceControl::ServiceGetState(const std::string& Name) const {
    return QueryServices({Name})[Name].State;
}

bool TServiceControl::Request(const char* verb, const std::string& Name) const {
    // With --no-block systemctl returns once the job is queued, so success here means accepted,
    // not carried out.
    TProcessResult r = RunProcess({FSystemctl, verb, "--no-block", UnitOf(Name)});
    if (!r.Succeeded()) {
        FLastError = r.Started ? std::string("systemctl ") + verb + ": Exit-Code " +
                                     std::to_string(r.ExitCode) + ": " + Trim(r.ErrorOutput)
                               : "systemctl konnte nicht gestartet werden: " + r.StartError;
        return false;
    }
    FLastError.clear();
    return true;
}

// False means either a refused request or a service that is not running yet. After an accepted
// request the state query sets FLastError anew, so a failure of that query shows up there as well.
bool TServiceControl::ServiceStartByName(const std::string& Name) const {
    if (!Request("start", Name)) return false;
    return ServiceGetState(Name) == SERVICE_RUNNING;
}

bool TServiceControl::ServiceStopByName(const std::string& Name) const {
    if (!Request("stop", Name)) return false;
    return ServiceGetState(Name) == SERVICE_STOPPED;
}

std::string TServiceControl::StartWithWatchdog(const std::string& Name) const {
    // Its error is overwritten by the next call, so the message below speaks only of the named
    // service.
    ServiceStartByName(kServiceWatchdog);
    ServiceStartByName(Name);
    return FLastError.empty() ? std::string()
                              : "Der Dienst " + Name + " konnte nicht gestartet werden: " + FLastError;
}

std::string TServiceControl::StopWithWatchdog(const std::string& Name) const {
    // Stopped first so that it cannot start the service again, and left stopped afterwards.
    ServiceStopByName(kServiceWatchdog);
    ServiceStopByName(Name);
    return FLastError.empty() ? std::string()
                              : "Der Dienst " + Name + " konnte nicht beendet werden: " + FLastError;
}

} // namespace vyx
