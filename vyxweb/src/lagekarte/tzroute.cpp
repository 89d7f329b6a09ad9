#include "lagekarte/tzroute.h"

#include <stdexcept>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/service.h"
#include "lagekarte/tzgenerator.h"
#include "lagekarte/tztext.h"

namespace vyx {

std::string GetTZ(std::string_view document, bool V2025) {
    try {
        const std::string path = ReplaceAllText(document, ".svg", "");
        const size_t p = PosText("vyxtz_", path);
        if (p == std::string::npos) throw std::runtime_error("Kein Taktisches Zeichen im Pfad");
        TVyxTaktZeichen zeichen(DecodeTZBase64(std::string_view(path).substr(p + 6)), 100, V2025);
        return SVGToLatin1(zeichen.getSVG());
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
