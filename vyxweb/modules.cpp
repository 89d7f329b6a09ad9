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
#include "core/pages/templaterechte.h"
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

namespace {
// What the page templates ask of the rights code: file tokens of FILE tags, the admin level of
// "{ADMINRECHTE}", and the action rights the preprocessing wrote.
class TRechteDerVorlagen final : public TTemplateRechte {
public:
    std::string FileToken(const std::string& path) const override { return EncodeFileToken(path); }
    int AdminRechte(const TSession* session) const override { return SessionAdminRechte(session); }
    void ActionRightsWritten() const override { ReloadActionRights(); }
};

// The standard tasks of a unit a peer dispatched: one engine per unit, each task in turn; an error of a
// task ends the unit's tasks, and the telegrams of the tasks before it are handed on all the same.
class TAufgabenDerEinsatzmittel final : public TDispoAufgaben {
public:
    void Run(TDBConnection& conn, TQuery& rows, const std::string& einsatznummer, const std::string& rufname,
             std::vector<std::string>& telegramme, bool& alarm) override {
        TVYXAufgabe aufgabe(conn, "API");
        try {
            for (; !rows.Eof(); rows.Next()) aufgabe.DoAufgabe(rows, einsatznummer, rufname, alarm);
        } catch (...) {
            telegramme.insert(telegramme.end(), aufgabe.Telegramme().begin(), aufgabe.Telegramme().end());
            throw;
        }
        telegramme.insert(telegramme.end(), aufgabe.Telegramme().begin(), aufgabe.Telegramme().end());
    }
};

// The paths below "/api/v2/" go to the command sync's router.
class TApiV2DerSynchronisation final : public TApiV2 {
public:
    void Handle(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) override {
        HandleApiV2Request(request, response, claims.Sub, claims.Ort, claims.Scope);
    }
};

const TRechteDerVorlagen kRechteDerVorlagen;
TApiV2DerSynchronisation gApiV2;
} // namespace

TDispoAufgaben& EinsatzmittelAufgaben() {
    static TAufgabenDerEinsatzmittel aufgaben;
    return aufgaben;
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
    RegisterTemplates(service, kRechteDerVorlagen);
    RegisterDevelopPages(service);
    RegisterLagekarte(service);
    RegisterLive(service, EinsatzmittelAufgaben());
    RegisterApi(service, gApiV2);
    RegisterUNC(service);
    RegisterDokumente(service);
    RegisterEinsatzExport(service);
}

} // namespace vyx
