// Mass-casualty capture: patients of an incident with triage category and tags, their history, and the
// quick capture of casualty counts (damages with triage symbols) and resource counts per sector.
#include "module/manv.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/collation.h"
#include "common/db.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/telegramangaben.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"
#include "lagekarte/tztext.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"
#include "module/patienten.h"

namespace vyx {

namespace {
// The quick capture compares texts built here with each other to find out which damages still
// exist, so both sides must go through this function.
std::string SchadenTelegramm(const TMANVSektor& sektor, const TMANVZeile& zeile) {
    return "UPDATE|EA_SCHADEN|" + std::to_string(sektor.Abschnitt) + "|" + std::to_string(zeile.Id) + "|" +
           zeile.UniqueId;
}

const char* const kEinsatznummerFehlt = "Einsatznummer fehlt!";
const char* const kEinsatznummerUngueltig = "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig";
const char* const kPatIdUngueltig = "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig";

// Ties a class name to its finished symbol identifier, which MANVTriageSymbol returns unchanged;
// descriptions from MAP_TZ are encoded first.
struct TFesteKlasse {
    const char* Klasse;
    const char* Symbol;
};
// Names are compared byte for byte, upper case and umlaut included. A name listed here wins over a
// MAP_TZ entry of the same name.
const TFesteKlasse kFesteKlassen[] = {
    {"Patient ROT",
     "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb252ZXJsZXR6dCIgZmdjb2xvcj0iI2Y1MWQxZCIgYmdjb2xvcj0iI2ZmZmZmZiI+"},
    {"Patient GELB",
     "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb252ZXJsZXR6dCIgZmdjb2xvcj0iI2NmY2QxMyIgYmdjb2xvcj0iI2ZmZmZmZiI+"},
    {"Patient GRÜN",
     "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb252ZXJsZXR6dCIgZmdjb2xvcj0iIzA3YmYwNyIgYmdjb2xvcj0iI2ZmZmZmZiI+"},
    {"Tote Person",
     "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb250b3QiIGZnY29sb3I9IiMwMDAwMDAiIGJnY29sb3I9IiNmZmZmZmYiIGZvbnRz"
     "aXplPSI1NSI+"},
    {"Betroffene Person",
     "VYXTZ_PHBlcnNvbiBmZ2NvbG9yPSIjMDAwMDAwIiBiZ2NvbG9yPSIjZmZmZmZmIiBmb250c2l6ZT0iNTUiPg=="},
    {"Patient",
     "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb252ZXJsZXR6dCIgZmdjb2xvcj0iIzAwMDAwMCIgYmdjb2xvcj0iI2ZmZmZmZiIgZm"
     "9udHNpemU9IjU1Ij4="},
};

// The patient fields of the form, in the order they are written.
const char* const kPatientFelder[] = {
    "NAME",        "VORNAME", "GESCHLECHT",   "RMI",       "PAT_ALTER",  "BEH_PRIO",  "ZIELORT",
    "EM",          "EM2",     "TRANSPORTART", "KOMMENTAR", "VERLETZUNG", "PATNUMMER", "SICHTUNGSKATEGORIE",
    "ABSCHNITT_ID"};

// The incident of a request: empty is `fehlt`, a text that is no integer the invalid call.
int EinsatzParam(const TRequestInfo& request, const char* fehlt) {
    if (Trim(GetRequestParam("einsatznummer", request)).empty()) throw TRefusal(fehlt, 500);
    return ModulIntParamOrRaise(request, "einsatznummer", kEinsatznummerUngueltig);
}

// The values of the tag boxes (parameters beginning "TAG_", exact case) in request order, joined by ", ".
std::string TagsParam(const TRequestInfo& request) {
    std::string tags;
    for (const TNameValue& p : request.Params) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (p.Name.rfind("TAG_", 0) != 0) continue;
        if (!tags.empty()) tags += ", ";
        tags += p.Value;
    }
    return tags;
}

// Creates or updates a patient of an open incident. The parameters are checked first, then the row
// and its history entry are written in one transaction, and the clients are told once that has
// succeeded.
void MANVSavePatient(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string gebdatum = GeburtsdatumParam(request);
    const int enr = EinsatzParam(request, kEinsatznummerFehlt);
    CheckEinsatzOffen(enr);
    // A missing patid means a new patient. The 0 is only a filler, since each use of patid below
    // is limited to the existing case.
    const bool neu = Trim(GetRequestParam("patid", request)).empty();
    const int patid = neu ? 0 : PatIdParamOrRaise(request, kPatIdUngueltig);
    const std::string tags = TagsParam(request);
    CheckPatientenParamLaengen(request, {"NAME", "VORNAME", "GESCHLECHT", "RMI", "PAT_ALTER", "BEH_PRIO",
                                         "ZIELORT", "EM", "EM2", "TRANSPORTART", "KOMMENTAR", "VERLETZUNG",
                                         "PATNUMMER", "SICHTUNGSKATEGORIE"});
    // Birth date and tags are checked on their prepared values, because those are what gets
    // stored; the joined tags can be too long even if each single one is short.
    CheckTextLaenge("gebdatum", gebdatum, SpaltenLaenge("patienten", "GEBDATUM"));
    CheckTextLaenge("TAGS", tags, SpaltenLaenge("patienten", "TAGS"));
    const std::string abschnittText = Trim(GetRequestParam("ABSCHNITT_ID", request));

    auto conn = GetDBConnection();
    // A patient goes only to an open sector of his incident, or to none.
    if (!abschnittText.empty()) {
        auto abschnitt = TryStrToInt(abschnittText);
        if (!abschnitt) throw TRefusal("Ungültiger Aufruf: ABSCHNITT_ID muss numerisch sein");
        CheckAbschnittOderOhne(*conn, *abschnitt, enr);
    }
    const int id = RunWriteTransaction(*conn, [&] {
        // A new patient is one INSERT with all its fields, so that a refusal leaves no empty row.
        TQuery q(*conn, neu ? "SELECT * FROM PATIENTEN WHERE 1 = 0"
                            : "SELECT * FROM PATIENTEN WHERE ID = :id AND EINSATZNUMMER = :enr");
        if (!neu) {
            q.ParamByName("id").SetInteger(patid);
            q.ParamByName("enr").SetInteger(enr);
        }
        // Runs for existing patients only, inside the transaction and before the row is opened for
        // editing, so a refusal leaves the patient untouched.
        if (!neu) CheckZeilenstand(*conn, request, kZeilePatient, patid);
        q.Open();
        // The query also asks for the incident, so the ID of a patient belonging to another
        // incident ends here as not found.
        if (!neu && q.Eof()) throw TRefusal("Patient nicht gefunden!", 500);
        CheckCustomFieldLaengen(request, q, "");
        if (neu) {
            // The query for a new patient matches no row, but it supplies the columns that Append
            // and the field assignments need.
            q.Append();
            q.FieldByName("EINSATZNUMMER").SetInteger(enr);
        } else {
            q.Edit();
        }
        for (const char* f : kPatientFelder)
            SetFieldFromParam(request, q, f, std::string_view(f) == "ABSCHNITT_ID");
        SetFieldFromString(gebdatum, q, "GEBDATUM", false);
        SetFieldFromString(tags, q, "TAGS", false);
        q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
        TryApplyCustomFields(request, q, "");
        q.Post();
        // A new patient has no ID before Post, so it can be read only now.
        const int gespeichert = neu ? q.FieldByName("ID").AsInteger() : patid;
        // Written in the same transaction, so a failing history entry also takes back the
        // patient's change. The category is read from the record and not from the request.
        InsertPatientenverlauf(*conn, gespeichert, PatientenBenutzer(session),
                               "Patientendaten mit Kategorie \"" +
                                   q.FieldByName("SICHTUNGSKATEGORIE").AsString() + "\" gespeichert.");
        return gespeichert;
    });
    // Kept outside the transaction, so that clients are not told of a change that was rolled back.
    SendEinsatzPatTelegramm(enr, id);
    // A caller that needs the new patient's ID asks for it with returnID=1; otherwise the browser
    // is sent to the incident's page.
    if (GetRequestParam("returnID", request) == "1") {
        response.ResponseNo = 200;
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
        response.ContentText = std::to_string(id);
    } else {
        response.Redirect("/html/manv/manveinsatz?einsatznummer=" + std::to_string(enr));
    }
}

// Adds a free-text entry to the history of a patient and leaves the patient's own row alone.
void MANVSavePatientenverlauf(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const int patid = PatIdParamOrRaise(request, kPatIdUngueltig);
    const int enr = ModulIntParamOrRaise(request, "einsatznummer", kEinsatznummerUngueltig);
    CheckPatientenverlaufParams(request, "eintrag");
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT ID FROM PATIENTEN WHERE ID = :id AND EINSATZNUMMER = :enr AND UHS_AUSGANG IS NULL");
    q.ParamByName("id").SetInteger(patid);
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    // A patient of another incident and one whose UHS_AUSGANG is set give the same answer as an
    // unknown ID.
    if (q.Eof()) throw TRefusal("Patient nicht gefunden", 500);
    CheckEinsatzOffen(enr);
    InsertPatientenverlauf(*conn, patid, PatientenBenutzer(session), GetRequestParam("eintrag", request));
    response.Redirect("/");
}

// One count of the quick capture, read and checked before anything is written.
struct TZaehlung {
    std::string Bezeichnung;
    int Anzahl;
};

// The counts of the parameters beginning with `prefix` (exact case), in request order. An empty value is
// 0 (the row goes); a value that is no integer, or a negative one, is refused.
std::vector<TZaehlung> Zaehlungen(const TRequestInfo& request, std::string_view prefix,
                                  std::string_view table, std::string_view column) {
    std::vector<TZaehlung> r;
    const size_t laenge = SpaltenLaenge(table, column);
    for (const TNameValue& p : request.Params) {
        if (p.Name.size() < prefix.size() || p.Name.compare(0, prefix.size(), prefix) != 0) continue;
        // The class name is the rest of the parameter name: "schaden_Patient ROT" with value "3"
        // becomes the class "Patient ROT" with count 3.
        TZaehlung z{p.Name.substr(prefix.size()), 0};
        CheckTextLaenge(column, z.Bezeichnung, laenge);
        const std::string wert = Trim(p.Value);
        if (!wert.empty()) {
            auto n = TryStrToInt(wert);
            if (!n || *n < 0)
                throw TRefusal("Ungültiger Aufruf: Anzahl für \"" + z.Bezeichnung + "\" ist keine Zahl ab 0");
            z.Anzahl = *n;
        }
        r.push_back(std::move(z));
    }
    return r;
}

// Quick captures of one sector go one at a time, so that two of them never both insert the same class.
std::mutex& SektorSperre(int einsatznummer, int abschnitt) {
    // A fixed set of 64 locks serves all sectors, so nothing has to be created or removed per
    // incident. Two sectors may share a lock, which only makes one wait for the other. A caller
    // must not hold two of these at once: they could be the same mutex, or be taken in opposite
    // order by another request.
    static std::array<std::mutex, 64> sperren;
    // Incident and sector fill the two halves of one 64-bit key: incident 5 and sector 3 give 5 ×
    // 2^32 + 3 = 21474836483. The casts to 32 bits keep a negative sector number from spreading
    // its sign into the incident's half.
    const auto h = std::hash<uint64_t>{}((static_cast<uint64_t>(static_cast<uint32_t>(einsatznummer)) << 32) ^
                                         static_cast<uint32_t>(abschnitt));
    return sperren[h % sperren.size()];
}

// Takes the counts of one sector as absolute numbers, not as additions. The sector is read once,
// the counts are applied to that picture in memory, the collected changes are written together,
// and the telegrams follow at the end.
void MANVSaveSchnellerfassung(TRequestInfo& request, TResponseInfo& response, TSession*) {
    const int enr = EinsatzParam(request, kEinsatznummerFehlt);
    if (Trim(GetRequestParam("abschnitt", request)).empty()) throw TRefusal("Abschnitt fehlt!", 500);
    const int abschnitt =
        ModulIntParamOrRaise(request, "abschnitt", "Ungültiger Aufruf: Abschnitt fehlt oder ist ungültig");
    CheckEinsatzOffen(enr);
    {
        // Counts go only to an open sector of the incident (or to none), where the pages show them.
        auto conn = GetDBConnection();
        CheckAbschnittOderOhne(*conn, abschnitt, enr);
    }
    // Both lists are read completely before the lock and the transaction, so one bad count refuses
    // the whole capture.
    const auto schaeden = Zaehlungen(request, "schaden_", "ea_schaeden", "BESCHREIBUNG");
    const auto ressourcen = Zaehlungen(request, "ressource_", "ressourcen_einsatz", "BEZEICHNUNG");
    helfermodul::LeereAntwort(response);
    if (schaeden.empty() && ressourcen.empty()) return;
    std::vector<std::string> telegramme;
    TMANVSektor sektor;
    {
        // Taken before the sector is read and held until the transaction has ended. If it were
        // released earlier, a second capture could read the sector without the new rows and insert
        // the same class again. Sending happens after the release.
        std::lock_guard<std::mutex> sperre(SektorSperre(enr, abschnitt));
        auto conn = GetDBConnection();
        RunWriteTransaction(*conn, [&] {
            // The transaction body may run more than once. Clearing the list and reading the
            // sector anew drops the telegrams and row IDs of a try that was rolled back.
            telegramme.clear();
            sektor = MANVLeseSektor(*conn, enr, abschnitt);
            for (const TZaehlung& z : schaeden)
                MANVUpsertSchaden(*conn, sektor, z.Bezeichnung, z.Anzahl, telegramme);
            for (const TZaehlung& z : ressourcen)
                MANVUpsertRessource(*conn, sektor, z.Bezeichnung, z.Anzahl, telegramme);
            // The upserts only note the new counts of existing rows; without this call those
            // changes and deletions would not reach the database.
            MANVSchreibeAnzahlen(*conn, sektor);
        });
    }
    // The browser push learns the sector's incident and which damages are there from what was written.
    std::set<std::string> vorhanden;
    // A damage set to 0 has been taken out of the sector by now, so its telegram is missing from
    // this set and goes out without the "schaden" entry.
    for (const auto& [key, zeile] : sektor.Schaeden)
        if (!zeile.UniqueId.empty()) vorhanden.insert(SchadenTelegramm(sektor, zeile));
    for (const std::string& t : telegramme) {
        // Telegrams about resources need no additional details and go out as they are.
        if (!t.starts_with("UPDATE|EA_SCHADEN|")) {
            sendtelegramm(t);
            continue;
        }
        TTelegrammAngaben angaben{{"einsatz", sektor.AbschnittEinsatz}};
        if (vorhanden.count(t)) angaben.emplace_back("schaden", "1");
        sendtelegramm(t, angaben);
    }
}

} // namespace

// Looks among the fixed classes first and then in MAP_TZ, where the lowest ID decides between
// equal names. An unknown class gives an empty text, and the damage is still inserted with it.
std::string MANVTriageSymbol(TDBConnection& conn, const std::string& klasse) {
    for (const TFesteKlasse& k : kFesteKlassen)
        if (klasse == k.Klasse) return k.Symbol;
    TQuery q(conn, "SELECT XML FROM MAP_TZ WHERE NAME = :name ORDER BY ID LIMIT 1");
    q.ParamByName("name").SetString(klasse);
    q.Open();
    // A row without a description gives no symbol rather than an identifier of nothing.
    if (q.Eof() || q.Field(0).AsString().empty()) return std::string();
    return EncodeTZIdentifier(q.Field(0).AsString());
}

int StrToIntOrZero(std::string_view text) {
    return TryStrToInt(text).value_or(0);
}

// Reads damages, resources and the sector's own incident in a single statement. The maps are keyed
// by collation key, so that names the database treats as equal meet in one entry.
TMANVSektor MANVLeseSektor(TDBConnection& conn, int einsatznummer, int abschnitt) {
    TMANVSektor sektor;
    sektor.Einsatznummer = einsatznummer;
    sektor.Abschnitt = abschnitt;
    // ART tells the three parts apart: 0 is a damage, 1 a resource, 2 the sector itself, whose
    // incident number travels in the UNIQUE_ID column. Sorting by ID within each part brings the
    // oldest ID into the map first when two rows have equal names.
    TQuery q(conn,
             "SELECT 0 AS ART, ID, UNIQUE_ID, BESCHREIBUNG AS NAME FROM EA_SCHAEDEN WHERE EINSATZNUMMER = "
             ":enr AND EA_ID = :abschnitt UNION ALL SELECT 1, ID, UNIQUE_ID, BEZEICHNUNG FROM "
             "ressourcen_einsatz WHERE EINSATZNUMMER = :enr AND ABSCHNITT_ID = :abschnitt AND TYP = "
             "'Einsatzmittel' UNION ALL SELECT 2, ID, EINSATZNUMMER, NULL FROM einsatzabschnitte WHERE ID = "
             ":abschnitt ORDER BY ART, ID");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("abschnitt").SetInteger(abschnitt);
    for (q.Open(); !q.Eof(); q.Next()) {
        const int art = q.Field(0).AsInteger();
        // If no sector has this ID, as for counts without a sector, this row is missing and
        // AbschnittEinsatz stays as constructed.
        if (art == 2) {
            sektor.AbschnittEinsatz = q.Field(2).AsString();
            continue;
        }
        (art == 0 ? sektor.Schaeden : sektor.Ressourcen)
            .emplace(CollationKey(q.Field(3).AsString()),
                     TMANVZeile{q.Field(1).AsInteger(), q.Field(2).AsString()});
    }
    return sektor;
}

namespace {
// ParamListe("d", 3) gives ":d0, :d1, :d2". The loops that bind the values must use the same
// prefix and count from 0 as well.
std::string ParamListe(const char* prefix, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += (i ? ", :" : ":") + std::string(prefix) + std::to_string(i);
    return r;
}

// The rows to delete (count below 1) in one statement, the new counts in another.
void SchreibeAnzahlen(TDBConnection& conn, const char* table, const std::map<int, int>& anzahlen) {
    std::vector<int> weg;
    std::vector<std::pair<int, int>> neu;
    for (auto [id, anzahl] : anzahlen) {
        if (anzahl < 1)
            weg.push_back(id);
        else
            neu.emplace_back(id, anzahl);
    }
    // An empty list would produce "IN ()", which is no valid SQL; the same holds for the update
    // below.
    if (!weg.empty()) {
        // The table name becomes part of the statement and can't be bound, so it must remain one
        // of the fixed names passed by MANVSchreibeAnzahlen.
        TQuery d(conn,
                 std::string("DELETE FROM ") + table + " WHERE ID IN (" + ParamListe("d", weg.size()) + ")");
        for (size_t i = 0; i < weg.size(); ++i) d.ParamByName("d" + std::to_string(i)).SetInteger(weg[i]);
        d.ExecSQL();
    }
    if (neu.empty()) return;
    // For the counts {7: 3, 9: 5} this builds "WHEN :i0 THEN :a0 WHEN :i1 THEN :a1" with i0 = 7,
    // a0 = 3, i1 = 9 and a1 = 5. The CASE has no ELSE and would give NULL for other rows, so the
    // WHERE list must name exactly the same IDs.
    std::string faelle;
    for (size_t i = 0; i < neu.size(); ++i)
        faelle += " WHEN :i" + std::to_string(i) + " THEN :a" + std::to_string(i);
    TQuery u(conn, std::string("UPDATE ") + table + " SET ANZAHL = CASE ID" + faelle +
                       " END, LASTCHANGE = :jetzt WHERE ID IN (" + ParamListe("i", neu.size()) + ")");
    // Each :i parameter appears twice in the statement, in the CASE and in the IN list; binding by
    // name serves both.
    for (size_t i = 0; i < neu.size(); ++i) {
        u.ParamByName("i" + std::to_string(i)).SetInteger(neu[i].first);
        u.ParamByName("a" + std::to_string(i)).SetInteger(neu[i].second);
    }
    u.ParamByName("jetzt").SetDateTime(Now());
    u.ExecSQL();
}
} // namespace

// Call it once after the upserts, in the same transaction. The noted counts are cleared
// afterwards, so another call with the same sector doesn't write them again.
void MANVSchreibeAnzahlen(TDBConnection& conn, TMANVSektor& sektor) {
    SchreibeAnzahlen(conn, "EA_SCHAEDEN", sektor.SchadenAnzahl);
    SchreibeAnzahlen(conn, "ressourcen_einsatz", sektor.RessourceAnzahl);
    sektor.SchadenAnzahl.clear();
    sektor.RessourceAnzahl.clear();
}

// An existing class only has its count noted for MANVSchreibeAnzahlen, while a new one is inserted
// at once, because its telegram needs the ID and UNIQUE_ID the database assigns. The caller must
// hold the sector's lock and have filled the sector with MANVLeseSektor.
void MANVUpsertSchaden(TDBConnection& conn, TMANVSektor& sektor, const std::string& beschreibung, int anzahl,
                       std::vector<std::string>& telegramme) {
    const std::string key = CollationKey(beschreibung);
    auto it = sektor.Schaeden.find(key);
    TMANVZeile zeile;
    if (it != sektor.Schaeden.end()) {
        // Copied, because erasing invalidates the iterator while ID and UNIQUE_ID are still needed
        // for the count and the telegram.
        zeile = it->second;
        if (anzahl < 1) {
            // With the entry gone, a later count for the same class in this request inserts a new
            // row instead of reviving the one marked for deletion.
            sektor.Schaeden.erase(it);
        }
        // Noted per row ID, so if a class comes twice in one request, first with 3 and then with
        // 5, the 5 is written. A count below 1 marks the row for deletion.
        sektor.SchadenAnzahl[zeile.Id] = anzahl;
    } else {
        // A class that isn't there and has no count needs neither a row nor a telegram.
        if (anzahl < 1) return;
        TQuery ins(conn, "INSERT INTO EA_SCHAEDEN (EINSATZNUMMER, EA_ID, BESCHREIBUNG, ANZAHL, TAKTZEICHEN) "
                         "VALUES (:enr, :ea, :beschreibung, :anzahl, :tz) RETURNING ID, UNIQUE_ID");
        ins.ParamByName("enr").SetInteger(sektor.Einsatznummer);
        ins.ParamByName("ea").SetInteger(sektor.Abschnitt);
        ins.ParamByName("beschreibung").SetString(beschreibung);
        ins.ParamByName("anzahl").SetInteger(anzahl);
        ins.ParamByName("tz").SetString(MANVTriageSymbol(conn, beschreibung));
        ins.Open();
        zeile = TMANVZeile{ins.Field(0).AsInteger(), ins.Field(1).AsString()};
        // Entered right away, so that a second spelling with the same collation key finds this row
        // instead of inserting another.
        sektor.Schaeden.emplace(key, zeile);
    }
    telegramme.push_back(SchadenTelegramm(sektor, zeile));
}

// Works like MANVUpsertSchaden, with notes for existing rows and an immediate insert for new ones,
// but without a symbol.
void MANVUpsertRessource(TDBConnection& conn, TMANVSektor& sektor, const std::string& bezeichnung, int anzahl,
                         std::vector<std::string>& telegramme) {
    const std::string enr = std::to_string(sektor.Einsatznummer);
    const std::string key = CollationKey(bezeichnung);
    auto it = sektor.Ressourcen.find(key);
    if (it != sektor.Ressourcen.end()) {
        const TMANVZeile zeile = it->second;
        if (anzahl < 1) {
            sektor.Ressourcen.erase(it);
            // Only the telegram of a removal carries the UNIQUE_ID as an additional last part;
            // those for new and changed resources end with the row ID.
            telegramme.push_back("EINSATZ|RESSOURCE|" + enr + "|" + std::to_string(zeile.Id) + "|" +
                                 zeile.UniqueId);
        } else {
            telegramme.push_back("EINSATZ|RESSOURCE|" + enr + "|" + std::to_string(zeile.Id));
        }
        sektor.RessourceAnzahl[zeile.Id] = anzahl;
        return;
    }
    if (anzahl < 1) return;
    TQuery ins(conn,
               "INSERT INTO ressourcen_einsatz (EINSATZNUMMER, ABSCHNITT_ID, BEZEICHNUNG, ANZAHL, TYP) "
               "VALUES (:enr, :abschnitt, :bezeichnung, :anzahl, 'Einsatzmittel') RETURNING ID, UNIQUE_ID");
    ins.ParamByName("enr").SetInteger(sektor.Einsatznummer);
    ins.ParamByName("abschnitt").SetInteger(sektor.Abschnitt);
    ins.ParamByName("bezeichnung").SetString(bezeichnung);
    ins.ParamByName("anzahl").SetInteger(anzahl);
    ins.Open();
    const TMANVZeile zeile{ins.Field(0).AsInteger(), ins.Field(1).AsString()};
    sektor.Ressourcen.emplace(key, zeile);
    telegramme.push_back("EINSATZ|RESSOURCE|" + enr + "|" + std::to_string(zeile.Id));
}

void RegisterMANV() {
    RegisterMenuePunkt({"Einsätze", "MANV", "manv/manveinsatz", "einsatz/auswahl?ziel=manv"});

    RegisterAction("manv/savemanvpatient", MANVSavePatient);
    RegisterAction("manv/savepatientenverlauf", MANVSavePatientenverlauf);
    RegisterAction("manv/savemanvschnellerfassung", MANVSaveSchnellerfassung);
    // The IVENA actions are registered along with these, so starting this module is enough to have
    // both.
    RegisterIVENA();
}

} // namespace vyx
