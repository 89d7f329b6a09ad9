/*
 * Answers a symbol path with its SVG and keeps broken paths from flooding the error log. HandleTZ
 * passes the document path through the GetTZ overloads to TZPathToSVG; an exception from there
 * goes to LogFailure and leaves the caller an empty string. The clock, the time of the last report
 * and the counter are shared by concurrent requests, so they are touched only under gFailureLock.
 */
#include "lagekarte/tzroute.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/logging.h"
#include "core/service.h"
#include "lagekarte/tztext.h"

namespace vyx {

namespace {
// Failures of anonymous requests: at most one error line a minute, the others as details.
std::mutex gFailureLock;
std::function<std::chrono::steady_clock::time_point()> gClock;
std::optional<std::chrono::steady_clock::time_point> gLastReport;
uint64_t gUnreported = 0;

void LogFailure(const std::string& message) {
    std::string line = "Fehler bei GetTZ: " + message;
    int level = 7;
    {
        std::lock_guard<std::mutex> l(gFailureLock);
        auto now = gClock ? gClock() : std::chrono::steady_clock::now();
        // The first failure is reported at once. Five more within the next minute only raise the
        // counter; the first one after that minute is reported with "dazu 5" and restarts both.
        if (!gLastReport || now - *gLastReport >= std::chrono::minutes(1)) {
            level = 3;
            if (gUnreported > 0)
                line += " (dazu " + std::to_string(gUnreported) +
                        " weitere fehlerhafte Symbolanfragen seit der letzten Meldung)";
            gLastReport = now;
            gUnreported = 0;
        } else {
            ++gUnreported;
        }
    }
    // Written after the lock is released, so a slow log does not hold up other failing requests.
    TryWriteLog(line, level);
}
} // namespace

void SetTZFailureClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard<std::mutex> l(gFailureLock);
    gClock = std::move(clock);
    gLastReport.reset();
    gUnreported = 0;
}

std::string GetTZ(std::string_view document, bool V2025) {
    try {
        return TZPathToSVG(document, V2025);
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return std::string();
    }
}

std::string GetTZ(std::string_view document) {
    // Without a service object the switch counts as off.
    return GetTZ(document, vyxwebservice && vyxwebservice->bTZV2025);
}

void HandleTZ(TRequestInfo& ARequestInfo, TResponseInfo& AResponseInfo, TSession*) {
    AResponseInfo.ContentType = "image/svg+xml";
    AResponseInfo.ContentText = GetTZ(ARequestInfo.Document);
}

} // namespace vyx
