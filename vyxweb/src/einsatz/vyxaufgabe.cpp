/*
 * Turns a unit's dispatch to an incident into database changes and the follow-up tasks configured
 * for that unit. DispoEM checks incident and unit, claims the unit, records the assignment and
 * calls RunEMAufgaben, which hands matching task rows to DoAufgabe. DoAufgabe leaves a row in
 * AUFGABEN and may pass the task on to Execute, which can call DispoEM again for a further unit,
 * so the path is recursive. Nested calls share one connection and one telegram list. The claim
 * must come before the tasks, because it ends a chain of units that name each other.
 */
#include "einsatz/vyxaufgabe.h"

#include <optional>
#include <stdexcept>

#include "common/db.h"
#include "common/siegel.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "dokumente/protokoll.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/lagen.h"

namespace vyx {

namespace {

// Used on both error paths: EinsatznummerOf hands it on for raising, DispoEM returns it as its
// result.
const char* const kBadNumber = "Ungültiger Aufruf: Einsatznummer nicht korrekt";
// The fixed order of DispoEM's status times (not the option).
constexpr std::string_view kFesteReihenfolge = "347812";

int EinsatznummerOf(const std::string& text) {
    return EinsatznummerOrRaise(text, kBadNumber);
}

// A missing column, a NULL and an empty text all come back as "". Where NULL matters, as for DATEN
// in DoAufgabe, the caller has to ask the field itself.
std::string TextOf(TQuery& q, const char* field) {
    TField* f = q.FindField(field);
    return f == nullptr || f->IsNull() ? std::string() : f->AsString();
}

void SetTextOrNull(TParam& p, const std::string& v) {
    if (v.empty())
        p.Clear();
    else
        p.SetString(v);
}

// Decides where a keyword ends in IsSingleSelect. Bytes from 0x80 up count as word characters, so
// a name with an umlaut next to "into" is not split; the cast is needed because char may be
// signed. With '@' included, a variable such as @into is not taken for the keyword.
bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

} // namespace

// Scans the text once, byte by byte, keeping only the currently open quote character as state. It
// is a word and quote check, not a parser: whether the statement is valid SQL shows only when
// FilterPasses runs it.
bool IsSingleSelect(const std::string& sqlIn) {
    std::string sql = Trim(sqlIn);
    // One closing semicolon is dropped before the scan, so "SELECT 1;" passes while "SELECT 1;;"
    // still meets a semicolon and fails.
    if (!sql.empty() && sql.back() == ';') sql = TrimRight(sql.substr(0, sql.size() - 1));
    if (sql.size() < 6 || !SameText(std::string_view(sql).substr(0, 6), "select")) return false;
    // Rejects words that merely begin with the keyword, such as "selection". The text "select"
    // alone has no seventh character and gets through here.
    if (sql.size() > 6 && IsWordChar(sql[6])) return false;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (quote) {
            // A backslash inside '...' or "..." hides the next character, so in 'a\'b' the middle
            // quote does not end the literal. Backtick names know no such escape. A doubled quote
            // needs no case of its own: the first closes the literal and the second opens it
            // again.
            if (c == '\\' && quote != '`')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            // INTO counts only as a whole word: "SELECT a INTO @x" is refused, "SELECT into_date"
            // is not, because '_' follows the four letters.
            quote = c;
        } else if (c == ';' || ((c == 'i' || c == 'I') && i + 4 <= sql.size() &&
                                SameText(std::string_view(sql).substr(i, 4), "into") &&
                                (i == 0 || !IsWordChar(sql[i - 1])) &&
                                (i + 4 == sql.size() || !IsWordChar(sql[i + 4])))) {
            // A second statement, or SELECT ... INTO OUTFILE, DUMPFILE or variables: not a plain read.
            return false;
        }
    }
    // A quote still open at the end means the scan took the rest for literal text, so the result
    // is false.
    return quote == 0;
}

TVYXAufgabe::TVYXAufgabe(TDBConnection& dbConn, const std::string& datenquelle, TShellPort* shell)
    : oDB(dbConn), FShell(shell) {
    // The separator is stored with the origin, so callers can append the member blindly: "WEB"
    // turns "EINSATZ|UPDATE|12" into "EINSATZ|UPDATE|12|WEB", and an empty origin leaves the
    // telegram as it is.
    if (!datenquelle.empty()) sDatenquelle = "|" + datenquelle;
}

// On a repeat the first spelling and its position stay; the later one is dropped.
void TVYXAufgabe::AddTelegramm(const std::string& telegramm) {
    for (const auto& t : slTelegramme)
        if (SameText(t, telegramm)) return;
    slTelegramme.push_back(telegramm);
}

// The default stands in only for a missing row. A row whose WERT is NULL yields "", so an option
// can be emptied on purpose. Among several rows of the same name the lowest ID wins.
std::string TVYXAufgabe::ReadOption(const std::string& name, const std::string& def) {
    TQuery q(oDB, "SELECT WERT FROM OPTIONEN WHERE LOWER(NAME) = LOWER(:name) ORDER BY ID LIMIT 1");
    q.ParamByName("name").SetString(name);
    q.Open();
    if (q.Eof()) return def;
    return q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
}

// The fallbacks repeat the initial values of TEinsatzmittelOptionen; change both together. DispoEM
// uses only the status order and the not-ready status from the result.
TEinsatzmittelOptionen TVYXAufgabe::ReadEinsatzmittelOptionen() {
    TEinsatzmittelOptionen o;
    o.Statusreihenfolge = ReadOption("STATUSREIHENFOLGE", "347812");
    o.UnterdrStatus = ReadOption("UNTERDRSTATUS", "");
    o.DargestellterStatus = ReadOption("DARGESTELLTERSTATUS", "1234678");
    o.SprechwunschStatus = ReadOption("SPRECHWUNSCH", "5");
    o.NichtEinsatzklarStatus = ReadOption("NICHTEINSATZKLAR", "6");
    return o;
}

// Gives "" both when the unit has no primary device and when its ISSI is NULL; DoAufgabe then
// replaces the placeholder with nothing.
std::string TVYXAufgabe::PrimaereISSI(const std::string& rufname) {
    TQuery q(oDB, "SELECT ISSI FROM TETRA_ENDGERAETE WHERE RUFNAME=:rufname and PRIMAER=1");
    q.ParamByName("rufname").SetString(rufname);
    q.Open();
    return q.Eof() ? std::string() : TextOf(q, "ISSI");
}

// Writes the line without looking at the incident's status and without a telegram; callers that
// need either use AddMassnahmeChecked.
void TVYXAufgabe::AddMassnahme(int einsatznummer, const std::string& eintrag) {
    TQuery q(oDB, "INSERT INTO MASSNAHMEN (EINSATZNUMMER, ADD_USER, EINTRAG, CHECKSUM) VALUES (:enr, :user, "
                  ":eintrag, SHA2(CONCAT(CURRENT_TIMESTAMP, :checksum), 256))");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("user").SetString(sUsername);
    q.ParamByName("eintrag").SetString(eintrag);
    // The hashed text is the database time followed by user, seal word and entry, in that order.
    // Another order gives another checksum for the same line.
    q.ParamByName("checksum").SetString(sUsername + std::string(ChecksumSiegelwort) + eintrag);
    q.ExecSQL();
}

void TVYXAufgabe::AddMassnahmeChecked(int einsatznummer, const std::string& eintrag) {
    TQuery s(oDB, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :enr");
    s.ParamByName("enr").SetInteger(einsatznummer);
    s.Open();
    // A closed incident gets neither the line nor its telegram. A number without an incident row
    // is not treated as closed, so the line is still attempted.
    if (!s.Eof() && SameText(TextOf(s, "STATUS"), "Geschlossen")) return;
    AddMassnahme(einsatznummer, eintrag);
    AddTelegramm("EINSATZ|MASSN|" + std::to_string(einsatznummer));
}

// Insert and numbering run in one transaction, so a message is not committed without its number.
// The telegram is added afterwards and does not arise when the transaction throws.
void TVYXAufgabe::PostLageNachricht(int lage, const std::string& betreff, const std::string& inhalt) {
    const std::string user = "Einsatzserver";
    // Numbered as every writer of situation messages numbers.
    RunWriteTransaction<TNummernTransaction>(oDB, [&] {
        TQuery ins(
            oDB, "INSERT INTO LF_NACHRICHTEN (LAGE, ADD_USER, ADD_FUNKTION, BETREFF, INHALT, CHECKSUM) "
                 "VALUES (:LAGE, :USER, :USER, :BETREFF, :INHALT, SHA2(CONCAT(CURRENT_TIMESTAMP, :CHECKSUM), "
                 "256)) RETURNING ID");
        ins.ParamByName("LAGE").SetInteger(lage);
        ins.ParamByName("USER").SetString(user);
        ins.ParamByName("BETREFF").SetString(CutToColumn(betreff, 500, "LF_NACHRICHTEN.BETREFF"));
        ins.ParamByName("INHALT").SetString(inhalt);
        ins.ParamByName("CHECKSUM").SetString(user + std::string(ChecksumSiegelwort) + inhalt);
        // Opened rather than executed, because RETURNING delivers the new ID as a result row,
        // which the numbering needs.
        ins.Open();
        NummeriereNachrichten(oDB, lage, {ins.Field(0).AsInteger()});
    });
    AddTelegramm("UPDATE|LF|NEWMSG|" + std::to_string(lage));
}

// The filter's rows are not read, only whether there is at least one: a row lets the task through,
// an empty result drops it. No filter, a refused filter and a failing filter all let it through,
// so a faulty setting never makes a task vanish silently; the last two are logged.
bool TVYXAufgabe::FilterPasses(int aufgabeId, int einsatznummer) {
    std::string filter;
    try {
        TQuery f(oDB, "SELECT SQL_FILTER FROM STANDARD_AUFGABEN WHERE ID = :id");
        f.ParamByName("id").SetInteger(aufgabeId);
        f.Open();
        if (!f.Eof()) filter = TextOf(f, "SQL_FILTER");
        if (Trim(filter).empty()) return true;
        if (!IsSingleSelect(filter)) {
            TryWriteLog(
                "Standardaufgabe " + std::to_string(aufgabeId) +
                    ": SQL_FILTER ist keine einzelne SELECT-Abfrage und wird nicht ausgeführt: " + filter,
                3);
            return true;
        }
        // Read only, so that a filter never changes data; on a connection of its own when the creator's
        // connection holds a transaction (starting another would commit it).
        TDBConnectionHandle own;
        // The handle is declared before the transaction and the query, so it is destroyed after
        // them and the connection outlives both. On a separate connection the filter normally does
        // not see rows the creator has not committed yet.
        TDBConnection* conn = &oDB;
        if (oDB.InTransaction()) {
            own = GetDBConnection();
            conn = own.get();
        }
        // IsSingleSelect trimmed only its own copy, so the same trimming is repeated here: in
        // "SELECT 1; " the semicolon is last only once the blank is gone. Calling back() is valid
        // because a blank filter has already returned above.
        std::string sql = TrimRight(filter);
        if (sql.back() == ';') sql.pop_back();
        TTransaction t(*conn, TTransaction::TMode::ReadOnly);
        TQuery q(*conn, sql);
        q.ParamByName("EINSATZNUMMER").SetInteger(einsatznummer);
        q.Open();
        bool passes = !q.Eof();
        q.Close();
        t.Rollback();
        return passes;
    } catch (const std::exception& e) {
        TryWriteLog("Standardaufgabe " + std::to_string(aufgabeId) + ": SQL_FILTER fehlerhaft (" + e.what() +
                        "), die Aufgabe gilt als nicht gefiltert",
                    7);
        return true;
    }
}

// The row's ID, NAME, DATEN and ANSTEUERUNG_ID are copied into AUFGABEN in one of three forms:
// open, freed, or freed and already closed. A task dropped by its filter leaves no row. The alarm
// flag is only ever set here, never cleared, so the caller starts it at false and can collect it
// over many tasks.
void TVYXAufgabe::DoAufgabe(TQuery& dataRS, const std::string& einsatznummer, const std::string& rufname,
                            bool& bAlarmAusloesen) {
    const int enr = EinsatznummerOf(einsatznummer);
    const int id = dataRS.FieldByName("ID").AsInteger();
    std::string alarm = "1";
    if (!FilterPasses(id, enr)) return;

    const std::string autoadd = TextOf(dataRS, "AUTOADD");
    // AUTOADD 1 is automatic only with a unit, 2, 3 and 4 only without one. A task with AUTOADD 2
    // applied for a unit therefore becomes an open row.
    const bool automatisch = (autoadd == "1" && !rufname.empty()) ||
                             ((autoadd == "2" || autoadd == "3" || autoadd == "4") && rufname.empty());
    const std::string name = TextOf(dataRS, "NAME");
    const std::string daten = TextOf(dataRS, "DATEN");
    const bool datenNull = dataRS.FieldByName("DATEN").IsNull();
    TField& anstField = dataRS.FieldByName("ANSTEUERUNG_ID");
    const bool anstNull = anstField.IsNull();
    const int anst = anstNull ? 0 : anstField.AsInteger();

    // Column list and value list are extended by the same two flags and must stay in step. The
    // lambda captures by reference, so it sees a change to alarm made after its definition.
    auto insert = [&](const std::string& wert, bool frei, bool erledigt) {
        TQuery q(oDB, std::string("INSERT INTO AUFGABEN (EINSATZNUMMER, RUFNAME, ALARM, TEXT, ANST_ID, WERT, "
                                  "AUFGABEN_ID, ADD_TIME, ADD_USER") +
                          (frei ? ", FREE" : "") + (erledigt ? ", CLOSE_TIME, CLOSE_USER, RESULT" : "") +
                          ") VALUES (:enr, :rufname, :alarm, :text, :anst, :wert, :id, CURRENT_TIMESTAMP, "
                          "'EM-Dispo'" +
                          (frei ? ", 1" : "") + (erledigt ? ", CURRENT_TIMESTAMP, 'Dispo', 1" : "") + ")");
        q.ParamByName("enr").SetInteger(enr);
        SetTextOrNull(q.ParamByName("rufname"), rufname);
        q.ParamByName("alarm").SetInteger(alarm == "1" ? 1 : 0);
        q.ParamByName("text").SetString(name);
        if (anstNull)
            q.ParamByName("anst").Clear();
        else
            q.ParamByName("anst").SetInteger(anst);
        // Keeps NULL and empty apart: a NULL DATEN is stored as NULL, an empty one as an empty
        // text.
        if (datenNull && wert.empty())
            q.ParamByName("wert").Clear();
        else
            q.ParamByName("wert").SetString(wert);
        q.ParamByName("id").SetInteger(id);
        q.ExecSQL();
    };

    if (!automatisch) {
        const std::string anstText = anstNull ? std::string() : std::to_string(anst);
        // Only open rows of kinds -5 and -10 are stored with ALARM 0; automatic rows keep 1.
        if (anstText == "-5" || anstText == "-10") alarm = "0";
        insert(daten, false, false);
        return;
    }
    std::string wert = daten;
    // Only the first "ISSI" is replaced, and only for automatic tasks; an open row keeps the
    // placeholder as configured.
    if (size_t p = wert.find("ISSI"); p != std::string::npos) wert.replace(p, 4, PrimaereISSI(rufname));
    // Kinds from -2 downwards are done on the spot, so their row goes in already closed. A missing
    // kind, -1 and higher values are queued as freed rows and raise the alarm flag instead.
    if (!anstNull && anst <= -2) {
        insert(wert, true, true);
        Execute(einsatznummer, wert, name, anst);
    } else {
        insert(wert, true, false);
        bAlarmAusloesen = true;
    }
}

// The measure line is written before the kind is looked at, so it is there even when the kind's
// work then throws. A kind without a case, such as -3, leaves only this line.
void TVYXAufgabe::Execute(const std::string& einsatznummer, const std::string& wert, const std::string& text,
                          int anst_id) {
    const int enr = EinsatznummerOf(einsatznummer);
    const std::string nr = std::to_string(enr);
    AddMassnahme(enr, "Ausgeführt: " + text);
    switch (anst_id) {
    case -15:
        // Here wert is the call sign of the further unit. If it names a unit already dispatched in
        // this chain, DispoEM finds its EINSATZ filled and returns, so A calling B calling A ends
        // there.
        DispoEM(wert, einsatznummer);
        break;
    case -14: {
        auto minuten = TryStrToInt(Trim(wert));
        // The text must be a whole number of minutes: " 30 " gives a reminder due in half an hour,
        // "30 min" throws. Under RunEMAufgaben the exception also ends the remaining tasks of the
        // unit.
        if (!minuten) throw std::runtime_error("'" + wert + "' ist kein gültiger Integerwert");
        TQuery q(oDB,
                 "INSERT INTO ERINNERUNGEN (ADD_USER, FAELLIGKEIT, BETREFF, EINSATZNUMMER, ADD_TIMESTAMP) "
                 "VALUES (:user, DATE_ADD(CURRENT_TIMESTAMP, INTERVAL :minuten MINUTE), :betreff, :enr, "
                 "CURRENT_TIMESTAMP)");
        q.ParamByName("user").SetString(sUsername);
        q.ParamByName("minuten").SetInteger(*minuten);
        q.ParamByName("betreff").SetString(CutToColumn(text, 250, "ERINNERUNGEN.BETREFF"));
        q.ParamByName("enr").SetInteger(enr);
        q.ExecSQL();
        break;
    }
    case -13: {
        // The IDs are collected first and the query is closed with its block, before the report
        // and the message transactions use the same connection.
        std::vector<int> lagen;
        {
            TQuery q(oDB, "SELECT ID FROM LF_LAGEN WHERE AKTIV=1 AND DAUERLAGE=1");
            q.Open();
            for (; !q.Eof(); q.Next()) lagen.push_back(q.Field(0).AsInteger());
        }
        TVYXReportEngineSimple report(oDB);
        // Generated once, so all situations receive the same text.
        const std::string protokoll = report.GenerateProtokoll(wert, enr);
        for (int lage : lagen) PostLageNachricht(lage, "Einsatz #" + nr, protokoll);
        break;
    }
    case -12: {
        // On the release's unique key, without a locking read of the table (core/dbchecks.cpp).
        TQuery q(oDB, "INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, ADD_USER_EXTERNAL) "
                      "VALUES (:enr, :rolle, :user) RETURNING ID");
        q.ParamByName("enr").SetInteger(enr);
        q.ParamByName("rolle").SetString(CutToColumn(wert, 150, "einsatz_freigabe.BENUTZERROLLE"));
        q.ParamByName("user").SetString(sUsername);
        q.Open();
        // With an existing release INSERT IGNORE adds nothing and returns no row, so no telegram
        // is raised for a change that did not happen.
        if (!q.Eof()) AddTelegramm("EINSATZ|FREIGABE|" + nr + "|" + q.Field(0).AsString());
        break;
    }
    case -9: {
        TQuery q(oDB, "INSERT INTO PATIENTEN (NAME, EINSATZNUMMER) VALUES ('k.A.', :enr)");
        q.ParamByName("enr").SetInteger(enr);
        q.ExecSQL();
        AddTelegramm("EINSATZ|PAT|" + nr);
        break;
    }
    case -8:
    case -7: {
        // This line comes in addition to the "Ausgeführt" line above. The check for a closed
        // incident covers only this line and its telegram, not the hand-over row below.
        AddMassnahmeChecked(enr, anst_id == -8
                                     ? "Einsatz zur Bearbeitung per VYXconnect an " + wert + " gesendet."
                                     : "Einsatz per VYXconnect an " + wert + " gesendet.");
        TQuery q(oDB,
                 "INSERT INTO VYXC_EINSAETZE (EINSATZNUMMER, TARGET_USER, TYP, LASTCHANGE) VALUES (:enr, "
                 ":target, :typ, CURRENT_TIMESTAMP)");
        q.ParamByName("enr").SetInteger(enr);
        q.ParamByName("target").SetString(CutToColumn(wert, 100, "VYXC_EINSAETZE.TARGET_USER"));
        // Kind -8, the hand-over for processing, is stored as type 3, and -7 as type 2.
        q.ParamByName("typ").SetInteger(anst_id == -8 ? 3 : 2);
        q.ExecSQL();
        AddTelegramm("EINSATZ|VYXC|" + nr);
        AddTelegramm("EINSATZ|VYXCNEW|" + nr);
        break;
    }
    case -6: {
        TVYXReportEngineSimple report(oDB);
        const std::string datei = report.ReplaceTagsStd(wert, enr);
        // Never opened on the server: the name is made of incident texts from outside.
        TryWriteLog("Standardaufgabe: Datei wird auf dem Server nicht geöffnet: " + datei, 6);
        break;
    }
    case -2: {
        // Cut before both statements, so DELETE and INSERT use the same name. With wert "2" the
        // option EINSATZANZEIGE2 ends up holding this incident's number in place of the former
        // one.
        const std::string name = CutToColumn("EINSATZANZEIGE" + wert, 100, "OPTIONEN.NAME");
        // Part of the creator's transaction when its connection holds one.
        RunWriteTransaction(oDB, [&] {
            TQuery d(oDB, "DELETE FROM OPTIONEN WHERE NAME = :name");
            d.ParamByName("name").SetString(name);
            d.ExecSQL();
            TQuery i(oDB, "INSERT INTO OPTIONEN (NAME, WERT, VISIBLE) VALUES (:name, :wert, 0)");
            i.ParamByName("name").SetString(name);
            i.ParamByName("wert").SetString(nr);
            i.ExecSQL();
        });
        AddTelegramm("UPDATE|ANZEIGE");
        break;
    }
    default:
        break;
    }
}

std::string TVYXAufgabe::RunEMAufgaben(const std::string& rufname, const std::string& einsatznummer,
                                       const std::string& status) {
    try {
        // IN_STATUS is a string of status digits searched for the given one: "34" matches status 3
        // and 4, while NULL or empty matches any status.
        TQuery q(oDB, "SELECT * FROM STANDARD_AUFGABEN where (rufname=:rufname) and ((position(:status in "
                      "in_status) > 0) OR (in_status IS NULL) OR (in_status = ''))");
        q.ParamByName("rufname").SetString(rufname);
        q.ParamByName("status").SetString(status);
        q.Open();
        bool alarm = false;
        const bool rows = !q.Eof();
        for (; !q.Eof(); q.Next()) DoAufgabe(q, einsatznummer, rufname, alarm);
        // Depends on tasks having been found, not on rows written: the telegram also arises when
        // filters dropped them all.
        if (rows) {
            AddTelegramm("EINSATZ|AUFGABEN|" + einsatznummer);
            if (alarm) AddTelegramm("ALARM|AUSLOESEN");
        }
        return "";
    } catch (const std::exception& e) {
        return std::string("Fehler beim Hinzufügen der EM-Aufgaben: ") + e.what();
    }
}

// Refusals come back as text and leave the data untouched, since nothing is written before the
// conditional update. From there on the statements run one by one on the creator's connection, and
// only a transaction of the creator makes them a unit.
std::string TVYXAufgabe::DispoEM(const std::string& rufname, const std::string& einsatznummer) {
    int enr = 0;
    if (!TryEinsatznummer(einsatznummer, enr)) return kBadNumber;
    const std::string nr = std::to_string(enr);
    const TEinsatzmittelOptionen optionen = ReadEinsatzmittelOptionen();

    {
        TQuery e(oDB, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :enr");
        e.ParamByName("enr").SetInteger(enr);
        e.Open();
        if (e.Eof()) return "Einsatz \"" + nr + "\" konnte nicht gefunden werden.";
        const std::string status = TextOf(e, "STATUS");
        if (SameText(status, "Geschlossen")) return "Der Einsatz ist bereits abgeschlossen.";
        if (SameText(status, "Unwetter"))
            return "Einem geparkten Unwettereinsatz kann kein EM zugewiesen werden.";
        if (SameText(status, "Termin"))
            return "Einem nicht eröffneten Termineinsatz kann kein EM zugewiesen werden.";
    }

    TQuery em(oDB, "SELECT STATUS, EINSATZ, EINSATZNUMMER, ZEITSTEMPEL, PERSONAL, BESATZUNG_0, BESATZUNG_1, "
                   "BESATZUNG_2, BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA FROM EINSATZMITTEL WHERE RUFNAME = "
                   ":rufname");
    em.ParamByName("rufname").SetString(rufname);
    em.Open();
    if (em.Eof()) return "Fahrzeug nicht im System gefunden!";
    const std::string status = TextOf(em, "STATUS");
    std::string bereits = "Das Einsatzmittel <" + rufname + "> ist bereits einem anderen Einsatz zugeteilt!";
    if (status == optionen.NichtEinsatzklarStatus)
        return "Das Einsatzmittel <" + rufname + "> ist nicht einsatzklar!";
    if (!TextOf(em, "EINSATZ").empty()) return bereits;
    // The length test matters because find would place an empty status at position 0 and also
    // match a longer text such as "34".
    size_t pos = status.size() == 1 ? optionen.Statusreihenfolge.find(status) : std::string::npos;
    const size_t p = pos == std::string::npos ? 0 : pos + 1;
    // Blocks the middle of the order unless DISPALLSTAT is something other than "0". With "347812"
    // status 3 gives p = 1 and passes; 4, 7 and 8 give 2 to 4 and are refused; 1 gives 5, where 5
    // + 1 < 6 fails, so 1 and 2 pass. A status not in the order gives 0 and passes.
    if (p > 1 && p + 1 < optionen.Statusreihenfolge.size() && ReadOption("DISPALLSTAT", "0") == "0")
        return "Das Einsatzmittel <" + rufname + "> kann in diesem Status nicht zugeteilt werden!";
    // EINSATZ is empty here, but EINSATZNUMMER may still name the unit's last incident. It has to
    // be read before the update below overwrites it.
    const std::string vorher = TextOf(em, "EINSATZNUMMER");

    // Taken by one conditional update: of two dispatches at once only one finds the unit free.
    TQuery take(oDB,
                "UPDATE EINSATZMITTEL SET EINSATZ = :enr, EINSATZNUMMER = :enr, ABSCHNITT = NULL, AUFTRAG = "
                "NULL, VORDISPONIERT = NULL, ABSCHNITTZEITSTEMPEL = CURRENT_TIMESTAMP WHERE RUFNAME = "
                ":rufname AND EINSATZ IS NULL");
    take.ParamByName("enr").SetInteger(enr);
    take.ParamByName("rufname").SetString(rufname);
    take.ExecSQL();
    // No row changed means that the unit was taken, or its row removed, after the check above.
    if (take.RowsAffected() == 0) return bereits;

    // The unit's time stamp goes in as the date-time value it is.
    std::string zeitSpalte;
    size_t fest = status.size() == 1 ? kFesteReihenfolge.find(status) : std::string::npos;
    // Status 3 stands at index 0 and stamps STATUS1, status 4 at index 1 stamps STATUS2; other
    // states add no time column. The names are constants, so they can be joined into the SQL text,
    // and :zeit exists only when one is set.
    if (fest == 0) zeitSpalte = "STATUS1";
    if (fest == 1) zeitSpalte = "STATUS2";
    TQuery ins(oDB,
               "INSERT INTO EM_EINSAETZE (RUFNAME, EINSATZNUMMER, BESATZUNG_0, BESATZUNG_1, BESATZUNG_2, "
               "BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA, PERSONAL" +
                   (zeitSpalte.empty() ? std::string() : ", " + zeitSpalte) +
                   ") VALUES (:rufname, :enr, :b0, :b1, :b2, :b3, :bges, :bpa, :personal" +
                   (zeitSpalte.empty() ? std::string() : ", :zeit") + ") RETURNING ID");
    ins.ParamByName("rufname").SetString(rufname);
    ins.ParamByName("enr").SetInteger(enr);
    const std::pair<const char*, const char*> crew[] = {{"b0", "BESATZUNG_0"},     {"b1", "BESATZUNG_1"},
                                                        {"b2", "BESATZUNG_2"},     {"b3", "BESATZUNG_3"},
                                                        {"bges", "BESATZUNG_GES"}, {"bpa", "BESATZUNG_PA"}};
    for (auto [param, field] : crew) ins.ParamByName(param).SetValue(em.FieldByName(field).Value());
    ins.ParamByName("personal").SetValue(em.FieldByName("PERSONAL").Value());
    if (!zeitSpalte.empty()) {
        TField& z = em.FieldByName("ZEITSTEMPEL");
        if (z.IsNull())
            ins.ParamByName("zeit").Clear();
        else
            ins.ParamByName("zeit").SetDateTime(z.AsDateTime());
    }
    ins.Open();
    const int id = ins.Field(0).AsInteger();

    TQuery h(oDB,
             "INSERT INTO HISTORY (RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL) VALUES (:rufname, :meldung, :kurz, "
             "'#')");
    h.ParamByName("rufname").SetString(rufname);
    h.ParamByName("meldung").SetString(nr + " +");
    h.ParamByName("kurz").SetString(nr);
    h.ExecSQL();

    if (!vorher.empty()) {
        // The new row's ID is spared because the former incident can be the same as the new one;
        // without that condition the fresh assignment would be switched off too.
        TQuery a(oDB,
                 "UPDATE EM_EINSAETZE SET AKTIV = 0 WHERE RUFNAME = :rufname AND EINSATZNUMMER = :alt AND "
                 "ID <> :id");
        a.ParamByName("rufname").SetString(rufname);
        a.ParamByName("alt").SetString(vorher);
        a.ParamByName("id").SetInteger(id);
        a.ExecSQL();
        TQuery s(oDB, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER = :alt");
        s.ParamByName("alt").SetString(vorher);
        s.Open();
        if (!s.Eof() && TextOf(s, "STATUS") != "Beendet") {
            TQuery c(oDB, "SELECT COUNT(*) FROM EM_EINSAETZE WHERE EINSATZNUMMER = :alt AND AKTIV = 1");
            c.ParamByName("alt").SetString(vorher);
            c.Open();
            // The former incident ends only when no active unit is left on it. The update tests
            // the status again, so a change made since the read above is respected, and the
            // telegram follows only a row that really changed.
            if (c.Field(0).AsInteger() == 0) {
                // Closed, appointment and severe-weather incidents are never ended by their units.
                TQuery u(oDB,
                         "UPDATE EINSAETZE SET STATUS = 'Beendet' WHERE EINSATZNUMMER = :alt AND STATUS NOT "
                         "IN ('Beendet', 'Geschlossen', 'Termin', 'Unwetter')");
                u.ParamByName("alt").SetString(vorher);
                u.ExecSQL();
                if (u.RowsAffected() > 0) AddTelegramm("EINSATZ|UPDATE|" + vorher + sDatenquelle);
            }
        }
    }

    // The status is the one read before the claim. An error text from here does not undo the
    // dispatch: the unit stays assigned and both telegrams below are still added, so a non-empty
    // result does not always mean a refusal.
    std::string fehler = RunEMAufgaben(rufname, nr, status);
    AddTelegramm("UPDATE|EMITTEL|" + rufname + "|DISPO" + sDatenquelle);
    AddTelegramm("EINSATZ|UPDATE|" + nr + sDatenquelle);
    return fehler;
}

} // namespace vyx
