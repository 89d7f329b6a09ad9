/*
 * Guards stored rows against saves from outdated forms. RenewVersionTriggers gives the tables of
 * VersionierteTabellen a BEFORE UPDATE trigger that advances LASTCHANGE, and CheckZeilenstand
 * compares that value with the one the form sent back. The two belong together: without the
 * trigger a change would not show in LASTCHANGE unless its statement set it. CheckZeilenstand has
 * to run in the transaction of the write it protects, before that write.
 */
#include "core/zeilenstand.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {

// Columns whose change is no change of the row a form shows: the version itself, who made it, and the
// positions units report many times a minute.
bool IstKeineAenderung(std::string_view tabelle, const std::string& spalte) {
    for (const char* s : {"LASTCHANGE", "LASTCHANGE_USER"})
        if (SameText(spalte, s)) return true;
    if (tabelle == "einsatzmittel")
        for (const char* s :
             {"KOORDX", "KOORDY", "LASTGEOPOS", "LASTGEOUSER", "GPS_HEIGHT", "GPS_HEADING", "GPS_SPEED"})
            if (SameText(spalte, s)) return true;
    return false;
}

// Column names are pasted into the trigger's SQL between backticks, so a name with a backtick or
// another special character must not get there; RenewVersionTriggers then leaves out the whole
// table.
bool IstEinfacherName(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The trigger body: when no other column changes, LASTCHANGE is what the statement left (a tool may set it
// alone); else it becomes now, and later than the one before when that is now or later already (two
// changes within one second differ), whatever the statement gave.
std::string TriggerBody(const std::vector<std::string>& spalten) {
    std::string gleich;
    for (const std::string& s : spalten) {
        if (!gleich.empty()) gleich += " AND ";
        // <=> treats two NULLs as equal; with = a column that stays NULL would make an untouched
        // row count as changed.
        gleich += "NEW.`" + s + "` <=> OLD.`" + s + "`";
    }
    if (gleich.empty()) gleich = "TRUE";
    // With OLD.LASTCHANGE at 12:00:05, a change within that same second stores 12:00:06, so a form
    // built from the earlier state is still noticed.
    return "SET NEW.LASTCHANGE = IF(" + gleich +
           ", NEW.LASTCHANGE, IF(OLD.LASTCHANGE IS NOT NULL AND OLD.LASTCHANGE >= CURRENT_TIMESTAMP, "
           "OLD.LASTCHANGE + INTERVAL 1 SECOND, CURRENT_TIMESTAMP))";
}

} // namespace

const std::vector<TZeilenart>& VersionierteTabellen() {
    static const std::vector<TZeilenart> tabellen = {
        kZeileEinsatz,       kZeileAbschnitt,        kZeileAbschnittKnoten, kZeileSchaden,
        kZeileRessource,     kZeilePatient,          kZeileEinsatzmittel,   kZeileLage,
        kZeileKartenelement, kZeileChecklistenpunkt, kZeileErinnerung,      kZeileHelfer,
        kZeileDrohnenmission};
    return tabellen;
}

void CheckZeilenstand(TDBConnection& conn, const TRequestInfo& request, const TZeilenart& art,
                      const std::string& schluessel) {
    // The presence of the parameter decides, not its value: an empty one is compared too.
    if (!request.Params.Has("lastchange")) return;
    const std::string gesehen = Trim(GetRequestParam("lastchange", request));
    TQuery q(conn, std::string("SELECT ") + kZeilenstandSQL +
                       " AS LC, IFNULL(LASTCHANGE_USER, '') AS LU FROM " + art.Tabelle + " WHERE " +
                       art.Schluessel + " = :schluessel FOR UPDATE");
    q.ParamByName("schluessel").SetString(schluessel);
    q.Open();
    // A row that does not exist passes here, and the caller's write has to deal with it. An unset
    // LASTCHANGE reads as '' and so matches a form that sent the parameter empty.
    if (q.Eof() || q.FieldByName("LC").AsString() == gesehen) return;
    std::string benutzer = q.FieldByName("LU").AsString();
    if (benutzer.empty()) benutzer = "einem anderen Benutzer";
    throw TRefusal(std::string(art.Gegenstand) + " wurde inzwischen von " + benutzer + " geändert", 409);
}

void CheckZeilenstand(TDBConnection& conn, const TRequestInfo& request, const TZeilenart& art,
                      int64_t schluessel) {
    CheckZeilenstand(conn, request, art, std::to_string(schluessel));
}

void RenewVersionTriggers() {
    // One try holds the whole loop: an exception ends the run, and tables further down the list
    // keep the triggers they had.
    try {
        auto conn = GetDBConnection();
        for (const TZeilenart& art : VersionierteTabellen()) {
            TQuery c(*conn,
                     "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                     "AND TABLE_NAME = :tabelle ORDER BY ORDINAL_POSITION");
            c.ParamByName("tabelle").SetString(art.Tabelle);
            c.Open();
            std::vector<std::string> spalten;
            bool hatVersion = false, lesbar = true;
            for (; !c.Eof(); c.Next()) {
                std::string spalte = c.FieldByName("COLUMN_NAME").AsString();
                lesbar = lesbar && IstEinfacherName(spalte);
                if (SameText(spalte, "LASTCHANGE")) hatVersion = true;
                if (!IstKeineAenderung(art.Tabelle, spalte)) spalten.push_back(spalte);
            }
            if (!hatVersion || !lesbar) {
                TryWriteLog(std::string("Versions-Trigger für ") + art.Tabelle + " nicht angelegt", 3);
                continue;
            }
            const std::string name = std::string(art.Tabelle) + "_version_bu";
            const std::string body = TriggerBody(spalten);
            TQuery t(*conn, "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                            "DATABASE() AND TRIGGER_NAME = :name");
            t.ParamByName("name").SetString(name);
            t.Open();
            // The body lists the table's columns, so a column added or removed changes it and the
            // trigger is replaced; an unchanged one costs no DDL.
            if (!t.Eof() && Trim(t.FieldByName("ACTION_STATEMENT").AsString()) == body) continue;
            conn->ExecDirect("CREATE OR REPLACE TRIGGER " + name + " BEFORE UPDATE ON " + art.Tabelle +
                             " FOR EACH ROW " + body);
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Erneuern der Versions-Trigger: ") + e.what(), 3);
    }
}

} // namespace vyx
