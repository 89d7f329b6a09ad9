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
#include "dokumente/report.h"
#include "dokumente/unc.h"
#include "einsatz/einsatz.h"
#include "einsatz/vyxaufgabe.h"
#include "lagekarte/registration.h"
#include "live/apiv2.h"
#include "live/incomingunits.h"
#include "live/live.h"
#include "module/helfermodul.h"
#include "module/module.h"

namespace vyx {

void InstallDispoAufgabenRunner() {
    // One engine per unit, each standard task in turn; an error of a task ends the unit's tasks, and the
    // telegrams of the tasks before it are handed on all the same.
    SetDispoAufgabenRunner([](TDBConnection& conn, TQuery& rows, const std::string& einsatznummer,
                              const std::string& rufname, std::vector<std::string>& telegramme, bool& alarm) {
        TVYXAufgabe aufgabe(conn, "API");
        try {
            for (; !rows.Eof(); rows.Next()) aufgabe.DoAufgabe(rows, einsatznummer, rufname, alarm);
        } catch (...) {
            telegramme.insert(telegramme.end(), aufgabe.Telegramme().begin(), aufgabe.Telegramme().end());
            throw;
        }
        telegramme.insert(telegramme.end(), aufgabe.Telegramme().begin(), aufgabe.Telegramme().end());
    });
}

void RegisterModules(Tvyxwebservice& service) {
    RegisterDatabaseChecks(service);
    RegisterTelegramLink(service);
    RegisterActions(service);
    RegisterAuth(service);
    RegisterEinsatz(service);
    RegisterModule(service);
    RegisterHelferModule(service);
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
    InstallDispoAufgabenRunner();
    RegisterApi(service);
    SetApiV2Router([](TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
        HandleApiV2Request(request, response, claims.Sub, claims.Ort, claims.Scope);
    });
    RegisterUNC(service);
    RegisterDokumente(service);
    RegisterEinsatzExport(service);
}

} // namespace vyx
