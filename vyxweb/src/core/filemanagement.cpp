/*
 * Turns paths from callers into absolute paths under the program folder and does the file work on
 * them: creating, emptying, listing and reading. ResolveAppPath is the common base; FindAppPath
 * and ClearFolder also normalize its result and check that it lies inside the program folder.
 * Share paths take another way, through a resolver that other code installs, and an empty answer
 * means that the share is not available.
 */
#include "core/filemanagement.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"

namespace vyx {

namespace {
// Guards gUNCResolver, which may be replaced while other threads resolve paths.
std::mutex gUNCLock;
std::function<std::string(const std::string&)> gUNCResolver;

bool IsUNC(std::string_view p) {
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// Removes the file or folder; what could not be removed is added to `failed` with its reason.
bool RemoveTree(const std::string& path, std::vector<std::string>& failed) {
    struct stat st;
    // lstat looks at a symbolic link itself, so the link is removed and its target is left alone.
    // An entry that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    bool ok;
    if (S_ISDIR(st.st_mode)) {
        bool inner = true;
        // The recursive call stands before "&& inner", so the remaining entries are still tried
        // after one has failed.
        for (auto& e : ListDirectory(path)) inner = RemoveTree(path + "/" + e.Name, failed) && inner;
        ok = ::rmdir(path.c_str()) == 0;
        // a folder that keeps entries which could not go is named by them alone
        if (!ok && !inner) return false;
    } else {
        ok = ::unlink(path.c_str()) == 0;
    }
    if (!ok) failed.push_back(path + " (" + std::strerror(errno) + ")");
    return ok;
}
} // namespace

void SetUNCResolver(std::function<std::string(const std::string&)> resolver) {
    std::lock_guard<std::mutex> l(gUNCLock);
    gUNCResolver = std::move(resolver);
}

std::string ResolveUNCPath(const std::string& path) {
    std::function<std::string(const std::string&)> r;
    {
        std::lock_guard<std::mutex> l(gUNCLock);
        // Copied under the lock and called after it is released, so a slow resolver does not block
        // others and may itself call SetUNCResolver.
        r = gUNCResolver;
    }
    return r ? r(path) : std::string();
}

std::string ResolveAppPath(std::string_view path) {
    const std::string& p = ProgramFolder();
    std::string s = SlashPath(path);
    // ProgramFolder ends with a slash, hence the second test for the folder written without one.
    // Any other path counts as relative, even with a leading slash: "/html/a.css" becomes the
    // program folder plus "html/a.css". Nothing is normalized here.
    if (StartsStr(p, s) || s + "/" == p) return s;
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) s.erase(0, 1);
    return p + s;
}

std::string AppRelativePath(std::string_view path) {
    const std::string& p = ProgramFolder();
    std::string s = SlashPath(path);
    if (StartsStr(p, s)) return ReplaceAllText(s, p, "");
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    return s;
}

std::string FindAppPath(std::string_view path) {
    std::string abs = NormalizePath(ResolveAppPath(path));
    const std::string base = ExcludeTrailingSlash(ProgramFolder());
    if (!PathIsInside(abs, base)) return std::string();
    // The extra 1 skips the slash: with base "/srv/app", the path "/srv/app/html/x" gives
    // "html/x". The base itself gives an empty rest.
    std::string rel = abs.size() > base.size() ? abs.substr(base.size() + 1) : std::string();
    return FindPathNoCase(base, rel);
}

void CheckFileExists(const std::string& path) {
    if (!FileExists(path)) throw std::runtime_error("Datei nicht gefunden: " + path);
}

void ClearFile(std::string_view path) {
    std::string full = ResolveAppPath(path);
    ForceDirectories(ExtractFileDir(full));
    // Unlinking first makes a new file: a process that still has the old one open keeps its
    // content, and a symbolic link is replaced instead of written through.
    if (PathExists(full) && ::unlink(full.c_str()) != 0)
        throw std::runtime_error("Datei konnte nicht geleert werden: " + full);
    if (!WriteFileBytes(full, "", 0640))
        throw std::runtime_error("Datei konnte nicht geleert werden: " + full);
}

void ClearFolder(std::string_view path) {
    std::string full = NormalizePath(ResolveAppPath(path));
    std::string base = ExcludeTrailingSlash(ProgramFolder());
    // The program folder is compared both as it stands and normalized, because full is normalized
    // and the two spellings may differ.
    if (full == "/" || full == base || !PathIsInside(full, base) ||
        ExcludeTrailingSlash(full) == ExcludeTrailingSlash(NormalizePath(base))) {
        TryWriteLog("Ordner wird nicht geleert: " + full, 3);
        return;
    }
    if (!DirectoryExists(full)) return;
    std::vector<std::string> failed;
    // The folder itself stays. Failures are collected, so one stuck entry does not end the
    // clearing.
    for (auto& e : ListDirectory(full)) RemoveTree(full + "/" + e.Name, failed);
    for (const std::string& f : failed) TryWriteLog("Konnte nicht gelöscht werden: " + f, 3);
}

bool EnsureFolder(std::string_view path) {
    std::string full;
    if (IsUNC(path)) {
        full = ResolveUNCPath(std::string(path));
        if (full.empty()) {
            TryWriteLog("Ordner konnte nicht erstellt werden: " + std::string(path) +
                            " - Fehler: Netzwerkfreigabe nicht verbunden",
                        3);
            return false;
        }
    } else {
        full = ResolveAppPath(path);
    }
    std::string error;
    if (!ForceDirectories(full, &error)) {
        TryWriteLog("Ordner konnte nicht erstellt werden: " + full + " - Fehler: " + error, 3);
        return false;
    }
    return DirectoryExists(full);
}

// Appends to the list without clearing it. The mask and the hidden test apply to folders too: one
// that fails either is neither listed nor entered, even with recursive set.
void ListFiles(std::string_view folder, std::vector<std::string>& list, bool recursive, std::string_view mask,
               bool includeFolders, bool includeHidden, bool includeSystem) {
    (void)includeSystem; // no system entries on this file system
    std::string dir = IsUNC(folder) ? ResolveUNCPath(std::string(folder)) : SlashPath(folder);
    if (dir.empty()) return;
    dir = ExcludeTrailingSlash(dir);
    for (auto& e : ListDirectory(dir)) {
        if (e.IsHidden && !includeHidden) continue;
        if (!MatchesMask(e.Name, mask)) continue;
        std::string full = dir + "/" + e.Name;
        if (e.IsDir) {
            if (includeFolders) list.push_back(full);
            if (recursive)
                ListFiles(full, list, recursive, mask, includeFolders, includeHidden, includeSystem);
        } else {
            list.push_back(full);
        }
    }
}

std::string ReadTextFile(const std::string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) throw std::runtime_error("Datei nicht gefunden: " + path);
    std::string text = DecodeTextBytes(bytes);
    std::string out;
    out.reserve(text.size() + 16);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Drops the CR of a line that already ended in CR LF, so it is not doubled: "a\r\nb"
        // becomes "a\r\nb\r\n". Empty text stays empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line;
        out += "\r\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

namespace {
std::string RelativeForLevel(std::string_view path) {
    std::string s = SlashPath(path);
    const std::string& p = ProgramFolder();
    if (StartsText(p, s))
        s = s.substr(p.size());
    else if (!s.empty() && s[0] == '/')
        s.erase(0, 1);
    return s;
}

// Takes the first folder name behind the prefix: "templates/admin/x.html" gives "admin", while
// "templates/x.html" has no folder there and gives an empty string. The caller must make sure that
// rel starts with prefix.
std::string FolderAfter(const std::string& rel, const std::string& prefix) {
    std::string rest = rel.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::string();
    return rest.substr(0, slash);
}
} // namespace

std::string UserlevelFromTemplatePath(std::string_view path) {
    std::string rel = RelativeForLevel(path);
    if (StartsStr("templates/", rel)) return FolderAfter(rel, "templates/");
    if (StartsStr("custom/", rel)) return FolderAfter(rel, "custom/");
    throw std::runtime_error("Userlevel konnte aus Pfad " + std::string(path) + " nicht ermittelt werden.");
}

std::string UserlevelFromHtmlPath(std::string_view path) {
    std::string rel = RelativeForLevel(path);
    // The first "html/" anywhere counts, so "custom/a/html/user/x.html" gives "user". A path
    // without it gives an empty string, where UserlevelFromTemplatePath throws for an unknown
    // path.
    size_t at = rel.find("html/");
    if (at == std::string::npos) return std::string();
    return FolderAfter(rel.substr(at), "html/");
}

} // namespace vyx
