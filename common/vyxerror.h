#pragma once
// The system's exception with its own log level and HTTP status, and the refusal a user or a peer caused.
// Low in `common`, so that the database layer can refuse in the user's words too.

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

// A refusal that a user or a peer caused: its status and German text, which the error handler shows
// to the user in and out of developer mode. Internal errors stay plain exceptions with the fixed text.
// Status 0: the status the error catalogue gives the text's category ("Ungültiger Aufruf" 400,
// "Keine Berechtigung" 403, ...), 400 for a text of no category.
class TRefusal : public TVYXError {
public:
    explicit TRefusal(const std::string& msg, int responseCode = 0, int logLevel = 6)
        : TVYXError(msg, logLevel, responseCode) {}
};

// The one way to refuse: raises the refusal `text` with its status (0: by the text's category).
[[noreturn]] inline void Refuse(const std::string& text, int responseCode = 0, int logLevel = 6) {
    throw TRefusal(text, responseCode, logLevel);
}

} // namespace vyx
