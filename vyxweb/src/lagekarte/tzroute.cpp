#include "lagekarte/tzroute.h"

#include <stdexcept>

#include "core/logging.h"
#include "core/service.h"
#include "lagekarte/tztext.h"

namespace vyx {

std::string GetTZ(std::string_view document, bool V2025) {
    try {
        return TZPathToSVG(document, V2025);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei GetTZ: ") + e.what(), 3);
        return std::string();
    }
}

std::string GetTZ(std::string_view document) {
    return GetTZ(document, vyxwebservice && vyxwebservice->bTZV2025);
}

void HandleTZ(TRequestInfo& ARequestInfo, TResponseInfo& AResponseInfo, TSession*) {
    AResponseInfo.ContentType = "image/svg+xml";
    AResponseInfo.ContentText = GetTZ(ARequestInfo.Document);
}

} // namespace vyx
