// Reminders of an incident, a situation (one per function) or a staff function, and their
// acknowledgement.
#include <stdexcept>
#include <vector>

#include "auth/rechte.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatzteile.h"
#include "module/modulintern.h"

namespace vyx {

namespace {
const char* const kNichtGefunden = "Ungültiger Aufruf: Erinnerung nicht gefunden oder bereits quittiert.";

void SendErinnerungTelegramm(const std::string& id) {
    if (id.empty()) return;
    sendtelegramm("UPDATE|ERINNERUNG|" + id);
}

// The due time of "datum uhrzeit": "yyyy-mm-dd hh:nn" when it holds "-", else the regional format.
TDateTime Faelligkeit(const std::string& text) {
    // The joined text decides: "2025-03-01 08:30" is read as ISO, "01.03.2025 08:30" by the
    // regional format.
    auto v = text.find('-') == std::string::npos ? TryStrToDateTime(text) : TryISOStrToDateTime(Trim(text));
    // Refuse has to throw here, because v is dereferenced right after it.
    if (!v)
        Refuse("Ungültiger Aufruf: Die Fälligkeit \"" + Trim(text) +
               "\" ist kein gültiges Datum mit Uhrzeit.");
    return *v;
}

// What ErinnerungenSave has read from the request and the session, handed to SaveErinnerung.
// Einsatznummer and Lage are not both set: the situation is filled in only for a new reminder
// without an incident. An edit takes the due time and the user from here and leaves incident,
// situation and message number of the row alone.
struct TErinnerung {
    std::optional<int> Id; // the reminder edited; none for a new one
    std::string User;      // ADD_USER of a new one
    std::optional<int> Einsatznummer;
    std::optional<int> Lage;
    std::optional<int> Nachricht; // LF_NACHRICHTEN_NUMMER
    TDateTime Faellig = 0;
};

// Saves one reminder in one statement; returns its ID.
std::string SaveErinnerung(TDBConnection& conn, const TRequestInfo& request, const TErinnerung& e,
                           const std::string* funktion) {
    // Decided once per save, and used only by the edit.
    bool future = e.Faellig > Now();
    if (e.Id) {
        std::string sql = "UPDATE erinnerungen SET FAELLIGKEIT = :faelligkeit, LASTCHANGE_USER = :wer";
        // Only texts that were sent enter the SET list, so a missing one keeps its stored value.
        // The loop that binds the values must use the same test, or placeholders and parameters no
        // longer match.
        for (const char* f : {"BETREFF", "TEXT"})
            if (request.Params.Has(f)) sql += std::string(", ") + f + " = :" + f;
        // A reminder moved into the future is pending again.
        if (future) sql += ", AKTIVIERUNG_SERVER = NULL";
        // A reminder acknowledged after the caller's check is no longer changed by this statement.
        sql += " WHERE ID = :id AND QUITTUNG_TIMESTAMP IS NULL";
        TQuery q(conn, sql);
        q.ParamByName("faelligkeit").SetDateTime(e.Faellig);
        // Cut to 20 for LASTCHANGE_USER, while the insert below stores the same name in ADD_USER
        // without this cut.
        q.ParamByName("wer").SetString(Utf8Copy(e.User, 20));
        for (const char* f : {"BETREFF", "TEXT"})
            if (request.Params.Has(f)) q.ParamByName(f).SetString(ModulParam(request, f));
        q.ParamByName("id").SetInteger(*e.Id);
        q.ExecSQL();
        return std::to_string(*e.Id);
    }
    TQuery q(conn,
             "INSERT INTO erinnerungen (ADD_USER, BETREFF, TEXT, FAELLIGKEIT, EINSATZNUMMER, LAGE, "
             "LF_NACHRICHTEN_NUMMER, FUNKTION) VALUES (:user, :betreff, :text, :faelligkeit, :einsatznummer, "
             ":lage, :nachricht, :funktion) RETURNING ID");
    q.ParamByName("user").SetString(e.User);
    for (const char* f : {"BETREFF", "TEXT"}) {
        if (request.Params.Has(f))
            q.ParamByName(f).SetString(ModulParam(request, f));
        else
            q.ParamByName(f).Clear();
    }
    q.ParamByName("faelligkeit").SetDateTime(e.Faellig);
    auto setInt = [&](const char* name, const std::optional<int>& v) {
        if (v)
            q.ParamByName(name).SetInteger(*v);
        else
            q.ParamByName(name).Clear();
    };
    setInt("einsatznummer", e.Einsatznummer);
    setInt("lage", e.Lage);
    setInt("nachricht", e.Nachricht);
    // The pointer keeps "no function", stored as NULL, apart from a function whose name is empty.
    if (funktion)
        q.ParamByName("funktion").SetString(*funktion);
    else
        q.ParamByName("funktion").Clear();
    // RETURNING makes the insert deliver a row, so it is opened like a query and the new ID is
    // read from it.
    q.Open();
    return q.FieldByName("ID").AsString();
}

// Reads and checks the request first, then picks the target. An id edits that reminder, and an
// incident number creates one for the incident. Otherwise "alle" within a situation creates one
// for each of its functions, "eigene" one for the function of the session, and anything else a
// single one without a function.
void ErinnerungenSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    std::string idText = ModulParam(request, "id"), typ = ModulParam(request, "typ");
    std::string enrText = Trim(ModulParam(request, "einsatznummer"));
    TErinnerung e;
    if (!enrText.empty()) {
        e.Einsatznummer = TryStrToInt(enrText);
        if (!e.Einsatznummer)
            Refuse("Ungültiger Aufruf: Die Einsatznummer \"" + enrText + "\" ist keine ganze Zahl.");
    }
    // Only edited reminders and those of an incident are announced. This is the same condition
    // under which `saved` is filled further down.
    bool announce = !idText.empty() || !enrText.empty();
    if (!idText.empty()) {
        e.Id = TryStrToInt(idText);
        if (!e.Id) Refuse(kNichtGefunden);
    }
    CheckParamLaenge(request, "BETREFF", "erinnerungen", "BETREFF");
    e.Faellig = Faelligkeit(ModulParam(request, "datum") + " " + ModulParam(request, "uhrzeit"));
    e.User = SessionBenutzer(session, 50);
    std::string lageid = LoginContext(session).LageId;
    // An empty id and "-1" both stand for a session without a situation.
    bool lage = !lageid.empty() && lageid != "-1";
    // An edit or an incident's reminder does not take over the situation of the session, and a
    // message number sent with it is ignored.
    if (!e.Id && !e.Einsatznummer && lage) {
        e.Lage = StrToIntDef(lageid, 0);
        std::string nr = ModulParam(request, "LF_NACHRICHTEN_NUMMER");
        if (!nr.empty()) {
            e.Nachricht = TryStrToInt(nr);
            if (!e.Nachricht)
                Refuse("Ungültiger Aufruf: Die Nachrichtennummer \"" + nr + "\" ist keine ganze Zahl.");
        }
        // A reminder for every function of the situation only from a function admitted to it.
        if (SameText(typ, "alle")) CheckLageFunktion(session, *e.Lage);
    }

    auto conn = GetDBConnection();
    if (e.Id) {
        CheckZeilenstand(*conn, request, kZeileErinnerung, *e.Id);
        // Turns an unknown or already acknowledged reminder into a refusal, because SaveErinnerung
        // returns the id of an edit without telling whether a row matched.
        TQuery q(*conn, "SELECT ID FROM erinnerungen WHERE ID = :id AND QUITTUNG_TIMESTAMP IS NULL");
        q.ParamByName("id").SetInteger(*e.Id);
        q.Open();
        if (q.Eof()) Refuse(kNichtGefunden);
    }
    std::vector<std::string> saved;
    if (e.Id || e.Einsatznummer) {
        saved.push_back(SaveErinnerung(*conn, request, e, nullptr));
    } else if (SameText(typ, "alle") && lage) {
        // e.Lage holds a value here: the branch is reached only without id and incident and with
        // `lage` true, which is exactly when it was filled above.
        TQuery l(*conn, "SELECT ALLFUNKTIONS FROM LF_LAGEN WHERE ID = :lageid");
        l.ParamByName("lageid").SetInteger(*e.Lage);
        l.Open();
        // With ALLFUNKTIONS = 1 the reminder goes to the functions that are not hidden, otherwise
        // to those assigned to the situation. A situation that is not found counts as the second
        // case.
        bool alle = !l.Eof() && l.FieldByName("ALLFUNKTIONS").AsInteger() == 1;
        TQuery f(*conn,
                 alle ? "SELECT FUNKTION FROM LF_FUNKTIONEN WHERE HIDE_IN_COMMAND = 0 ORDER BY FUNKTION"
                      : "SELECT FUNKTION FROM LF_FUNKTIONEN_LAGE WHERE LAGE = :lageid ORDER BY FUNKTION");
        // Only the second statement contains :lageid.
        if (!alle) f.ParamByName("lageid").SetInteger(*e.Lage);
        f.Open();
        // The names are read to the end before the first insert, since the inserts run on the same
        // connection. A situation with three functions gets three reminders, one without functions
        // gets none.
        std::vector<std::string> funktionen;
        for (; !f.Eof(); f.Next()) funktionen.push_back(f.FieldByName("FUNKTION").AsString());
        for (const auto& fn : funktionen) SaveErinnerung(*conn, request, e, &fn);
    } else if (SameText(typ, "eigene")) {
        std::string fn = LoginContext(session).Funktion;
        SaveErinnerung(*conn, request, e, &fn);
    } else {
        // Also reached by "alle" in a session without a situation. Within a situation the reminder
        // still carries its number, only FUNKTION stays NULL.
        SaveErinnerung(*conn, request, e, nullptr);
    }
    if (announce)
        for (const auto& id : saved) SendErinnerungTelegramm(id);
}

// Acknowledges with one conditional UPDATE instead of a check followed by a write. Of two users
// who acknowledge at once, the first is recorded, and the second changes no row and gets the same
// refusal as for an unknown id. The telegram goes out only after a row was changed.
void ErinnerungenQuittieren(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    std::string id = ModulParam(request, "id");
    if (id.empty()) Refuse("Ungültiger Aufruf: Erinnerungs-ID fehlt.");
    auto v = TryStrToInt(id);
    if (!v) Refuse(kNichtGefunden);
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "UPDATE erinnerungen SET QUITTUNG_USER = :user, QUITTUNG_TIMESTAMP = NOW(), LASTCHANGE_USER = :wer "
        "WHERE ID = :ID AND QUITTUNG_TIMESTAMP IS NULL");
    q.ParamByName("user").SetString(SessionBenutzer(session, 50));
    q.ParamByName("wer").SetString(SessionBenutzer(session));
    q.ParamByName("ID").SetInteger(*v);
    q.ExecSQL();
    if (q.RowsAffected() == 0) Refuse(kNichtGefunden);
    SendErinnerungTelegramm(std::to_string(*v));
}
} // namespace

void RegisterErinnerungen() {
    RegisterMenuePunkt({"Lage", "Erinnerungen", "lage/erinnerungen", ""});

    RegisterAction("erinnerungen/saveerinnerung", ErinnerungenSave);
    RegisterAction("erinnerungen/erinnerungquittieren", ErinnerungenQuittieren);
}

} // namespace vyx
