// The short situation report: every save adds a version, announced to all clients.
#include <stdexcept>

#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "einsatz/einsatzteile.h"
#include "module/modulintern.h"

namespace vyx {

// An empty or unknown colour type becomes "NORMAL" instead of being refused; " warning " becomes
// "WARNING".
std::string NormalizeFarbtyp(std::string_view farbtyp) {
    std::string t = UpperCase(Trim(farbtyp));
    for (const char* k : {"NORMAL", "SUCCESS", "WARNING", "ERROR"})
        if (t == k) return t;
    return "NORMAL";
}

namespace {
void KurzlageSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string inhalt = ModulParam(request, "inhalt");
    // The limit counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts twice: 3001 of them are already too long.
    if (Utf16Length(inhalt) > 6000) Refuse("Die Kurzlage ist zu lang (maximal 6000 Zeichen).", 500, 3);
    auto conn = GetDBConnection();
    TQuery q(*conn, "INSERT INTO kurzlage (BENUTZER, INHALT, FARBTYP) VALUES (:benutzer, :inhalt, :farbtyp)");
    q.ParamByName("benutzer").SetString(SessionBenutzer(session, 50));
    q.ParamByName("inhalt").SetString(inhalt);
    q.ParamByName("farbtyp").SetString(NormalizeFarbtyp(ModulParam(request, "farbtyp")));
    q.ExecSQL();
    // Sent only after the insert has gone through, so that a client reacting to it can find the
    // new version; a failed insert raises before this and announces nothing.
    sendtelegramm("UPDATE|KURZLAGE");
    response.ResponseNo = 200;
}
} // namespace

void RegisterKurzlage() {
    RegisterMenuePunkt({"Lage", "Kurzlage", "lage/kurzlage", ""});

    RegisterAction("kurzlage/savekurzlage", KurzlageSave);
}

} // namespace vyx
