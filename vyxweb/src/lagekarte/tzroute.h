#pragma once
// The symbol route: "/" + symbol identifier + ".svg" answered with the symbol's SVG.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/request.h"

namespace vyx {

class TSession;

// The SVG of the identifier in the document path, in ISO-8859-1 as its header declares; empty when the
// identifier or its symbol text cannot be read. Such a failure logs "Fehler bei GetTZ: ..." at level 3
// at most once a minute (with the count of the failures since the last such line), else at level 7.
std::string GetTZ(std::string_view document, bool V2025);
// As above with the server's 2025 rule switch.
std::string GetTZ(std::string_view document);

// The clock of that limit (tests); also forgets the last error line.
void SetTZFailureClock(std::function<std::chrono::steady_clock::time_point()> clock);

// Route handler: no login, no session value; content type "image/svg+xml".
void HandleTZ(TRequestInfo& ARequestInfo, TResponseInfo& AResponseInfo, TSession* ASession);

} // namespace vyx
