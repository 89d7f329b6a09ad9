/*
 * Keeps the sectors of an incident: a tree linked by parent, where -1 stands for none, plus a
 * command kind in einsatzleitung. The request handlers first require an incident that passes
 * CheckEinsatzOffen, then check parameters and the tree rules against a list from
 * LoadAbschnittKnoten, then write and finally send telegrams to announce the change. Refusals are
 * exceptions, so checks stand before the first write wherever possible. Deleting only stamps
 * CLOSE_TIME, which is why queries for live sectors filter on CLOSE_TIME IS NULL.
 */
#include "einsatz/abschnitt.h"
#include "core/vyxerror.h"

#include <climits>
#include <exception>
#include <stdexcept>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
const char* const kTZBereitstellungsraum = "VYXTZ_"
                                           "PGtyZWlzIGljb25iaWc9ImJlcmVpdHN0ZWxsdW5nIiBmZ2NvbG9yPSIjMDAwMDAwI"
                                           "iBiZ2NvbG9yPSIjZmZmZjAwIiBmb250c2l6ZT0iNTUiPg==";
const char* const kTZUnterabschnitt = "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJVRUFMIi8+";
const char* const kTZEinsatzleitung =
    "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJFTCIgZm9udHNpemU9IjY1Ii8+";

// An id of no sector, for the rules applied before a sector is written.
constexpr int kNeuerAbschnitt = INT_MIN;

// Callers that filter on CLOSE_TIME or on the incident raise this as well for a sector that exists
// but is closed or belongs to another incident.
[[noreturn]] void AbschnittNichtGefunden(int id) {
    throw TRefusal("Es konnte kein Abschnitt mit der ID " + std::to_string(id) + " gefunden werden", 500);
}

// Each name serves as request parameter and as column of einsatzabschnitte, so only parameters
// named exactly like their column can be listed.
void CheckAbschnittTexte(const TRequestInfo& request, std::initializer_list<const char*> params) {
    for (const char* p : params) CheckParamLaenge(request, p, "einsatzabschnitte", p);
}

std::string Param(const TRequestInfo& request, std::string_view name) {
    return GetRequestParam(name, request);
}

// For incident 12 and sector 57 these are "EINSATZ|ABSCHNITTE|12|57" and "UPDATE|ABSCHNITT|57".
// The number is passed as text, just as the request gave it.
void SendAbschnittTelegramme(const std::string& einsatznummer, int id) {
    sendtelegramm("EINSATZ|ABSCHNITTE|" + einsatznummer + "|" + std::to_string(id));
    sendtelegramm("UPDATE|ABSCHNITT|" + std::to_string(id));
}
} // namespace

// A flat list of the open sectors, on which the tree rules work without further queries. NULL
// becomes -1 for the parent and 0 for the command kind. A closed sector is missing here even if an
// open one still names it as parent.
TAbschnittKnotenListe LoadAbschnittKnoten(int einsatznummer) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT id, COALESCE(parent, -1) AS parent, COALESCE(einsatzleitung, 0) AS einsatzleitung "
             "FROM einsatzabschnitte WHERE einsatznummer = :enr AND CLOSE_TIME IS NULL");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.Open();
    TAbschnittKnotenListe liste;
    liste.reserve(q.RecordCount());
    for (; !q.Eof(); q.Next())
        liste.push_back({q.FieldByName("id").AsInteger(), q.FieldByName("parent").AsInteger(),
                         q.FieldByName("einsatzleitung").AsInteger()});
    return liste;
}

std::string GetAbschnittBezeichnung(int id) {
    // -1 is the marker for "no sector" and needs no query. The query below does not filter on
    // CLOSE_TIME, so a closed sector still yields its name.
    if (id == -1) return "Ohne Zuordnung";
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT bezeichnung FROM einsatzabschnitte WHERE id = :id");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) AbschnittNichtGefunden(id);
    return q.FieldByName("bezeichnung").AsString();
}

// Writes one sector and returns its id; a parent of -1 creates it at the top level. The request
// handlers and the template run both end up here, so the rules about the parent are kept in this
// place. The name is only tested for blanks and stored as given; trimming it is up to the caller.
int CreateAbschnitt(const std::string& bezeichnung, int einsatznummer, int parent,
                    const std::string& taktzeichen, const std::string& rufname, const std::string& eal,
                    const std::string& kanal, const std::string& telefon, const std::string& benutzer) {
    if (Trim(bezeichnung).empty()) throw TRefusal("Keine Bezeichnung angegeben");
    auto conn = GetDBConnection();
    if (parent != -1) {
        // The parent must be an open sector of the same incident.
        TQuery p(*conn,
                 "SELECT EINSATZLEITUNG FROM einsatzabschnitte WHERE id = :id AND einsatznummer = :enr AND "
                 "CLOSE_TIME IS NULL");
        p.ParamByName("id").SetInteger(parent);
        p.ParamByName("enr").SetInteger(einsatznummer);
        p.Open();
        if (p.Eof()) AbschnittNichtGefunden(parent);
        // A sector of kind 2 stands beside the command and takes no sub-sectors.
        if (p.FieldByName("EINSATZLEITUNG").AsInteger() == 2)
            Refuse("Keine Berechtigung: Für einen Einsatzabschnitt neben der Einsatzleitung können "
                   "keine Unterabschnitte angelegt werden!");
    }
    std::string tz = taktzeichen;
    // A default symbol only for a top-level sector without one of its own. The search is
    // case-sensitive and finds the word anywhere, so "Bereitstellungsraum Nord" matches.
    if (parent == -1 && tz.empty() &&
        (bezeichnung.find("Bereitstellungsraum") != std::string::npos ||
         bezeichnung.find("Sammelraum") != std::string::npos))
        tz = kTZBereitstellungsraum;
    // Pairs a column with the argument that fills it. The pointers refer to the parameters of this
    // call and to tz, which outlive the table.
    struct TSpalte {
        const char* Name;
        const std::string* Wert;
    };
    // The column name doubles as the placeholder name. Two loops run over this table, one for the
    // SQL text and one for the binding; both must skip the same entries, or a placeholder would
    // stay without a value.
    const TSpalte optional[] = {
        {"rufname", &rufname}, {"eal", &eal}, {"kanal", &kanal}, {"telefon", &telefon}, {"taktzeichen", &tz}};
    std::string spalten = "einsatznummer, bezeichnung", werte = ":einsatznummer, :bezeichnung";
    // Empty values are left out of the statement, so the column takes its database default. With
    // rufname, kanal and parent given, the columns are einsatznummer, bezeichnung, rufname, kanal,
    // parent, lastchange_user. Only fixed names enter the SQL text; values are bound.
    for (const auto& s : optional)
        if (!s.Wert->empty()) {
            spalten += std::string(", ") + s.Name;
            werte += std::string(", :") + s.Name;
        }
    if (parent != -1) {
        spalten += ", parent";
        werte += ", :parent";
    }
    spalten += ", lastchange_user";
    werte += ", :lastchange_user";
    TQuery ins(*conn, "INSERT INTO einsatzabschnitte (" + spalten + ") VALUES (" + werte + ") RETURNING id");
    ins.ParamByName("einsatznummer").SetInteger(einsatznummer);
    ins.ParamByName("bezeichnung").SetString(bezeichnung);
    for (const auto& s : optional)
        if (!s.Wert->empty()) ins.ParamByName(s.Name).SetString(*s.Wert);
    if (parent != -1) ins.ParamByName("parent").SetInteger(parent);
    ins.ParamByName("lastchange_user").SetString(Utf8Copy(benutzer, 20));
    // RETURNING makes the INSERT deliver a row, so it is opened like a query and the new id read
    // from it.
    ins.Open();
    int id = ins.FieldByName("id").AsInteger();
    // The same two messages as in SendAbschnittTelegramme, in the opposite order.
    sendtelegramm("UPDATE|ABSCHNITT|" + std::to_string(id));
    sendtelegramm("EINSATZ|ABSCHNITTE|" + std::to_string(einsatznummer) + "|" + std::to_string(id));
    return id;
}

// Checks the tree rules again and then sets the kind, so that callers without a check of their
// own, such as the template run, are covered too. It sends no telegram.
void SetAbschnittEinsatzleitung(int id, int einsatzleitung) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT einsatznummer, COALESCE(parent, -1) AS parent FROM einsatzabschnitte WHERE id = :id "
             "AND CLOSE_TIME IS NULL");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) AbschnittNichtGefunden(id);
    // The incident is taken from the sector's own row, so the id is all a caller has to know.
    TAbschnittKnotenListe liste = LoadAbschnittKnoten(q.FieldByName("einsatznummer").AsInteger());
    TAbschnittKnoten knoten;
    // The row and the list come from two reads. If the sector has dropped out of the list in
    // between, the parent read first is used.
    int parent = FindAbschnittKnoten(liste, id, knoten) ? knoten.Parent : q.FieldByName("parent").AsInteger();
    std::string meldung = CheckAbschnittEinsatzleitung(liste, id, parent, einsatzleitung);
    if (!meldung.empty()) throw TRefusal(meldung);
    // The filter is repeated because the sector may have been closed since the check; the update
    // then changes nothing and raises nothing.
    TQuery u(*conn,
             "UPDATE einsatzabschnitte SET einsatzleitung = :wert WHERE id = :id AND CLOSE_TIME IS NULL");
    u.ParamByName("wert").SetInteger(einsatzleitung);
    u.ParamByName("id").SetInteger(id);
    u.ExecSQL();
}

// Looks for units, open sub-sectors, resources and damages; the first hit decides, hence LIMIT 1.
// Closed sub-sectors do not count. Patients are not looked at: EinsatzDeleteAbschnitt detaches
// them instead.
bool IsAbschnittLeer(int id, int einsatznummer) {
    auto conn = GetDBConnection();
    // The units' sector is a text column: compared as text, so "57_12" is not sector 57.
    TQuery q(*conn,
             "SELECT 1 FROM einsatzmittel WHERE abschnitt = :abschnitt_text AND einsatznummer = :enr "
             "UNION ALL SELECT 1 FROM einsatzabschnitte WHERE parent = :abschnitt AND einsatznummer = :enr "
             "AND CLOSE_TIME IS NULL UNION ALL SELECT 1 FROM ressourcen_einsatz WHERE abschnitt_id = "
             ":abschnitt AND einsatznummer = :enr UNION ALL SELECT 1 FROM ea_schaeden WHERE ea_id = "
             ":abschnitt AND einsatznummer = :enr LIMIT 1");
    q.ParamByName("abschnitt_text").SetString(std::to_string(id));
    q.ParamByName("abschnitt").SetInteger(id);
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.Open();
    return q.Eof();
}

void EinsatzCreateAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    std::string bezeichnung = Trim(Param(request, "bezeichnung"));
    if (bezeichnung.empty()) throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    CheckAbschnittTexte(request, {"bezeichnung", "rufname", "eal", "kanal", "telefon"});
    // Without a number in this parameter kind stays unset, and both the rule check and the later
    // update are skipped.
    auto kind = TryStrToInt(Param(request, "EINSATZLEITUNG"));
    if (kind) {
        // The command kind is checked before the sector is written, so a refusal leaves nothing.
        std::string meldung =
            CheckAbschnittEinsatzleitung(LoadAbschnittKnoten(enr), kNeuerAbschnitt, -1, *kind);
        if (!meldung.empty()) throw TRefusal(meldung);
    }
    int id = CreateAbschnitt(bezeichnung, enr, -1, Param(request, "taktzeichen"), Param(request, "rufname"),
                             Param(request, "eal"), Param(request, "kanal"), Param(request, "telefon"),
                             SessionBenutzer(session));
    // The rules run once more here, now with the real id and a fresh list. If they refuse at this
    // point, the sector already written stays, without the kind.
    if (kind) SetAbschnittEinsatzleitung(id, *kind);
}

void EinsatzCreateUnterabschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    std::string bezeichnung = Trim(Param(request, "bezeichnung"));
    if (bezeichnung.empty()) throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    auto parent = TryStrToInt(Param(request, "parent"));
    // Only the number format is checked here; whether the parent is open and part of this incident
    // is decided in CreateAbschnitt.
    if (!parent) throw TRefusal("Ungültiger Aufruf: Parent ID fehlerhaft");
    CheckAbschnittTexte(request, {"bezeichnung", "rufname", "eal", "kanal", "telefon"});
    // Without the parameter the sub-sector symbol; an empty one means no symbol.
    std::string tz = request.Params.Has("taktzeichen") ? Param(request, "taktzeichen") : kTZUnterabschnitt;
    CreateAbschnitt(bezeichnung, enr, *parent, tz, Param(request, "rufname"), Param(request, "eal"),
                    Param(request, "kanal"), Param(request, "telefon"), SessionBenutzer(session));
}

// Works in two passes, because the template links a sub-sector to its main sector by name and not
// by id. The main sectors must exist in the incident before the second query can find their ids.
void EinsatzCreateAbschnitteByVorlage(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    std::string vorlage = Param(request, "vorlage");
    if (vorlage.empty()) throw TRefusal("Ungültiger Aufruf: Vorlage darf nicht leer sein");
    std::string benutzer = SessionBenutzer(session);
    auto conn = GetDBConnection();
    TQuery haupt(*conn,
                 "SELECT * FROM standard_abschnitte WHERE vorlage = :vorlage AND hauptabschnitt IS NULL");
    haupt.ParamByName("vorlage").SetString(vorlage);
    haupt.Open();
    // Raised before anything is written. It also applies to a template that has sub-sectors but no
    // main sector.
    if (haupt.Eof()) throw TRefusal("Ungültiger Aufruf: Abschnittsvorlage " + vorlage + " existiert nicht");
    for (; !haupt.Eof(); haupt.Next()) {
        std::string name = haupt.FieldByName("Bezeichnung").AsString();
        int id = CreateAbschnitt(name, enr, -1, haupt.FieldByName("TZ").AsString(),
                                 haupt.FieldByName("Rufname").AsString(), haupt.FieldByName("EAL").AsString(),
                                 haupt.FieldByName("Kanal").AsString(), "", benutzer);
        // Compared as text: only exactly "1" or "2" sets a kind, any other content leaves the
        // sector without one.
        std::string kind = haupt.FieldByName("EINSATZLEITUNG").AsString();
        if (kind != "1" && kind != "2") continue;
        // A refused kind, for instance because the incident's existing sectors rule it out, is
        // logged and the rest of the template still created; the sector itself stays.
        try {
            SetAbschnittEinsatzleitung(id, kind == "1" ? 1 : 2);
        } catch (const std::exception& e) {
            LogError("Abschnittsvorlage " + vorlage + ": EINSATZLEITUNG für Abschnitt \"" + name +
                     "\" konnte nicht gesetzt werden - " + e.what());
        }
    }
    // The join looks the main sector up by name among the open sectors of the incident, including
    // those from before this call. DISTINCT covers the whole row and not just sa.id, so a name
    // borne by two open sectors gives one row, and one sub-sector, for each.
    TQuery unter(*conn,
                 "SELECT distinct(sa.id), sa.bezeichnung, ea.id AS parent, sa.tz, sa.rufname, sa.eal, "
                 "sa.kanal FROM standard_abschnitte sa LEFT JOIN einsatzabschnitte ea ON sa.hauptabschnitt = "
                 "ea.bezeichnung AND ea.einsatznummer = :enr AND ea.CLOSE_TIME IS NULL WHERE vorlage = "
                 ":vorlage AND hauptabschnitt IS NOT NULL");
    unter.ParamByName("enr").SetInteger(enr);
    unter.ParamByName("vorlage").SetString(vorlage);
    unter.Open();
    for (; !unter.Eof(); unter.Next()) {
        // The LEFT JOIN keeps a sub-sector whose main sector was not found; its parent is NULL and
        // it is created at the top level.
        int parent = unter.FieldByName("parent").IsNull() ? -1 : unter.FieldByName("parent").AsInteger();
        CreateAbschnitt(unter.FieldByName("bezeichnung").AsString(), enr, parent,
                        unter.FieldByName("tz").AsString(), unter.FieldByName("rufname").AsString(),
                        unter.FieldByName("eal").AsString(), unter.FieldByName("kanal").AsString(), "",
                        benutzer);
    }
}

// Saves the command data in two places: in the sector of kind 1, created on first use, and as a
// copy in einsaetze_kommunikation. The copy is made from the stored row and not from the request,
// so both agree even for fields the request did not carry.
void EinsatzSaveEinsatzleitung(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    (void)session;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    CheckAbschnittTexte(request, {"eal", "rufname", "kanal", "telefon", "lst_name", "lst_kanal"});
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT * FROM einsatzabschnitte WHERE einsatznummer = :einsatznummer AND einsatzleitung = 1 "
             "AND CLOSE_TIME IS NULL");
    q.ParamByName("einsatznummer").SetInteger(enr);
    q.Open();
    if (q.Eof()) {
        TQuery ins(*conn,
                   "INSERT INTO einsatzabschnitte (einsatznummer, bezeichnung, einsatzleitung, taktzeichen) "
                   "VALUES (:einsatznummer, :bezeichnung, 1, :taktzeichen)");
        ins.ParamByName("einsatznummer").SetInteger(enr);
        ins.ParamByName("bezeichnung").SetString("Einsatzleitung");
        ins.ParamByName("taktzeichen").SetString(kTZEinsatzleitung);
        ins.ExecSQL();
        // Opens the same query again to load the row just inserted, since Edit below needs a
        // current row.
        q.Open();
        if (q.Eof()) throw std::runtime_error("Einsatzleitung konnte nicht angelegt werden");
    }
    q.Edit();
    for (const char* f : {"eal", "rufname", "kanal", "telefon", "taktzeichen", "lst_name", "lst_kanal"})
        SetFieldFromParam(request, q, f, false);
    q.Post();
    // Read back after Post, so that the values are those the database has stored.
    TQuery r(*conn, "SELECT id, eal, rufname, kanal, telefon, taktzeichen, lst_name, lst_kanal FROM "
                    "einsatzabschnitte WHERE id = :id");
    int id = q.FieldByName("id").AsInteger();
    r.ParamByName("id").SetInteger(id);
    r.Open();
    // Keeps NULL apart from an empty text, so the copy has NULL exactly where the sector has it.
    auto wert = [&](const char* f) {
        TField& field = r.FieldByName(f);
        return field.IsNull() ? TValue::Null() : TValue::Text(field.AsString());
    };
    // Inserts or, when a unique key is already taken, overwrites the existing row. Two columns are
    // named differently on the two sides: eal goes to el_name and lst_kanal to lst_kommunikation.
    TQuery k(
        *conn,
        "INSERT INTO einsaetze_kommunikation (einsatznummer, el_name, el_rufname, el_kanal, el_telefon, "
        "taktzeichen, lst_name, lst_kommunikation) VALUES (:einsatznummer, :el_name, :el_rufname, :el_kanal, "
        ":el_telefon, :taktzeichen, :lst_name, :lst_kommunikation) ON DUPLICATE KEY UPDATE el_name = "
        "VALUES(el_name), el_rufname = VALUES(el_rufname), el_kanal = VALUES(el_kanal), el_telefon = "
        "VALUES(el_telefon), taktzeichen = VALUES(taktzeichen), lst_name = VALUES(lst_name), "
        "lst_kommunikation = VALUES(lst_kommunikation)");
    k.ParamByName("einsatznummer").SetInteger(enr);
    TValue eal = wert("eal");
    // The name is cut to 100 for the copy only; the sector keeps it in full.
    k.ParamByName("el_name").SetValue(eal.IsNull() ? eal : TValue::Text(Utf8Copy(eal.S(), 100)));
    k.ParamByName("el_rufname").SetValue(wert("rufname"));
    k.ParamByName("el_kanal").SetValue(wert("kanal"));
    k.ParamByName("el_telefon").SetValue(wert("telefon"));
    k.ParamByName("taktzeichen").SetValue(wert("taktzeichen"));
    k.ParamByName("lst_name").SetValue(wert("lst_name"));
    k.ParamByName("lst_kommunikation").SetValue(wert("lst_kanal"));
    k.ExecSQL();
    // Sent last, when both tables hold the new state, so that a receiver reading at once finds it.
    SendAbschnittTelegramme(Param(request, "einsatznummer"), id);
}

void EinsatzEditAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    auto id = TryStrToInt(Param(request, "id"));
    if (!id) throw TRefusal("Ungültiger Aufruf: AbschnittID nicht korrekt");
    // Tells a missing parameter from an unusable one: without it the parent plays no part in the
    // checks, while one that is no number is refused.
    bool hatParent = request.Params.Has("parent");
    std::optional<int> parent;
    if (hatParent) {
        parent = TryStrToInt(Param(request, "parent"));
        if (!parent) throw TRefusal("Ungültiger Aufruf: Parent ID fehlerhaft");
    }
    // A request may leave the name out, but it may not blank it.
    if (request.Params.Has("bezeichnung") && Trim(Param(request, "bezeichnung")).empty())
        throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    CheckAbschnittTexte(request, {"bezeichnung", "eal", "rufname", "kanal", "telefon"});
    auto kind = TryStrToInt(Param(request, "EINSATZLEITUNG"));
    // The tree has to be loaded only when the edit touches parent or kind; other fields cannot
    // break its rules.
    if (parent || kind) {
        TAbschnittKnotenListe liste = LoadAbschnittKnoten(enr);
        TAbschnittKnoten knoten;
        if (!FindAbschnittKnoten(liste, *id, knoten)) knoten = TAbschnittKnoten{*id, -1, 0};
        // Both rules have to judge the state after the whole edit. A request that moves the sector
        // below 12 and sets kind 2 is checked as a move of a kind 2 sector and as kind 2 below
        // parent 12, not against the old values.
        int effParent = parent ? *parent : knoten.Parent;
        int effKind = kind ? *kind : knoten.Einsatzleitung;
        std::string meldung;
        if (parent) meldung = CheckAbschnittVerschieben(liste, *id, *parent, effKind);
        if (meldung.empty() && kind) meldung = CheckAbschnittEinsatzleitung(liste, *id, effParent, *kind);
        if (!meldung.empty()) throw TRefusal(meldung);
    }
    {
        // The block ends transaction and query before SetAbschnittEinsatzleitung reads and writes
        // the same row through a connection it gets itself.
        auto conn = GetDBConnection();
        TQuery q(*conn,
                 "SELECT * FROM einsatzabschnitte WHERE id = :ID AND einsatznummer = :ENR AND CLOSE_TIME IS "
                 "NULL");
        q.ParamByName("ID").SetInteger(*id);
        q.ParamByName("ENR").SetInteger(enr);
        // Begun before the check of the row's state, so that check, read and write lie in one
        // transaction. Commit is reached only if none of them raised.
        TTransaction tx(*conn);
        CheckZeilenstand(*conn, request, kZeileAbschnitt, *id);
        q.Open();
        if (q.Eof()) AbschnittNichtGefunden(*id);
        q.Edit();
        for (const char* f : {"bezeichnung", "eal", "rufname", "kanal", "telefon", "taktzeichen", "parent"})
            SetFieldFromParam(request, q, f, false);
        q.FieldByName("lastchange_user").SetString(SessionBenutzer(session));
        q.Post();
        tx.Commit();
    }
    // By now the other fields are committed. An error from setting the kind is therefore held back
    // until the telegrams are out, so that receivers learn of the saved part, and then passed on
    // to the caller.
    std::exception_ptr fehler;
    if (kind) {
        try {
            SetAbschnittEinsatzleitung(*id, *kind);
        } catch (...) {
            fehler = std::current_exception();
        }
    }
    SendAbschnittTelegramme(Param(request, "einsatznummer"), *id);
    if (fehler) std::rethrow_exception(fehler);
}

// Closes a sector instead of removing its row. The order matters: first the refusal if anything is
// still assigned, then the log entry from the values of the open row, then the closing, then the
// release of remaining references.
void EinsatzDeleteAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    auto id = TryStrToInt(Param(request, "abschnittid"));
    if (!id) throw TRefusal("Ungültiger Aufruf: Abschnitt ID nicht korrekt");
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    if (!IsAbschnittLeer(*id, enr))
        Refuse("Keine Berechtigung: Es sind noch Einheiten, Unterabschnitte, Ressourcen oder "
               "Schäden in diesem Abschnitt vorhanden!");
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT * FROM einsatzabschnitte WHERE id = :id AND einsatznummer=:einsatznummer AND "
                    "CLOSE_TIME IS NULL");
    q.ParamByName("id").SetInteger(*id);
    q.ParamByName("einsatznummer").SetInteger(enr);
    q.Open();
    if (q.Eof()) AbschnittNichtGefunden(*id);
    // Fetched while the row is at hand, because the second telegram carries it as an additional
    // last part.
    std::string uniqueId = q.FieldByName("unique_id").AsString();
    std::string benutzer = SessionBenutzer(session);
    WriteEinsatzSyslog(*conn, SessionBenutzer(session, 50), enr,
                       "Einsatzabschnitt \"" + q.FieldByName("bezeichnung").AsString() + "\" [" +
                           q.FieldByName("eal").AsString() + ", " + q.FieldByName("rufname").AsString() +
                           ", " + q.FieldByName("kanal").AsString() +
                           "] gelöscht. (DB-ID: " + std::to_string(*id) + ")");
    // The row stays in the table; CLOSE_TIME takes it out of the queries for open sectors, and
    // CLOSE_USER records who did it.
    TQuery u(*conn, "UPDATE einsatzabschnitte SET CLOSE_TIME = CURRENT_TIMESTAMP(), CLOSE_USER = :user, "
                    "LASTCHANGE_USER = :user WHERE id = :id AND CLOSE_TIME IS NULL");
    u.ParamByName("user").SetString(benutzer);
    u.ParamByName("id").SetInteger(*id);
    u.ExecSQL();
    // The column is text, so the id is bound as text. The emptiness check looked only at this
    // incident; without an incident filter this also releases units assigned since then or listed
    // under another one.
    TQuery em(*conn, "UPDATE einsatzmittel SET abschnitt = NULL WHERE abschnitt = :abschnitt_id");
    em.ParamByName("abschnitt_id").SetString(std::to_string(*id));
    em.ExecSQL();
    // Patients do not prevent the closing; they stay with the incident and merely lose their
    // sector.
    TQuery pat(*conn,
               "UPDATE patienten SET abschnitt_id = NULL WHERE abschnitt_id = :id AND einsatznummer = :enr");
    pat.ParamByName("id").SetInteger(*id);
    pat.ParamByName("enr").SetInteger(enr);
    pat.ExecSQL();
    sendtelegramm("EINSATZ|ABSCHNITTE|" + Param(request, "einsatznummer") + "|" + std::to_string(*id));
    sendtelegramm("UPDATE|ABSCHNITT|" + std::to_string(*id) + "|" + uniqueId);
}

// Stores a sector's position, or clears it. An id that is closed or belongs to another incident
// matches no row, and nothing is raised for it here.
void EinsatzSetAbschnittPos(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    auto id = TryStrToInt(Param(request, "id"));
    if (!id) throw TRefusal("Ungültiger Aufruf: Abschnitt ID nicht korrekt");
    std::string x = Param(request, "koordx"), y = Param(request, "koordy");
    std::optional<double> kx, ky;
    // The condition assigns and tests in one step. An empty parameter is allowed and leaves kx
    // without a value; text that is no number is refused.
    if (!x.empty() && !(kx = StrToFloatInvariant(x)))
        throw TRefusal("Ungültiger Aufruf: Koordinaten nicht korrekt");
    if (!y.empty() && !(ky = StrToFloatInvariant(y)))
        throw TRefusal("Ungültiger Aufruf: Koordinaten nicht korrekt");
    if (kx && ky) CheckGeoPosition(*kx, *ky);
    auto conn = GetDBConnection();
    TQuery u(*conn,
             "UPDATE einsatzabschnitte SET koordx = :koordx, koordy = :koordy, LASTCHANGE_USER = :user WHERE "
             "einsatznummer = "
             ":einsatznummer AND id = :id AND CLOSE_TIME IS NULL");
    // The position counts only as a pair: with koordx "9.5" and an empty koordy both columns
    // become NULL, so half a position is never stored.
    if (kx && ky) {
        u.ParamByName("koordx").SetFloat(*kx);
        u.ParamByName("koordy").SetFloat(*ky);
    } else {
        u.ParamByName("koordx").Clear();
        u.ParamByName("koordy").Clear();
    }
    u.ParamByName("user").SetString(SessionBenutzer(session));
    u.ParamByName("einsatznummer").SetInteger(enr);
    u.ParamByName("id").SetInteger(*id);
    u.ExecSQL();
    // This message names the incident without the sector id, unlike the one
    // SendAbschnittTelegramme sends.
    sendtelegramm("EINSATZ|ABSCHNITTE|" + Param(request, "einsatznummer"));
    sendtelegramm("UPDATE|ABSCHNITT|" + std::to_string(*id));
}

} // namespace vyx
