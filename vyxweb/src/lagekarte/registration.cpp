#include "lagekarte/registration.h"

#include <stdexcept>
#include <string>

#include "core/actions.h"
#include "core/logging.h"
#include "core/menuepunkte.h"
#include "core/optionen.h"
#include "core/routes.h"
#include "core/service.h"
#include "lagekarte/lagekarteactions.h"
#include "lagekarte/maptiles.h"
#include "lagekarte/tzroute.h"

namespace vyx {

void RegisterLagekarte(Tvyxwebservice& service) {
    RegisterMenuePunkt({"Lage", "Karte", "map/map", ""});

    // Start step 11: the 2025 symbol rules, on exactly when the option is "1". A database that cannot
    // answer (no options table yet) leaves the classic rules and the start goes on.
    service.RegisterStartStep(11, "TZ_VERSION2025", [](Tvyxwebservice& s) {
        try {
            s.bTZV2025 = GetOption("TZ_VERSION2025", "0") == "1";
        } catch (const std::exception& e) {
            s.bTZV2025 = false;
            TryWriteLog(std::string("Fehler beim Lesen der Option TZ_VERSION2025: ") + e.what(), 3);
        }
        return true;
    });
    RegisterRoute({"tz", PathStarts("/vyxtz_"), HandleTZ});
    RegisterRoute({"lagekarte", PathStarts("/lagekarte"), HandleLagekarte});
    RegisterRoute({"tiles", PathStarts("/tiles"), HandleTiles, true, false, TileNeedsNoDatabase});
    RegisterAction("lagekarte/savelagekartenelement", LagekarteSaveElement);
    RegisterAction("lagekarte/deletemapelement", LagekarteDeleteElement);
    RegisterAction("lagekarte/createlagekartenlayer", LagekarteCreateLayer);
    RegisterAction("lagekarte/deletelagekartenlayer", LagekarteDeleteLayer);
    RegisterAction("lagekarte/copysynclayer", LagekarteCopySyncLayer);
    RegisterAction("lagekarte/savehistorie", LagekarteSaveHistorie);
}

} // namespace vyx
