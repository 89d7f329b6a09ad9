#include "modules.h"

#include "auth/auth.h"
#include "core/dbchecks.h"
#include "core/httpstart.h"
#include "core/service.h"
#include "core/telegramlink.h"
#include "lagekarte/registration.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterDatabaseChecks(service);
    RegisterTelegramLink(service);
    RegisterAuth(service);
    RegisterHttpServer(service);
    RegisterLagekarte(service);
}

} // namespace vyx
