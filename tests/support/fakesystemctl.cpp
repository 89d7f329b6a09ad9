/*
 * Writes a bash script that acts as systemctl and steers it through files, since the script runs
 * in processes of its own. The setters create or delete files in the state folder, which the
 * script checks on each call. In the other direction the script appends to calls.log and
 * shows.log, and the counting methods work out their answers from those lines. Nothing is cached
 * in the object, so a change applies to the next call of the script.
 */
#include "support/fakesystemctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "common/fileutil.h"
#include "common/textutil.h"

namespace vyx::test {

namespace {
// The script finds the state folder from its own path, so it works both through Program() and
// through PATH. For show, arguments starting with "--" are skipped, units are separated by an
// empty line, and an unknown unit is reported as not-found without an error. For start and stop
// the unit is the last argument, whatever options come before it; the fail file is checked first,
// so even an unknown unit then gives exit code 4 and not 5. A show made to fail still writes its
// "-".
const char* const kScript = R"SH(#!/bin/bash
dir="${0%/*}/../state"
printf '%s\n' "$*" >> "$dir/../calls.log"
case "$1" in
show)
    shift
    # "+" as a show begins, "-" as it ends: how many ran at once
    printf '+\n' >> "$dir/../shows.log"
    if [ -f "$dir/showdelay" ]; then sleep "$(cat "$dir/showdelay")" </dev/null >/dev/null 2>&1; fi
    if [ -f "$dir/showfail" ]; then echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; echo "Failed to connect to bus: Host is down" >&2; printf -- '-\n' >> "$dir/../shows.log"; exit 1; fi
    first=1
    for a in "$@"; do
        case "$a" in --*) continue ;; esac
        [ $first = 1 ] || echo
        first=0
        if [ -f "$dir/$a" ]; then
            while IFS= read -r line; do printf '%s\n' "$line"; done <"$dir/$a"
        else
            printf 'Id=%s\nLoadState=not-found\nActiveState=inactive\nWorkingDirectory=\nExecStart=\n' "$a"
        fi
    done
    printf -- '-\n' >> "$dir/../shows.log"
    ;;
start | stop)
    unit="${@: -1}"
    if [ -f "$dir/fail" ]; then echo "Failed to $1 $unit: Access denied" >&2; exit 4; fi
    if [ ! -f "$dir/$unit" ]; then echo "Failed to $1 $unit: Unit $unit not found." >&2; exit 5; fi
    if [ "$1" = start ]; then state=active; else state=inactive; fi
    sed -i "s/^ActiveState=.*/ActiveState=$state/" "$dir/$unit"
    ;;
*)
    echo "Unbekannt: $1" >&2
    exit 1
    ;;
esac
)SH";
} // namespace

TFakeSystemctl::TFakeSystemctl() : FDir("fakesystemctl") {
    FDir.Write("bin/systemctl", kScript);
    ::chmod(Program().c_str(), 0755);
    // Needed even before the first Install: the script reaches its logs through "state/..", a path
    // that resolves only if the folder exists.
    ForceDirectories(FDir.File("state"));
    // Empty logs let the counting methods read a file before the first call.
    FDir.Write("calls.log", "");
    FDir.Write("shows.log", "");
}

TFakeSystemctl::~TFakeSystemctl() {
    if (FPathSet) setenv("PATH", FOldPath.c_str(), 1);
}

void TFakeSystemctl::Install(const std::string& service, bool running, const std::string& workingDirectory,
                             const std::string& execStartPath) {
    std::string exec =
        execStartPath.empty() ? IncludeTrailingSlash(workingDirectory) + service : execStartPath;
    // These lines are what show prints, word for word. ActiveState must stand at the start of its
    // own line, because start and stop replace it there with sed. The whole file is rewritten, so
    // installing a unit again also resets its state to `running`.
    FDir.Write("state/" + service + ".service",
               "Id=" + service + ".service\nLoadState=loaded\nActiveState=" +
                   (running ? "active" : "inactive") + "\nWorkingDirectory=" + workingDirectory +
                   "\nExecStart={ path=" + exec + " ; argv[]=" + exec + " --home " + workingDirectory +
                   " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; "
                   "pid=0 ; code=(null) ; status=0/0 }\n");
}

// From now on show reports the unit as not-found, and start and stop end with exit code 5.
void TFakeSystemctl::Remove(const std::string& service) {
    DeleteFileIfExists(FDir.File("state/" + service + ".service"));
}

// The presence of the file is the switch; its content is not read. show is not affected.
void TFakeSystemctl::SetFailing(bool failing) {
    if (failing)
        FDir.Write("state/fail", "1");
    else
        DeleteFileIfExists(FDir.File("state/fail"));
}

// A delay set with SetShowDelay still passes before the failure.
void TFakeSystemctl::SetShowFailing(bool failing) {
    if (failing)
        FDir.Write("state/showfail", "1");
    else
        DeleteFileIfExists(FDir.File("state/showfail"));
}

void TFakeSystemctl::SetShowDelay(int milliseconds) {
    if (milliseconds > 0) {
        char seconds[32];
        // Seconds for sleep: 1500 becomes "1.500" and 50 becomes "0.050". Without the padding to
        // three digits, 50 would read "0.50", half a second.
        std::snprintf(seconds, sizeof seconds, "%d.%03d", milliseconds / 1000, milliseconds % 1000);
        FDir.Write("state/showdelay", seconds);
    } else {
        DeleteFileIfExists(FDir.File("state/showdelay"));
    }
}

int TFakeSystemctl::ShowsRunning() const {
    int running = 0;
    // Begins minus ends: "+", "+", "-" gives 1.
    for (const std::string& l : SplitString(FDir.Read("shows.log"), '\n'))
        running += l == "+" ? 1 : l == "-" ? -1 : 0;
    return running;
}

// Counts failed shows too, as the script writes "-" before it exits with the error.
int TFakeSystemctl::ShowsEnded() const {
    int ended = 0;
    for (const std::string& l : SplitString(FDir.Read("shows.log"), '\n')) ended += l == "-" ? 1 : 0;
    return ended;
}

int TFakeSystemctl::MostShowsAtOnce() const {
    int running = 0, most = 0;
    for (const std::string& l : SplitString(FDir.Read("shows.log"), '\n')) {
        // Follows the log in order and keeps the peak: "+", "+", "-", "+" goes 1, 2, 1, 2 and
        // gives 2.
        running += l == "+" ? 1 : l == "-" ? -1 : 0;
        most = std::max(most, running);
    }
    return most;
}

std::vector<std::string> TFakeSystemctl::Calls() const {
    std::vector<std::string> r;
    for (const std::string& l : SplitString(FDir.Read("calls.log"), '\n'))
        if (!l.empty()) r.push_back(l);
    return r;
}

// shows.log stays, so the counts of shows go on from before.
void TFakeSystemctl::ClearCalls() {
    FDir.Write("calls.log", "");
}

void TFakeSystemctl::UseOnPath() {
    // The old PATH is saved only once; a second call would otherwise save the fake's own folder as
    // the value to restore.
    if (!FPathSet) {
        const char* p = std::getenv("PATH");
        FOldPath = p ? p : "";
        FPathSet = true;
    }
    // Built from the saved value, so repeated calls do not pile up folders. The change holds for
    // the whole process and the children it starts.
    setenv("PATH", (FDir.File("bin") + ":" + FOldPath).c_str(), 1);
}

} // namespace vyx::test
