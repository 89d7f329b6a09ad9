/*
 * Lists log files and deletes old ones, working through open folder handles instead of rebuilt
 * paths. OpenFolder turns a folder into a stream that closes itself, and both deleting functions
 * refuse a folder that is itself a link. DeleteOldArchivedLogs collects the subfolders first and
 * then runs DeleteFilesOlderThan on each.
 */
#include "vyxkonfig/logfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"

namespace vyx {

namespace {
struct TDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Entries of a folder opened without following a link at its end.
std::unique_ptr<DIR, TDirCloser> OpenFolder(const std::string& folder, bool followLink = false) {
    TFileDescriptor fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!fd)
        throw std::runtime_error("Das Verzeichnis " + folder +
                                 " kann nicht gelesen werden: " + std::strerror(errno));
    DIR* d = ::fdopendir(fd.Get());
    if (!d)
        throw std::runtime_error("Das Verzeichnis " + folder +
                                 " kann nicht gelesen werden: " + std::strerror(errno));
    fd.Release(); // the folder stream owns it now
    return std::unique_ptr<DIR, TDirCloser>(d);
}

// "*.*" has to be caught here so that names without a dot count as well.
bool MatchesAll(const std::string& mask) {
    return mask == "*" || mask == "*.*";
}
} // namespace

std::vector<std::string> ListLogFiles(const std::string& Folder) {
    std::vector<std::string> names;
    auto d = OpenFolder(Folder, true);
    while (dirent* e = ::readdir(d.get())) {
        struct stat st;
        // Flag 0 follows links, so a link to a regular file is listed, unlike in the deleting
        // functions.
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
    return names;
}

int DeleteFilesOlderThan(int Days, const std::string& Folder, const std::string& Mask, time_t Now) {
    // Days is widened before the multiplication, so large values do not overflow int. 30 days give
    // Now - 2592000 seconds.
    time_t limit = Now - time_t(Days) * 86400;
    auto d = OpenFolder(Folder);
    int fd = ::dirfd(d.get());
    int deleted = 0;
    while (dirent* e = ::readdir(d.get())) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!MatchesAll(Mask) && !MatchesMask(e->d_name, Mask)) continue;
        // A file written exactly at the limit is kept; one second older and it goes.
        if (st.st_mtime >= limit) continue;
        // Relative to the open folder, so the file is removed from the folder that was read even
        // if its path is renamed meanwhile.
        if (::unlinkat(fd, e->d_name, 0) != 0)
            throw std::runtime_error("Die Datei " + IncludeTrailingSlash(Folder) + e->d_name +
                                     " konnte nicht gelöscht werden: " + std::strerror(errno));
        ++deleted;
    }
    return deleted;
}

int DeleteOldArchivedLogs(const std::string& ArchiveFolder, time_t Now) {
    std::vector<std::string> subfolders;
    {
        auto d = OpenFolder(ArchiveFolder);
        while (dirent* e = ::readdir(d.get())) {
            std::string n = e->d_name;
            // Without this the archive folder itself and its parent would be cleared as
            // subfolders.
            if (n == "." || n == "..") continue;
            struct stat st;
            if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                subfolders.push_back(n);
        }
    }
    // Gives a fixed order, since readdir promises none; an error stops the run at that subfolder.
    std::sort(subfolders.begin(), subfolders.end());
    int deleted = 0;
    for (const std::string& sub : subfolders)
        deleted += DeleteFilesOlderThan(30, IncludeTrailingSlash(ArchiveFolder) + sub, "*.*", Now);
    return deleted;
}

} // namespace vyx
