#pragma once
// A write that failed for lack of space is named to the user: 507 with its German text.

#include <string>

namespace vyx {

inline constexpr const char* kDiskFullText = "Auf dem Server ist kein Speicherplatz mehr frei.";

// The error number of a failed write says the disk (or the quota) is full.
bool IsDiskFull(int error);
// With a full disk: logs `what` at level 3 and raises the refusal 507 with kDiskFullText; otherwise
// raises std::runtime_error(what).
[[noreturn]] void RaiseWriteFailure(const std::string& what, int error);

} // namespace vyx
