/*
 * Prepares the server and database that the exchange tests share, fills in fixture incidents and
 * wraps the requests and lookups the tests repeat. Env() comes first in a test, because it
 * registers the endpoint rights and creates the test tables before it hands out the environment.
 * The request and log helpers go through Env() themselves, while CreateFixture() and LastEinsatz()
 * speak to the database directly, so the test classes call Env() in SetUp. Fixtures and the
 * server's log are shared by the tests of one process, hence the separate incident numbers and
 * unit prefixes.
 */
#include "austausch.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/textutil.h"
#include "support/testdb.h"

namespace vyx::test {

// The flag is set before the work starts, so the block is entered once per process even if a step
// in it throws. The hook has to be registered before Get() is called below, since it adds a
// template to the program folder ahead of the server's start. An endpoint missing from that
// template has no right: the custom tests rely on this for "fremd", which is configured but
// answers 403.
TEinsatzEnv& Env() {
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        TEinsatzEnv::SetBeforeStart([](TTestProgramFolder& folder) {
            // the rights of the test endpoints, written by the template preprocessing
            folder.Write("templates/default/austauschtest.html",
                         "{ACTION}custom/notiz{/ACTION}{ACTION}custom/nurneu{/ACTION}{ACTION}custom/"
                         "eigene{/ACTION}{ACTION}custom/leer{/ACTION}{ACTION}custom/kaputt{/ACTION}"
                         "{ACTION}custom/weiter{/ACTION}{ACTION}custom/ohnetabelle{/ACTION}");
        });
        // Tables left by an earlier run are kept as they are, so a changed column here takes
        // effect only after the old table is dropped. The 20 characters of TITEL are the limit
        // that the custom endpoint tests exceed with a text of 21.
        ExecScript(
            "CREATE TABLE IF NOT EXISTS test_notizen (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, TITEL "
            "VARCHAR(20) NULL, TEXT TEXT NULL, ANZAHL INT NULL, ANGELEGT DATETIME NULL, GEAENDERT DATETIME "
            "NULL, ANGELEGT_VON VARCHAR(50) NULL, GEAENDERT_VON VARCHAR(50) NULL);"
            "CREATE TABLE IF NOT EXISTS test_typen (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, KLEIN "
            "TINYINT NULL, B TINYINT(1) NULL, S SMALLINT NULL, G BIGINT NULL, D DOUBLE NULL, DEZ "
            "DECIMAL(10,2) NULL, T VARCHAR(20) NULL, DT DATETIME NULL, N INT NULL);");
    }
    return TEinsatzEnv::Get();
}

// Row ids are the incident number times ten plus a small index, so 90001 gives 900011 to 900014
// and two fixtures cannot collide. The same id is used in several tables at once. The prefix is
// placed in SQL literals as it stands and must hold no single quote.
void CreateFixture(int enr, const std::string& prefix) {
    // The set remembers numbers for this process and does not look into the database. A number is
    // entered before its rows are written, so a script that fails is not run a second time by the
    // next test.
    static std::set<int> made;
    if (made.count(enr)) return;
    made.insert(enr);
    const std::string e = std::to_string(enr);
    auto id = [&](int k) { return std::to_string(enr * 10 + k); };
    // The sub-records' UNIQUE_IDs are unique over every fixture; the golden incident's are the short ones.
    const std::string sfx = enr == 90001 ? std::string() : "-" + e;
    // Units are tied to deployments and radios by call sign, not by id, so each fixture needs a
    // prefix of its own. HLF and DLK are assigned to the incident; ELW ALT is free and has just an
    // inactive deployment.
    const std::string hlf = prefix + " HLF 1", dlk = prefix + " DLK 1", alt = prefix + " ELW ALT";
    // Section 2 is the parent of section 3, -1 marks the top level, and section 4 is closed.
    // Doubled backslashes reach the database as its own escapes, so "\\n" is stored as a line
    // feed. CHAR(1) in BEMERKUNG is a control character that XML forbids, and the third journal
    // row is almost all NULL. The checksums are 64 equal letters, which makes a seal that was
    // carried over easy to tell from a computed one.
    ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, INTERNE_NUMMER, STATUS, EROEFF, EROEFF_BENUTZER, "
        "STICHWORT, STICHWORT_KLARTEXT, SCHLAGWORT, MELDUNG, BEMERKUNG, MELDENDER, MELDEWEG_TELEFON, ORT, "
        "ORTSTEIL, STRASSE, HAUSNUMMER, OBJEKTNAME, KOORDX, KOORDY, LASTCHANGE, LASTCHANGE_USER, VYXCSRVID, "
        "VYXCUSER) VALUES (" +
        e + ", 'u-e-" + e +
        "', 'L-2026-17', 'Alarmiert', '2026-12-16 08:15:00', 'Meier', 'B3', 'Brand 3 – Wohnhaus', "
        "'Dachstuhl <voll> & \"Rauch\"', 'Starke Rauchentwicklung\\nINFO: Personen vermisst', "
        "CONCAT('Zeile', CHAR(1), 'Steuer\\tTab'), 'Hans Müller', '0171 2345', 'Musterstadt', 'Nord', "
        "'Hauptstraße', '12a', 'Haus \xF0\x9F\x94\xA5', 7.4653, 51.5136, '2026-12-16 08:20:00', 'Meier', 3, "
        "'sync');"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, UNIQUE_ID, BEZEICHNUNG, RUFNAME, EAL, KANAL, "
        "PARENT, "
        "EINSATZLEITUNG, CLOSE_TIME) VALUES "
        "(" +
        id(1) + ", " + e + ", 'u-a-1" + sfx +
        "', 'Einsatzleitung', 'Florian 1/10-1', 'Brandrat Kühn', 'TMO 201', "
        "-1, 1, NULL), (" +
        id(2) + ", " + e + ", 'u-a-2" + sfx +
        "', 'Abschnitt Nord', 'Florian 2/10', 'Zugführer Berg', "
        "'TMO 202', -1, 0, NULL), (" +
        id(3) + ", " + e + ", 'u-a-3" + sfx +
        "', 'UA Nord 1', 'Florian 2/44', NULL, "
        "'TMO 203', " +
        id(2) + ", 0, NULL), (" + id(4) + ", " + e + ", 'u-a-4" + sfx +
        "', 'Alt', NULL, NULL, NULL, -1, "
        "0, '2026-12-16 08:30:00');"
        "INSERT INTO einsatzverlauf (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIMESTAMP, ADD_USER, VERLAUFID, TYP, "
        "VON, "
        "AN, EINTRAG, CHECKSUM, INTERN) VALUES "
        "(" +
        id(1) + ", " + e + ", 'u-v-1" + sfx +
        "', '2026-12-16 08:16:00', 'Meier', 'V1', 'Eintrag', 'ELW', "
        "'Florian 2/10', 'Lage: <Feuer> & Rauch', '" +
        std::string(64, 'a') + "', 0), (" + id(2) + ", " + e + ", 'u-v-2" + sfx +
        "', '2026-12-16 08:17:30', 'Meier', 'V2', 'INFO', NULL, NULL, 'Zeile 1\\r\\nZeile 2', '" +
        std::string(64, 'b') + "', 1), (" + id(3) + ", " + e + ", 'u-v-3" + sfx +
        "', NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, 0);"
        "INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER, BESATZUNG_1, BESATZUNG_2, "
        "BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA, ABSCHNITT, AUFTRAG, TYP) VALUES "
        "('" +
        hlf + "', 3, " + e + ", " + e + ", 1, 1, 6, 8, 4, '" + id(2) +
        "', 'Menschenrettung', 'HLF'), "
        "('" +
        dlk + "', 4, " + e + ", " + e + ", 0, 1, 1, 2, 0, '" + id(3) +
        "', NULL, 'DLK'), "
        "('" +
        alt +
        "', 2, NULL, NULL, 0, 0, 0, 0, 0, NULL, NULL, 'ELW');"
        "INSERT INTO tetra_endgeraete (ISSI, RUFNAME, PRIMAER) VALUES ('1234567', '" +
        hlf +
        "', 1), "
        "('7654321', '" +
        hlf +
        "', 0);"
        "INSERT INTO em_einsaetze (ID, RUFNAME, EINSATZNUMMER, AKTIV, DISPONIERT, STATUS3, BESATZUNG_1, "
        "BESATZUNG_2, BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA) VALUES "
        "(" +
        id(1) + ", '" + hlf + "', " + e +
        ", 1, '2026-12-16 08:17:00', '2026-12-16 08:18:00', 1, 1, 6, 8, "
        "4), (" +
        id(2) + ", '" + dlk + "', " + e + ", 1, '2026-12-16 08:17:10', NULL, 0, 1, 1, 2, 0), (" + id(3) +
        ", '" + alt + "', " + e +
        ", 0, '2026-12-16 08:15:30', NULL, 0, 0, 0, 0, 0);"
        "INSERT INTO patienten (ID, UNIQUE_ID, EINSATZNUMMER, ABSCHNITT_ID, NAME, VORNAME, GEBDATUM, "
        "SICHTUNGSKATEGORIE, ADDTIME, LASTCHANGE) VALUES (" +
        id(1) + ", 'u-p-1" + sfx + "', " + e + ", " + id(2) +
        ", 'Schmidt', 'Jörg', '01.02.1980', 'T2', '2026-12-16 08:25:00', '2026-12-16 08:26:00');"
        "INSERT INTO massnahmen (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIME, ADD_USER, EINTRAG, CHECKSUM, "
        "INTERN) "
        "VALUES (" +
        id(1) + ", " + e + ", 'u-m-1" + sfx + "', '2026-12-16 08:19:00', 'Meier', 'Nachalarmierung', '" +
        std::string(64, 'c') +
        "', 0);"
        "INSERT INTO rueckmeldungen (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIME, ADD_USER, MELDENDER, MELDEWEG, "
        "MELDUNG, CHECKSUM, INTERN) VALUES (" +
        id(1) + ", " + e + ", 'u-r-1" + sfx +
        "', '2026-12-16 08:21:00', 'Meier', "
        "'Florian 2/10', 'Funk', 'Feuer aus', '" +
        std::string(64, 'd') +
        "', 0);"
        "INSERT INTO ea_schaeden (ID, EINSATZNUMMER, UNIQUE_ID, EA_ID, BESCHREIBUNG, ANZAHL, FRAGLICH, "
        "LASTCHANGE) VALUES (" +
        id(1) + ", " + e + ", 'u-s-1" + sfx + "', " + id(3) +
        ", 'Dach eingestürzt', 1, 0, "
        "'2026-12-16 08:27:00');"
        "INSERT INTO ressourcen_einsatz (ID, EINSATZNUMMER, UNIQUE_ID, BEZEICHNUNG, TYP, ANZAHL, "
        "ABSCHNITT_ID, "
        "LASTCHANGE) VALUES (" +
        id(1) + ", " + e + ", 'u-x-1" + sfx + "', 'Atemschutz', 'Gerät', 12, " + id(2) +
        ", '2026-12-16 08:28:00'), (" + id(2) + ", " + e + ", 'u-x-2" + sfx +
        "', 'Wasser', 'Liter', 3000, -1, "
        "'2026-12-16 08:29:00');");
}

// Number and format are sent unchanged, so tests can pass malformed values and mixed case. An
// empty cookie stands for a request without a login.
THttpResult Export(const std::string& einsatznummer, const std::string& format, const std::string& cookie) {
    return Env().PostRaw("/einsatzexport", Form({{"einsatznummer", einsatznummer}, {"format", format}}),
                         "application/x-www-form-urlencoded", cookie);
}

// Every file travels in a part named "dateien", in the order given, and the server is expected to
// handle them in that order. The first string of a pair is the file name, whose ending selects the
// reader.
THttpResult Upload(const std::vector<std::pair<std::string, std::string>>& files, const std::string& cookie) {
    std::vector<TMultipartPart> parts;
    for (auto& [name, data] : files) parts.push_back({"dateien", name, data, true});
    // The same boundary has to appear in the body and in the content type, and must not occur
    // inside a file's contents.
    const std::string boundary = "----vyxaustausch7d9";
    return Env().PostRaw("/action/einsatzimport", MultipartBody(boundary, parts),
                         "multipart/form-data; boundary=" + boundary, cookie);
}

// The search has no mark for where the last request began, so an entry from an earlier request
// matches as well. Pick texts that are specific to the case.
bool LogHas(const std::string& text) {
    return Env().Server().LogText().find(text) != std::string::npos;
}

// COALESCE turns the NULL of an empty table into 0, which std::stoi can read. Tests take this
// value before an upload and expect the new incidents at the following numbers.
int LastEinsatz() {
    return std::stoi(TEinsatzEnv::Scalar("SELECT COALESCE(MAX(EINSATZNUMMER), 0) FROM einsaetze"));
}

// Whether the variable is set is what counts, not its value, so "0" also rewrites the files. An
// empty `actual` leaves the stored file alone. Binary mode keeps line ends byte for byte.
std::string Golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(VYX_AUSTAUSCH_GOLDEN_DIR) + "/" + name;
    if (std::getenv("VYX_UPDATE_GOLDEN") && !actual.empty()) std::ofstream(path, std::ios::binary) << actual;
    // The writing stream above is a temporary and is closed by the end of its statement, so this
    // read sees the complete file. A missing file yields an empty string, and the caller's
    // comparison then fails for a non-empty body.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace vyx::test
