#pragma once
// The symbol route: "/" + symbol identifier + ".svg" answered with the symbol's SVG.

#include <string>
#include <string_view>

#include "core/request.h"

namespace vyx {

class TSession;

// The SVG of the identifier in the document path, in ISO-8859-1 as its header declares; empty (and one
// log entry "Fehler bei GetTZ: ...") when the identifier or its symbol text cannot be read.
std::string GetTZ(std::string_view document, bool V2025);
// As above with the server's 2025 rule switch.
std::string GetTZ(std::string_view document);

// Route handler: no login, no session value; content type "image/svg+xml".
void HandleTZ(TRequestInfo& ARequestInfo, TResponseInfo& AResponseInfo, TSession* ASession);

} // namespace vyx
