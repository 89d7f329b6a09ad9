#include "modules.h"

#include "core/service.h"
#include "lagekarte/registration.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterLagekarte(service);
}

} // namespace vyx
