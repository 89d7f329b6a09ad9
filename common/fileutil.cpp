/*
 * Reads, writes and lists files through POSIX calls and takes paths apart as plain text. Failure
 * comes back as false or an empty result. The path functions build on each other: SlashPath
 * unifies the separators, NormalizePath removes the dots on the text alone, and PathIsInside
 * compares two paths after their links are resolved. FindPathNoCase joins all of these with
 * ListDirectory to find a file whose spelling differs in case, and checks the base folder before
 * and after its search.
 */
#include "common/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/textutil.h"

namespace vyx {

// A failed open leaves `out` as it was; a read error later on leaves the part read so far in it.
bool ReadFileBytes(const std::string& path, std::string& out) {
    TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    struct stat st;
    // Linux lets a folder be opened for reading, so it has to be turned away here.
    if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    if (st.st_size > 0) out.reserve(size_t(st.st_size));
    char buf[65536];
    // Reads to the end whatever size was reported, so files that report 0, such as those under
    // /proc, arrive complete.
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    return true;
}

// The temporary file lies in the same folder as the target, so the rename stays on one file system
// and replaces the target in one step: a reader sees the old contents or the new, not half of
// them.
bool WriteFileBytes(const std::string& path, std::string_view data, unsigned mode) {
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(std::rand());
    TFileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return false;
    bool ok = WriteAll(fd.Get(), data);
    // The cause is kept at once, because the close and the unlink below may change errno.
    int error = ok ? 0 : errno;
    // The close comes before the rename, so data that fails to reach the disk at close does not
    // replace the good file. An earlier write error takes precedence.
    if (int closeError = fd.Close(); closeError != 0 && ok) {
        ok = false;
        error = closeError;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (ok) error = errno;
    ::unlink(tmp.c_str());
    // the caller reads why (a full disk is named to the user)
    errno = error;
    return false;
}

// With O_APPEND the write goes to the current end of the file, even if another process has
// extended it meanwhile.
bool AppendFileBytes(const std::string& path, std::string_view data) {
    TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return fd && WriteAll(fd.Get(), data);
}

// stat follows links: a link to a regular file counts, a dangling link does not.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates the parents first by calling itself: for "/a/b/c" it goes up to the first folder that
// exists, then makes the missing ones on the way back. An empty path counts as done.
bool ForceDirectories(const std::string& path, std::string* error, unsigned mode) {
    std::string p = ExcludeTrailingSlash(SlashPath(path));
    if (p.empty() || DirectoryExists(p)) return true;
    std::string parent = ExtractFileDir(p);
    if (!parent.empty() && parent != p && !ForceDirectories(parent, error, mode)) return false;
    // EEXIST is no failure yet, since another process may have made the folder after the check
    // above.
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // Something other than a folder holds the name, which mkdir also reports as EEXIST.
    if (!DirectoryExists(p)) {
        errno = ENOTDIR;
        if (error) *error = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

// A file that is already gone counts as deleted.
bool DeleteFileIfExists(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// An existing target file is replaced; a move to another file system fails.
bool RenameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string SlashPath(std::string_view p) {
    std::string r(p);
    std::replace(r.begin(), r.end(), '\\', '/');
    return r;
}

std::string IncludeTrailingSlash(std::string_view p) {
    std::string r(p);
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

// "/srv//" becomes "/srv", but the root "/" keeps its slash.
std::string ExcludeTrailingSlash(std::string_view p) {
    std::string r(p);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string ExtractFileName(std::string_view p) {
    size_t s = p.find_last_of("/\\");
    return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

std::string ExtractFilePath(std::string_view p) {
    size_t s = p.find_last_of("/\\");
    return s == std::string_view::npos ? std::string() : std::string(p.substr(0, s + 1));
}

// "/a" gives "/" and not an empty text, so that callers climbing from folder to folder arrive at
// the root.
std::string ExtractFileDir(std::string_view p) {
    size_t s = p.find_last_of("/\\");
    if (s == std::string_view::npos) return std::string();
    if (s == 0) return "/";
    return std::string(p.substr(0, s));
}

// Only the last dot counts: "a.tar.gz" gives ".gz". A dot in a folder name is not seen.
std::string ExtractFileExt(std::string_view p) {
    std::string name = ExtractFileName(p);
    size_t d = name.rfind('.');
    return d == std::string::npos ? std::string() : name.substr(d);
}

// The folder part is kept unchanged and only the name loses its extension: "/x.d/b.txt" with
// ".bak" gives "/x.d/b.bak". `ext` brings its own dot.
std::string ChangeFileExt(std::string_view p, std::string_view ext) {
    std::string name = ExtractFileName(p);
    std::string dir(p.substr(0, p.size() - name.size()));
    size_t d = name.rfind('.');
    if (d != std::string::npos) name.resize(d);
    return dir + name + std::string(ext);
}

// Leading separators of `b` are dropped, so "/srv" and "/x" give "/srv/x". With an empty `a`, `b`
// comes back unchanged, backslashes included.
std::string JoinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string r = IncludeTrailingSlash(a);
    while (!b.empty() && (b.front() == '/' || b.front() == '\\')) b.remove_prefix(1);
    return r + SlashPath(b);
}

// Works on the text without asking the disk: "/a/./b/../c" gives "/a/c", and an empty path gives
// ".".
std::string NormalizePath(std::string_view in) {
    std::string p = SlashPath(in);
    bool abs = !p.empty() && p[0] == '/';
    std::vector<std::string> parts;
    for (auto& part : SplitString(p, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." removes the part before it. At the root it is dropped ("/../x" gives "/x"),
            // while a relative path keeps it ("../x").
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!abs)
                parts.push_back("..");
            continue;
        }
        parts.push_back(part);
    }
    std::string r = abs ? "/" : "";
    r += JoinStrings(parts, "/");
    if (r.empty()) r = ".";
    return r;
}

// Resolves the links of the longest existing prefix of a normalised absolute path.
static std::string ResolveExisting(const std::string& path) {
    std::string p = NormalizePath(path);
    std::string rest;
    std::string cur = p;
    // realpath fails for a path that does not exist, so names move from the end of `cur` to `rest`
    // until it succeeds. If "/srv/l" links to "/data", a missing "/srv/l/n/x" becomes "/data/n/x".
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(cur.c_str(), buf)) {
            std::string r = buf;
            if (!rest.empty()) r = JoinPath(r, rest);
            return NormalizePath(r);
        }
        // Nothing of the path could be resolved; the normalised text is all there is.
        if (cur == "/" || cur.empty()) return p;
        std::string name = ExtractFileName(cur);
        rest = rest.empty() ? name : name + "/" + rest;
        cur = ExtractFileDir(cur);
    }
}

bool PathIsInside(const std::string& path, const std::string& base) {
    std::string b = ExcludeTrailingSlash(ResolveExisting(base));
    std::string p = ResolveExisting(path);
    if (p == b) return true;
    // The slash after the base keeps "/srv/data2" from counting as inside "/srv/data".
    return StartsStr(IncludeTrailingSlash(b), p);
}

std::string FindPathNoCase(const std::string& base, std::string_view relative) {
    std::string rel = SlashPath(relative);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    std::string b = ExcludeTrailingSlash(base);
    std::string exact = NormalizePath(JoinPath(b, rel));
    // A path that climbs out with ".." ends here, before any folder is scanned.
    if (!PathIsInside(exact, b)) return std::string();
    if (PathExists(exact)) return exact;
    // One scan per folder level, ignoring case.
    std::string cur = b;
    // The exact name is tried at each level first, and the folder is scanned only if that is
    // missing: "Img/Logo.PNG" can so find "img/logo.png".
    for (auto& part : SplitString(NormalizePath("/" + rel).substr(1), '/')) {
        if (part.empty()) continue;
        std::string next = cur + "/" + part;
        if (!PathExists(next)) {
            bool found = false;
            // The list is sorted, so of "LOGO" and "Logo" the same one is found on each run, here
            // "LOGO".
            for (auto& e : ListDirectory(cur)) {
                if (Utf8LowerCase(e.Name) == Utf8LowerCase(part)) {
                    next = cur + "/" + e.Name;
                    found = true;
                    break;
                }
            }
            if (!found) return std::string();
        }
        cur = next;
    }
    // A name found by the scan may be a link that leads out of the base, so the result is checked
    // again.
    if (!PathIsInside(cur, b)) return std::string();
    return cur;
}

// A folder that cannot be opened gives the same empty list as an empty one.
std::vector<TDirEntry> ListDirectory(const std::string& folder) {
    std::vector<TDirEntry> r;
    DIR* d = opendir(folder.c_str());
    if (!d) return r;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        TDirEntry entry;
        entry.Name = name;
        entry.IsHidden = name[0] == '.';
        if (e->d_type == DT_DIR) {
            entry.IsDir = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            entry.IsDir = DirectoryExists(folder + "/" + name);
        }
        r.push_back(std::move(entry));
    }
    closedir(d);
    // Names equal but for case are ordered by their bytes, which gives them a fixed order.
    std::sort(r.begin(), r.end(), [](const TDirEntry& a, const TDirEntry& b) {
        std::string la = Utf8LowerCase(a.Name), lb = Utf8LowerCase(b.Name);
        return la != lb ? la < lb : a.Name < b.Name;
    });
    return r;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    std::string n = Utf8LowerCase(name), m = Utf8LowerCase(mask);
    // "*.*" also matches names without a dot, which the loop below would refuse.
    if (m == "*.*" || m == "*") return true;
    // iterative wildcard match
    size_t ni = 0, mi = 0, star = std::string::npos, mark = 0;
    while (ni < n.size()) {
        if (mi < m.size() && (m[mi] == '?' || m[mi] == n[ni])) {
            ++ni;
            ++mi;
        } else if (mi < m.size() && m[mi] == '*') {
            // Remembers the star and the place in the name; the star first stands for nothing.
            star = mi++;
            mark = ni;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one character more and the rest of the mask is
            // tried again. For "a.b.txt" and "*.txt" the first dot matches, "b" does not, and the
            // search goes on to the second dot.
            mi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (mi < m.size() && m[mi] == '*') ++mi;
    // "*." at the end matches names without extension, as on the original's file system
    if (mi + 1 == m.size() && m[mi] == '.') return n.find('.') == std::string::npos;
    return mi == m.size();
}

// A TMPDIR that is set but empty counts as not set.
std::string TempDirectory() {
    const char* t = getenv("TMPDIR");
    std::string r = (t && *t) ? t : "/tmp";
    return ExcludeTrailingSlash(r);
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so one byte is left free for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    return buf;
}

} // namespace vyx
