#pragma once
// Paths under the program folder and the file helpers of the server (no request needed).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// Absolute path under the program folder; "\" becomes "/".
std::string ResolveAppPath(std::string_view path);
// The path relative to the program folder.
std::string AppRelativePath(std::string_view path);
// The existing file or folder for a path under the program folder, looked up without regard to case;
// empty when none exists or the path leaves the program folder.
std::string FindAppPath(std::string_view path);

// Raises "Datei nicht gefunden: " + path.
void CheckFileExists(const std::string& path);
// Re-creates the file empty; raises "Datei konnte nicht geleert werden: " + path.
void ClearFile(std::string_view path);
// Deletes everything below the folder; refuses the program folder itself, "/" and folders outside it.
// Logs "Konnte nicht gelöscht werden: " + path + " (reason)" for each entry that stays.
void ClearFolder(std::string_view path);
// Creates the folder with its parents; logs "Ordner konnte nicht erstellt werden: ..." on failure.
// True when the folder exists afterwards.
bool EnsureFolder(std::string_view path);
void ListFiles(std::string_view folder, std::vector<std::string>& list, bool recursive, std::string_view mask,
               bool includeFolders, bool includeHidden, bool includeSystem);
// UTF-8, or Windows-1252 when not valid UTF-8; lines joined by CR LF with a final line break.
std::string ReadTextFile(const std::string& path);
std::string UserlevelFromTemplatePath(std::string_view path);
std::string UserlevelFromHtmlPath(std::string_view path);

// A share path ("\\server\share\...") to its mount point; set by the network-share code.
void SetUNCResolver(std::function<std::string(const std::string&)> resolver);
std::string ResolveUNCPath(const std::string& path);

} // namespace vyx
