/*
 * Creates, changes, moves, merges and deletes the resources of an incident, all through one save
 * action. A request with a numeric id goes to the stored row, any other creates a new one. For a
 * stored row a numeric `abschnitt` means a move, and its absence means a change in place, where
 * the count 0 deletes. Name, type, sector and incident together identify a resource, so a second
 * one is refused on creation and merged on a move. Changes to rows are written to the incident's
 * syslog and announced by telegram.
 */
#include "einsatz/ressourcen.h"

#include <stdexcept>

#include "common/textutil.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/abschnitt.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
// Gives for example EINSATZ|RESSOURCE|12|7 for resource 7 of incident 12. The unique id is
// appended only when a row was removed, because receivers can no longer look it up by then.
std::string Telegramm(int einsatznummer, int id, const std::string& uniqueId = std::string()) {
    std::string t = "EINSATZ|RESSOURCE|" + std::to_string(einsatznummer) + "|" + std::to_string(id);
    if (!uniqueId.empty()) t += "|" + uniqueId;
    return t;
}

// "Ressource "name" vom Typ typ mit der Anzahl n in Einsatzabschnitt "sector" (DB-ID: id)"
std::string RessourceText(const std::string& name, const std::string& typ, int anzahl,
                          const std::string& abschnitt, int abschnittId) {
    return "Ressource \"" + name + "\" vom Typ " + typ + " mit der Anzahl " + std::to_string(anzahl) +
           " in Einsatzabschnitt \"" + abschnitt + "\" (DB-ID: " + std::to_string(abschnittId) + ")";
}

// The name of a resource's stored sector: a sector id that names no sector (0, as an import may leave it)
// is no sector at all.
std::string AlterAbschnittName(int abschnittId) {
    // -1 is the marker for no sector and needs no query.
    if (abschnittId == -1) return "Ohne Zuordnung";
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT bezeichnung FROM einsatzabschnitte WHERE id = :id");
    q.ParamByName("id").SetInteger(abschnittId);
    q.Open();
    return q.Eof() ? std::string("Ohne Zuordnung") : q.FieldByName("bezeichnung").AsString();
}

// The limits come from the table's own columns, so widening a column needs no change here. The new
// entry and the change in place both call this before they write.
void CheckTexte(const TRequestInfo& request) {
    CheckParamLaenge(request, "bezeichnung", "ressourcen_einsatz", "bezeichnung");
    CheckParamLaenge(request, "typ", "ressourcen_einsatz", "typ");
}

// Checks the plain values first, then the sector, then the duplicate, and only then the count. A
// request that repeats an existing resource with the count 0 is therefore told about the duplicate
// and not about the count.
void SaveNeu(const TRequestInfo& request, int enr, const std::string& benutzer) {
    std::string bezeichnung = GetRequestParam("bezeichnung", request);
    std::string typ = GetRequestParam("typ", request);
    if (typ.empty()) throw TRefusal("Ungültiger Aufruf: Typ darf nicht leer sein");
    auto anzahl = TryStrToInt(GetRequestParam("anzahl", request));
    if (!anzahl) throw TRefusal("Ungültiger Aufruf: Anzahl muss eine Zahl sein");
    auto abschnitt = TryStrToInt(GetRequestParam("abschnitt", request));
    if (!abschnitt) throw TRefusal("Ungültiger Aufruf: AbschnittID nicht korrekt");
    CheckTexte(request);
    auto conn = GetDBConnection();
    CheckAbschnittOderOhne(*conn, *abschnitt, enr);
    std::string abschnittName = GetAbschnittBezeichnung(*abschnitt);
    // Stored rows may hold NULL or -1 for no sector, and COALESCE makes both compare as -1. A
    // request with the sector -1 thus also finds a duplicate whose column is NULL.
    TQuery d(*conn, "SELECT id FROM ressourcen_einsatz WHERE COALESCE(abschnitt_id, -1) = :abschnitt_id AND "
                    "bezeichnung = :bez "
                    "AND einsatznummer = :enr AND typ = :typ");
    d.ParamByName("abschnitt_id").SetInteger(*abschnitt);
    d.ParamByName("bez").SetString(bezeichnung);
    d.ParamByName("enr").SetInteger(enr);
    d.ParamByName("typ").SetString(typ);
    d.Open();
    if (!d.Eof())
        throw TRefusal("Ungültiger Aufruf: Es existiert bereits eine Ressource \"" + bezeichnung +
                       "\" vom Typ " + typ + " im Abschnitt " + abschnittName);
    // A count of 0 means deletion for a stored row, so it cannot create one.
    if (*anzahl < 1) throw TRefusal("Ungültiger Aufruf: Anzahl muss für eine Neuanlage größer 0 sein");
    TQuery ins(*conn,
               "INSERT INTO ressourcen_einsatz (einsatznummer, bezeichnung, typ, anzahl, abschnitt_id) "
               "VALUES (:enr, :bez, :typ, :anz, :abschnitt_id) RETURNING id");
    ins.ParamByName("enr").SetInteger(enr);
    ins.ParamByName("bez").SetString(bezeichnung);
    ins.ParamByName("typ").SetString(typ);
    ins.ParamByName("anz").SetInteger(*anzahl);
    ins.ParamByName("abschnitt_id").SetInteger(*abschnitt);
    // Open and not ExecSQL, because RETURNING hands the new id back as a result row.
    ins.Open();
    int id = ins.FieldByName("id").AsInteger();
    WriteEinsatzSyslog(*conn, benutzer, enr,
                       RessourceText(bezeichnung, typ, *anzahl, abschnittName, *abschnitt) + " hinzugefügt");
    sendtelegramm(Telegramm(enr, id));
}

// Works on one stored row in one of four ways: change, delete, move or merge. The old values are
// read up front, as the syslog texts and the search for a merge target need them after the request
// has been judged.
void SaveVorhanden(const TRequestInfo& request, int enr, int id, const std::string& benutzer) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT * FROM ressourcen_einsatz WHERE id = :id AND einsatznummer=:einsatznummer");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("einsatznummer").SetInteger(enr);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Es konnte keine Ressource mit der ID " + std::to_string(id) +
                                 " gefunden werden");
    // The version check comes before every branch, so a row that fails it is neither changed,
    // moved nor deleted.
    CheckZeilenstand(*conn, request, kZeileRessource, id);
    // Shortened to 20 for LASTCHANGE_USER; the syslog entries take the longer `benutzer`.
    const std::string wer = Utf8Copy(benutzer, 20);
    std::string altName = q.FieldByName("bezeichnung").AsString();
    std::string altTyp = q.FieldByName("typ").AsString();
    int altAnzahl = q.FieldByName("anzahl").AsInteger();
    // NULL and -1 both mean no sector.
    int altAbschnitt =
        q.FieldByName("abschnitt_id").IsNull() ? -1 : q.FieldByName("abschnitt_id").AsInteger();
    // Kept from the row, since a delete or a merge needs it for the telegram once the row is gone.
    std::string uniqueId = q.FieldByName("unique_id").AsString();
    std::string altAbschnittName = AlterAbschnittName(altAbschnitt);
    // Decides between move and change. A missing or non-numeric sector leaves the row where it is,
    // while -1 is a number and so moves it out of its sector. A move ignores name, type and count
    // of the request.
    auto ziel = TryStrToInt(GetRequestParam("abschnitt", request));

    if (!ziel) {
        // A change in place.
        auto anzahl = TryStrToInt(GetRequestParam("anzahl", request));
        if (!anzahl) throw TRefusal("Ungültiger Aufruf: Anzahl muss eine Zahl sein");
        // Name and type are required only when the row stays; a deletion needs just the id and the
        // count 0.
        if (*anzahl != 0) {
            std::string bezeichnung = GetRequestParam("bezeichnung", request);
            std::string typ = GetRequestParam("typ", request);
            if (bezeichnung.empty()) throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
            if (typ.empty()) throw TRefusal("Ungültiger Aufruf: Typ darf nicht leer sein");
            CheckTexte(request);
            TQuery u(*conn, "UPDATE ressourcen_einsatz SET bezeichnung = :bez, typ = :typ, anzahl = :anz, "
                            "LASTCHANGE_USER = :wer WHERE id = :id AND einsatznummer = :enr");
            u.ParamByName("wer").SetString(wer);
            u.ParamByName("bez").SetString(bezeichnung);
            u.ParamByName("typ").SetString(typ);
            u.ParamByName("anz").SetInteger(*anzahl);
            u.ParamByName("id").SetInteger(id);
            u.ParamByName("enr").SetInteger(enr);
            u.ExecSQL();
            WriteEinsatzSyslog(*conn, benutzer, enr,
                               RessourceText(bezeichnung, typ, *anzahl, altAbschnittName, altAbschnitt) +
                                   " aktualisiert");
            sendtelegramm(Telegramm(enr, id));
        } else {
            TQuery d(*conn, "DELETE FROM ressourcen_einsatz WHERE id = :id AND einsatznummer=:enr");
            d.ParamByName("id").SetInteger(id);
            d.ParamByName("enr").SetInteger(enr);
            d.ExecSQL();
            // The log describes the row as it was stored, because the request need not carry its
            // name and type.
            WriteEinsatzSyslog(*conn, benutzer, enr,
                               RessourceText(altName, altTyp, altAnzahl, altAbschnittName, altAbschnitt) +
                                   " gelöscht");
            sendtelegramm(Telegramm(enr, id, uniqueId));
        }
        return;
    }
    // The row is already there, so nothing is written or logged. The telegram still goes out. NULL
    // was read as -1 above, so a row without a sector and the target -1 also end here.
    if (*ziel == altAbschnitt) {
        sendtelegramm(Telegramm(enr, id));
        return;
    }
    // A move, into a sector of the incident or to none.
    CheckAbschnittOderOhne(*conn, *ziel, enr);
    // Built from the old sector before the move, so the log entry can name where the resource came
    // from and where it went.
    std::string altText = RessourceText(altName, altTyp, altAnzahl, altAbschnittName, altAbschnitt);
    // Looks for a resource of the same name and type in the target sector. The moved row itself is
    // left out by its id, so it can never be its own merge target.
    TQuery f(*conn, "SELECT id FROM ressourcen_einsatz WHERE COALESCE(abschnitt_id, -1) = :abschnitt_id AND "
                    "bezeichnung = "
                    ":bezeichnung AND typ = :typ AND einsatznummer = :enr AND id <> :id");
    f.ParamByName("abschnitt_id").SetInteger(*ziel);
    f.ParamByName("bezeichnung").SetString(altName);
    f.ParamByName("typ").SetString(altTyp);
    f.ParamByName("enr").SetInteger(enr);
    f.ParamByName("id").SetInteger(id);
    f.Open();
    // No counterpart in the target sector: the row keeps its id and its count, and only the sector
    // changes.
    if (f.Eof()) {
        std::string zielName = GetAbschnittBezeichnung(*ziel);
        TQuery u(*conn, "UPDATE ressourcen_einsatz SET abschnitt_id = :abschnitt_id, LASTCHANGE_USER = :wer "
                        "WHERE id = :id AND einsatznummer = :enr");
        u.ParamByName("wer").SetString(wer);
        u.ParamByName("abschnitt_id").SetInteger(*ziel);
        u.ParamByName("id").SetInteger(id);
        u.ParamByName("enr").SetInteger(enr);
        u.ExecSQL();
        WriteEinsatzSyslog(*conn, benutzer, enr,
                           altText + " in Einsatzabschnitt \"" + zielName +
                               "\" (DB-ID: " + std::to_string(*ziel) + ") verschoben");
        sendtelegramm(Telegramm(enr, id));
        return;
    }
    // A counterpart exists, so its row survives and the moved one disappears. Clients that hold
    // the old id learn of this from the second telegram below.
    int gefunden = f.FieldByName("id").AsInteger();
    std::string zielName = *ziel == -1 ? std::string("Einsatzleitung") : GetAbschnittBezeichnung(*ziel);
    {
        // Count raised and moved row removed together: a failure leaves no double count.
        RunWriteTransaction(*conn, [&] {
            // The moved count is added to the stored one, for example 3 moved onto 4 gives 7.
            // COALESCE treats a NULL count as 0; without it the sum would stay NULL and the moved
            // count would be lost.
            TQuery u(*conn,
                     "UPDATE ressourcen_einsatz SET anzahl = COALESCE(anzahl, 0) + :anz, LASTCHANGE_USER = "
                     ":wer WHERE id = :id");
            u.ParamByName("wer").SetString(wer);
            u.ParamByName("anz").SetInteger(altAnzahl);
            u.ParamByName("id").SetInteger(gefunden);
            u.ExecSQL();
            TQuery d(*conn, "DELETE FROM ressourcen_einsatz WHERE id = :id");
            d.ParamByName("id").SetInteger(id);
            d.ExecSQL();
            WriteEinsatzSyslog(*conn, benutzer, enr,
                               altText + " in Einsatzabschnitt \"" + zielName +
                                   "\" (DB-ID: " + std::to_string(*ziel) +
                                   ") verschoben und mit bereits vorhandener Ressource zusammengeführt");
        });
    }
    // Sent after the transaction has ended, so receivers that reload find the merged state. The
    // surviving row is announced as changed, the moved one as removed with its unique id.
    sendtelegramm(Telegramm(enr, gefunden));
    sendtelegramm(Telegramm(enr, id, uniqueId));
}
} // namespace

// The closed check stands before the branch and so covers new and stored resources alike. An id
// that is empty or not a number is no error but leads to a new resource.
void EinsatzSaveRessource(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    std::string benutzer = SessionBenutzer(session, 50);
    if (auto id = TryStrToInt(GetRequestParam("id", request)))
        SaveVorhanden(request, enr, *id, benutzer);
    else
        SaveNeu(request, enr, benutzer);
}

} // namespace vyx
