/*
 * Loads units from the table Einsatzmittel, creates foreign vehicles, moves units from status to
 * status and dispatches them to incidents. Two columns tie a unit to an incident: Einsatz while it
 * is deployed and Einsatznummer while it is assigned, and each assignment has its own row in
 * EM_EINSAETZE with the columns STATUS1 to STATUS6. A status change reads what it needs in one
 * statement, refuses or writes, and then works out from the values read whether the incident is to
 * be alerted or ended. A dispatch takes the unit in a transaction that holds the incident row,
 * then adds the assignment and tidies up the earlier one. The rule structs switch both between
 * browser and incoming data, and telegrams are sent at once or collected for the caller.
 */
#include "einsatz/einsatzmittel.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/siegel.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/telegramangaben.h"
#include "core/vyxerror.h"
#include "einsatz/einsatz.h"

namespace vyx {

namespace {
// NULL becomes 0, and so does a column that raises while being read. Callers therefore cannot tell
// a NULL status from status 0, while for Einsatz and Einsatznummer 0 means none.
int IntOrZero(TQuery& q, const char* field) {
    try {
        TField& f = q.FieldByName(field);
        return f.IsNull() ? 0 : f.AsInteger();
    } catch (const std::exception&) {
        return 0;
    }
}

// Needs a query standing on a row that carries all columns of Einsatzmittel, as "SELECT *" or
// "em.*" gives. Only the integer columns go through IntOrZero; a failure on the text columns or
// the time reaches the caller.
TEinsatzmittel ReadEinsatzmittel(TQuery& q) {
    TEinsatzmittel em;
    em.Rufname = q.FieldByName("RUFNAME").AsString();
    em.Status = IntOrZero(q, "STATUS");
    em.Einsatz = IntOrZero(q, "EINSATZ");
    em.Einsatznummer = IntOrZero(q, "EINSATZNUMMER");
    // 0 stands for no time; DispoEinsatzmittel then carries no stamp into the new assignment.
    em.Zeitstempel = q.FieldByName("ZEITSTEMPEL").IsNull() ? 0 : q.FieldByName("ZEITSTEMPEL").AsDateTime();
    em.Besatzung_0 = IntOrZero(q, "BESATZUNG_0");
    em.Besatzung_1 = IntOrZero(q, "BESATZUNG_1");
    em.Besatzung_2 = IntOrZero(q, "BESATZUNG_2");
    em.Besatzung_3 = IntOrZero(q, "BESATZUNG_3");
    em.Besatzung_Ges = IntOrZero(q, "BESATZUNG_GES");
    em.Besatzung_PA = IntOrZero(q, "BESATZUNG_PA");
    em.Abschnitt = q.FieldByName("ABSCHNITT").AsString();
    em.Personal = q.FieldByName("PERSONAL").AsString();
    em.Auftrag = q.FieldByName("AUFTRAG").AsString();
    return em;
}

// Writes on the caller's connection, so the row belongs to whatever transaction is open there.
// Message and short text are cut to 100 and 20, the channel is written as given.
void WriteHistory(TDBConnection& conn, const std::string& rufname, const std::string& meldung,
                  const std::string& kurz, const std::string& kanal) {
    TQuery h(conn, "INSERT INTO History (Rufname, Meldung, Meldung_Kurz, Kanal) VALUES (:Rufname, :Meldung, "
                   ":Meldung_Kurz, :Kanal)");
    h.ParamByName("Rufname").SetString(rufname);
    h.ParamByName("Meldung").SetString(Utf8Copy(meldung, 100));
    h.ParamByName("Meldung_Kurz").SetString(Utf8Copy(kurz, 20));
    h.ParamByName("Kanal").SetString(kanal);
    h.ExecSQL();
}
} // namespace

// Takes a connection of its own, so it takes no part in a transaction the caller has open on
// another one. DispoEinsatzmittel reads the unit through its own lambda for that reason of
// visibility.
TEinsatzmittel LoadEinsatzmittel(const std::string& rufname) {
    if (rufname.empty()) throw std::runtime_error("Ungültiger Rufname.");
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT * FROM Einsatzmittel WHERE Rufname = :Rufname");
    q.ParamByName("Rufname").SetString(rufname);
    q.Open();
    if (q.Eof()) throw std::runtime_error("Einsatzmittel nicht gefunden: " + rufname);
    return ReadEinsatzmittel(q);
}

// Every exception ends as false, a database failure as well as an unknown call sign, so false does
// not prove that the unit is absent. `em` is assigned only after a successful load and otherwise
// keeps its old content.
bool TryGetEinsatzmittel(const std::string& rufname, TEinsatzmittel& em) {
    try {
        em = LoadEinsatzmittel(rufname);
        return true;
    } catch (...) {
        return false;
    }
}

// The number is set to 0 first, so it is defined on failure too. True together with 0 means that
// the unit exists but is assigned to no incident.
bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer) {
    einsatznummer = 0;
    TEinsatzmittel em;
    if (!TryGetEinsatzmittel(rufname, em)) return false;
    einsatznummer = em.Einsatznummer;
    return true;
}

TEinsatzmittel CreateFremdfahrzeug(const std::string& rufname, const std::string& typ,
                                   const std::string& standort) {
    if (rufname.empty()) throw std::runtime_error("Ein leerer Rufname ist nicht erlaubt!");
    auto conn = GetDBConnection();
    TQuery q(*conn, "INSERT INTO Einsatzmittel (Rufname, Fremdfahrzeug, Typ, Standort) "
                    "VALUES (:Rufname, 1, :Typ, :Standort)");
    q.ParamByName("Rufname").SetString(rufname);
    // An empty type or location is stored as NULL, not as an empty text.
    if (typ.empty())
        q.ParamByName("Typ").Clear();
    else
        q.ParamByName("Typ").SetString(Utf8Copy(typ, 20));
    if (standort.empty())
        q.ParamByName("Standort").Clear();
    else
        q.ParamByName("Standort").SetString(Utf8Copy(standort, 100));
    q.ExecSQL();
    // The row is read back, so the result also holds what the database filled in for the columns
    // not named in the INSERT.
    return LoadEinsatzmittel(rufname);
}

int StatusPosition(const std::string& reihenfolge, int status) {
    // Outside 0 to 9, '0' + status would be some other character and could match by accident. With
    // "347812", status 3 gives 1, status 7 gives 3, status 2 gives 6 and status 6 gives 0. If a
    // digit occurs twice, the first place counts.
    if (status < 0 || status > 9) return 0;
    size_t p = reihenfolge.find(static_cast<char>('0' + status));
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

TEmStatusRegeln TEmStatusRegeln::IncomingData() {
    TEmStatusRegeln r;
    r.Manuell = false;
    r.Kanal = "VYXsync";
    // This option key differs by one letter from the browser's default DARGESTELLTESTATUS. They
    // are two separate settings, so a change to one does not affect the other.
    r.DargestelltOption = "DARGESTELLTERSTATUS";
    r.Still = true;
    r.EndeAbVorletzter = true;
    r.Eingehend = true;
    r.Herkunft = "|API";
    return r;
}

void SetEinsatzmittelStatus(const std::string& rufname, int s, const TEmStatusRegeln& regeln) {
    auto conn = GetDBConnection();
    SetEinsatzmittelStatus(*conn, rufname, s, regeln, nullptr);
}

namespace {
// One active assignment of a unit as the status change reads it.
struct TZuordnung {
    std::string Einsatz; // empty for NULL
    bool Frei[6] = {};   // STATUS1 to STATUS6 still NULL
};

// "<incident>:<six digits, 1 where STATUSn is NULL>" per active assignment, the latest first.
std::vector<TZuordnung> ReadZuordnungen(const std::string& text) {
    // Takes the text of VYX_ZUORDNUNGEN apart and keeps its order. "4711:001111;4700:000001" gives
    // two entries: for 4711 STATUS1 and STATUS2 are stamped and the rest are free, for 4700 only
    // STATUS6 is free. An empty text gives an empty list.
    std::vector<TZuordnung> r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        const std::string teil = text.substr(pos, end - pos);
        const size_t doppelpunkt = teil.rfind(':');
        TZuordnung z;
        z.Einsatz = teil.substr(0, doppelpunkt);
        // Frei[i] belongs to the column STATUS(i + 1). The length check leaves the flags false for
        // which the text has no digit.
        for (size_t i = 0; i < 6 && doppelpunkt + 1 + i < teil.size(); ++i)
            z.Frei[i] = teil[doppelpunkt + 1 + i] == '1';
        r.push_back(std::move(z));
        pos = end + 1;
    }
    return r;
}

// The unit with its incident's status, its active assignments and the options of a status change, in
// one statement.
enum TStatusOption { oUnterdr, oReihenfolge, oKlartext, oDargestellt, oDeleteBesatzung, oEndeStat1, oAnzahl };

std::string StatusLeseSQL() {
    // IFNULL is needed because CONCAT returns NULL as soon as one argument is NULL, and
    // GROUP_CONCAT skips NULL values: an assignment without an incident number would vanish from
    // the list. The order by descending ID is what later makes the first entry the latest
    // assignment.
    static const char* const kZuordnungen =
        "(SELECT GROUP_CONCAT(CONCAT(IFNULL(z.EINSATZNUMMER, ''), ':', z.STATUS1 IS NULL, z.STATUS2 IS NULL, "
        "z.STATUS3 IS NULL, z.STATUS4 IS NULL, z.STATUS5 IS NULL, z.STATUS6 IS NULL) ORDER BY z.ID DESC "
        "SEPARATOR ';') FROM EM_EINSAETZE z WHERE z.RUFNAME = :Rufname AND z.AKTIV = 1) AS VYX_ZUORDNUNGEN";
    std::string sql = "SELECT em.*, e.STATUS AS VYX_EINSATZSTATUS, " + std::string(kZuordnungen);
    // The enum value is the number in both the parameter name and the column alias. A new option
    // therefore goes before oAnzahl and at the same place in the list `optionen` of
    // SetEinsatzmittelStatus.
    for (int i = 0; i < oAnzahl; ++i)
        sql += ", " + OptionColumn("o" + std::to_string(i), "VYX_OPTION" + std::to_string(i));
    // The left join keeps the unit's row when it has no incident or the incident does not exist;
    // VYX_EINSATZSTATUS is then NULL, and the caller tells the two cases apart by EINSATZNUMMER.
    return sql + " FROM Einsatzmittel em LEFT JOIN EINSAETZE e ON e.EINSATZNUMMER = em.EINSATZNUMMER WHERE "
                 "em.Rufname = :Rufname";
}
} // namespace

void SetEinsatzmittelStatus(TDBConnection& conn, const std::string& rufname, int s,
                            const TEmStatusRegeln& regeln, std::vector<std::string>* telegramme) {
    // With a list given, the caller decides when the telegrams go out; the origin is already
    // appended to the collected text.
    auto send = [&](const std::string& t) {
        if (telegramme)
            telegramme->push_back(t + regeln.Herkunft);
        else
            sendtelegramm(t + regeln.Herkunft);
    };
    // An invalid value raises even with Still set; Still only silences an unknown unit and a
    // suppressed change.
    const bool gueltig = s >= 0 && s <= 9;
    auto ungueltig = [&] {
        return TRefusal("Ungültiger Aufruf: Ungültiger Statuswert: " + std::to_string(s));
    };
    // Without a check of the unit the value is refused before anything is read.
    if (!gueltig && !regeln.Pruefen) throw ungueltig();
    if (gueltig && regeln.Still && rufname.empty()) return;
    const std::string d = std::to_string(s);
    // The text can be built once for all calls because nothing in it depends on the call: even the
    // option names, one of which contains the status digit, are bound as parameters.
    static const std::string kSQL = StatusLeseSQL();
    TQuery q(conn, kSQL);
    q.ParamByName("Rufname").SetString(rufname);
    // Name and fallback of each option, in the order of TStatusOption, which indexes this list.
    const std::pair<std::string, std::string> optionen[oAnzahl] = {{"UNTERDRSTATUS", ""},
                                                                   {"STATUSREIHENFOLGE", "347812"},
                                                                   {"STATUS" + d + "KLARTEXT", "Status " + d},
                                                                   {regeln.DargestelltOption, "1234678"},
                                                                   {"DELETE_BESATZUNG", "1"},
                                                                   {"EINSATZENDESTAT1", "0"}};
    for (int i = 0; i < oAnzahl; ++i) q.ParamByName("o" + std::to_string(i)).SetString(optionen[i].first);
    q.Open();
    // The order decides which refusal the user sees: first the caller's check of the unit, then
    // the invalid value, then the unknown unit. With a check set, the unit is therefore read even
    // for an invalid value.
    if (!q.Eof() && regeln.Pruefen) regeln.Pruefen(ReadEinsatzmittel(q));
    if (!gueltig) throw ungueltig();
    if (q.Eof()) {
        if (regeln.Still) return;
        throw TRefusal("Ungültiger Aufruf: Einsatzmittel nicht gefunden: " + rufname);
    }
    auto option = [&](TStatusOption o) {
        return OptionValue(q, "VYX_OPTION" + std::to_string(o), optionen[o].second);
    };
    const std::string alt = q.FieldByName("STATUS").AsString();
    // Suppressed changes are searched as the text "old-new". With the option "4-1,8-3" a unit in
    // status 4 is refused status 1, while the way back, "1-4", stays allowed.
    if (option(oUnterdr).find(alt + "-" + d) != std::string::npos) {
        if (regeln.Still) return;
        throw TRefusal("Ungültiger Aufruf: Statuswechsel nicht erlaubt");
    }
    const std::string enr =
        q.FieldByName("EINSATZNUMMER").IsNull() ? std::string() : q.FieldByName("EINSATZNUMMER").AsString();
    const bool einsatzDa = !q.FieldByName("VYX_EINSATZSTATUS").IsNull();
    const std::string einsatzStatus = q.FieldByName("VYX_EINSATZSTATUS").AsString();
    const std::vector<TZuordnung> zuordnungen = ReadZuordnungen(q.FieldByName("VYX_ZUORDNUNGEN").AsString());
    const std::string einsatzVorher =
        q.FieldByName("EINSATZ").IsNull() ? std::string() : q.FieldByName("EINSATZ").AsString();
    const std::string reihenfolge = option(oReihenfolge);
    const std::string dargestellt = option(oDargestellt);
    const bool besatzungLoeschen = option(oDeleteBesatzung) == "1";
    const bool endeNachEinheiten = option(oEndeStat1) == "1";
    // Positions, not digits, carry the meaning. With "347812" n is 6: status 1 is at position 5
    // and ends the deployment by both rules, status 2 at position 6 is also the last. With eight
    // digits the rules part: positions 5 and 6 end it for the browser, but for incoming data only
    // 7 and 8 do. `p > 0` keeps a status absent from a very short order from counting as its end.
    const int n = static_cast<int>(reihenfolge.size());
    const int p = StatusPosition(reihenfolge, s);
    const bool letzter = p > 0 && p == n;
    // Whether this status ends the deployment (`Einsatz`) of the unit.
    const bool endetEinsatz = regeln.EndeAbVorletzter ? p > 0 && p >= n - 1 : p > 4;
    // The parameter :Zeit exists in the SQL only when a time is given, and is bound below under
    // the same condition. CURRENT_TIMESTAMP keeps one value within a statement, so the stamp, its
    // checksum and the unit's row agree on the time.
    const bool mitZeit = regeln.Zeit != 0;
    const std::string zeit = mitZeit ? ":Zeit" : "CURRENT_TIMESTAMP";

    // Written once all refusals are past, even if the status is neither stamped nor shown. With
    // the fallback text status 3 is recorded as "3 - Status 3", short "3".
    WriteHistory(conn, rufname, d + " - " + option(oKlartext), d, regeln.Kanal);

    // The position selects the column: with "347812" status 3 stamps STATUS1 and status 2 stamps
    // STATUS6. There are only six such columns, so a later position is merely logged, and a status
    // absent from the order stamps nothing.
    const bool gestempelt = !enr.empty() && p > 0 && p <= 6;
    if (!enr.empty() && p > 6)
        WriteLog("Status " + d + " von " + rufname + " steht an Position " + std::to_string(p) +
                     " der Statusreihenfolge: keine Spalte gestempelt",
                 3);
    // The stamp of the current assignment (a column already stamped is left alone, and AKTIV with it)
    // and the unit's row, in one statement when both are written.
    const std::string col = "a.STATUS" + std::to_string(p);
    // The checksum is the SHA-256 of time, status digit and StatusSiegelzeichen in this order;
    // code that recomputes it has to join the same parts the same way.
    std::string stempel, einheit;
    if (gestempelt)
        stempel = col + " = " + zeit + ", " + col + "_MANUELL = :Manuell, a.AKTIV = :Aktiv, " + col +
                  "_CHECKSUM = SHA2(CONCAT(" + zeit + ", :Digit, :Mark), 256)";
    // The fallback "1234678" leaves out 0, 5 and 9: such a status leaves the unit's row as it is,
    // but is still recorded in the history and reported by telegram.
    const bool zeigt = dargestellt.find(d) != std::string::npos;
    // Follows in memory what the update makes of the column Einsatz, so the row need not be read
    // again for the decision on the incident.
    std::string einsatzNachher = einsatzVorher;
    if (zeigt) {
        einheit = "em.Status = :Status, em.Zeitstempel = " + zeit;
        if (!regeln.Benutzer.empty()) einheit += ", em.LASTCHANGE_USER = :Wer";
        if (p > 4) einheit += ", em.S6_GRUND = NULL, em.S6_TIME = NULL";
        if (endetEinsatz) {
            einheit += ", em.Einsatz = NULL, em.Abschnitt = NULL, em.Auftrag = NULL";
            einsatzNachher.clear();
        }
        // The assignment outlasts the deployment: with "347812" status 1 clears Einsatz but keeps
        // Einsatznummer, and only status 2 clears both. In between, the unit can already be
        // dispatched again.
        if (letzter) {
            einheit += ", em.Einsatznummer = NULL";
            if (besatzungLoeschen)
                einheit +=
                    std::string(regeln.EndeAbVorletzter ? "" : ", em.Besatzung_0 = 0") +
                    ", em.Besatzung_1 = 0, em.Besatzung_2 = 0, em.Besatzung_3 = 0, em.Besatzung_Ges = 0, "
                    "em.Besatzung_PA = 0";
        }
    }
    // Meaningful only when `gestempelt` holds, as otherwise `col` may name no existing column. It
    // is not limited to the current incident: all active assignments of the unit with this column
    // free are stamped. In the joint update it must stay in the ON clause of the left join, or a
    // unit without a matching assignment would not get its new status.
    const std::string zuordnung = "a.RUFNAME = :Rufname AND a.AKTIV = 1 AND " + col + " IS NULL";
    std::string sql;
    if (gestempelt && zeigt)
        sql = "UPDATE Einsatzmittel em LEFT JOIN EM_EINSAETZE a ON " + zuordnung + " SET " + stempel + ", " +
              einheit + " WHERE em.Rufname = :Rufname";
    else if (gestempelt)
        sql = "UPDATE EM_EINSAETZE a SET " + stempel + " WHERE " + zuordnung;
    else if (zeigt)
        sql = "UPDATE Einsatzmittel em SET " + einheit + " WHERE em.Rufname = :Rufname";
    if (!sql.empty()) {
        TQuery u(conn, sql);
        // Each parameter is bound under the condition that put it into the SQL; the conditions
        // here and in the building of the text have to change together.
        if (gestempelt) {
            u.ParamByName("Manuell").SetInteger(regeln.Manuell ? 1 : 0);
            u.ParamByName("Aktiv").SetInteger(letzter ? 0 : 1);
            u.ParamByName("Digit").SetString(d);
            u.ParamByName("Mark").SetString(StatusSiegelzeichen);
        }
        if (zeigt) u.ParamByName("Status").SetInteger(s);
        if (zeigt && !regeln.Benutzer.empty()) u.ParamByName("Wer").SetString(Utf8Copy(regeln.Benutzer, 20));
        u.ParamByName("Rufname").SetString(rufname);
        if (mitZeit) u.ParamByName("Zeit").SetDateTime(regeln.Zeit);
        u.ExecSQL();
    }
    if (zeigt && regeln.Eingehend) send("UPDATE|EMITTEL|" + rufname + "|BES");
    // The unit's active assignments after the stamp: the last status deactivates those it stamped.
    std::vector<std::string> aktivNachher;
    // Repeats the effect of the update on the values read before it. With status 2 as the last of
    // "347812", Frei[5] decides: an assignment with STATUS6 free was just deactivated, one already
    // stamped there stays active. The index is valid because `gestempelt` limits p to 1 to 6.
    for (const TZuordnung& z : zuordnungen)
        if (!(gestempelt && letzter && z.Frei[p - 1])) aktivNachher.push_back(z.Einsatz);

    if (!enr.empty()) {
        const int nr = std::stoi(enr);
        if (!einsatzDa)
            throw std::runtime_error("Es konnte kein Einsatz mit der Einsatznummer " + enr +
                                     " gefunden werden");
        // The status as it was read at the start. A status absent from the order does not end the
        // deployment, so it too alerts an incident that is "Erfasst" or "Disponiert".
        const std::string& status = einsatzStatus;
        const bool alarmieren =
            !endetEinsatz && (SameText(status, "Erfasst") || SameText(status, "Disponiert"));
        // Ends the incident when no unit is active on it any more (`aktiv`: the condition on
        // EM_EINSAETZE or Einsatzmittel); true when it did.
        auto beenden = [&](const char* aktiv, const std::string* benutzer) {
            // The check for active units is part of the UPDATE itself, so nothing can come between
            // the two. `aktiv` has to end with the column that is compared with the number. With a
            // user given, "Beendet" is excluded as well, so an incident already ended keeps its
            // LASTCHANGE_USER and causes no telegram.
            TQuery u(conn, std::string("UPDATE EINSAETZE SET STATUS = 'Beendet'") +
                               (benutzer ? ", LASTCHANGE_USER = :LASTCHANGE_USER" : "") +
                               " WHERE EINSATZNUMMER = :Einsatznummer AND STATUS NOT IN (" +
                               (benutzer ? "'Beendet', " : "") +
                               "'Geschlossen', 'Termin', 'Unwetter') AND NOT EXISTS (SELECT 1 FROM " + aktiv +
                               " = :Einsatznummer)");
            if (benutzer) u.ParamByName("LASTCHANGE_USER").SetString(Utf8Copy(*benutzer, 20));
            u.ParamByName("Einsatznummer").SetInteger(nr);
            u.ExecSQL();
            return u.RowsAffected() > 0;
        };
        const bool bleibtAktiv =
            std::find(aktivNachher.begin(), aktivNachher.end(), enr) != aktivNachher.end();
        if (status == "Beendet") { // NOLINT(bugprone-branch-clone): each status that ends nothing says why
            // nothing
        } else if (alarmieren) {
            TQuery u(conn, "UPDATE EINSAETZE SET STATUS = 'Alarmiert', LASTCHANGE_USER = :LASTCHANGE_USER "
                           "WHERE EINSATZNUMMER = :Einsatznummer");
            u.ParamByName("LASTCHANGE_USER").SetString(Utf8Copy(rufname, 20));
            u.ParamByName("Einsatznummer").SetInteger(nr);
            u.ExecSQL();
            send("EINSATZ|UPDATE|" + enr);
        } else if (regeln.Eingehend) {
            // The unit's own assignment still active on the incident keeps it open.
            if (!bleibtAktiv && beenden("EM_EINSAETZE WHERE AKTIV = 1 AND EINSATZNUMMER", &rufname))
                send("EINSATZ|UPDATE|" + enr);
        } else if (SameText(status, "Geschlossen") || SameText(status, "Termin") ||
                   SameText(status, "Unwetter")) {
            // closed incidents, appointments and severe-weather incidents are not ended by their units
        } else {
            // As TryEndEinsatz: ended when no unit is active on it any more (the unit itself may be).
            const bool aktiv = endeNachEinheiten ? einsatzNachher == enr : bleibtAktiv;
            // EINSATZENDESTAT1 selects what keeps the incident open. With "1" it is the units'
            // column Einsatz, so with "347812" the last unit's status 1 ends the incident; with
            // "0" it is the active assignments, so only status 2 does. A failure here is
            // swallowed, and the telegrams of the unit below still go out.
            try {
                if (!aktiv && beenden(endeNachEinheiten ? "EINSATZMITTEL WHERE EINSATZ"
                                                        : "EM_EINSAETZE WHERE AKTIV = 1 AND EINSATZNUMMER",
                                      nullptr))
                    sendtelegramm("EINSATZ|UPDATE|" + enr);
            } catch (...) {
            }
        }
    }
    send("EM|" + rufname + "|" + d);
    if (regeln.Eingehend) return;
    // The browser push reads the unit's status and incident: the unit's row and its latest active
    // assignment as they are now.
    const std::string telegramm = "UPDATE|EMITTEL|" + rufname + regeln.Herkunft;
    if (telegramme) {
        telegramme->push_back(telegramm);
        return;
    }
    // The list starts with the latest assignment, so the first entry with an incident number is
    // the one wanted; entries from NULL are empty and skipped.
    std::string einsatzJetzt;
    for (const std::string& e : aktivNachher)
        if (!e.empty()) {
            einsatzJetzt = e;
            break;
        }
    // A status that is not shown has left the unit's row unchanged, so the old one is reported.
    sendtelegramm(telegramm, {{"status", zeigt ? d : alt}, {"einsatz", einsatzJetzt}});
}

TEmDispoRegeln TEmDispoRegeln::IncomingData() {
    TEmDispoRegeln r;
    r.Still = true;
    r.OhneBesatzung0UndPA = true;
    r.FesteReihenfolge = true;
    r.HistoryOhnePlus = true;
    r.Eingehend = true;
    r.Herkunft = "|API";
    return r;
}

void DispoEinsatzmittel(const std::string& rufname, int einsatznummer, const std::string& benutzer) {
    auto conn = GetDBConnection();
    // The result can be ignored: with the default rules a refusal raises, so a normal return means
    // that the unit was dispatched.
    DispoEinsatzmittel(*conn, rufname, einsatznummer, benutzer, TEmDispoRegeln(), nullptr);
}

bool DispoEinsatzmittel(TDBConnection& conn, const std::string& rufname, int einsatznummer,
                        const std::string& benutzer, const TEmDispoRegeln& regeln,
                        std::vector<std::string>* telegramme) {
    auto send = [&](const std::string& t) {
        if (telegramme)
            telegramme->push_back(t + regeln.Herkunft);
        else
            sendtelegramm(t + regeln.Herkunft);
    };
    // The incident row stays locked until the unit is taken: a close of the incident waits for this
    // dispatch and sees its unit, or this dispatch waits for the close and finds the incident closed.
    // Refusals come before every write: raised, or silent for incoming data.
    struct TGenommen {
        bool Ok = false;
        std::string Refusal;    // empty with Ok false: silently not taken
        bool Unbekannt = false; // the incident is not there: no refusal the user reads
        TEinsatzmittel Em;
    };
    // A refusal leaves the transaction as a value and is raised only after it has ended. The
    // assignment, history and log entries are written after this block, not within it.
    const TGenommen genommen = RunWriteTransaction(conn, [&] {
        TGenommen g;
        auto refuse = [&](const std::string& message) {
            g.Refusal = message;
            return g;
        };
        std::string status;
        {
            TQuery e(conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :enr FOR UPDATE");
            e.ParamByName("enr").SetInteger(einsatznummer);
            e.Open();
            if (e.Eof()) {
                g.Unbekannt = true;
                return refuse("Es konnte kein Einsatz mit der Einsatznummer " +
                              std::to_string(einsatznummer) + " gefunden werden");
            }
            status = e.Field(0).AsString();
        }
        // Only these three statuses refuse a unit; an incident that is already "Beendet" still
        // accepts one.
        if (SameText(status, "Geschlossen")) return refuse(EinsatzGeschlossenText());
        if (SameText(status, "Termin"))
            return refuse("Keine Berechtigung: Einem Termineinsatz kann kein Einsatzmittel zugeteilt werden");
        if (SameText(status, "Unwetter"))
            return refuse(
                "Keine Berechtigung: Einem Unwettereinsatz kann kein Einsatzmittel zugeteilt werden");
        auto lade = [&](TEinsatzmittel& em) {
            // Reads on the given connection, because the foreign unit inserted below has to be
            // found again inside the same transaction.
            TQuery q(conn, "SELECT * FROM Einsatzmittel WHERE Rufname = :Rufname");
            q.ParamByName("Rufname").SetString(rufname);
            q.Open();
            if (q.Eof()) return false;
            em = ReadEinsatzmittel(q);
            return true;
        };
        TEinsatzmittel& em = g.Em;
        if (!lade(em)) {
            if (!regeln.Still || rufname.empty())
                return refuse("Keine Berechtigung: Einsatzmittel nicht gefunden");
            TQuery f(conn, "INSERT INTO EINSATZMITTEL (RUFNAME,FREMDFAHRZEUG) VALUES (:rufname,1)");
            f.ParamByName("rufname").SetString(rufname);
            f.ExecSQL();
            if (!lade(em)) return g;
        }
        // The option is compared as a whole and so names a single status: "68" would match neither
        // 6 nor 8.
        if (SameText(std::to_string(em.Status), GetOption("NICHTEINSATZKLAR", "6")))
            return refuse("Keine Berechtigung: Einsatzmittel nicht einsatzklar");
        auto bereits = [](int enr) {
            return "Keine Berechtigung: Einsatzmittel bereits einem Einsatz zugeteilt: " +
                   std::to_string(enr);
        };
        // Only Einsatz blocks a dispatch. A unit whose Einsatz is cleared but whose Einsatznummer
        // is still set passes, and that number becomes the earlier incident handled at the end.
        if (em.Einsatz != 0) return refuse(bereits(em.Einsatz));

        // The unit is taken by one conditional update: of two dispatches at once only one finds it free.
        TQuery take(conn,
                    "UPDATE Einsatzmittel SET Einsatz = :Einsatznummer, Einsatznummer = :Einsatznummer, "
                    "Abschnitt = NULL, Auftrag = NULL, Vordisponiert = NULL, AbschnittZeitstempel = "
                    "CURRENT_TIMESTAMP, LASTCHANGE_USER = :Wer WHERE Rufname = :Rufname AND Einsatz IS NULL");
        take.ParamByName("Einsatznummer").SetInteger(einsatznummer);
        take.ParamByName("Wer").SetString(Utf8Copy(benutzer, 20));
        take.ParamByName("Rufname").SetString(rufname);
        take.ExecSQL();
        // Another dispatch was faster. The unit is read again so that the refusal names the
        // incident that has it now.
        if (take.RowsAffected() == 0) {
            TEinsatzmittel jetzt;
            return refuse(bereits(lade(jetzt) ? jetzt.Einsatz : 0));
        }
        g.Ok = true;
        return g;
    });
    // A refusal has to leave the function here, since everything below assumes that the unit is
    // taken.
    if (!genommen.Ok) {
        if (regeln.Still || genommen.Refusal.empty()) return false;
        if (genommen.Unbekannt) throw std::runtime_error(genommen.Refusal);
        Refuse(genommen.Refusal);
    }
    // This is the unit as read before it was taken: its Einsatznummer still names the earlier
    // incident, and status and time are those from before the dispatch.
    const TEinsatzmittel& em = genommen.Em;

    TQuery ins(conn, "INSERT INTO EM_EINSAETZE (RUFNAME, EINSATZNUMMER, BESATZUNG_0, BESATZUNG_1, "
                     "BESATZUNG_2, BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA, PERSONAL) VALUES (:RUFNAME, "
                     ":EINSATZNUMMER, :B0, :B1, :B2, :B3, :BGES, :BPA, :PERSONAL) RETURNING ID");
    ins.ParamByName("RUFNAME").SetString(rufname);
    ins.ParamByName("EINSATZNUMMER").SetInteger(einsatznummer);
    ins.ParamByName("B0").SetInteger(regeln.OhneBesatzung0UndPA ? 0 : em.Besatzung_0);
    ins.ParamByName("B1").SetInteger(em.Besatzung_1);
    ins.ParamByName("B2").SetInteger(em.Besatzung_2);
    ins.ParamByName("B3").SetInteger(em.Besatzung_3);
    ins.ParamByName("BGES").SetInteger(em.Besatzung_Ges);
    ins.ParamByName("BPA").SetInteger(regeln.OhneBesatzung0UndPA ? 0 : em.Besatzung_PA);
    ins.ParamByName("PERSONAL").SetString(em.Personal);
    // Opened like a query because RETURNING delivers the new ID as a row. The ID is needed to
    // stamp this assignment and to spare it when the older ones are deactivated.
    ins.Open();
    int id = ins.FieldByName("ID").AsInteger();

    int p = StatusPosition(regeln.FesteReihenfolge ? "347812" : GetOption("STATUSREIHENFOLGE", "347812"),
                           em.Status);
    // Positions 1 and 2 are the statuses 3 and 4 in "347812". A unit already in status 3 when
    // dispatched brings its time along into STATUS1, and as that column is then filled, a repeated
    // status 3 does not overwrite it. A unit in status 1, position 5, brings nothing.
    if ((p == 1 || p == 2) && em.Zeitstempel != 0) {
        TQuery u(conn, "UPDATE EM_EINSAETZE SET STATUS" + std::to_string(p) + " = :Zeit WHERE ID = :id");
        u.ParamByName("Zeit").SetDateTime(em.Zeitstempel);
        u.ParamByName("id").SetInteger(id);
        u.ExecSQL();
    }
    const std::string nr = std::to_string(einsatznummer);
    WriteHistory(conn, rufname, regeln.HistoryOhnePlus ? nr : nr + " +", nr, "#");
    TQuery log(conn, "INSERT INTO SYSLOG_EINSAETZE (BENUTZER, EINSATZNUMMER, TYP, EINTRAG) VALUES "
                     "(:BENUTZER, :EINSATZNUMMER, 1, :EINTRAG)");
    log.ParamByName("BENUTZER").SetString(benutzer);
    log.ParamByName("EINSATZNUMMER").SetInteger(einsatznummer);
    log.ParamByName("EINTRAG").SetString("EM <" + rufname + "> zugeteilt");
    log.ExecSQL();
    if (em.Einsatznummer != 0) {
        // The new row has to be excluded by its ID: when a unit is sent to the same incident
        // again, earlier and new number are equal, and the fresh assignment would be switched off
        // too.
        auto deaktivieren = [&] {
            TQuery u(conn, "UPDATE EM_EINSAETZE SET AKTIV = 0 WHERE RUFNAME = :Rufname AND EINSATZNUMMER = "
                           ":Einsatznummer AND ID <> :id");
            u.ParamByName("Rufname").SetString(rufname);
            u.ParamByName("Einsatznummer").SetInteger(em.Einsatznummer);
            u.ParamByName("id").SetInteger(id);
            u.ExecSQL();
        };
        if (!regeln.Eingehend) {
            // Deactivated first, because the unit's own old assignment would otherwise still count
            // as active on the incident that is to be ended.
            deaktivieren();
            TryEndEinsatz(em.Einsatznummer);
        } else {
            TQuery s(conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :enr");
            s.ParamByName("enr").SetInteger(em.Einsatznummer);
            s.Open();
            // An earlier incident that is missing or already "Beendet" is left alone, and the
            // unit's old assignments to it are not touched either.
            if (!s.Eof() && s.Field(0).AsString() != "Beendet") {
                deaktivieren();
                // Any active assignment keeps the incident open, including the one just added when
                // the unit was sent to the same incident again.
                TQuery c(conn, "SELECT RUFNAME FROM EM_EINSAETZE WHERE AKTIV = 1 AND EINSATZNUMMER = :enr");
                c.ParamByName("enr").SetInteger(em.Einsatznummer);
                c.Open();
                if (c.Eof()) {
                    // Closed, appointment and severe-weather incidents are never ended by their units.
                    TQuery u(conn,
                             "UPDATE EINSAETZE SET STATUS = 'Beendet', LASTCHANGE_USER = :user WHERE "
                             "EINSATZNUMMER = :enr AND STATUS NOT IN ('Beendet', 'Geschlossen', 'Termin', "
                             "'Unwetter')");
                    u.ParamByName("user").SetString(Utf8Copy(benutzer, 20));
                    u.ParamByName("enr").SetInteger(em.Einsatznummer);
                    u.ExecSQL();
                    // Reported only when the update changed a row; an incident excluded by its
                    // status causes no telegram.
                    if (u.RowsAffected() > 0) send("EINSATZ|UPDATE|" + std::to_string(em.Einsatznummer));
                }
            }
        }
    }
    // Incoming data: the unit's and the incident's telegrams follow the unit's standard tasks (the caller's).
    if (!regeln.Eingehend) send("UPDATE|EMITTEL|" + rufname + "|DISPO");
    return true;
}

} // namespace vyx
