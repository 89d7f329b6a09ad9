/*
 * Passes log lines to one shared log object. The shorthands fix the level at 3, 6 or 7 and go
 * through WriteLog, which checks log, text and level before it writes.
 */
#include "core/logging.h"

#include <mutex>
#include <stdexcept>

namespace vyx {

namespace {
std::mutex gLogLock;
std::shared_ptr<TLogFile> gLog;
} // namespace

void SetGlobalLogFile(std::shared_ptr<TLogFile> log) {
    std::lock_guard<std::mutex> l(gLogLock);
    gLog = std::move(log);
}

std::shared_ptr<TLogFile> GlobalLogFile() {
    std::lock_guard<std::mutex> l(gLogLock);
    return gLog;
}

void WriteLog(std::string_view text, int level) {
    // The local copy keeps the log object alive through Add even if another thread swaps the
    // global one meanwhile, and gLogLock is not held during the write.
    std::shared_ptr<TLogFile> log = GlobalLogFile();
    if (!log) throw std::runtime_error("Es wurde kein LogFile definiert");
    if (text.empty()) throw std::runtime_error("Leerer Log-Eintrag");
    if (level < 0 || level > 9) throw std::runtime_error("Ungültiges Loglevel: " + std::to_string(level));
    log->Add(level, text);
}

void LogError(std::string_view text) {
    WriteLog(text, 3);
}
void LogInfo(std::string_view text) {
    WriteLog(text, 6);
}
void LogDebug(std::string_view text) {
    WriteLog(text, 7);
}

void TryWriteLog(std::string_view text, int level) noexcept {
    try {
        WriteLog(text, level);
    } catch (...) {
    }
}

} // namespace vyx
