/*
 * Holds the program folder for the whole process, taken from the executable's location on first
 * use unless SetProgramFolder has set it before.
 */
#include "core/appfolder.h"

#include <mutex>

#include "common/fileutil.h"

namespace vyx {

namespace {
std::mutex gLock;
std::string gFolder;
} // namespace

std::string ProgramFolder() {
    std::lock_guard<std::mutex> l(gLock);
    if (gFolder.empty()) gFolder = IncludeTrailingSlash(ExtractFileDir(ExecutablePath()));
    return gFolder;
}

void SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> l(gLock);
    gFolder = IncludeTrailingSlash(NormalizePath(folder));
}

} // namespace vyx
