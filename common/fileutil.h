#pragma once
// File system helpers. Paths inside the program use "/"; paths that come from settings, templates,
// rows or requests may use "\" and are normalised on the way in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

bool ReadFileBytes(const std::string& path, std::string& out);
// Writes the whole file (through a temporary file renamed over it); mode for a new file.
bool WriteFileBytes(const std::string& path, std::string_view data, unsigned mode = 0644);
bool AppendFileBytes(const std::string& path, std::string_view data);
bool FileExists(const std::string& path);      // a regular file
bool DirectoryExists(const std::string& path); // a folder
bool PathExists(const std::string& path);
bool ForceDirectories(const std::string& path, std::string* error = nullptr, unsigned mode = 0755);
bool DeleteFileIfExists(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);

// "\" becomes "/".
std::string SlashPath(std::string_view p);
std::string IncludeTrailingSlash(std::string_view p);
std::string ExcludeTrailingSlash(std::string_view p);
std::string ExtractFileName(std::string_view p);
std::string ExtractFilePath(std::string_view p); // with trailing "/"
std::string ExtractFileDir(std::string_view p);  // without trailing "/"
std::string ExtractFileExt(std::string_view p);  // with the dot, empty when none
std::string ChangeFileExt(std::string_view p, std::string_view ext);
std::string JoinPath(std::string_view a, std::string_view b);

// Lexical normalisation of an absolute path: "." and ".." resolved, doubled "/" removed.
std::string NormalizePath(std::string_view p);
// True when `path` (normalised, links resolved as far as they exist) lies in `base` (or is base).
bool PathIsInside(const std::string& path, const std::string& base);
// The file below `base` for a relative path, looked up without regard to case: exact name first, then
// one scan of each folder. Empty when the path leaves `base` or no entry matches.
std::string FindPathNoCase(const std::string& base, std::string_view relative);

struct TDirEntry {
    std::string Name;
    bool IsDir = false;
    bool IsHidden = false; // name starts with "."
};
// Entries of a folder ("." and ".." left out), sorted by name without regard to case.
std::vector<TDirEntry> ListDirectory(const std::string& folder);

// Shell-style mask with "*" and "?", compared without regard to case.
bool MatchesMask(std::string_view name, std::string_view mask);

std::string TempDirectory(); // TMPDIR or /tmp
std::string ExecutablePath();

} // namespace vyx
