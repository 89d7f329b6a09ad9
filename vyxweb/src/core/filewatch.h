#pragma once
// Change notices of folders (inotify): a copy of a file kept in memory stays valid while the count of
// notices of its folder is what it was when the copy was checked, so that a kept file needs no stat
// per request and a change is noticed at the next request.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vyx {

struct TFolderWatch {
    // Notices of the folder so far: a file in it was written, replaced, moved, removed or changed its
    // attributes; also counted when the folder itself went away or notices were lost.
    std::atomic<uint64_t> Changes{0};
};

// The watch of a folder (one per folder, shared); none when no watch can be set (then the caller
// checks the file itself).
std::shared_ptr<TFolderWatch> WatchFolder(const std::string& folder);
// Counts the notices the system has queued up to now. Called before a kept copy is trusted; without
// a notice it is one read that returns at once.
void TakeFolderNotices();

} // namespace vyx
