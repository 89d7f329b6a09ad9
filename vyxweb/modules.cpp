#include "modules.h"

#include "auth/auth.h"
#include "core/dbchecks.h"
#include "core/service.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterDatabaseChecks(service);
    RegisterAuth(service);
}

} // namespace vyx
