#pragma once
// Fast containment checks for served files: a file's real path (links resolved) by one open and one
// readlink, the real paths of the base folders kept once resolved.

#include <string>
#include <string_view>

namespace vyx {

// The real path of an existing file or folder; empty when it does not exist.
std::string RealPathOf(const std::string& path);
// The real path of a base folder (kept after the first call; the folder itself when it is missing).
std::string RealBase(const std::string& base);
// True when the path lies in base (or is base), links resolved; a missing path is judged by the
// real path of its longest existing prefix.
bool LiesInside(const std::string& path, const std::string& base);
// The existing entry below base for a relative path, looked up without regard to case (exact name
// first, then one scan of each folder); empty when none exists or the result leaves base.
std::string FindBelowNoCase(const std::string& base, std::string_view relative);

} // namespace vyx
