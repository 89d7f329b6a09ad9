/*
 * Checks the database when the service starts and brings some of its contents up to date.
 * RegisterDatabaseChecks hands numbered steps to the service, and these steps call the other
 * functions: the connection and version check comes first, then the option rows, the server's own
 * URL, the triggers and a warning about the regional format. Triggers are compared with the bodies
 * held here and written again only when they are missing or differ. Only a failed connection makes
 * a step throw by itself; other problems mostly end up in the log, some also as a system message
 * stored in the database and announced by telegram.
 */
#include "core/dbchecks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <vector>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/telegram.h"

namespace vyx {

namespace {
constexpr const char* kOutdated =
    "Die Datenbankversion ist gegenüber diesem vyx:web veraltet und entspricht nicht "
    "den Anforderungen. Bitte aktualisieren Sie unbedingt den vyx:server auf die neueste "
    "Version.";

// Trigger bodies; the names and what they do are what other programs of the product expect.
// A release that exists already is left as it is: the insert of an incident or a dispatch never fails on
// the unique key of (incident, role). The releases are written on that key, without reading the table
// first: a locking read of its gap would make two writers of releases wait for each other's counter of
// the release order (kTriggerFolge).
constexpr const char* kTriggerInsert =
    "CREATE TRIGGER EINSAETZE_FREIGABE_INSERT AFTER INSERT ON einsaetze FOR EACH ROW\n"
    "BEGIN\n"
    "  DECLARE v_ortsfeld VARCHAR(100);\n"
    "  IF NEW.ORT IS NOT NULL AND NEW.ORT <> '' THEN\n"
    "    INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT)\n"
    "      VALUES (NEW.EINSATZNUMMER, NEW.ORT, 1);\n"
    "    SET v_ortsfeld = (SELECT API_ORTSFELD FROM benutzer WHERE API_USER = 1 AND BENUTZERNAME = "
    "NEW.EROEFF_BENUTZER LIMIT 1);\n"
    "    IF v_ortsfeld IS NOT NULL AND v_ortsfeld <> '' AND v_ortsfeld <> NEW.ORT THEN\n"
    "      INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT)\n"
    "        VALUES (NEW.EINSATZNUMMER, v_ortsfeld, 0);\n"
    "    END IF;\n"
    "  END IF;\n"
    "END";

// A move to a place that has a release already makes that one the main place.
constexpr const char* kTriggerUpdate =
    "CREATE TRIGGER EINSAETZE_FREIGABE_UPDATE AFTER UPDATE ON einsaetze FOR EACH ROW\n"
    "BEGIN\n"
    "  IF (OLD.ORT IS NULL OR OLD.ORT <> NEW.ORT) AND NEW.ORT IS NOT NULL AND NEW.ORT <> '' THEN\n"
    "    IF EXISTS (SELECT 1 FROM einsatz_freigabe WHERE EINSATZNUMMER = NEW.EINSATZNUMMER AND "
    "BENUTZERROLLE = NEW.ORT) THEN\n"
    "      UPDATE einsatz_freigabe SET FREIGABE_HAUPTORT = 1 WHERE EINSATZNUMMER = NEW.EINSATZNUMMER AND "
    "BENUTZERROLLE = NEW.ORT;\n"
    "    ELSE\n"
    "      INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) VALUES "
    "(NEW.EINSATZNUMMER, NEW.ORT, 1);\n"
    "    END IF;\n"
    "    UPDATE einsatz_freigabe SET FREIGABE_HAUPTORT = 0 WHERE EINSATZNUMMER = NEW.EINSATZNUMMER AND "
    "BENUTZERROLLE = OLD.ORT;\n"
    "  END IF;\n"
    "END";

// A dispatch releases the incident to the STANDORT of the einsatzmittel row with the same RUFNAME.
// Without an incident number or a location nothing is written. FREIGABE_HAUPTORT is not given, so
// a new row gets the column's default, and an existing main place keeps its mark because INSERT
// IGNORE skips the duplicate.
constexpr const char* kTriggerEM =
    "CREATE TRIGGER EINSAETZE_FREIGABE_EM AFTER INSERT ON em_einsaetze FOR EACH ROW\n"
    "BEGIN\n"
    "  DECLARE v_standort VARCHAR(100);\n"
    "  SET v_standort = (SELECT STANDORT FROM einsatzmittel WHERE RUFNAME = NEW.RUFNAME LIMIT 1);\n"
    "  IF NEW.EINSATZNUMMER IS NOT NULL AND v_standort IS NOT NULL AND v_standort <> '' THEN\n"
    "    INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (NEW.EINSATZNUMMER, "
    "v_standort);\n"
    "  END IF;\n"
    "END";

// Each release takes the next value of its counter, in its own transaction (db/schema.sql, vyx_folgen).
constexpr const char* kTriggerFolge =
    "CREATE TRIGGER EINSATZ_FREIGABE_FOLGE BEFORE INSERT ON einsatz_freigabe FOR EACH ROW\n"
    "BEGIN\n"
    "  UPDATE vyx_folgen SET WERT = WERT + 1 WHERE NAME = 'einsatz_freigabe';\n"
    "  SET NEW.FOLGE = (SELECT WERT FROM vyx_folgen WHERE NAME = 'einsatz_freigabe');\n"
    "END";

// Cuts the CREATE statement down to the part that information_schema returns as ACTION_STATEMENT,
// so that both can be compared. The text must contain "BEGIN", or substr throws; the first one
// counts, so the trigger's name must not contain that word in capitals.
std::string TriggerBody(const char* create) {
    std::string s = create;
    return s.substr(s.find("BEGIN"));
}

// Creates the trigger when it is missing; renews one whose body differs.
void EnsureTrigger(TDBConnection& conn, const char* name, const char* create) {
    // DATABASE() keeps a trigger of the same name in another schema on the server out of the
    // result.
    TQuery q(conn,
             "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
             "TRIGGER_NAME = :name");
    q.ParamByName("name").SetString(name);
    q.Open();
    if (q.Eof()) {
        conn.ExecDirect(create);
        return;
    }
    // An unchanged trigger is left alone, so an ordinary start changes no schema. Only the body is
    // compared: an edit to the timing, event or table in the header alone would not be noticed
    // here.
    if (Trim(q.FieldByName("ACTION_STATEMENT").AsString()) == Trim(TriggerBody(create))) return;
    // One statement replaces the old trigger, with no separate drop before it. Only the first
    // match is changed, which is the head of the statement.
    conn.ExecDirect(ReplaceFirstText(create, "CREATE TRIGGER", "CREATE OR REPLACE TRIGGER"));
}

// The name goes into the statement as text, since an identifier cannot be a bound parameter;
// callers pass constants. IF EXISTS lets the call be repeated at every start.
void DropTrigger(TDBConnection& conn, const char* name) {
    conn.ExecDirect(std::string("DROP TRIGGER IF EXISTS ") + name);
}

// The tables whose trigger <table>_uid_bi gives a new row without UNIQUE_ID a UUID (db/schema.sql).
constexpr const char* kUniqueIdTables[] = {
    "einsaetze",     "einsatzabschnitte",    "einsatzverlauf", "massnahmen",     "rueckmeldungen",
    "einsatz_fotos", "ressourcen_einsatz",   "ea_schaeden",    "patienten",      "helfer",
    "ereignisse",    "abschnittsverwaltung", "lf_lagen",       "lf_nachrichten", "lf_externe_nachrichten"};

// The UUID as text: UUID() alone is of type UUID, which would turn every other id into an error.
constexpr const char* kUniqueIdBody =
    "SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), CAST(UUID() AS CHAR(36)))";
} // namespace

// Built once on the first call and kept until the program ends, so the reference stays valid. The
// names must be lower case, because RenewUniqueIdTriggers compares them with lower-cased table
// names.
const std::vector<std::string>& UniqueIdTriggerTables() {
    static const std::vector<std::string> tables(std::begin(kUniqueIdTables), std::end(kUniqueIdTables));
    return tables;
}

// One try block surrounds the whole loop: an error at one table ends the run, and the tables after
// it keep the triggers they have until the next start.
void RenewUniqueIdTriggers() {
    try {
        auto conn = GetDBConnection();
        TQuery t(*conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
        t.Open();
        std::vector<std::string> present;
        for (; !t.Eof(); t.Next()) present.push_back(LowerCase(t.FieldByName("TABLE_NAME").AsString()));
        for (const std::string& table : UniqueIdTriggerTables()) {
            // Creating a trigger on a table that does not exist would raise an error and so end
            // the loop for the remaining tables.
            if (std::find(present.begin(), present.end(), table) == present.end()) continue;
            std::string name = table + "_uid_bi";
            TQuery q(*conn, "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                            "DATABASE() AND TRIGGER_NAME = :name");
            q.ParamByName("name").SetString(name);
            q.Open();
            // This trigger has a single statement without BEGIN, so the stored text is compared
            // with the whole body. A missing trigger and a differing one both go on to the same
            // CREATE OR REPLACE.
            if (!q.Eof() && Trim(q.FieldByName("ACTION_STATEMENT").AsString()) == kUniqueIdBody) continue;
            // For the table "patienten" this creates patienten_uid_bi. The parts are joined as
            // plain text, which relies on the names coming from the constant list.
            conn->ExecDirect("CREATE OR REPLACE TRIGGER " + name + " BEFORE INSERT ON " + table +
                             " FOR EACH ROW " + kUniqueIdBody);
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Erneuern der UNIQUE_ID-Trigger: ") + e.what(), 3);
    }
}

// The result tells only whether a connection could be had. An outdated or unreadable version is
// reported but still gives true, so it does not stop the start.
bool Sondar() {
    bool result = false;
    try {
        // Getting the connection is the whole test; a failure shows as an exception.
        auto conn = GetDBConnection();
        result = true;
    } catch (const std::exception& e) {
        std::string msg = e.what();
        TryWriteLog("Datenbankverbindung gestört.", 7);
        if (msg.find("Authentication plugin ") != std::string::npos)
            TryWriteLog("Fehler bei der Anmeldung an der Datenbank: Bitte prüfen Sie die in der vyxweb.ini "
                        "hinterlegten "
                        "Verbindungsdaten (Passwort, etc.) zur Datenbank. (" +
                            msg + ")",
                        3);
        else
            TryWriteLog("Fehler bei Datenbankverbindung: " + msg, 3);
    }
    // This part also runs after a failed connection and has its own catch, so its errors cannot
    // change the result.
    try {
        // The version is compared as a number made of its first eight digits: "2025.12.31.4"
        // becomes 20251231 and counts as outdated, "2026.01.15" becomes 20260115 and passes. This
        // needs month and day with two digits, as "2026.1.5" would give only 202615.
        std::string version = ReplaceAll(GetOption("DBVERSION", ""), ".", "");
        auto n = TryStrToInt(version.substr(0, 8));
        // Thrown only to reach the catch below, which logs a general message and drops this text.
        if (!n) throw std::runtime_error("DBVERSION");
        if (*n < 20260101) {
            TryWriteLog(kOutdated, 3);
            // Logged first, because storing the message needs the database and may throw; the
            // outdated notice is then already in the log.
            writeSysMessage(kOutdated);
        }
    } catch (...) {
        TryWriteLog("Beim Prüfen der Datenbankversion ist ein Fehler aufgetreten.", 3);
    }
    return result;
}

// The insert returns the new id itself, so no second query is needed to find it. Nothing is caught
// here: Sondar and start step 23 catch what it throws.
int64_t writeSysMessage(const std::string& meldung) {
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "INSERT INTO SYSTEMMELDUNGEN (LEVEL, TYP, SUBID, MELDUNG, ADD_USER) VALUES (:level, :typ, :subid, "
        ":meldung, :user) RETURNING ID;");
    q.ParamByName("level").SetInteger(1);
    q.ParamByName("typ").SetInteger(0);
    q.ParamByName("subid").SetInteger(0);
    q.ParamByName("meldung").SetString(meldung);
    q.ParamByName("user").SetString("VYXweb");
    // Opened like a SELECT, since RETURNING delivers a result row with the id.
    q.Open();
    int64_t id = q.FieldByName("ID").AsLargeInt();
    // The telegram carries only the id, for example "UPDATE|SYSMESSAGE|42", so it can be sent only
    // after the insert.
    sendtelegramm("UPDATE|SYSMESSAGE|" + std::to_string(id));
    return id;
}

void checkTimeFormat() {
    if (!vyxwebservice) return;
    TDateTime now = Now();
    // The service's hooks take precedence when they are set; otherwise the program's own
    // conversion supplies the text to be judged.
    std::string time = vyxwebservice->SystemLongTime ? vyxwebservice->SystemLongTime(now) : TimeToStr(now);
    std::string date = vyxwebservice->SystemShortDate ? vyxwebservice->SystemShortDate(now) : DateToStr(now);
    // Judges by sample text: the "m" catches AM and PM, as in "3:15 PM", and "-" or "/" catches
    // dates such as "1/15/2026" or "2026-01-15". "15:15:00" with "15.01.2026" passes.
    if (LowerCase(time).find('m') != std::string::npos || date.find_first_of("-/") != std::string::npos) {
        std::string text =
            "ACHTUNG: Das Regionsformat Ihres Windowssystems steht für den Systembenutzer noch nicht "
            "auf dem deutschen Länderschema. Bitte stellen Sie dies entsprechend um. Siehe dazu: " +
            vyxwebservice->RegionalHelpURL();
        TryWriteLog(text, 3);
        writeSysMessage(text);
    }
}

// Brings the release triggers in line with the settings. The order matters: old rows get their
// FOLGE, the counter is raised past them, and only then are the triggers set up that hand out new
// values.
void createFreigabeTrigger() {
    try {
        const TAPIOptions& api = vyxwebservice->IniOptions.API;
        auto conn = GetDBConnection();
        TQuery q(*conn, "Select id FROM lf_funktionen WHERE Userlevel =:level");
        q.ParamByName("level").SetString("abteilung");
        q.Open();
        // With the API off and no function of the level "abteilung", nothing is touched: triggers
        // that exist already stay, they are not dropped.
        if (!api.Aktiv && q.Eof()) return;
        // Releases written while the counter's trigger was missing take their id, and the counter goes
        // past them.
        conn->ExecDirect("UPDATE einsatz_freigabe SET FOLGE = ID WHERE FOLGE IS NULL");
        // The counter never goes back: at 80 with a highest FOLGE of 95 it becomes 95, at 120 it
        // stays 120. An empty release table gives 0. The row must exist before the trigger works,
        // as that trigger only updates it and would otherwise read NULL.
        conn->ExecDirect(
            "INSERT INTO vyx_folgen (NAME, WERT) SELECT 'einsatz_freigabe', IFNULL(MAX(FOLGE), 0) "
            "FROM einsatz_freigabe ON DUPLICATE KEY UPDATE WERT = GREATEST(WERT, VALUES(WERT))");
        // Set up whatever the two trigger options say, and ahead of the triggers below, whose
        // inserts into einsatz_freigabe take their FOLGE from it.
        EnsureTrigger(*conn, "EINSATZ_FREIGABE_FOLGE", kTriggerFolge);
        if (api.TriggerEinsaetze) {
            EnsureTrigger(*conn, "EINSAETZE_FREIGABE_INSERT", kTriggerInsert);
            EnsureTrigger(*conn, "EINSAETZE_FREIGABE_UPDATE", kTriggerUpdate);
        } else {
            // Dropping makes a switched-off option take effect at the next start; otherwise a
            // trigger from an earlier start would go on writing releases.
            DropTrigger(*conn, "EINSAETZE_FREIGABE_INSERT");
            DropTrigger(*conn, "EINSAETZE_FREIGABE_UPDATE");
        }
        if (api.TriggerEM)
            EnsureTrigger(*conn, "EINSAETZE_FREIGABE_EM", kTriggerEM);
        else
            DropTrigger(*conn, "EINSAETZE_FREIGABE_EM");
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Anlegen der Freigabe-Trigger: ") + e.what(), 3);
    }
}

// Takes the first match in the order the system lists the interfaces, so with several network
// cards the choice is not controlled here. Step 16 therefore lets a configured address win.
std::string LocalIPv4Address() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string r;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be tested before its
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) continue;
        if (StartsStr("127.", buf)) continue;
        r = buf;
        break;
    }
    // The list belongs to the caller of getifaddrs. The loop leaves by break and not by return, so
    // that this line is reached.
    freeifaddrs(list);
    return r;
}

// Registering runs nothing yet; each lambda receives the service when its step is called.
void RegisterDatabaseChecks(Tvyxwebservice& service) {
    service.RegisterStartStep(8, "Sondar", [](Tvyxwebservice&) {
        if (!Sondar())
            throw std::runtime_error(
                "Prüfung der Verbindung zur Datenbank fehlgeschlagen, VYXweb konnte nicht gestartet werden");
        return true;
    });
    service.RegisterStartStep(9, "API", [](Tvyxwebservice& s) {
        // The hook is optional and runs before the option row says that the API is active.
        if (s.IniOptions.API.Aktiv && s.InitAPI) s.InitAPI(s);
        if (s.IniOptions.API.Aktiv)
            TryExecSQL(
                "INSERT INTO optionen SET NAME='WEB_API_AKTIV', WERT='1' ON DUPLICATE KEY UPDATE WERT='1'");
        else
            TryExecSQL("UPDATE optionen SET Wert='0' WHERE NAME='WEB_API_AKTIV'");
        return true;
    });
    service.RegisterStartStep(10, "OIDC-Optionen", [](Tvyxwebservice& s) {
        const TOIDCOptions& o = s.IniOptions.OIDC;
        // Each statement has its own connection and catch, so a failure with the button text does
        // not keep the second option from being written.
        auto run = [](const char* sql, const std::string& wert) {
            try {
                auto conn = GetDBConnection();
                TQuery q(*conn, sql);
                // The statements without :wert find no parameter here, and the value passed for
                // them is ignored.
                if (TParam* p = q.FindParam("wert")) p->SetString(wert);
                q.ExecSQL();
            } catch (const std::exception& e) {
                TryWriteLog(std::string("Fehler beim Ausführen von SQL: ") + sql + " - " + e.what(), 3);
            }
        };
        if (o.Aktiv)
            run("INSERT INTO vyxweb_optionen (NAME, TYP, WERT) VALUES ('WEB_OIDC_BUTTONTEXT', 1, :wert) ON "
                "DUPLICATE "
                "KEY UPDATE WERT = VALUES(WERT)",
                o.ButtonText);
        else
            run("DELETE FROM vyxweb_optionen WHERE NAME = 'WEB_OIDC_BUTTONTEXT'", "");
        // Both conditions are needed: if OIDC is switched off while local login is still
        // disallowed, the row goes away, so the SSO-only option does not outlive OIDC.
        if (o.Aktiv && !o.AllowLocalLogin)
            run("INSERT INTO vyxweb_optionen (NAME, TYP, WERT) VALUES ('WEB_OIDC_NURSSO', 0, '1') ON "
                "DUPLICATE KEY "
                "UPDATE WERT = VALUES(WERT)",
                "");
        else
            run("DELETE FROM vyxweb_optionen WHERE NAME = 'WEB_OIDC_NURSSO'", "");
        return true;
    });
    service.RegisterStartStep(16, "VYXURL", [](Tvyxwebservice& s) {
        try {
            std::string address = LocalIPv4Address();
            std::string configured = s.IniFile->ReadString("VYXweb", "LocalIP", "");
            if (!configured.empty()) address = configured;
            // Without any address the stored VYXURL stays as it is; it is deleted only after an
            // error.
            if (address.empty()) return true;
            bool ssl = s.IniFile->ReadBool("HTTP-Server", "SSL", false);
            std::string url;
            if (s.IniOptions.HTTPServer.SSLProxy) {
                // the address browsers reach: the proxy's port, not the inner one
                std::string host =
                    s.IniOptions.HTTPServer.Domain.empty() ? address : s.IniOptions.HTTPServer.Domain;
                url = "https://" + host + ":" + std::to_string(s.IniOptions.HTTPServer.Port);
            } else {
                // A port set on the service wins over the ini value: HTTPPort 0 with Port 8080
                // gives 8080.
                int port = s.HTTPPort ? s.HTTPPort : s.IniOptions.HTTPServer.Port;
                url = std::string(ssl ? "https://" : "http://") + address + ":" + std::to_string(port);
            }
            auto conn = GetDBConnection();
            TQuery q(
                *conn,
                "INSERT INTO OPTIONEN (NAME, VISIBLE, WERT) VALUES ('VYXURL', 0, :wert) ON DUPLICATE KEY "
                "UPDATE WERT = VALUES(WERT), VISIBLE = 0");
            q.ParamByName("wert").SetString(url);
            q.ExecSQL();
        } catch (...) {
            TryWriteLog("Lokale IP-Adresse von VYXweb konnte nicht ermittelt werden.", 3);
            // Removes the row so that no outdated URL remains after a failure.
            TryExecSQL("DELETE FROM OPTIONEN WHERE NAME = 'VYXURL'");
        }
        return true;
    });
    // Both functions log their database errors themselves, so a failed trigger renewal does not
    // stop the release triggers from being set up.
    service.RegisterStartStep(20, "Freigabe-Trigger", [](Tvyxwebservice&) {
        RenewUniqueIdTriggers();
        createFreigabeTrigger();
        return true;
    });
    service.RegisterStartStep(23, "Zeitformat", [](Tvyxwebservice&) {
        // the server already serves: a failing check must not fail the start
        try {
            checkTimeFormat();
        } catch (const std::exception& e) {
            TryWriteLog(std::string("Fehler bei der Prüfung des Regionsformats: ") + e.what(), 3);
        } catch (...) {
            TryWriteLog("Fehler bei der Prüfung des Regionsformats: unbekannter Fehler", 3);
        }
        return true;
    });
}

} // namespace vyx
