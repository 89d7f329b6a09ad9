#pragma once
// Entity tags and conditional GET, shared by the file routes of the core and the subsystems.

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace vyx {

// True when an If-None-Match header names the tag (weak or strong) or is "*".
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag);

// "<size>-<modification time in ns>" in hex: changes whenever a file is replaced or written.
std::string FileVersionTag(const struct stat& st);

} // namespace vyx
