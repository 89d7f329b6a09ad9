/*
 * Creates, changes and deletes the damages of an incident's sectors and announces the result by
 * telegram. Creation inserts a minimal row and then runs the same update as a change, on the same
 * connection and in one transaction, so both share the access checks and the field handling. The
 * id of the new row travels back through the request's parameters. A deletion is a change with the
 * count 0 and is reported to the caller by the ID -1.
 */
#include "einsatz/schaeden.h"

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/telegramangaben.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
// Takes the connection from the caller, because CreateSchaden calls it inside its open
// transaction, where another connection would not see the new row yet.
TSchaden UpdateSchadenOn(TDBConnection& conn, TRequestInfo& request, TSession* session) {
    std::string idText = GetRequestParam("id", request);
    LogDebug("Update Schaden mit ID " + idText);
    auto id = TryStrToInt(idText);
    if (!id) Refuse("Schaden ID nicht korrekt", 400);
    TQuery q(conn, "SELECT * FROM ea_schaeden WHERE id = :id");
    q.ParamByName("id").SetInteger(*id);
    q.Open();
    if (q.Eof()) Refuse("Es konnte kein Schaden mit der ID " + std::to_string(*id) + " gefunden werden", 404);
    CheckZeilenstand(conn, request, kZeileSchaden, *id);
    if (q.FieldByName("einsatznummer").IsNull()) Refuse("Einsatznummer im Schaden nicht korrekt", 400);
    // The incident comes from the stored row and not from the request, so the closed check and the
    // access checks below judge the incident the damage really belongs to.
    int enr = q.FieldByName("einsatznummer").AsInteger();
    if (EinsatzGeschlossen(enr)) RefuseEinsatzGeschlossen(TGeschlossenWortlaut::Schaden);
    CheckAbteilungEinsatz(session, enr);
    CheckAbschnittEinsatz(session, std::to_string(enr));
    // A damage at the top level has the sector -1; one without a sector is a broken row.
    if (q.FieldByName("ea_id").IsNull() || !TryStrToInt(q.FieldByName("ea_id").AsString()))
        Refuse("Einsatzabschnitt (EA) im Schaden nicht korrekt", 400);
    TSchaden s;
    s.ID = *id;
    s.Einsatznummer = enr;
    s.AbschnittID = q.FieldByName("ea_id").AsInteger();
    // Filled before the deletion branch, so that even a deleted damage returns its sector and UUID
    // for the telegram.
    s.UUID = q.FieldByName("unique_id").AsString();
    std::string anzahlText = GetRequestParam("anzahl", request);
    auto anzahl = TryStrToInt(anzahlText);
    // Only an explicit 0 deletes. A missing or non-numeric count goes on to the update and leaves
    // the stored count as it is.
    if (request.Params.Has("anzahl") && anzahl && *anzahl == 0) {
        TQuery d(conn, "DELETE FROM ea_schaeden WHERE id = :id");
        d.ParamByName("id").SetInteger(*id);
        d.ExecSQL();
        s.ID = -1;
        return s;
    }
    // What the request leaves empty stays unchanged in the row, so a client may send single
    // fields. It follows that a description or a sign cannot be cleared this way.
    auto ea = TryStrToInt(GetRequestParam("ea", request));
    std::string beschreibung = GetRequestParam("beschreibung", request);
    std::string fraglich = GetRequestParam("fraglich", request);
    std::string taktzeichen = GetRequestParam("taktzeichen", request);
    // The target sector must be an open one of the damage's own incident; 0 and below pass as no
    // real sector.
    if (ea) CheckAbschnittImEinsatz(conn, *ea, enr);
    if (!beschreibung.empty()) CheckParamLaenge(request, "beschreibung", q, "beschreibung");
    q.Edit();
    if (ea) q.FieldByName("ea_id").SetInteger(*ea);
    if (!beschreibung.empty()) q.FieldByName("beschreibung").SetString(beschreibung);
    if (anzahl) q.FieldByName("anzahl").SetInteger(*anzahl);
    // "true" in any case and "1" store 1, any other text stores 0, and an empty value keeps the
    // stored one.
    if (!fraglich.empty())
        q.FieldByName("fraglich").SetInteger(SameText(fraglich, "true") || fraglich == "1");
    if (!taktzeichen.empty()) q.FieldByName("taktzeichen").SetString(taktzeichen);
    q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
    q.Post();
    // The result is read back from the posted row, so it also holds the values the request did not
    // touch.
    s.AbschnittID = q.FieldByName("ea_id").IsNull() ? -1 : q.FieldByName("ea_id").AsInteger();
    s.Beschreibung = q.FieldByName("beschreibung").AsString();
    s.Anzahl = q.FieldByName("anzahl").AsInteger();
    s.Fraglich = q.FieldByName("fraglich").AsInteger();
    s.Taktzeichen = q.FieldByName("taktzeichen").AsString();
    s.UUID = q.FieldByName("unique_id").AsString();
    return s;
}
} // namespace

[[noreturn]] void ThrowAbschnittNichtImEinsatz(int abschnittId, int einsatznummer) {
    Refuse("Abschnitt " + std::to_string(abschnittId) + " gehört nicht zum Einsatz " +
               std::to_string(einsatznummer) + " oder ist geschlossen",
           403);
}

void CheckAbschnittImEinsatz(TDBConnection& conn, int abschnittId, int einsatznummer) {
    // Ids from 0 down name no row of einsatzabschnitte, such as the -1 of a damage at the top
    // level, so there is nothing to look up.
    if (abschnittId <= 0) return;
    TQuery q(
        conn,
        "SELECT 1 FROM einsatzabschnitte WHERE id = :id AND einsatznummer = :enr AND CLOSE_TIME IS NULL");
    q.ParamByName("id").SetInteger(abschnittId);
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.Open();
    if (q.Eof()) ThrowAbschnittNichtImEinsatz(abschnittId, einsatznummer);
}

// Runs on a connection of its own and without an explicit transaction, unlike the call from
// CreateSchaden.
TSchaden UpdateSchaden(TRequestInfo& request, TSession* session) {
    auto conn = GetDBConnection();
    return UpdateSchadenOn(*conn, request, session);
}

// Incident, sector and description are required here, while an update treats the last two as
// optional. These checks run before the transaction, so a request refused by them inserts nothing.
TSchaden CreateSchaden(TRequestInfo& request, TSession* session) {
    auto enr = TryStrToInt(GetRequestParam("einsatznummer", request));
    if (!enr) Refuse("Einsatznummer nicht korrekt", 400);
    auto ea = TryStrToInt(GetRequestParam("ea", request));
    if (!ea) Refuse("Einsatzabschnitt (EA) nicht korrekt", 400);
    std::string beschreibung = GetRequestParam("beschreibung", request);
    if (beschreibung.empty()) Refuse("Beschreibung darf nicht leer sein", 400);
    if (EinsatzGeschlossen(*enr)) RefuseEinsatzGeschlossen(TGeschlossenWortlaut::Schaden);
    CheckParamLaenge(request, "beschreibung", "ea_schaeden", "beschreibung");
    auto conn = GetDBConnection();
    CheckAbschnittImEinsatz(*conn, *ea, *enr);
    // The new row is only kept once the checks of the update passed.
    return RunWriteTransaction(*conn, [&] {
        TQuery ins(
            *conn,
            "INSERT INTO ea_schaeden (einsatznummer, ea_id, beschreibung) VALUES (:einsatznummer, :ea_id, "
            ":beschreibung) RETURNING id");
        ins.ParamByName("einsatznummer").SetInteger(*enr);
        ins.ParamByName("ea_id").SetInteger(*ea);
        ins.ParamByName("beschreibung").SetString(beschreibung);
        ins.Open();
        int id = ins.FieldByName("id").AsInteger();
        // The update finds its row by this parameter, and EinsatzSaveSchaden reads the new id from
        // it afterwards. Without it the update would refuse the missing id.
        request.Params.Set("id", std::to_string(id));
        return UpdateSchadenOn(*conn, request, session);
    });
}

void EinsatzSaveSchaden(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    auto id = TryStrToInt(GetRequestParam("id", request));
    TSchaden s;
    // Held apart from s.ID, which is -1 after a deletion, while the telegram must still name the
    // deleted damage.
    int schadenId;
    if (id) {
        LogDebug("Update Schaden ID " + std::to_string(*id));
        s = UpdateSchaden(request, session);
        schadenId = *id;
        if (s.ID == -1)
            LogDebug("Löschen Schaden ID " + std::to_string(*id) + " erfolgreich");
        else
            LogDebug("Update Schaden ID " + std::to_string(s.ID) + " erfolgreich");
    } else {
        LogDebug("Neuanlage Schaden");
        s = CreateSchaden(request, session);
        schadenId = StrToIntDef(GetRequestParam("id", request), 0);
        LogDebug("Neuanlage Schaden ID " + std::to_string(schadenId) + " erfolgreich");
    }
    // For damage 7 in sector 3 this gives UPDATE|EA_SCHADEN|3|7| followed by the UUID. After a
    // deletion the sector is the one the row had before.
    const std::string telegramm =
        "UPDATE|EA_SCHADEN|" + std::to_string(s.AbschnittID) + "|" + std::to_string(schadenId) + "|" + s.UUID;
    // A sector given with the save was checked to belong to the damage's incident: the browser push
    // needs no lookup then.
    auto ea = TryStrToInt(GetRequestParam("ea", request));
    // The extra details go along only if the damage still exists, has a UUID and lies in the
    // sector the request named. A save without `ea`, or with one of 0 or below, sends the plain
    // telegram.
    if (s.ID == -1 || !ea || *ea <= 0 || *ea != s.AbschnittID || s.UUID.empty()) {
        sendtelegramm(telegramm);
        return;
    }
    sendtelegramm(telegramm, {{"einsatz", std::to_string(s.Einsatznummer)}, {"schaden", "1"}});
}

} // namespace vyx
