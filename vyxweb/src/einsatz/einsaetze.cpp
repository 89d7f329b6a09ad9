// Incidents: creation and editing, status, position, closing and ending.
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "auth/rechte.h"
#include "common/dbretry.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/filemanagement.h"
#include "core/menuepunkte.h"
#include "core/optionen.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/einsatzteile.h"
#include "einsatz/freigabe.h"
#include "lagekarte/layers.h"

namespace vyx {

namespace {

const char* const kBadNumber = "Ungültiger Aufruf: Einsatznummer nicht korrekt";
const char* const kUnitsActive = "Keine Berechtigung: Es sind noch Einsatzmittel aktiv";

// Three cases share this one refusal: a number that can't be read, a row that doesn't exist and a
// row already closed. The lookup in EinsatzSave filters on STATUS, so it can't tell the last two
// apart.
[[noreturn]] void NotFoundOrClosed(const std::string& number) {
    throw TRefusal("Es konnte kein Einsatz mit der Einsatznummer " + number +
                       " gefunden werden oder der Einsatz ist bereits geschlossen",
                   500);
}

// The request fields of an incident, in the order they are set.
const char* const kEinsatzFelder[] = {"ORT",
                                      "ORTSTEIL",
                                      "PLZ",
                                      "STRASSE",
                                      "HAUSNUMMER",
                                      "OBJEKTNAME",
                                      "STATION",
                                      "MELDUNG",
                                      "MELDENDER",
                                      "MELDEWEG_TELEFON",
                                      "EINSATZART",
                                      "STICHWORT",
                                      "STICHWORT_KLARTEXT",
                                      "SCHLAGWORT",
                                      "STATUS",
                                      "BEMERKUNG",
                                      "PRIORITAET",
                                      "SONDERSIGNAL"};

// Only these three fields raise the KOORD telegram after a save; a change of ORTSTEIL or PLZ alone
// doesn't.
bool IsAddressField(std::string_view f) {
    return f == "ORT" || f == "STRASSE" || f == "HAUSNUMMER";
}

// Guards the target text from the request, which goes into a file path and a redirect. "drohnen"
// passes, while "../x" fails at its first dot and an empty text fails at once. The loop takes
// unsigned char because isalnum is undefined for negative values.
bool IsPlainFolderName(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// The next LASTCHANGE of a row: now, but always later than the one before, so that every change of
// an incident gives a new value even within one second.
const char* const kNextLastChange =
    "IF(LASTCHANGE IS NOT NULL AND LASTCHANGE >= CURRENT_TIMESTAMP, LASTCHANGE + INTERVAL 1 SECOND, "
    "CURRENT_TIMESTAMP)";

// The answer of a save by `target`.
void AnswerTarget(const std::string& target, int einsatznummer, TResponseInfo& response, TSession* session) {
    // Only this target answers with the bare number as text; every other target ends in a
    // redirect.
    if (target == "einsatznummer") {
        response.ResponseNo = 200;
        response.ContentText = std::to_string(einsatznummer);
    } else if (target == "einsatzliste") {
        response.Redirect("/html/einsatz/einsatzliste");
    } else if (target == "unwettereinsaetze") {
        response.Redirect("/html/unwetter/unwettereinsaetze");
    } else if (target == "missionboard") {
        response.Redirect("/html/drohnen/einsatzliste");
    } else {
        // The user level becomes part of the path looked up, so it is checked as well as the
        // target. The page has to exist for that level, otherwise the answer falls back to the
        // start page. The redirect itself leaves the level out.
        std::string level = LoginContext(session).Userlevel;
        if (IsPlainFolderName(target) && IsValidUserlevelName(level) &&
            !FindAppPath("html/" + level + "/" + target + "/einsatzliste.html").empty())
            response.Redirect("/html/" + target + "/einsatzliste");
        else
            response.Redirect("/");
    }
}

// Creates an incident when einsatznummer is empty and edits the given one otherwise. Both ways
// share the field code inside the transaction; telegrams and the answer follow only after it, so
// nobody is told of a row that was rolled back.
void EinsatzSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string benutzer = SessionBenutzer(session);
    std::string number = GetRequestParam("einsatznummer", request);
    const bool neu = number.empty();
    // Closing runs only through its own action.
    if (request.Params.Has("status") && SameText(Trim(GetRequestParam("status", request)), "Geschlossen"))
        throw TRefusal("Ungültiger Status!", 500);

    int enr = 0;
    // For a new incident enr stays 0 until the INSERT returns the real number.
    if (!neu && !TryEinsatznummer(number, enr)) NotFoundOrClosed(number);
    const std::string given = number;
    struct TSaved {
        int Enr = 0;
        bool AddressChanged = false;
        bool Filed = false;
    };
    auto conn = GetDBConnection();
    // A new incident is inserted and filled in one transaction: a field that does not convert leaves no
    // empty row. An existing one stays locked from the change check to the write.
    const TSaved saved = RunWriteTransaction(*conn, [&] {
        // The result is built inside the callback, so each run of it starts with cleared flags.
        TSaved s;
        s.Enr = enr;
        if (neu) {
            // Only the opening stamps and a first status are set here; the request fields follow
            // through the same code as an edit. RETURNING hands back the number the database
            // assigned.
            TQuery ins(
                *conn,
                "INSERT INTO EINSAETZE (EROEFF,EROEFF_BENUTZER,MELDUNGSEINGANG,MELDUNGSEINGANG_BENUTZER,"
                "STATUS) VALUES (CURRENT_TIMESTAMP,:eroeff_benutzer,CURRENT_TIMESTAMP,:meldung_benutzer,"
                "'Erfasst') RETURNING EINSATZNUMMER");
            ins.ParamByName("eroeff_benutzer").SetString(benutzer);
            ins.ParamByName("meldung_benutzer").SetString(benutzer);
            ins.Open();
            if (ins.Eof()) throw std::runtime_error("Einsatz konnte nicht angelegt werden");
            s.Enr = ins.Field(0).AsInteger();
        }
        // The whole row is selected because q writes its changes back through these fields. A new
        // row needs no FOR UPDATE: this transaction has just inserted it and holds its lock
        // already.
        TQuery q(*conn,
                 "SELECT * FROM EINSAETZE WHERE EINSATZNUMMER=:einsatznummer AND STATUS<>'Geschlossen'" +
                     std::string(neu ? "" : " FOR UPDATE"));
        q.ParamByName("einsatznummer").SetInteger(s.Enr);
        q.Open();
        if (q.Eof()) NotFoundOrClosed(given);
        // This has to run after the locking SELECT: checked earlier, another save could still slip
        // in between the check and the write.
        if (!neu) CheckZeilenstand(*conn, request, kZeileEinsatz, s.Enr);
        // All lengths are checked before Edit, so a value that is too long refuses the save before
        // the first field is touched.
        for (const char* f : kEinsatzFelder) CheckParamLaenge(request, f, q, f);
        q.Edit();
        for (const char* f : kEinsatzFelder) {
            if (IsAddressField(f))
                SetFieldFromParamChanged(s.AddressChanged, request, q, f, false);
            else
                SetFieldFromParam(request, q, f, false);
        }
        q.FieldByName("LASTCHANGE_USER").SetString(benutzer);
        TryApplyCustomFields(request, q, "");
        q.Post();
        // An edit is finished here. The postcode lookup and the filing under a sector below happen
        // only once, at creation.
        if (!neu) return s;
        // A street of the directory gives its postcode; an unknown street keeps the one given.
        TQuery plz(*conn,
                   "UPDATE EINSAETZE E SET E.PLZ = COALESCE((SELECT S.PLZ FROM STRASSEN S WHERE E.ORT = "
                   "S.ORT AND E.ORTSTEIL = S.ORTSTEIL AND E.STRASSE = S.STRASSE AND S.PLZ IS NOT NULL "
                   "LIMIT 1), E.PLZ) WHERE E.EINSATZNUMMER = :EINSATZNUMMER");
        // The lookup compares town, district and street together. If one of them is NULL the
        // comparison matches nothing, and COALESCE keeps the PLZ already in the row.
        plz.ParamByName("EINSATZNUMMER").SetInteger(s.Enr);
        plz.ExecSQL();

        // Looks for an open sector that belongs to the function of this login. With several, the
        // lowest ID wins; with none, the incident is saved without a sector and no ABSCHN telegram
        // goes out.
        TQuery node(*conn,
                    "SELECT ID FROM ABSCHNITTSVERWALTUNG WHERE VYXWEB_FUNKTION=:funktion AND CLOSE_TIME IS "
                    "NULL ORDER BY ID");
        node.ParamByName("funktion").SetString(LoginContext(session).Funktion);
        node.Open();
        if (!node.Eof()) {
            int parent = node.FieldByName("ID").AsInteger();
            TQuery ins(*conn, "INSERT INTO ABSCHNITTSVERWALTUNG (TYP,BEZEICHNUNG,PARENT,ADD_USER) VALUES "
                              "('Einsatz',:bezeichnung,:parent,:user)");
            // The incident number is stored as text in BEZEICHNUNG. EinsatzClose finds the node by
            // exactly this text and TYP 'Einsatz', so both places must keep the same form.
            ins.ParamByName("bezeichnung").SetString(std::to_string(s.Enr));
            ins.ParamByName("parent").SetInteger(parent);
            ins.ParamByName("user").SetString(benutzer);
            ins.ExecSQL();
            TQuery up(*conn, "UPDATE EINSAETZE SET ABSCHNITT_ID=:id WHERE EINSATZNUMMER=:enr");
            // ABSCHNITT_ID takes the ID of the sector above, not that of the node just inserted.
            up.ParamByName("id").SetInteger(parent);
            up.ParamByName("enr").SetInteger(s.Enr);
            up.ExecSQL();
            s.Filed = true;
        }
        return s;
    });
    enr = saved.Enr;
    // Built from the parsed value, so a request with " 42 " still sends "42".
    number = std::to_string(enr); // telegrams carry the decimal number
    const bool addressChanged = saved.AddressChanged;
    bool released = false;
    int freigabeId = 0;
    if (neu) {
        if (saved.Filed) sendtelegramm("UPDATE|ABSCHN|EINSATZ|" + number);
        // A login of the level "abteilung" releases its new incident to its own department. The
        // call fills freigabeId, which the FREIGABE telegram below carries.
        if (session && SameText(session->Context().Userlevel, "abteilung"))
            released = AddEinsatzFreigabe(enr, session->Context().Abteilung, freigabeId);
        sendtelegramm("EINSATZ|NEW|" + number);
        sendtelegramm("ALARM|AUFGABEN|START|" + number);
    } else {
        sendtelegramm("EINSATZ|UPDATE|" + number);
    }
    // Sent after EINSATZ|NEW, so a recipient hears of the incident before its release.
    if (released) sendtelegramm("EINSATZ|FREIGABE|" + number + "|" + std::to_string(freigabeId));
    if (addressChanged) sendtelegramm("ALARM|AUFGABEN|KOORD|" + number);
    AnswerTarget(GetRequestParam("target", request), enr, response, session);
}

// Changes the status alone. The list is compared exactly, so "beendet" is refused, and
// "Geschlossen" is missing from it because closing has its own action.
void EinsatzSetStatus(TRequestInfo& request, TResponseInfo&, TSession* session) {
    std::string text = GetRequestParam("einsatznummer", request);
    int enr = 0;
    if (!TryEinsatznummer(text, enr))
        throw std::runtime_error("'" + text + "' ist kein gültiger Integerwert");
    std::string status = GetRequestParam("status", request);
    static const char* const allowed[] = {"Erfasst", "Disponiert", "Alarmiert", "Beendet", "Unwetter"};
    bool ok = false;
    for (const char* a : allowed) ok = ok || status == a;
    if (!ok) throw TRefusal("Ungültiger Status!", 500);
    // Gives a clear refusal in the usual case and also raises when the incident doesn't exist. The
    // condition in the UPDATE covers a close that happens after this check.
    if (IsEinsatzClosed(enr)) throw TRefusal("Einsatz ist geschlossen", 500);
    auto conn = GetDBConnection();
    // With LASTCHANGE at 12:00:05 and the clock also at 12:00:05, the row gets 12:00:06; another
    // change in the same second gives 12:00:07. A later clock time is taken as it is.
    TQuery q(*conn, std::string("UPDATE EINSAETZE SET STATUS=:status,lastchange_user=:benutzer,lastchange=") +
                        kNextLastChange + " WHERE EINSATZNUMMER=:enr AND STATUS<>'Geschlossen'");
    q.ParamByName("status").SetString(status);
    q.ParamByName("benutzer").SetString(SessionBenutzer(session));
    q.ParamByName("enr").SetInteger(enr);
    q.ExecSQL();
    sendtelegramm("EINSATZ|UPDATE|" + std::to_string(enr));
}

void EinsatzSetPos(TRequestInfo& request, TResponseInfo&, TSession*) {
    int enr = EinsatznummerOrRaise(GetRequestParam("einsatznummer", request), kBadNumber);
    CheckEinsatzOffen(enr);
    // A missing or unreadable coordinate is refused (no move to 0/0).
    const double none = std::numeric_limits<double>::quiet_NaN();
    // NaN as the default lets the one isfinite test below catch missing, unreadable and infinite
    // values. A default of 0 would look like a real coordinate.
    double x = StrToFloatDefInvariant(Trim(GetRequestParam("koordx", request)), none);
    double y = StrToFloatDefInvariant(Trim(GetRequestParam("koordy", request)), none);
    if (!std::isfinite(x) || !std::isfinite(y))
        throw TRefusal("Ungültiger Aufruf: Koordinaten nicht korrekt");
    // x is the longitude and y the latitude; swapping them would apply the wrong limits.
    CheckGeoPosition(x, y);
    auto conn = GetDBConnection();
    TQuery q(*conn, "UPDATE EINSAETZE SET KOORDX=:x,KOORDY=:y,KOORD_SOURCE='Manuell in Karte' WHERE "
                    "EINSATZNUMMER=:enr AND STATUS<>'Geschlossen'");
    q.ParamByName("x").SetFloat(x);
    q.ParamByName("y").SetFloat(y);
    q.ParamByName("enr").SetInteger(enr);
    q.ExecSQL();
    sendtelegramm("EINSATZ|UPDATE|" + std::to_string(enr));
}

// Works in two stages: a transaction that checks the units and closes the row, then the follow-up
// changes. Telegrams come after these, so a recipient who reads the data again finds the closed
// state. The map layers are switched off last.
void EinsatzClose(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int enr = EinsatznummerOrRaise(GetRequestParam("einsatznummer", request), kBadNumber);
    CheckEinsatzOffen(enr);
    const std::string user = SessionBenutzer(session);
    const std::string number = std::to_string(enr);
    auto conn = GetDBConnection();
    // The incident row is locked while its units are checked and it is closed: a dispatch locks it
    // too, so it either waits and finds the incident closed, or its unit is seen here.
    RunWriteTransaction(*conn, [&] {
        {
            // The status read here isn't used; the statement serves only to take the row lock.
            TQuery l(*conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :enr FOR UPDATE");
            l.ParamByName("enr").SetInteger(enr);
            l.Open();
        }
        {
            // One row is enough to refuse. The locking read sees the latest committed units rather
            // than an older snapshot of the transaction.
            TQuery q(*conn,
                     "SELECT RUFNAME FROM EINSATZMITTEL WHERE EINSATZ=:enr LIMIT 1 LOCK IN SHARE MODE");
            q.ParamByName("enr").SetInteger(enr);
            q.Open();
            if (!q.Eof()) Refuse(kUnitsActive);
        }
        // Only a row not yet closed: of two closes at once, one goes on.
        TQuery q(*conn,
                 "UPDATE EINSAETZE SET STATUS='Geschlossen',ENDE=CURRENT_TIMESTAMP,ENDE_BENUTZER=:user,"
                 "LASTCHANGE=CURRENT_TIMESTAMP,LASTCHANGE_USER=:user WHERE EINSATZNUMMER = :enr AND "
                 "STATUS<>'Geschlossen'");
        q.ParamByName("user").SetString(user);
        q.ParamByName("enr").SetInteger(enr);
        q.ExecSQL();
        // No row changed means another close came first after CheckEinsatzOffen had passed.
        // Raising here also keeps the follow-up steps from running twice.
        if (q.RowsAffected() == 0) RefuseEinsatzGeschlossen();
    });
    // The steps after the close are committed one by one, outside the transaction: the incident is
    // closed once its row is, and a step that fails later undoes none of the earlier ones.
    auto exec = [&](const char* sql) {
        // Binds :enr always and :user only if the statement contains it, so statements with and
        // without a user can share this helper.
        TQuery q(*conn, sql);
        q.ParamByName("enr").SetInteger(enr);
        if (TParam* p = q.FindParam("user")) p->SetString(user);
        q.ExecSQL();
    };
    exec("UPDATE EINSATZMITTEL SET EINSATZNUMMER=NULL WHERE EINSATZNUMMER = :enr");
    // Ends the assignments that EndEinsatz counts as active units.
    exec("UPDATE EM_EINSAETZE SET AKTIV=0 WHERE EINSATZNUMMER = :enr");
    std::vector<int> reminders;
    {
        // The IDs are collected before the update, because the stamp set below would hide these
        // reminders from the same query. They are needed again for one telegram each at the end.
        TQuery q(
            *conn,
            "SELECT ID FROM ERINNERUNGEN WHERE EINSATZNUMMER=:enr AND QUITTUNG_TIMESTAMP IS NULL ORDER BY "
            "ID");
        q.ParamByName("enr").SetInteger(enr);
        q.Open();
        for (; !q.Eof(); q.Next()) reminders.push_back(q.FieldByName("ID").AsInteger());
        TQuery up(*conn, "UPDATE ERINNERUNGEN SET QUITTUNG_TIMESTAMP=CURRENT_TIMESTAMP,AKTIVIERUNG_SERVER="
                         "CURRENT_TIMESTAMP,QUITTUNG_USER=:user WHERE ID=:id");
        for (int id : reminders) {
            up.ParamByName("user").SetString(user);
            up.ParamByName("id").SetInteger(id);
            up.ExecSQL();
        }
    }
    {
        TQuery q(*conn, "DELETE FROM OPTIONEN WHERE NAME LIKE 'EINSATZANZEIGE%' AND WERT =:enr");
        q.ParamByName("enr").SetString(number);
        q.ExecSQL();
    }
    // The condition on ENDE keeps the end time of helpers who had already left.
    exec("UPDATE HELFER SET ENDE=CURRENT_TIMESTAMP WHERE EINSATZNUMMER=:enr AND ENDE IS NULL");
    // An error of the sector tree's close is ignored by rule: the incident stays closed without it.
    try {
        // Matches the node by the text EinsatzSave wrote into BEZEICHNUNG, hence number and not
        // enr.
        TQuery q(*conn, "UPDATE ABSCHNITTSVERWALTUNG SET CLOSE_TIME=CURRENT_TIMESTAMP,CLOSE_USER=:user WHERE "
                        "TYP='Einsatz' AND BEZEICHNUNG = :enr");
        q.ParamByName("user").SetString(user);
        q.ParamByName("enr").SetString(number);
        q.ExecSQL();
    } catch (const std::exception&) {
    }
    sendtelegramm("EINSATZ|UPDATE|" + number + "|ABSCHL");
    sendtelegramm("ALARM|AUFGABEN|ENDE|" + number);
    for (int id : reminders) sendtelegramm("UPDATE|ERINNERUNG|" + std::to_string(id));
    std::vector<std::string> layers;
    {
        // The IDs are read out completely and the query ends with this block before the same
        // connection is handed to LagekarteDisableLayer.
        TQuery q(*conn,
                 "SELECT LAYERID FROM map_userlayer WHERE EINSATZNUMMER=:enr AND ENABLED=1 ORDER BY LAYERID");
        q.ParamByName("enr").SetInteger(enr);
        q.Open();
        for (; !q.Eof(); q.Next()) layers.push_back(q.FieldByName("LAYERID").AsString());
    }
    for (auto& layer : layers) LagekarteDisableLayer(conn.get(), layer, user);
}

} // namespace

// Checks the form only: blanks around the number are allowed, and success doesn't mean that such
// an incident exists. On failure the output keeps its old value.
bool TryEinsatznummer(std::string_view text, int& einsatznummer) {
    auto v = TryStrToInt(Trim(text));
    if (!v) return false;
    einsatznummer = *v;
    return true;
}

int EinsatznummerOrRaise(std::string_view text, const char* message) {
    int enr = 0;
    if (!TryEinsatznummer(text, enr)) Refuse(message);
    return enr;
}

// Reads on a connection of its own, outside a caller's transaction. The answer can be outdated by
// the time the caller writes, which is why the updates here repeat the status condition.
std::string GetEinsatzStatus(int einsatznummer) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER=:enr");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Es konnte kein Einsatz mit der Einsatznummer " +
                                 std::to_string(einsatznummer) + " gefunden werden");
    return q.FieldByName("STATUS").AsString();
}

bool IsEinsatzClosed(int einsatznummer) {
    return SameText(GetEinsatzStatus(einsatznummer), "Geschlossen");
}

std::string EinsatzGeschlossenText(TGeschlossenWortlaut wortlaut) {
    switch (wortlaut) {
    case TGeschlossenWortlaut::Schaden:
        return "Einsatz bereits geschlossen";
    case TGeschlossenWortlaut::Geprueft:
        return "Einsatz ist geschlossen";
    default:
        return "Keine Berechtigung: Einsatz bereits geschlossen";
    }
}

// The cases need no break because Refuse throws. The default passes no code and so takes the one
// Refuse uses by itself.
void RefuseEinsatzGeschlossen(TGeschlossenWortlaut wortlaut) {
    const std::string text = EinsatzGeschlossenText(wortlaut);
    switch (wortlaut) {
    case TGeschlossenWortlaut::Schaden:
        Refuse(text, 403);
    case TGeschlossenWortlaut::Geprueft:
        Refuse(text, 500);
    default:
        Refuse(text);
    }
}

void EndEinsatz(int einsatznummer) {
    std::string status = GetEinsatzStatus(einsatznummer);
    // An incident already ended is refused in the same words as a closed one, so a second call
    // raises.
    if (status == "Beendet" || SameText(status, "Geschlossen")) RefuseEinsatzGeschlossen();
    // Appointments and severe-weather incidents are not ended by their units.
    if (SameText(status, "Termin") || SameText(status, "Unwetter")) return;
    auto conn = GetDBConnection();
    // The option picks what counts as an active unit: with "1" the units whose EINSATZ holds this
    // number, otherwise the assignments still marked AKTIV=1. A single one refuses the end.
    TQuery count(*conn,
                 GetOption("EINSATZENDESTAT1", "0") == "1"
                     ? "SELECT COUNT(RUFNAME) AS N FROM EINSATZMITTEL WHERE EINSATZ=:enr"
                     : "SELECT COUNT(RUFNAME) AS N FROM EM_EINSAETZE WHERE EINSATZNUMMER=:enr AND AKTIV=1");
    count.ParamByName("enr").SetInteger(einsatznummer);
    count.Open();
    if (count.FieldByName("N").AsInteger() > 0) Refuse(kUnitsActive);
    // Repeats the status conditions, since the status may have changed since it was read. The
    // telegram goes out only if a row was really updated.
    TQuery q(*conn, "UPDATE EINSAETZE SET STATUS='Beendet' WHERE EINSATZNUMMER=:enr AND STATUS NOT IN "
                    "('Geschlossen','Termin','Unwetter')");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ExecSQL();
    if (q.RowsAffected() > 0) sendtelegramm("EINSATZ|UPDATE|" + std::to_string(einsatznummer));
}

// True means only that nothing was raised: for "Termin" and "Unwetter" EndEinsatz returns without
// a change, and this still gives true. Everything is caught because an exception leaving a
// noexcept function would end the program.
bool TryEndEinsatz(int einsatznummer) noexcept {
    try {
        EndEinsatz(einsatznummer);
        return true;
    } catch (...) {
        return false;
    }
}

// The ranges are tested in negated form so that NaN is refused too, as every comparison with it is
// false. The limits themselves are allowed: 90 passes, 90.5 doesn't.
void CheckGeoPosition(double koordx, double koordy) {
    if (!(koordy >= -90 && koordy <= 90))
        throw TRefusal("Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen");
    if (!(koordx >= -180 && koordx <= 180))
        throw TRefusal("Ungültiger Aufruf: Die Länge (Longitude) muss zwischen -180 und 180 liegen");
}

double StrToFloatDefInvariant(std::string_view text, double def) {
    return StrToFloatInvariant(text).value_or(def);
}

std::string EinsatzUser(std::string_view benutzer) {
    return Utf8Copy(benutzer, 20);
}

void RegisterEinsaetze() {
    RegisterMenuePunkt({"Einsätze", "Offene Einsätze", "einsatz/einsatzliste", ""});
    RegisterMenuePunkt({"Einsätze", "Geschlossene Einsätze", "einsatz/geschlossen", ""});
    RegisterMenuePunkt({"Einsätze", "Neuer Einsatz", "einsatz/neu", ""});

    RegisterAction("einsatz/saveeinsatz", EinsatzSave);
    RegisterAction("einsatz/setstatus", EinsatzSetStatus);
    RegisterAction("einsatz/setpos", EinsatzSetPos);
    RegisterAction("einsatz/closeeinsatz", EinsatzClose);
}

} // namespace vyx
