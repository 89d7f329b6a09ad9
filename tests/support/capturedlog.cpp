/*
 * Puts a log file object on the folder's vyxweb.log in place as the process-wide log, and reads
 * the file back as text for a test's checks.
 */
#include "support/capturedlog.h"

#include "common/fileutil.h"
#include "core/logging.h"

namespace vyx::test {

TCapturedLog::TCapturedLog(const TTestProgramFolder& home) : FPath(home.File("vyxweb.log")) {
    FLog = std::make_shared<TLogFile>();
    FLog->bRotateLogFileAtStart = false;
    FLog->Open(FPath, 9);
    SetGlobalLogFile(FLog);
}

TCapturedLog::~TCapturedLog() {
    // A log that someone else has installed meanwhile stays in place.
    if (GlobalLogFile() == FLog) SetGlobalLogFile(nullptr);
}

std::string TCapturedLog::Text() const {
    std::string s;
    ReadFileBytes(FPath, s);
    return s;
}

} // namespace vyx::test
