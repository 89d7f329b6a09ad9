#pragma once
// The global log file of the process on a program folder's vyxweb.log, for tests of code that logs.

#include <memory>
#include <string>

#include "common/logfile.h"
#include "support/testenv.h"

namespace vyx::test {

// The global log file on the program folder's vyxweb.log (level 9) while the object lives.
class TCapturedLog {
public:
    explicit TCapturedLog(const TTestProgramFolder& home);
    ~TCapturedLog();
    std::string Text() const;

private:
    std::string FPath;
    std::shared_ptr<TLogFile> FLog;
};

} // namespace vyx::test
