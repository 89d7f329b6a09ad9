// Severe-weather triage: a parked incident gets its priority, duration, equipment and comment, and is
// opened, ended or left parked; each triage adds one feedback entry.
#include <stdexcept>

#include "common/collation.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"

namespace vyx {

using namespace helfermodul;

namespace {

// The feedback text of a priority, by its first character.
std::string PrioritaetText(const std::string& uwprio) {
    static const char* const kTexte[] = {"Unbekannt",   "Hoch", "Mittel", "Niedrig", "Erkundung erforderlich",
                                         "In Erkundung"};
    // Looks at the first character only, so "12" gives the text for 1. An empty value, a sign or a
    // digit above 5 gives an empty text, and the test keeps the index within the array.
    if (uwprio.empty() || uwprio[0] < '0' || uwprio[0] > '5') return "";
    return kTexte[uwprio[0] - '0'];
}

// Compares the whole text, unlike PrioritaetText: "4" and "5" count, "45" does not.
bool Erkundung(const std::string& prio) {
    return prio == "4" || prio == "5";
}

void UnwetterSaveSichtung(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const int enr =
        ModulIntParamOrRaise(request, "einsatznummer", "Ungültiger Aufruf: Einsatznummer nicht korrekt");
    const std::string prio = Trim(GetRequestParam("UWPRIO", request));
    // An empty priority is allowed and stored as NULL. The check here is what lets the transaction
    // below use the converted number without testing it again.
    if (!prio.empty() && !TryStrToInt(prio))
        throw TRefusal("Ungültiger Aufruf: Priorität ist keine ganze Zahl");
    const std::string kommentar = GetRequestParam("UWKOMMENTAR", request);
    const std::string dauer = GetRequestParam("UWDAUER", request);
    const std::string status = GetRequestParam("status", request);
    std::string technik;
    // The equipment comes as parameters whose names start with TAG_; only their values count.
    // "Pumpe" and "Leiter" become "Pumpe, Leiter", in the order of the request.
    for (const TNameValue& p : request.Params) {
        if (p.Name.rfind("TAG_", 0) != 0) continue;
        if (!technik.empty()) technik += ", ";
        technik += p.Value;
    }
    CheckParamLaenge(request, "UWDAUER", "einsaetze", "UWDAUER");
    CheckTextSpalten(request, {"UWKOMMENTAR"});
    // The joined list goes into one column, so its length can be checked only once it is complete.
    CheckTextLaenge("UWTECHNIK", technik, SpaltenLaenge("einsaetze", "UWTECHNIK"));
    const std::string benutzer = LoginContext(session).Benutzer;
    const std::string funktion = LoginContext(session).Funktion;
    const std::string user = EinsatzUser(benutzer);

    std::string meldung;
    // Only these two values change the status; with another one the incident stays parked. When it
    // is opened or ended, the entry carries a fixed sentence, while priority, duration, equipment
    // and comment are still stored in the incident.
    if (status == "Erfasst")
        meldung = "Unwettereinsatz aus Sichtungsmodul eröffnet";
    else if (status == "Beendet")
        meldung = "Unwettereinsatz aus Sichtungsmodul auf \"Beendet\" gesetzt (Kein Einsatz erforderlich)";
    else
        meldung = "Unwettereinsatz gesichtet ## Priorität: " + PrioritaetText(prio) +
                  " ## Erwartete Dauer: " + dauer + " ## Benötigte Ausrüstung: " + technik +
                  " ## Kommentar: " + kommentar;

    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        // The row is locked and must still be parked. Of two triages that both open the incident,
        // the second waits, no longer finds the status Unwetter and is refused.
        TQuery alt(*conn,
                   "SELECT STATUS, UWPRIO, VORDISPONIERT FROM einsaetze WHERE EINSATZNUMMER = :enr AND "
                   "STATUS = 'Unwetter' FOR UPDATE");
        alt.ParamByName("enr").SetInteger(enr);
        alt.Open();
        if (alt.Eof())
            throw TRefusal("Einsatz ist nicht im Status Unwetter und kann daher nicht gesichtet werden.",
                           500);
        CheckZeilenstand(*conn, request, kZeileEinsatz, enr);
        const bool vordisponiert = !alt.FieldByName("VORDISPONIERT").IsNull();
        std::string vd = alt.FieldByName("VORDISPONIERT").AsString();
        // A function that leaves the exploration priorities releases its own provisional assignment.
        const bool freigeben = vordisponiert && Erkundung(alt.FieldByName("UWPRIO").AsString()) &&
                               SameCollatedText(vd, funktion) && !Erkundung(prio);
        const bool neuerStatus = status == "Erfasst" || status == "Beendet";
        // Only a fixed piece of SQL is appended for the status; its value is bound like the
        // others, under the same condition neuerStatus, since :status is otherwise absent.
        TQuery q(*conn, std::string("UPDATE einsaetze SET VORDISPONIERT = :vd, UWPRIO = :prio, UWKOMMENTAR = "
                                    ":kommentar, UWDAUER = :dauer, UWTIMESTAMP = NOW(), UWUSER = :user, "
                                    "LASTCHANGE_USER = :user, UWTECHNIK = :technik, LASTCHANGE = NOW()") +
                            (neuerStatus ? ", STATUS = :status" : "") + " WHERE EINSATZNUMMER = :enr");
        // Releasing writes an empty text and not NULL, whereas an incident without an assignment
        // keeps its NULL. An empty text therefore counts as vordisponiert on the next triage and
        // is written back unchanged.
        if (freigeben)
            q.ParamByName("vd").SetString("");
        else if (vordisponiert)
            q.ParamByName("vd").SetString(vd);
        else
            q.ParamByName("vd").Clear();
        if (prio.empty())
            q.ParamByName("prio").Clear();
        else
            q.ParamByName("prio").SetInteger(*TryStrToInt(prio));
        q.ParamByName("kommentar").SetString(kommentar);
        q.ParamByName("dauer").SetString(dauer);
        q.ParamByName("user").SetString(user);
        q.ParamByName("technik").SetString(technik);
        if (neuerStatus) q.ParamByName("status").SetString(status);
        q.ParamByName("enr").SetInteger(enr);
        q.ExecSQL();
        // Part of the transaction, so the feedback entry and the new state of the incident are
        // stored together or not at all.
        InsertRueckmeldung(*conn, enr, benutzer, funktion, "VYXweb", meldung, false);
    });
    // Sent after the transaction, so that receivers who reload find the stored triage.
    SendRueckmeldungTelegramme(enr);
    sendtelegramm("EINSATZ|UPDATE|" + std::to_string(enr));
    response.Redirect("/html/unwetter/unwettereinsaetze");
}

} // namespace

namespace helfermodul {
void RegisterUnwetter() {
    RegisterMenuePunkt({"Einsätze", "Unwetter", "unwetter/unwettereinsaetze", ""});

    RegisterAction("unwetter/savesichtung", UnwetterSaveSichtung);
}
} // namespace helfermodul

} // namespace vyx
