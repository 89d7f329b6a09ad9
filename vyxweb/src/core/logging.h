#pragma once
// Log calls of every thread: WriteLog and its shorthands write through the one global log file.

#include <memory>
#include <string>
#include <string_view>

#include "common/logfile.h"

namespace vyx {

// The global log file object (owned by the service module); empty when there is none.
void SetGlobalLogFile(std::shared_ptr<TLogFile> log);
std::shared_ptr<TLogFile> GlobalLogFile();

// Raises "Es wurde kein LogFile definiert", "Leerer Log-Eintrag" or "Ungültiges Loglevel: %d".
void WriteLog(std::string_view text, int level);
void LogError(std::string_view text);
void LogInfo(std::string_view text);
void LogDebug(std::string_view text);
// Like WriteLog, but never raises (for paths that must go on when there is no log).
void TryWriteLog(std::string_view text, int level) noexcept;

} // namespace vyx
