#pragma once
// What the benchmarks read of a process from /proc: resident memory and its peak.

#include <sys/types.h>

namespace vyx::test {

// Resident memory of a process (0: this one) in MB.
double ResidentMB(pid_t pid = 0);
// Peak resident memory of this process in KiB (VmHWM), after resetting the peak when `reset`.
long PeakResidentKiB(bool reset);

} // namespace vyx::test
