#pragma once
// The server's exception with its own log level and HTTP status.

#include <stdexcept>
#include <string>

namespace vyx {

class TVYXError : public std::runtime_error {
public:
    TVYXError(const std::string& msg, int logLevel, int responseCode)
        : std::runtime_error(msg), FLogLevel(logLevel), FResponseCode(responseCode) {}
    int LogLevel() const { return FLogLevel; }
    int ResponseCode() const { return FResponseCode; }

private:
    int FLogLevel;
    int FResponseCode;
};

} // namespace vyx
