/*
 * Reads memory figures from the text files under /proc; a missing figure gives 0.
 */
#include "support/procstat.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vyx::test {

double ResidentMB(pid_t pid) {
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/statm" : "/proc/self/statm";
    std::ifstream in(path);
    long pages = 0, resident = 0;
    if (!(in >> pages >> resident)) resident = 0;
    // The second field of statm counts pages: 25600 pages of 4096 bytes give 100 MB.
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

long PeakResidentKiB(bool reset) {
    // Writing 5 sets the peak back to the current resident size. The temporary stream closes at
    // the end of this statement, so the reset is done before status is read.
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

} // namespace vyx::test
