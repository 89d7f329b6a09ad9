#pragma once
// The incident server's log folder (Logfiles/) and its archive (Log_Archiv/<subfolder>/).

#include <ctime>
#include <string>
#include <vector>

namespace vyx {

// File names directly in the folder, sorted; raises when the folder cannot be read.
std::vector<std::string> ListLogFiles(const std::string& Folder);

// Deletes the files directly in `Folder` matching `Mask` ("*.*" and "*" mean every file) whose last write
// lies more than `Days` days before `Now`. Links are never followed nor deleted. Returns the number
// deleted; raises at the first file that cannot be deleted.
int DeleteFilesOlderThan(int Days, const std::string& Folder, const std::string& Mask, time_t Now);

// DeleteFilesOlderThan(30, ..., "*.*") for every direct subfolder of the archive folder.
int DeleteOldArchivedLogs(const std::string& ArchiveFolder, time_t Now);

} // namespace vyx
