// The incident journal, measures and feedback reports: sealed rows, SDS copies of journal entries.
#include <optional>
#include <stdexcept>

#include "common/siegel.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/jsonhelper.h"
#include "core/optionen.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {

// Shared by the journal entry, the measure and the feedback report, so a bad incident number reads
// the same in all three.
const char* const kBadNumber = "Ungültiger Aufruf: Einsatznummer nicht korrekt";

// What the checksum is made of after the insert time: user, word and text.
std::string SealText(const std::string& user, const std::string& text) {
    // The INSERT statements put the time in front of this and hash the whole. Order and wording
    // must stay as they are, or checksums computed anew no longer match the stored rows.
    return user + std::string(ChecksumSiegelwort) + text;
}

// Numbers of 1 to `maxLen` digits separated by `sep`; false unless there are `minParts` to `maxParts`.
bool NumberParts(std::string_view s, char sep, size_t minParts, size_t maxParts, size_t maxLen, int* out) {
    size_t count = 0;
    for (auto& part : SplitString(s, sep)) {
        // The count is tested before a part is stored, so `out` needs room for just `maxParts`
        // numbers. The length limit, 4 or 2 at the callers, also keeps std::stoi within the range
        // of int.
        if (count == maxParts || part.empty() || part.size() > maxLen) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        out[count++] = std::stoi(part);
    }
    return count >= minParts;
}

// "yyyy-mm-dd hh:nn[:ss]": date and time both required.
std::optional<TDateTime> ParseNachtrag(const std::string& text) {
    size_t blank = text.find(' ');
    if (blank == std::string::npos) return {};
    // The zeros matter for the time: "14:05" fills only hour and minute, and the seconds stay 0.
    int d[3] = {0, 0, 0}, t[3] = {0, 0, 0};
    if (!NumberParts(std::string_view(text).substr(0, blank), '-', 3, 3, 4, d)) return {};
    if (!NumberParts(std::string_view(text).substr(blank + 1), ':', 2, 3, 2, t)) return {};
    // NumberParts also accepts shorter years, so a two-digit year such as 24 would otherwise be
    // taken as the year 24.
    if (d[0] < 1000) return {};
    return TryEncodeDateTime(d[0], d[1], d[2], t[0], t[1], t[2]);
}

// Stores one journal entry and, if the request names recipients in `sds`, sends them a copy. The
// checks all run before the insert. The entry is stored and announced before the copies start, so
// it remains even if one of them fails.
void EinsatzSaveEtbEintrag(TRequestInfo& request, TResponseInfo&, TSession* session) {
    const std::string number = GetRequestParam("einsatznummer", request);
    int enr = EinsatznummerOrRaise(number, kBadNumber);
    const std::string typ = GetRequestParam("typ", request);
    const std::string von = GetRequestParam("von", request);
    const std::string an = GetRequestParam("an", request);
    const std::string eintrag = GetRequestParam("eintrag", request);
    if (typ.empty()) throw TRefusal("Ungültiger Aufruf: Typ darf nicht leer sein");
    // Trim serves only the test for blank text; the entry is stored as it was typed.
    if (Trim(eintrag).empty()) throw TRefusal("Ungültiger Aufruf: Eintrag darf nicht leer sein");
    const std::string zeitstempel = GetRequestParam("zeitstempel", request);
    // Stays empty for an ordinary entry, whose time is then left to the database. A late entry
    // brings its own time, which must be readable and not lie in the future.
    std::optional<TDateTime> nachtrag;
    if (!zeitstempel.empty()) {
        nachtrag = ParseNachtrag(zeitstempel);
        if (!nachtrag)
            throw TRefusal("Ungültiger Aufruf: Nachtrag-Zeitstempel nicht interpretierbar (\"" + zeitstempel +
                           "\")");
        if (*nachtrag > Now())
            throw TRefusal("Ungültiger Aufruf: Nachtrag-Zeitstempel darf nicht in der Zukunft liegen");
    }
    CheckTextLaenge("typ", typ, 100);
    CheckTextLaenge("von", von, 45);
    CheckTextLaenge("an", an, 45);
    CheckEinsatzOffen(enr);

    const std::string user = SessionBenutzer(session);
    const std::string n = std::to_string(enr);
    auto conn = GetDBConnection();
    {
        // The two statements differ only in add_timestamp. The checksum uses the database's
        // CURRENT_TIMESTAMP in both, so for a late entry it covers the time of the insert and not
        // the time given.
        TQuery q(*conn, nachtrag
                            ? "INSERT INTO einsatzverlauf (add_user, einsatznummer, typ, von, an, eintrag, "
                              "add_timestamp, checksum, intern) VALUES (:user, :enr, :typ, :von, :an, "
                              ":eintrag, :nachtrag, SHA2(CONCAT(CURRENT_TIMESTAMP, :checksum), 256), :intern)"
                            : "INSERT INTO einsatzverlauf (add_user, einsatznummer, typ, von, an, eintrag, "
                              "checksum, intern) VALUES (:user, :enr, :typ, :von, :an, :eintrag, "
                              "SHA2(CONCAT(CURRENT_TIMESTAMP, :checksum), 256), :intern)");
        q.ParamByName("user").SetString(user);
        q.ParamByName("enr").SetInteger(enr);
        q.ParamByName("typ").SetString(typ);
        q.ParamByName("von").SetString(von);
        q.ParamByName("an").SetString(an);
        q.ParamByName("eintrag").SetString(eintrag);
        // The parameter exists only in the first statement, hence the same condition as above.
        if (nachtrag) q.ParamByName("nachtrag").SetDateTime(*nachtrag);
        q.ParamByName("checksum").SetString(SealText(user, eintrag));
        q.ParamByName("intern").SetInteger(GetRequestParam("intern", request) == "1" ? 1 : 0);
        q.ExecSQL();
    }
    sendtelegramm("EINSATZ|VERLAUF|" + n);

    const std::string sds = GetRequestParam("sds", request);
    if (sds.empty()) return;
    // A type "Lage" with the text "Pegel steigt" becomes "*Lage*: Pegel steigt". Carriage returns
    // are dropped, so line breaks remain as plain "\n".
    const std::string text = ReplaceAll("*" + typ + "*: " + eintrag, "\r", "");
    // Prepared once and opened anew for each call name. Only terminals marked with FAVORIT_SDS = 1
    // count.
    TQuery terminal(*conn, "SELECT ISSI FROM TETRA_ENDGERAETE WHERE RUFNAME = :rufname AND FAVORIT_SDS=1");
    for (const std::string& rufname : SplitToList(sds, ',')) {
        terminal.ParamByName("rufname").SetString(rufname);
        terminal.Open();
        // A name without such a terminal is skipped without an error, and the remaining names are
        // still served. If several terminals match, the first row is used.
        if (terminal.Eof()) continue;
        std::string issi = terminal.FieldByName("ISSI").AsString();
        InsertAlarmSDS(*conn, issi, text, enr, user, false, false);
        // Each copy is also recorded as a measure, under the same user and not marked as internal.
        InsertMassnahme(n, "ETB Eintrag per SDS an " + rufname, user, false, false);
    }
    // Sent once after the loop, when the messages for all the names have been inserted.
    sendtelegramm("ALARM|AUSLOESEN");
    sendtelegramm("EINSATZ|MASSN|" + n);
}

// Leaves all checks to InsertMassnahme, which throws on a refusal, so the redirect is reached only
// after a stored measure.
void EinsatzSaveMassnahme(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    InsertMassnahme(GetRequestParam("einsatznummer", request), GetRequestParam("eintrag", request),
                    SessionBenutzer(session), true, GetRequestParam("intern", request) == "1");
    response.Redirect("/");
}

void EinsatzSaveRueckmeldung(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    InsertRueckmeldung(GetRequestParam("einsatznummer", request), SessionBenutzer(session),
                       GetRequestParam("meldender", request), GetRequestParam("meldeweg", request),
                       GetRequestParam("meldung", request), GetRequestParam("intern", request) == "1");
    response.Redirect("/");
}

} // namespace

// Checks, stores and announces one measure, for the web action as well as for the journal's SDS
// copies. The incident number arrives as text and is converted here, so callers can pass on a
// request parameter unchecked.
void InsertMassnahme(const std::string& einsatznummer, const std::string& eintrag, const std::string& userIn,
                     bool checkClosed, bool intern) {
    int enr = EinsatznummerOrRaise(einsatznummer, kBadNumber);
    // A closed incident takes no measure, whichever caller asks.
    bool closed = IsEinsatzClosed(enr);
    // `checkClosed` does not switch the check off but selects the error: a refusal with status 500
    // when set, a runtime_error otherwise.
    if (closed && checkClosed) throw TRefusal("Einsatz ist geschlossen", 500);
    if (closed) throw std::runtime_error("Keine Berechtigung: Einsatz bereits geschlossen");
    if (Trim(eintrag).empty()) throw TRefusal("Ungültiger Aufruf: Eintrag darf nicht leer sein");
    const std::string user = EinsatzUser(userIn);
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "INSERT INTO MASSNAHMEN (EINSATZNUMMER, ADD_USER, EINTRAG, CHECKSUM, INTERN) VALUES (:enr, "
             ":user, :eintrag, SHA2(CONCAT(CURRENT_TIMESTAMP, :checksum), 256), :intern)");
    q.ParamByName("enr").SetInteger(enr);
    q.ParamByName("user").SetString(user);
    q.ParamByName("eintrag").SetString(eintrag);
    // Sealed with the resolved `user` that ADD_USER also stores, not with `userIn`, so the
    // checksum can be recomputed from the row.
    q.ParamByName("checksum").SetString(SealText(user, eintrag));
    q.ParamByName("intern").SetInteger(intern ? 1 : 0);
    q.ExecSQL();
    const std::string n = std::to_string(enr);
    sendtelegramm("EINSATZ|MASSN|" + n);
    // With the option RUMINETB at "1" the journal is announced too; when it is not set, "0"
    // applies and only the measures are.
    if (GetOption("RUMINETB", "0") == "1") sendtelegramm("EINSATZ|VERLAUF|" + n);
}

// The complete path for a single report: check, store, announce. The telegrams follow the insert,
// so none goes out for a report that failed.
void InsertRueckmeldung(const std::string& einsatznummer, const std::string& userIn,
                        const std::string& meldender, const std::string& meldeweg, const std::string& meldung,
                        bool intern) {
    int enr = EinsatznummerOrRaise(einsatznummer, kBadNumber);
    if (IsEinsatzClosed(enr)) throw TRefusal("Einsatz ist geschlossen", 500);
    if (Trim(meldung).empty()) throw TRefusal("Ungültiger Aufruf: Meldung darf nicht leer sein");
    auto conn = GetDBConnection();
    InsertRueckmeldung(*conn, enr, userIn, meldender, meldeweg, meldung, intern);
    SendRueckmeldungTelegramme(enr);
}

// Only the insert, on the caller's connection, so it can be part of a larger transaction. The
// caller has to make sure that the incident is open and the text not blank, and sends the
// telegrams itself through SendRueckmeldungTelegramme, after its commit if it runs a transaction.
void InsertRueckmeldung(TDBConnection& conn, int enr, const std::string& userIn, const std::string& meldender,
                        const std::string& meldeweg, const std::string& meldung, bool intern) {
    const std::string user = EinsatzUser(userIn);
    TQuery q(conn,
             "INSERT INTO RUECKMELDUNGEN (EINSATZNUMMER, ADD_USER, MELDENDER, MELDEWEG, MELDUNG, CHECKSUM, "
             "INTERN) VALUES (:enr, :user, :meldender, :meldeweg, :meldung, SHA2(CONCAT(CURRENT_TIMESTAMP, "
             ":checksum), 256), :intern)");
    q.ParamByName("enr").SetInteger(enr);
    q.ParamByName("user").SetString(user);
    // Reporter and channel are shortened to 30 and 20 instead of being refused. Neither enters the
    // checksum, which covers just the user and the report text besides the time.
    q.ParamByName("meldender").SetString(Utf8Copy(meldender, 30));
    q.ParamByName("meldeweg").SetString(Utf8Copy(meldeweg, 20));
    q.ParamByName("meldung").SetString(meldung);
    q.ParamByName("checksum").SetString(SealText(user, meldung));
    q.ParamByName("intern").SetInteger(intern ? 1 : 0);
    q.ExecSQL();
}

// Separate from the insert, so that a caller storing reports in a transaction can announce them
// afterwards.
void SendRueckmeldungTelegramme(int enr) {
    const std::string n = std::to_string(enr);
    sendtelegramm("EINSATZ|RUECKM|" + n);
    if (GetOption("RUMINETB", "0") == "1") sendtelegramm("EINSATZ|VERLAUF|" + n);
}

// Binds the three web actions to their paths; until this has run, requests to them find no handler
// from here.
void RegisterVerlauf() {
    RegisterAction("einsatz/saveetbeintrag", EinsatzSaveEtbEintrag);
    RegisterAction("einsatz/savemassnahme", EinsatzSaveMassnahme);
    RegisterAction("einsatz/saverueckmeldung", EinsatzSaveRueckmeldung);
}

} // namespace vyx
