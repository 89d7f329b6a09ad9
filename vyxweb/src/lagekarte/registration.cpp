#include "lagekarte/registration.h"

#include "core/optionen.h"
#include "core/routes.h"
#include "core/service.h"
#include "lagekarte/tzroute.h"

namespace vyx {

void RegisterLagekarte(Tvyxwebservice& service) {
    // Start step 11: the 2025 symbol rules, on exactly when the option is "1".
    service.RegisterStartStep(11, "TZ_VERSION2025", [](Tvyxwebservice& s) {
        s.bTZV2025 = GetOption("TZ_VERSION2025", "0") == "1";
        return true;
    });
    RegisterRoute(TRoute::TZ, HandleTZ);
}

} // namespace vyx
