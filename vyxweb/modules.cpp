#include "modules.h"

#include "auth/auth.h"
#include "core/service.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterAuth(service);
}

} // namespace vyx
