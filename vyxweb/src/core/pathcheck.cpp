/*
 * Decides whether a path lies below a folder once links are followed, and finds files whose names
 * differ from the request in case. Path and base both go through RealPathOf, the base by way of
 * the cache in RealBase, before Within compares them as text. FindBelowNoCase ends in LiesInside,
 * so a name that leads out of the base through a link gives an empty result.
 */
#include "core/pathcheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"

namespace vyx {

namespace {
// base must have no trailing slash. The character behind it has to be a slash, so /srv/docs/x is
// not within /srv/doc; the root is the exception, as it ends in its own slash.
bool Within(const std::string& real, const std::string& base) {
    return real == base || (real.size() > base.size() && real.compare(0, base.size(), base) == 0 &&
                            (base == "/" || real[base.size()] == '/'));
}
} // namespace

std::string RealPathOf(const std::string& path) {
    // A normalised absolute path that the kernel resolves without following a link is its own real
    // path: one lookup instead of three (and no /proc).
    if (!path.empty() && path[0] == '/' && path.find('\\') == std::string::npos &&
        NormalizePath(path) == path) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        TFileDescriptor fd(int(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
        if (fd) return path;
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        // A link on the way (ELOOP), or no openat2: resolved below.
    }
    TFileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::string();
    char link[64], buf[PATH_MAX];
    // This link names the object that was opened, with the links on the way already followed.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    fd.Reset();
    if (n <= 0) {
        char* r = ::realpath(path.c_str(), buf);
        return r ? std::string(r) : std::string();
    }
    // readlink writes no terminating zero, so n gives the length.
    return std::string(buf, size_t(n));
}

std::string RealBase(const std::string& base) {
    // Per thread: no lock on the request path.
    thread_local std::map<std::string, std::string> bases;
    std::string key = ExcludeTrailingSlash(base);
    auto it = bases.find(key);
    if (it != bases.end()) return it->second;
    std::string real = RealPathOf(key);
    if (real.empty()) return NormalizePath(key); // missing: not kept
    // With 65 bases stored, the next new one empties the map first, which bounds its size in each
    // thread.
    if (bases.size() > 64) bases.clear();
    bases[key] = real;
    return real;
}

bool LiesInside(const std::string& path, const std::string& base) {
    // The longest existing prefix, resolved; the missing rest is taken as written.
    std::string cur = NormalizePath(path), rest;
    std::string real;
    for (;;) {
        real = RealPathOf(cur);
        if (!real.empty() || cur == "/" || cur.empty() || cur == ".") break;
        std::string name = ExtractFileName(cur);
        // Builds the rest from the back. If only /srv/doc exists, /srv/doc/new/a.txt gives the
        // rest a.txt, then new/a.txt, and the real path of /srv/doc is put in front of it.
        if (!rest.empty()) rest.insert(0, 1, '/');
        rest.insert(0, name);
        cur = ExtractFileDir(cur);
        if (cur.empty()) cur = "/";
    }
    if (real.empty()) return false;
    if (!rest.empty()) real = NormalizePath(real + "/" + rest);
    return Within(real, ExcludeTrailingSlash(RealBase(base)));
}

std::string FindBelowNoCase(const std::string& base, std::string_view relative) {
    std::string b = ExcludeTrailingSlash(base);
    std::string rel = SlashPath(relative);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    std::string exact = NormalizePath(b + "/" + rel);
    if (!Within(exact, NormalizePath(b))) return std::string();
    struct stat st;
    if (::stat(exact.c_str(), &st) == 0) return LiesInside(exact, b) ? exact : std::string();
    std::string cur = NormalizePath(b);
    std::string relNorm = exact.size() > cur.size() ? exact.substr(cur.size() + 1) : std::string();
    for (auto& part : SplitString(relNorm, '/')) {
        if (part.empty()) continue;
        std::string next = cur + "/" + part;
        // lstat counts a link as present even when its target is missing. The directory is listed
        // only for a part whose exact name is absent, and the first entry equal in lower case
        // wins.
        if (::lstat(next.c_str(), &st) != 0) {
            bool found = false;
            std::string want = Utf8LowerCase(part);
            for (auto& e : ListDirectory(cur)) {
                if (Utf8LowerCase(e.Name) == want) {
                    next = cur + "/" + e.Name;
                    found = true;
                    break;
                }
            }
            if (!found) return std::string();
        }
        cur = next;
    }
    return LiesInside(cur, b) ? cur : std::string();
}

} // namespace vyx
