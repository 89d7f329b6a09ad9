#include "modules.h"

#include "api/api.h"
#include "auth/auth.h"
#include "auth/rechte.h"
#include "core/actions.h"
#include "core/dbchecks.h"
#include "core/http/httpstart.h"
#include "core/pages/develop.h"
#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/pages/templatetags.h"
#include "core/service.h"
#include "core/telegram/telegramlink.h"
#include "dokumente/exportroutes.h"
#include "dokumente/unc.h"
#include "einsatz/einsatz.h"
#include "lagekarte/registration.h"
#include "live/live.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterDatabaseChecks(service);
    RegisterTelegramLink(service);
    RegisterActions(service);
    RegisterAuth(service);
    RegisterEinsatz(service);
    RegisterHttpServer(service);
    // The page templates use the rights code: file tokens of FILE tags, the admin level of
    // "{ADMINRECHTE}", and the action rights the preprocessing wrote.
    SetFileTokenEncoder(EncodeFileToken);
    SetAdminRechteLookup(SessionAdminRechte);
    SetActionRightsWrittenHook(ReloadActionRights);
    RegisterTemplates(service);
    RegisterDevelopPages(service);
    RegisterLagekarte(service);
    RegisterLive(service);
    RegisterApi(service);
    RegisterUNC(service);
    RegisterEinsatzExport(service);
}

} // namespace vyx
