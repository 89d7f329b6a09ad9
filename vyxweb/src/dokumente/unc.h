#pragma once
// Network shares: the shares of unc.ini (program folder), each a folder the system mounts. A section
// whose name begins with "Share" names the share's `Path` (\\server\share or a folder on it), its
// `MountPoint` (the local folder the share is mounted at), `Username` and the password (`Password_enc`,
// or a plain `Password` that is then stored protected). \\server\share\x maps to <MountPoint>/x.

#include <cstdint>
#include <string>
#include <vector>

namespace vyx {

class Tvyxwebservice;

struct TUNCConnection {
    std::string Path;
    std::string MountPoint;
    std::string Username;
    std::string Password; // in memory only
    bool Connected = false;
    uint32_t LastError = 0;
};

// Reads unc.ini and checks every share, once per process.
void InitUNCConnections();
// True when the share's folder is reachable (its mount point exists as a folder).
bool ConnectUNCShare(const std::string& path, const std::string& user, const std::string& password);
// "\\server\share" of a path beginning with "\\"; empty when fewer than two parts remain.
std::string UNCShareRoot(const std::string& path);
// True when the path can be used: always for a path not beginning with "\\".
bool EnsureUNCAccess(const std::string& path);
// The local path of a share path through its configured mount point; empty when no share of unc.ini
// holds it or the rest of the path leaves the mount point.
std::string UNCLocalPath(const std::string& path);
// A copy of the list of shares.
std::vector<TUNCConnection> UNCConnections();
// Forgets the list, so that the next call reads unc.ini again (tests).
void ResetUNCConnections();

// Start step 24 and the resolver of the file helpers.
void RegisterUNC(Tvyxwebservice& service);

} // namespace vyx
