/*
 * Maps Windows share paths to local folders through the shares listed in unc.ini. No connection is
 * opened here: a share counts as connected when the folder named as its mount point exists. The
 * list is read once, at service start or on the first access that needs it, and is kept in memory
 * under one lock. Resolving a path means finding its share, checking the mount point and appending
 * the remaining parts to it.
 */
#include "dokumente/unc.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

namespace {

// Recursive because EnsureUNCAccess calls InitUNCConnections while already holding it. It guards
// the two variables below.
std::recursive_mutex gLock;
bool gRead = false;
std::vector<TUNCConnection> gShares;

bool IsUNC(std::string_view p) {
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// The parts of a share path after "\\" ("/" taken as "\"), empty parts dropped.
std::vector<std::string> UNCParts(const std::string& path) {
    // Needs a path that begins with two separators. "\\srv\data/a\\b" gives "srv", "data", "a",
    // "b".
    std::vector<std::string> parts;
    for (auto& p : SplitString(ReplaceAll(path.substr(2), "/", "\\"), '\\'))
        if (!p.empty()) parts.push_back(p);
    return parts;
}

// The share of the list whose Path holds the path (whole parts, without regard to case), and the
// parts of the path below it.
const TUNCConnection* ShareOf(const std::string& path, std::vector<std::string>* rest) {
    // The first match in list order wins. A share "\\srv\data" holds "\\SRV\Data\x\y" with the
    // rest "x", "y", but not "\\srv\database". The caller must hold the lock, and the pointer is
    // valid only as long as the list does not change.
    if (!IsUNC(path)) return nullptr;
    std::vector<std::string> parts = UNCParts(path);
    for (auto& s : gShares) {
        std::vector<std::string> own = UNCParts(s.Path);
        if (own.size() < 2 || own.size() > parts.size()) continue;
        bool match = true;
        for (size_t i = 0; i < own.size() && match; ++i) match = SameText(own[i], parts[i]);
        if (!match) continue;
        if (rest) rest->assign(parts.begin() + own.size(), parts.end());
        return &s;
    }
    return nullptr;
}

// With the mount point "/mnt/data/", "\\srv\data\a\b" becomes "/mnt/data/a/b". Empty means that no
// share matches, that it has no mount point or that the path is refused; whether the target exists
// is not checked. The caller must hold the lock.
std::string LocalPathLocked(const std::string& path) {
    std::vector<std::string> rest;
    const TUNCConnection* s = ShareOf(path, &rest);
    if (!s || s->MountPoint.empty()) return std::string();
    std::string local = ExcludeTrailingSlash(SlashPath(s->MountPoint));
    for (auto& part : rest) {
        if (part == "." || part == "..") return std::string(); // never leaves the mount point
        local += "/" + part;
    }
    return local;
}

// What the system says of the share's folder, in the codes of a network connection.
uint32_t MountPointState(const std::string& mountPoint) {
    // The numbers must agree with the switch in ConnectShareLocked, which turns them into log
    // messages. 0 stands for an existing directory; something that exists but is no directory
    // gives 67.
    if (mountPoint.empty()) return 67;
    struct stat st;
    if (::stat(mountPoint.c_str(), &st) != 0) {
        switch (errno) {
        case ENOENT:
            return 53;
        case EACCES:
        case EPERM:
            return 5;
        case ENOTDIR:
        case ENAMETOOLONG:
            return 67;
        default:
            return uint32_t(errno);
        }
    }
    return S_ISDIR(st.st_mode) ? 0 : 67;
}

// Only checks the mount point and logs the outcome. The user name goes no further than the log,
// and setting `Connected` is left to the callers.
bool ConnectShareLocked(TUNCConnection& share) {
    const std::string& path = share.Path;
    if (!share.MountPoint.empty() && DirectoryExists(share.MountPoint)) {
        TryWriteLog("UNC-Pfad bereits zugänglich: " + path, 6);
        return true;
    }
    TryWriteLog("Verbinde mit UNC-Pfad: " + path + " (Benutzer: " + share.Username + ")", 7);
    // Looks again with stat to learn the reason; 0 is still possible if the folder has appeared
    // since the check above.
    uint32_t result = MountPointState(share.MountPoint);
    switch (result) {
    case 0:
        TryWriteLog("UNC-Verbindung erfolgreich: " + path, 7);
        return true;
    case 5:
        TryWriteLog("Zugriff verweigert auf: " + path, 3);
        return false;
    case 53:
        TryWriteLog("Netzwerkpfad nicht gefunden: " + path, 3);
        return false;
    case 67:
        TryWriteLog("Ungültiger Netzwerkname: " + path, 3);
        return false;
    default:
        TryWriteLog("Fehler beim Verbinden mit " + path + " - Code: " + std::to_string(result), 3);
        return false;
    }
}

// One section of unc.ini into the list; raises on a password that cannot be read or protected.
void ReadShare(TIniFile& ini, const std::string& section, int& count, int& success) {
    std::string path = ini.ReadString(section, "Path", "");
    if (path.empty()) return;
    TUNCConnection c;
    c.Path = path;
    c.MountPoint = ini.ReadString(section, "MountPoint", "");
    c.Username = ini.ReadString(section, "Username", "");
    // An encrypted password takes precedence. A plain one is used and then replaced in the file by
    // its encrypted form; the plain key is deleted only after the new one is written, so a failure
    // to encrypt leaves it in place.
    if (ini.ValueExists(section, "Password_enc")) {
        c.Password = DPAPIUnprotect(ini.ReadString(section, "Password_enc", ""));
    } else {
        c.Password = ini.ReadString(section, "Password", "");
        if (!c.Password.empty()) {
            ini.WriteString(section, "Password_enc", DPAPIProtect(c.Password, true));
            ini.DeleteKey(section, "Password");
        }
    }
    // Added before the connection is tried, so a share that is unreachable now can still be found
    // and retried by EnsureUNCAccess. A password error above throws earlier, and that section is
    // neither listed nor counted.
    gShares.push_back(c);
    ++count;
    TUNCConnection& added = gShares.back();
    if (ConnectShareLocked(added)) {
        added.Connected = true;
        added.LastError = 0;
        ++success;
    }
}

} // namespace

void InitUNCConnections() {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (gRead) return;
    // Set before reading, so a missing or faulty file is not read again on each access;
    // ResetUNCConnections allows a new attempt.
    gRead = true;
    std::string file = FindAppPath("unc.ini");
    if (file.empty() || !FileExists(file)) return;
    TryWriteLog("unc.ini vorhanden, UNC-Pfade werden initialisiert.", 6);
    int count = 0, success = 0;
    try {
        TIniFile ini(file);
        for (auto& section : ini.ReadSections()) {
            if (!StartsText("Share", section)) continue;
            // one bad section (a password protected on another machine) does not stop the others
            try {
                ReadShare(ini, section, count, success);
            } catch (const std::exception& e) {
                TryWriteLog("Fehler beim Mappen der UNC-Pfade: " + std::string(e.what()), 3);
            }
        }
    } catch (const std::exception& e) {
        TryWriteLog("Fehler beim Mappen der UNC-Pfade: " + std::string(e.what()), 3);
    }
    if (count == 0)
        TryWriteLog("Keine UNC-Pfade in unc.ini konfiguriert", 6);
    else
        TryWriteLog("UNC-Verbindungen: " + std::to_string(success) + " von " + std::to_string(count) +
                        " erfolgreich",
                    6);
}

// Only the full path of a listed share matches, not a folder below it, and a listed share keeps
// its own user and password. An unlisted path has no mount point, so the check ends with code 67
// and false.
bool ConnectUNCShare(const std::string& path, const std::string& user, const std::string& password) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    for (auto& s : gShares)
        if (SameText(s.Path, path)) return ConnectShareLocked(s);
    TUNCConnection none;
    none.Path = path;
    none.Username = user;
    none.Password = password;
    return ConnectShareLocked(none);
}

// "\\srv\data\a\b" gives "\\srv\data"; a path with a server but no share name gives an empty text.
std::string UNCShareRoot(const std::string& path) {
    if (!IsUNC(path)) return std::string();
    std::vector<std::string> parts = UNCParts(path);
    if (parts.size() < 2) return std::string();
    return "\\\\" + parts[0] + "\\" + parts[1];
}

// True for a share path means that its folder or at least the share's mount point exists, not that
// the file is there. Other paths need no share and pass at once.
bool EnsureUNCAccess(const std::string& path) {
    if (!IsUNC(path)) return true;
    std::string root = UNCShareRoot(path);
    if (root.empty()) {
        TryWriteLog("Ungültiger UNC-Pfad: " + path, 3);
        return false;
    }
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (!gRead) InitUNCConnections();
    // The cast is allowed because the list itself is not const; the lock held here covers the
    // change to `Connected`.
    TUNCConnection* share = const_cast<TUNCConnection*>(ShareOf(path, nullptr));
    if (!share) {
        TryWriteLog("UNC-Pfad nicht in unc.ini konfiguriert: " + path, 3);
        return false;
    }
    std::string local = LocalPathLocked(path);
    // Not enough for files or folders yet to be created; for those the mount point itself decides
    // below.
    if (!local.empty() && DirectoryExists(local)) return true;
    if (ConnectShareLocked(*share)) {
        share->Connected = true;
        return true;
    }
    return false;
}

// Also empty for a path that is no share path, although EnsureUNCAccess accepts it.
std::string UNCLocalPath(const std::string& path) {
    if (!EnsureUNCAccess(path)) return std::string();
    std::lock_guard<std::recursive_mutex> l(gLock);
    return LocalPathLocked(path);
}

// Returns a copy, so callers can read it without the lock.
std::vector<TUNCConnection> UNCConnections() {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return gShares;
}

// The file is read again by the next InitUNCConnections, which EnsureUNCAccess calls itself when
// needed.
void ResetUNCConnections() {
    std::lock_guard<std::recursive_mutex> l(gLock);
    gShares.clear();
    gRead = false;
}

void RegisterUNC(Tvyxwebservice& service) {
    // The resolver may be asked before the start step has run, since EnsureUNCAccess then loads
    // the list itself. The step reports success even when shares are unreachable.
    SetUNCResolver(UNCLocalPath);
    service.RegisterStartStep(24, "UNC-Verbindungen", [](Tvyxwebservice&) {
        InitUNCConnections();
        return true;
    });
}

} // namespace vyx
