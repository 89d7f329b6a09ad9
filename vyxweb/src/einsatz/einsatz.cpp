/*
 * Connects the incident modules to the service at start: each registers its own actions, and the
 * core gets a hook for looking up units.
 */
#include "einsatz/einsatz.h"

#include "core/access.h"
#include "core/actions.h"
#include "einsatz/dashboard.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/einsatzmittel.h"
#include "einsatz/einsatzteile.h"
#include "einsatz/freigabe.h"
#include "einsatz/lagen.h"

namespace vyx {

void RegisterEinsatz(Tvyxwebservice& service) {
    (void)service;
    RegisterAction("einsatz/addeinsatzfreigabe", EinsatzAddFreigabe);
    RegisterEinsaetze();
    RegisterVerlauf();
    RegisterFotos();
    RegisterAufgaben();
    RegisterLagen();
    RegisterEinsatzTeile();
    RegisterEinsatzmittel();
    RegisterDashboards();
    // Through this hook the core can ask for a unit's incident without depending on this module.
    AccessHooks().TryGetEinsatzmittel = [](const std::string& rufname, int& einsatznummer) {
        return TryGetEinsatzmittel(rufname, einsatznummer);
    };
}

} // namespace vyx
