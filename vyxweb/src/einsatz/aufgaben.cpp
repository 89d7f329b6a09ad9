// Tasks of an incident: the web tasks staff manage in the browser, and SDS alarm tasks.
#include <cstdio>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/logging.h"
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

// What the actions still need of the row after the lookup: the incident for the telegram and the
// log entry, the text for the log entry.
struct TWebAufgabe {
    int Id = 0;
    int Einsatznummer = 0;
    std::string Text;
};

// The web task named by `id`, checked for access and an open incident.
TWebAufgabe ReadAufgabe(const TRequestInfo& request, const TSession* session) {
    TWebAufgabe a;
    auto id = TryStrToInt(Trim(GetRequestParam("id", request)));
    if (!id) throw TRefusal("Ungültiger Aufruf: Keine gültige Aufgaben-ID angegeben");
    a.Id = *id;
    {
        auto conn = GetDBConnection();
        // ALARM 0 with ANST_ID -10 is the mark AufgabenCreate gives a web task. Rows from
        // InsertAlarmSDS carry 1 and -1, so their ids end as not found here. The UPDATE and DELETE
        // statements of the actions repeat the condition.
        TQuery q(*conn,
                 "SELECT EINSATZNUMMER, TEXT FROM AUFGABEN WHERE ID = :id AND ALARM = 0 AND ANST_ID = -10");
        q.ParamByName("id").SetInteger(a.Id);
        q.Open();
        if (q.Eof()) throw TRefusal("Ungültiger Aufruf: Aufgabe nicht gefunden");
        // NULL becomes 0 and is then refused below like any task without an incident.
        a.Einsatznummer =
            q.FieldByName("EINSATZNUMMER").IsNull() ? 0 : q.FieldByName("EINSATZNUMMER").AsInteger();
        a.Text = q.FieldByName("TEXT").AsString();
    }
    if (a.Einsatznummer <= 0)
        throw std::runtime_error(
            "Keine Berechtigung: Aufgaben ohne Einsatzbezug werden nur in vyx:desk geführt");
    // The request names only the task: the access rules apply to the task's own incident.
    CheckAbteilungEinsatz(session, a.Einsatznummer);
    CheckAbschnittEinsatz(session, std::to_string(a.Einsatznummer));
    CheckEinsatzOffen(a.Einsatznummer);
    return a;
}

void Answer(TResponseInfo& response, int id) {
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = "{\"success\": true,\"id\": \"" + std::to_string(id) + "\"}";
}

// Each action calls this after its own statement has run, so a change that raised an error is not
// announced.
void Announce(int einsatznummer) {
    sendtelegramm("EINSATZ|AUFGABEN|" + std::to_string(einsatznummer));
}

// Records a change as a line such as "Erledigt: Pumpe holen". An AUFGINREP value other than 1
// turns these lines off. The state must be one of the four words below, because any other would
// leave the label empty and the line would start with the colon.
void MassnahmeZeile(int einsatznummer, const std::string& state, const std::string& text,
                    const std::string& user) {
    if (GetOption("AUFGINREP", "1") != "1") return;
    std::string t = Trim(text);
    if (t.empty()) return;
    std::string label;
    if (SameText(state, "offen"))
        label = "Auf Offen zurückgesetzt";
    else if (SameText(state, "bearbeitung"))
        label = "In Bearbeitung";
    else if (SameText(state, "erledigt"))
        label = "Erledigt";
    else if (SameText(state, "geloescht"))
        label = "Gelöscht";
    // The entry is secondary: a failure is logged and swallowed here, so the status change or
    // delete that called this still completes.
    try {
        InsertMassnahme(std::to_string(einsatznummer), label + ": " + t, user, true, false);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Aufgaben: Massnahme konnte nicht geschrieben werden: ") + e.what(), 3);
    }
}

void AufgabenCreate(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string text = GetRequestParam("text", request);
    // The pair goes first, so a Windows line break becomes one space and not two.
    text = ReplaceAll(text, "\r\n", " ");
    text = ReplaceAll(text, "\r", " ");
    text = ReplaceAll(text, "\n", " ");
    // Trimmed before the cut, so leading blanks do not use up the 350. Longer text is shortened
    // without notice, whereas SetTextColumn refuses a value over its limit.
    text = Utf8Copy(Trim(text), 350);
    if (text.empty()) throw TRefusal("Ungültiger Aufruf: Die Aufgabe braucht einen Text");
    int enr = 0;
    if (!TryEinsatznummer(GetRequestParam("einsatznummer", request), enr) || enr <= 0)
        throw TRefusal("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    CheckEinsatzOffen(enr);
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "INSERT INTO AUFGABEN (EINSATZNUMMER, TEXT, ANST_ID, AUFGABEN_ID, ALARM, ADD_USER) VALUES "
             "(:einsatznummer, :text, -10, -1, 0, :benutzer) RETURNING ID");
    q.ParamByName("einsatznummer").SetInteger(enr);
    q.ParamByName("text").SetString(text);
    q.ParamByName("benutzer").SetString(SessionBenutzer(session));
    // Open instead of ExecSQL, because RETURNING hands back a row with the new ID.
    q.Open();
    int id = q.Field(0).AsInteger();
    Announce(enr);
    Answer(response, id);
}

// Picks one of three fixed statements by the status word, which may come in any letter case. Only
// offen clears columns: it takes back start, completion and acknowledgement together, while the
// other two each fill their own columns.
void AufgabenSetStatus(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    TWebAufgabe a = ReadAufgabe(request, session);
    std::string status = LowerCase(Trim(GetRequestParam("status", request)));
    const char* sql = nullptr;
    if (status == "offen")
        sql = "UPDATE AUFGABEN SET FREE=NULL,FREE_TIME=NULL,FREE_USER=NULL,CLOSE_TIME=NULL,CLOSE_USER=NULL,"
              "QUITTUNG_TIME=NULL,QUITTUNG_USER=NULL,RESULT=0 WHERE ID = :id AND ALARM = 0 AND ANST_ID = -10";
    else if (status == "bearbeitung")
        sql = "UPDATE AUFGABEN SET FREE=1,FREE_TIME=CURRENT_TIMESTAMP,FREE_USER=:benutzer WHERE ID = :id AND "
              "ALARM = 0 AND ANST_ID = -10";
    else if (status == "erledigt")
        sql = "UPDATE AUFGABEN SET CLOSE_TIME=CURRENT_TIMESTAMP,CLOSE_USER=:benutzer,RESULT=1 WHERE ID = :id "
              "AND "
              "ALARM = 0 AND ANST_ID = -10";
    else
        throw TRefusal("Ungültiger Aufruf: Unbekannter Status");
    const std::string user = SessionBenutzer(session);
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, sql);
        q.ParamByName("id").SetInteger(a.Id);
        // The offen statement has no :benutzer, so the parameter is set only where it exists.
        if (TParam* p = q.FindParam("benutzer")) p->SetString(user);
        q.ExecSQL();
    }
    MassnahmeZeile(a.Einsatznummer, status, a.Text, user);
    Announce(a.Einsatznummer);
    Answer(response, a.Id);
}

// Sets one text column of a web task (NULL for an empty value).
void SetTextColumn(TRequestInfo& request, TResponseInfo& response, TSession* session, const char* param,
                   const char* column, size_t limit, const char* tooLong) {
    TWebAufgabe a = ReadAufgabe(request, session);
    std::string value = Trim(GetRequestParam(param, request));
    if (Utf8Length(value) > limit) {
        // tooLong needs exactly one %d, which takes the limit; a message over 199 bytes would be
        // cut.
        char msg[200];
        std::snprintf(msg, sizeof msg, tooLong, (int)limit);
        throw std::runtime_error(msg);
    }
    auto conn = GetDBConnection();
    // A column name cannot be a bound parameter, so it is joined into the statement. It must stay
    // a constant from the code, as in the two callers below, and not come from the request.
    TQuery q(*conn, std::string("UPDATE AUFGABEN SET ") + column +
                        "=:wert WHERE ID = :id AND ALARM = 0 AND ANST_ID = -10");
    if (value.empty())
        q.ParamByName("wert").Clear();
    else
        q.ParamByName("wert").SetString(value);
    q.ParamByName("id").SetInteger(a.Id);
    q.ExecSQL();
    Announce(a.Einsatznummer);
    Answer(response, a.Id);
}

// Stored in WERT, the column that holds the "|" fields in alarm rows; the ALARM = 0 condition
// keeps the two uses apart.
void AufgabenSetKommentar(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    SetTextColumn(request, response, session, "kommentar", "WERT", 1000,
                  "Ungültiger Aufruf: Der Kommentar ist zu lang (maximal %d Zeichen)");
}

void AufgabenSetFunktion(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    SetTextColumn(request, response, session, "funktion", "DATEN", 200,
                  "Ungültiger Aufruf: Der Funktionsname ist zu lang (maximal %d Zeichen)");
}

void AufgabenDelete(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    TWebAufgabe a = ReadAufgabe(request, session);
    // The word geloescht exists for this call alone; AufgabenSetStatus refuses it as a status.
    MassnahmeZeile(a.Einsatznummer, "geloescht", a.Text, SessionBenutzer(session));
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, "DELETE FROM AUFGABEN WHERE ID = :id AND ALARM = 0 AND ANST_ID = -10");
        q.ParamByName("id").SetInteger(a.Id);
        q.ExecSQL();
    }
    Announce(a.Einsatznummer);
    Answer(response, a.Id);
}

} // namespace

// Writes through the caller's connection, so the row belongs to a transaction open there. WERT
// gets four fields: issi 1234567 with the text "A|B" gives 49|-1|1234567|A B, or 51 in front when
// otherKind is set. Only the text is freed of "|", so issi must not contain one. TEXT names just
// the recipient.
void InsertAlarmSDS(TDBConnection& conn, const std::string& issi, const std::string& text, int einsatznummer,
                    const std::string& user, bool otherKind, bool alarmTelegram) {
    // WERT is split at "|": the message keeps none.
    std::string wert =
        std::string(otherKind ? "51" : "49") + "|-1|" + issi + "|" + ReplaceAll(text, "|", " ");
    TQuery q(conn,
             "INSERT INTO AUFGABEN (ADD_USER,ADD_TIME,ALARM,ANST_ID,FREE,EINSATZNUMMER,WERT,TEXT) VALUES "
             "(:user,CURRENT_TIMESTAMP,1,-1,1,:enr,:wert,:text)");
    q.ParamByName("user").SetString(EinsatzUser(user));
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("wert").SetString(wert);
    q.ParamByName("text").SetString(Utf8Copy("SDS an " + issi, 500));
    q.ExecSQL();
    // Comes after the insert, so the row has been written when the telegram goes out.
    if (alarmTelegram) sendtelegramm("ALARM|AUSLOESEN");
}

// The action functions are local to this file, so a new one can be reached by requests only once
// it is registered here.
void RegisterAufgaben() {
    RegisterAction("aufgaben/create", AufgabenCreate);
    RegisterAction("aufgaben/setstatus", AufgabenSetStatus);
    RegisterAction("aufgaben/setkommentar", AufgabenSetKommentar);
    RegisterAction("aufgaben/setfunktion", AufgabenSetFunktion);
    RegisterAction("aufgaben/delete", AufgabenDelete);
}

} // namespace vyx
