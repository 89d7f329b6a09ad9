// Station duty: events in the station's area with their place, the sealed log book and the duty roster.
#include <stdexcept>
#include <vector>

#include "common/siegel.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "einsatz/einsatzteile.h"
#include "module/eingabezeit.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"

namespace vyx {

using namespace helfermodul;

namespace {

// Highest position number looked for in a roster form: the loop asks for wert1_1 to wert1_200, so
// a field such as wert1_201 is not read.
constexpr int kPositionen = 200;

// The characters a link's scheme may hold after its first letter. InfoPfad checks that first
// character itself, because digits and "+", "-", "." may not open a scheme.
bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The link of an event: kept only when it begins with a scheme and "://", and the scheme is none that
// runs code in the page that shows it; anything else is stored empty.
std::string InfoPfad(std::string_view text) {
    // Trimming comes first, so a leading blank neither spoils the letter test on t[0] nor reaches
    // the table.
    std::string t = Trim(text);
    size_t sep = t.find("://");
    if (sep == std::string::npos || sep == 0) return "";
    if (!((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return "";
    for (size_t i = 1; i < sep; ++i)
        if (!IsSchemeChar(t[i])) return "";
    std::string scheme = LowerCase(t.substr(0, sep));
    if (scheme == "javascript" || scheme == "data" || scheme == "vbscript") return "";
    return t;
}

// Date and time of the form as one text for the field writer; both empty give an empty text.
std::string DatumZeit(const TRequestInfo& request, const char* datum, const char* zeit) {
    // With one part missing the trim removes the joining blank, so a date without a time arrives
    // as the bare date.
    return Trim(GetRequestParam(datum, request) + " " + GetRequestParam(zeit, request));
}

// KOORDX and KOORDY of the event from the first row of `sql` (parameter :id), when there is one.
void Platziere(TDBConnection& conn, int64_t id, const char* sql) {
    // The query joins on the event's own row, so that row must already be posted, and on the same
    // connection while its transaction is open. Without a match the coordinates stay as the form
    // left them.
    TQuery q(conn, sql);
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) return;
    TQuery u(conn, "UPDATE ereignisse SET KOORDX = :x, KOORDY = :y WHERE ID = :id");
    u.ParamByName("x").SetValue(q.FieldByName("KOORDX").Value());
    u.ParamByName("y").SetValue(q.FieldByName("KOORDY").Value());
    u.ParamByName("id").SetInteger(id);
    u.ExecSQL();
}

// An empty id parameter means a new event. Parameters and lengths are checked before the
// transaction; inside it a new row is inserted first and then takes the same read, edit and post
// path as an existing one. Whatever throws in there must leave the block, so that the insert is
// not committed.
void WachbetriebSaveEreignis(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int64_t id = 0;
    if (!Trim(GetRequestParam("id", request)).empty())
        id = ModulIntParamOrRaise(request, "id", "Ungültiger Aufruf: Ereignis-ID ist ungültig");
    const std::string info = InfoPfad(GetRequestParam("info_pfad", request));
    CheckParamLaengen(request, "ereignisse",
                      {"ORT", "ORTSTEIL", "STRASSE", "HAUSNUMMER", "OBJEKTNAME", "BEZEICHNUNG", "TYP"});
    CheckTextLaenge("info_pfad", info, SpaltenLaenge("ereignisse", "INFO_PFAD"));
    CheckTextSpalten(request, {"TEXT"});
    const std::string beginn = DatumZeit(request, "beginn_date", "beginn_time");
    const std::string ende = DatumZeit(request, "ende_date", "ende_time");
    const std::string user = SessionBenutzer(session, 50);

    // A new event is committed only with its fields, so a bad date leaves no empty event behind.
    auto conn = GetDBConnection();
    const int64_t given = id;
    RunWriteTransaction(*conn, [&] {
        id = given; // a new row again on a further try
        if (id == 0) {
            TQuery ins(*conn, "INSERT INTO ereignisse (LASTUSER) VALUES (:user)");
            ins.ParamByName("user").SetString(user);
            ins.ExecSQL();
            id = static_cast<int64_t>(ins.LastInsertId());
        }
        TQuery q(*conn, "SELECT * FROM ereignisse WHERE ID = :id");
        q.ParamByName("id").SetInteger(id);
        q.Open();
        // Reached when the form names an ID that has no row, as when the event was deleted while
        // the form was open.
        if (q.Eof()) throw TRefusal("Datensatz nicht gefunden", 404);
        q.Edit();
        q.FieldByName("LASTUSER").SetString(user);
        q.FieldByName("LASTCHANGE").SetDateTime(Now());
        for (const char* f : {"ORT", "ORTSTEIL", "STRASSE", "HAUSNUMMER", "OBJEKTNAME", "KOORDX", "KOORDY",
                              "BEZEICHNUNG", "TEXT", "TYP"})
            SetFieldFromParam(request, q, f, false);
        // Stores the filtered link, not the raw parameter, which is why INFO_PFAD is missing from
        // the field list above.
        q.FieldByName("INFO_PFAD").SetString(info);
        SetDateFieldFromString(beginn, q, "BEGINN");
        SetDateFieldFromString(ende, q, "ENDE");
        // Events may be planned ahead.
        for (const char* f : {"BEGINN", "ENDE"})
            if (!q.FieldByName(f).IsNull()) CheckPlanZeitpunkt(q.FieldByName(f).AsDateTime(), f);
        // Compares the fields of the open record, so both dates must have been set before, and it
        // must come before Post.
        CheckBeginnVorEnde(q, "BEGINN", "ENDE", "Ungültiger Aufruf: Das Ende liegt vor dem Beginn");
        q.Post();
        // An empty koordx alone starts the lookup. It runs after Post because both queries compare
        // the place columns of the saved row.
        if (GetRequestParam("koordx", request).empty()) {
            // A street match first, an object match overrides it.
            Platziere(
                *conn, id,
                "SELECT s.KOORDX, s.KOORDY FROM strassen s JOIN ereignisse e ON s.ORT = e.ORT AND "
                "s.ORTSTEIL = e.ORTSTEIL AND s.STRASSE = e.STRASSE WHERE e.ID = :id ORDER BY s.ID LIMIT 1");
            Platziere(
                *conn, id,
                "SELECT o.KOORDX, o.KOORDY FROM objekte o JOIN ereignisse e ON o.ORT = e.ORT AND "
                "o.ORTSTEIL = e.ORTSTEIL AND o.STRASSE = e.STRASSE AND o.OBJEKT = e.OBJEKTNAME WHERE e.ID = "
                ":id ORDER BY o.ID LIMIT 1");
        }
    });
    // Sent after the transaction block has returned, so a save that ends in an exception announces
    // nothing.
    sendtelegramm("UPDATE|EREIGNIS|" + std::to_string(id));
    response.Redirect("/html/ereignisse/ereignisse");
}

// Adds a log book entry together with its seal, in one INSERT; this handler changes no earlier
// entry.
void WachbetriebSaveWachbuch(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    // A cut text would no longer match its seal.
    CheckTextSpalten(request, {"eintrag"});
    const std::string eintrag = GetRequestParam("eintrag", request);
    const std::string user = SessionBenutzer(session, 50);
    auto conn = GetDBConnection();
    // The seal is the SHA-256 of time, user, seal word and entry, joined in this order without
    // separators; a check has to build the same string. CURRENT_TIMESTAMP has one value within a
    // statement, so the hashed time is the one stored in ADD_TIMESTAMP.
    TQuery q(*conn,
             "INSERT INTO wachbuch (BENUTZER, EINTRAG, CHECKSUM, ADD_TIMESTAMP) VALUES (:user, :eintrag, "
             "SHA2(CONCAT(CURRENT_TIMESTAMP, :user, :wort, :eintrag), 256), CURRENT_TIMESTAMP)");
    q.ParamByName("user").SetString(user);
    q.ParamByName("eintrag").SetString(eintrag);
    q.ParamByName("wort").SetString(ChecksumSiegelwort);
    q.ExecSQL();
    sendtelegramm("UPDATE|WACHB");
    response.Redirect("/html/wachbuch/wachbuch");
}

// Works in two passes: the form is collected and its lengths checked, then the rows are written in
// one transaction. A value that is too long thus stops the save before any row changes.
void WachbetriebSaveWacheinteilung(TRequestInfo& request, TResponseInfo& response, TSession*) {
    // The pointers refer to entries of request.Params, so the parameters must not be changed while
    // the list is in use.
    struct TPosition {
        int Pos;
        const TNameValue* Wert1;
        const TNameValue* Wert2;
    };
    std::vector<TPosition> positionen;
    const size_t laenge1 = SpaltenLaenge("wacheinteilung_aktuell", "WERT1");
    const size_t laenge2 = SpaltenLaenge("wacheinteilung_aktuell", "WERT2");
    for (int pos = 1; pos <= kPositionen; ++pos) {
        const std::string n = std::to_string(pos);
        const TNameValue* w1 = request.Params.Find("wert1_" + n);
        // A position missing from the form keeps its row. A wert1 that is present but empty does
        // count and overwrites the old value with an empty text.
        if (!w1) continue;
        const TNameValue* w2 = request.Params.Find("wert2_" + n);
        CheckTextLaenge("wert1_" + n, w1->Value, laenge1);
        if (w2) CheckTextLaenge("wert2_" + n, w2->Value, laenge2);
        positionen.push_back({pos, w1, w2});
    }
    if (!positionen.empty()) {
        auto conn = GetDBConnection();
        RunWriteTransaction(*conn, [&] {
            // One query serves all positions. As an UPDATE it adds no rows: a position without a
            // row in the table stays without one.
            TQuery q(*conn,
                     "UPDATE wacheinteilung_aktuell SET WERT1 = :wert1, WERT2 = :wert2 WHERE POS = :pos");
            for (const TPosition& p : positionen) {
                q.ParamByName("wert1").SetString(p.Wert1->Value);
                // Without wert2 the parameter must be cleared, or the value of the previous
                // position would be written again; the column becomes NULL.
                if (p.Wert2)
                    q.ParamByName("wert2").SetString(p.Wert2->Value);
                else
                    q.ParamByName("wert2").Clear();
                q.ParamByName("pos").SetInteger(p.Pos);
                q.ExecSQL();
            }
        });
    }
    response.Redirect("/html/wacheinteilung/wacheinteilung");
}

} // namespace

namespace helfermodul {
// The handlers above have internal linkage, so other files reach them through the action names
// registered here. Forms must post to exactly these names.
void RegisterWachbetrieb() {
    RegisterMenuePunkt({"Dienst", "Wachbuch", "wachbuch/wachbuch", ""});
    RegisterMenuePunkt({"Dienst", "Wacheinteilung", "wacheinteilung/wacheinteilung", ""});
    RegisterMenuePunkt({"Dienst", "Ereignisse", "ereignisse/ereignisse", ""});

    RegisterAction("wachbetrieb/saveereignis", WachbetriebSaveEreignis);
    RegisterAction("wachbetrieb/savewachbuch", WachbetriebSaveWachbuch);
    RegisterAction("wachbetrieb/savewacheinteilung", WachbetriebSaveWacheinteilung);
}
} // namespace helfermodul

} // namespace vyx
