#pragma once
// Whether a machine user still holds the right its API token was issued for: SYNC_COMMAND for the
// command sync, API_USER for the API v1. Read from the user table through a short cache, so that a
// right taken away ends every request and connection of its tokens within the cache's age.

#include <chrono>
#include <string>

namespace vyx {

enum class TSyncRight { CommandSync, Api };

// True while the user (compared without regard to case) exists and holds the right.
bool HasSyncRight(const std::string& benutzer, TSyncRight right);
// The longest time an answer is reused (default and upper bound 10 s; 0 reads the table every time).
void SetSyncRightCacheAge(std::chrono::milliseconds age);
void ClearSyncRightCache();

} // namespace vyx
