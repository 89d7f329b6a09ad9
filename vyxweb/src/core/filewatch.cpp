#include "core/filewatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace vyx {

namespace {
// More watches than this are not set (each costs the system a little memory).
constexpr size_t kMaxWatches = 8192;
constexpr uint32_t kNoticeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct TWatches {
    std::mutex Lock;
    int Fd = -2; // -2: not opened yet, -1: not available
    std::unordered_map<std::string, std::pair<int, std::shared_ptr<TFolderWatch>>> ByFolder;
    std::unordered_map<int, std::pair<std::string, std::shared_ptr<TFolderWatch>>> ByDescriptor;
};

TWatches& Watches() {
    static TWatches w;
    return w;
}

std::atomic<int> gFd{-2};
thread_local bool tCountedByLoop = false;

// The descriptor (the lock held).
int OpenDescriptor(TWatches& w) {
    if (w.Fd == -2) {
        w.Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        gFd.store(w.Fd, std::memory_order_release);
    }
    return w.Fd;
}
} // namespace

int FolderNoticeDescriptor() {
    TWatches& w = Watches();
    std::lock_guard<std::mutex> l(w.Lock);
    return OpenDescriptor(w);
}

void SetFolderNoticesCountedByLoop(bool byLoop) {
    tCountedByLoop = byLoop;
}

std::shared_ptr<TFolderWatch> WatchFolder(const std::string& folder) {
    TWatches& w = Watches();
    std::lock_guard<std::mutex> l(w.Lock);
    if (OpenDescriptor(w) < 0) return nullptr;
    auto it = w.ByFolder.find(folder);
    if (it != w.ByFolder.end()) return it->second.second;
    if (w.ByFolder.size() >= kMaxWatches) return nullptr;
    int wd = ::inotify_add_watch(w.Fd, folder.c_str(), kNoticeMask | IN_ONLYDIR);
    if (wd < 0) return nullptr;
    // the same folder under another name shares the descriptor
    auto same = w.ByDescriptor.find(wd);
    if (same != w.ByDescriptor.end()) return same->second.second;
    auto watch = std::make_shared<TFolderWatch>();
    w.ByFolder.emplace(folder, std::make_pair(wd, watch));
    w.ByDescriptor.emplace(wd, std::make_pair(folder, watch));
    return watch;
}

void TakeFolderNotices() {
    if (!tCountedByLoop) CountFolderNotices();
}

void CountFolderNotices() {
    const int fd = gFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    alignas(inotify_event) char buf[4096];
    // read and counted under the lock: a read that finds nothing comes after the counting of what an
    // earlier read took
    TWatches& w = Watches();
    std::lock_guard<std::mutex> l(w.Lock);
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                for (auto& [wd, entry] : w.ByDescriptor) entry.second->Changes.fetch_add(1);
                continue;
            }
            auto it = w.ByDescriptor.find(e->wd);
            if (it == w.ByDescriptor.end()) continue;
            it->second.second->Changes.fetch_add(1);
            if (e->mask & IN_IGNORED) {
                // the folder went away: a folder of that name is watched anew when asked for
                w.ByFolder.erase(it->second.first);
                w.ByDescriptor.erase(it);
            }
        }
    }
}

} // namespace vyx
