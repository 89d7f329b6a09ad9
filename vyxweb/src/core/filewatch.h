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
// a notice it is one read that returns at once. On a thread whose loop counts the notices as they
// arrive (see below) it does nothing: the loop has counted every notice before it reads a request
// that follows it.
void TakeFolderNotices();

// The descriptor the notices arrive on (opened at the first call), -1 when there is none. A network
// loop waits for it to become readable and then calls CountFolderNotices.
int FolderNoticeDescriptor();
// Counts the notices queued up to now, on any thread. A thread that finds none while another one is
// counting the ones it took waits until they are counted.
void CountFolderNotices();
// Whether this thread's loop counts the notices as they arrive (TakeFolderNotices does nothing then).
void SetFolderNoticesCountedByLoop(bool byLoop);

} // namespace vyx
