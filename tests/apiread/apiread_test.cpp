// REST API v1 read routes over HTTP on one fixture: three incidents (released to the place P, not
// released, closed), one row per sub-kind, two units, two map layers. Each kind's answer is golden byte
// for byte; the place x route x parameter cases are one table.
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "api/api.h"
#include "api/apiexport.h"
#include "core/sqlcore.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// The role that the fixture releases incidents 101 and 103 to. The text has to match the
// einsatz_freigabe and api_telegramm_logger rows below, because the expected answers depend on
// that match.
const char* kPlace = "Wache Nord";

// The script empties its tables first, so it gives the same rows whatever an earlier run left
// behind. Some rows are there to be left out of an answer: log entry 92 has the type Foto, event 2
// ended in 2020, telegram 3 is a NEW. Unit Florian 1 is dispatched twice to incident 101 (201 and
// 202), so that a query by unit has a latest one to pick. The literal is raw, so the \n inside
// MELDUNG reaches the SQL parser as a backslash and an n. The tests name these IDs, so changing
// one means changing the expectations and the golden files.
const char* kFixture = R"SQL(
DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM einsatzabschnitte; DELETE FROM rueckmeldungen;
DELETE FROM einsatzverlauf; DELETE FROM massnahmen; DELETE FROM ressourcen_einsatz; DELETE FROM ea_schaeden;
DELETE FROM patienten; DELETE FROM helfer; DELETE FROM einsatz_fotos; DELETE FROM ereignisse;
DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM lf_lagen; DELETE FROM map_userlayer;
DELETE FROM map_lagekarte; DELETE FROM api_telegramm_logger;
INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, EXTERNAL_ID, INTERNE_NUMMER, STATUS, PRIORITAET, EROEFF,
  EROEFF_BENUTZER, EINSATZART, STICHWORT, STICHWORT_KLARTEXT, SCHLAGWORT, MELDUNG, BEMERKUNG, SONDERSIGNAL,
  MELDENDER, MELDEWEG_TELEFON, ORT, ORTSTEIL, PLZ, STRASSE, HAUSNUMMER, OBJEKTNAME, KOORDX, KOORDY, UWPRIO,
  LASTCHANGE, LASTCHANGE_USER, KOORD_SOURCE)
VALUES (101, 'uuid-101', 'EXT-101', 'I-7', 'Alarmiert', 2, '2026-03-01 10:00:00', 'Meier', 'Brand', 'B2',
  'Brand Gebäude', 'Küche', 'Rauch aus Fenster </script> "laut"\nzweite Zeile', NULL, 1, 'Frau Schmidt',
  '0611 1234', 'Wiesbaden', 'Mitte', '65183', 'Marktstraße', '10a', NULL, 8.2397, 50.0826, 3,
  '2026-03-01 10:30:00', 'Meier', 'GPS'),
  (102, 'uuid-102', NULL, NULL, 'Erfasst', 1, '2026-03-02 08:00:00', 'Schulz', 'TH', 'H1', NULL, NULL,
  'Baum auf Straße', NULL, 0, NULL, NULL, 'Mainz', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  '2026-03-02 08:15:00', 'Schulz', NULL),
  (103, 'uuid-103', NULL, NULL, 'Geschlossen', 1, '2026-02-01 07:00:00', 'Meier', 'RD', 'R1', NULL, NULL,
  'Sturz', NULL, 0, NULL, NULL, 'Wiesbaden', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  '2026-02-01 09:00:00', 'Meier', NULL);
UPDATE einsaetze SET ENDE = '2026-02-01 08:45:00', ENDE_BENUTZER = 'Meier' WHERE EINSATZNUMMER = 103;
INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (101, 'Wache Nord'), (103, 'Wache Nord'),
  (102, 'Wache Süd');
INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, UNIQUE_ID, BEZEICHNUNG, RUFNAME, EAL, KANAL, PARENT,
  EINSATZLEITUNG, KOORDX, KOORDY, LASTCHANGE_USER)
VALUES (11, 101, 'ea-11', 'Einsatzleitung', 'ELW 1', 'Herr Berg', 'Kanal 5', NULL, 1, 8.24, 50.08, 'Meier'),
  (12, 101, 'ea-12', 'Abschnitt Nord', NULL, NULL, NULL, 11, 0, NULL, NULL, NULL),
  (13, 102, 'ea-13', 'Einsatzleitung', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL);
INSERT INTO rueckmeldungen (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIME, ADD_USER, MELDENDER, MELDEWEG, MELDUNG,
  CHECKSUM, INTERN)
VALUES (71, 101, 'rm-71', '2026-03-01 10:10:00', 'Meier', 'Florian 1', 'Funk', 'Lage erkundet', 'c71', 0),
  (72, 101, 'rm-72', '2026-03-01 10:11:00', 'Meier', 'Florian 1', 'Funk', 'intern', 'c72', 1);
INSERT INTO einsatzverlauf (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIMESTAMP, ADD_USER, VERLAUFID, TYP, VON, AN,
  EINTRAG, AUFTRAG, ABSCHNITT, CHECKSUM, INTERN)
VALUES (91, 101, 'ev-91', '2026-03-01 10:12:00', 'Meier', 'V1', 'Funk', 'ELW 1', 'Florian 1', 'Vorgehen <innen>',
  0, 'Nord', 'c91', 0),
  (92, 101, 'ev-92', '2026-03-01 10:13:00', 'Meier', NULL, 'Foto', NULL, NULL, 'Foto', NULL, NULL, 'c92', 0),
  (93, 102, 'ev-93', '2026-03-02 08:05:00', 'Schulz', NULL, 'Notiz', NULL, NULL, 'Anruf', NULL, NULL, 'c93', 0),
  (94, 103, 'ev-94', '2026-02-01 07:05:00', 'Meier', NULL, 'Notiz', NULL, NULL, 'Ende', NULL, NULL, 'c94', 0);
INSERT INTO massnahmen (ID, EINSATZNUMMER, UNIQUE_ID, ADD_TIME, ADD_USER, EINTRAG, TYP, STATUS, CHECKSUM, INTERN)
VALUES (81, 101, 'ma-81', '2026-03-01 10:14:00', 'Meier', 'Strom abschalten', 'Technik', 'offen', 'c81', 0);
INSERT INTO ressourcen_einsatz (ID, EINSATZNUMMER, UNIQUE_ID, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID, LASTCHANGE)
VALUES (21, 101, 'rs-21', 'Atemschutz', 'Gerät', 4, 11, '2026-03-01 10:15:00');
INSERT INTO ea_schaeden (ID, EINSATZNUMMER, UNIQUE_ID, EA_ID, BESCHREIBUNG, ANZAHL, FRAGLICH, TAKTZEICHEN)
VALUES (31, 101, 'sc-31', 12, 'Dach', 1, 0, NULL), (32, 103, 'sc-32', NULL, 'Zaun', 2, 1, NULL);
INSERT INTO patienten (ID, UNIQUE_ID, EINSATZNUMMER, ABSCHNITT_ID, PATNUMMER, NAME, VORNAME, GEBDATUM,
  GESCHLECHT, EM, EM2, NOTARZT, ISOLIERT, UHS_PAT, ADDTIME, LASTCHANGE, LAND, SICHTUNGSKATEGORIE)
VALUES (41, 'pa-41', 101, 12, 'P-1', 'Müller', 'Anna', '12.04.1970', 'w', 'RTW 1', NULL, 1, 0, 0,
  '2026-03-01 10:20:00', '2026-03-01 10:21:00', 'Deutschland', 'II');
INSERT INTO helfer (ID, UNIQUE_ID, EINSATZNUMMER, NAME, VORNAME, GEBDATUM, GESCHLECHT, ORGANISATION, BEGINN,
  LASTCHANGE)
VALUES (51, 'he-51', 101, 'Kurz', 'Otto', '1980-05-17', 'm', 'THW', '2026-03-01 10:25:00', '2026-03-01 10:26:00');
INSERT INTO einsatz_fotos (ID, EINSATZNUMMER, UNIQUE_ID, FILENAME, ADD_USER, ADD_TIMESTAMP, JPG, KOORDX, KOORDY)
VALUES (61, 101, 'fo-61', 'dach.jpg', 'Meier', '2026-03-01 10:27:00', X'FFD8FFE000104A464946', 8.2, 50.1);
INSERT INTO ereignisse (ID, UNIQUE_ID, BEZEICHNUNG, TYP, BEGINN, ENDE, ORT, LASTCHANGE)
VALUES (1, 'er-1', 'Stadtfest', 'Fest', '2026-03-01 00:00:00', '2099-01-01 00:00:00', 'Wiesbaden',
  '2026-03-01 00:00:00'),
  (2, 'er-2', 'Marathon', 'Sport', '2020-01-01 00:00:00', '2020-01-02 00:00:00', 'Mainz', '2020-01-01 00:00:00');
INSERT INTO einsatzmittel (RUFNAME, STATUS, ZEITSTEMPEL, EINSATZ, EINSATZNUMMER, BESATZUNG_0, BESATZUNG_1,
  BESATZUNG_2, BESATZUNG_3, BESATZUNG_GES, BESATZUNG_PA, PERSONAL, ABSCHNITT, AUFTRAG, ABSCHNITTZEITSTEMPEL,
  STANDORT)
VALUES ('Florian 1', 3, '2026-03-01 10:05:00', 101, 101, 0, 1, 2, 6, 9, 4, 'Meier; Schulz', '12',
  'Brandbekämpfung', '2026-03-01 10:40:00', 'Wache Nord'),
  ('Florian 2', 2, '2026-03-02 08:10:00', 102, 102, 0, 0, 1, 2, 3, 0, NULL, NULL, NULL, NULL, 'Wache Süd');
INSERT INTO em_einsaetze (ID, RUFNAME, EINSATZNUMMER, DISPONIERT)
VALUES (201, 'Florian 1', 101, '2026-03-01 10:05:00'), (202, 'Florian 1', 101, '2026-03-01 10:20:00'),
  (203, 'Florian 2', 102, '2026-03-02 08:10:00');
INSERT INTO lf_lagen (ID, UNIQUE_ID, NAME, ORT, DAUERLAGE, ALLFUNKTIONS, AKTIV, ADD_TIME, ADD_USER, LASTCHANGE)
VALUES (1, 'la-1', 'Hochwasser', 'Wiesbaden', 0, 1, 1, '2026-03-01 06:00:00', 'Meier', '2026-03-01 06:30:00'),
  (2, 'la-2', 'Übung', 'Mainz', 1, 0, 0, '2026-01-01 06:00:00', 'Schulz', '2026-01-02 06:00:00');
INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, SYNC_SOURCE, SYNC_INTERN)
VALUES (1, 'Lagekarte_Leitstelle (VYXsync)', 1, 0, 'Leitstelle', 0), (2, 'Gemeinsam', 1, 1, NULL, 0);
INSERT INTO map_lagekarte (ID, LAYERID, DATEN)
VALUES (1, 1, '<vyxmap><kreis id="1"/></vyxmap>'), (2, 2, '<VYXMAP><punkt id="2"/></VYXMAP>'),
  (3, 2, '<vyxmap><linie id="3"/></vyxmap>');
INSERT INTO api_telegramm_logger (ID, Telegramm, Typ, Art, Benutzerrolle)
VALUES (1, '{"Typ": "EINSATZ","Art": "RESSOURCE","ID": "21"}', 'EINSATZ', 'RESSOURCE', 'Wache Nord'),
  (2, '{"Typ": "EINSATZ","Art": "DELPAT","ID": "pa-9"}', 'EINSATZ', 'DELPAT', 'Wache Nord'),
  (3, '{"Typ": "EINSATZ","Art": "NEW","Enr": "101"}', 'EINSATZ', 'NEW', 'Wache Nord'),
  (4, '{"Typ": "EINSATZ","Art": "DELSCHADEN","ID": "sc-9"}', 'EINSATZ', 'DELSCHADEN', 'Wache Süd'),
  (5, '{"Typ": "EINSATZ","Art": "HELFER","ID": "51"}', 'EINSATZ', 'HELFER', 'Wache Nord'),
  (6, '{"Typ": "EINSATZ","Art": "DELSCHADEN","ID": "sc-8"}', 'EINSATZ', 'DELSCHADEN', '*')
)SQL";

std::string GoldenPath(const std::string& name) {
    return std::string(VYX_APIREAD_GOLDEN_DIR) + "/" + name + ".json";
}

// Compares with the golden file; VYX_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& body) {
    // Any value other than "1" leaves the comparison on. With "1" nothing is compared: whatever
    // the server answered becomes the expected text, so the changed golden files have to be read
    // afterwards.
    if (const char* u = std::getenv("VYX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        // Binary mode on both the writing and the reading side keeps line ends as they are; text
        // mode could translate them on Windows, and the comparison would no longer be byte for
        // byte.
        std::ofstream(GoldenPath(name), std::ios::binary) << body;
        return;
    }
    std::ifstream in(GoldenPath(name), std::ios::binary);
    // ASSERT returns from this helper only, not from the test that called it, so a loop over
    // several kinds goes on and reports each absent file. The body is printed so that the answer
    // can be judged without a second run.
    ASSERT_TRUE(in) << "golden fehlt: " << name << "\n" << body;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(body, ss.str()) << name;
}

// The first member of each object ("101,102"), or "!" + body when it is no JSON array.
std::string FirstValues(const std::string& body) {
    // With exceptions off, invalid JSON gives a discarded value, which is no array, so an error
    // text comes back with a "!" in front and shows up in the failure message. ordered_json keeps
    // the members as sent; the plain json type sorts them by name, and begin() would then be a
    // different member.
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!j.is_array()) return "!" + body;
    std::string r;
    for (auto& o : j) {
        // The comma goes before every value except the first. An empty array therefore gives "",
        // and [{"ID": 1},{"ID": 2}] gives "1,2".
        if (!r.empty()) r += ",";
        // Strings are added without their quotes, so units read as Florian 1,Florian 2; other
        // values are added as their JSON text.
        if (o.is_object() && !o.empty())
            r += o.begin()->is_string() ? o.begin()->get<std::string>() : o.begin()->dump();
    }
    return r;
}

// All tests of the suite share one running server and one set of rows. A test that changes rows
// has to put them back before it ends, or the golden answers and ID lists of the tests after it no
// longer fit.
class ApiRead : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Both ini files are in place before the server
    // starts; the fixture is loaded after the start, and not at all if the start fails, since
    // ASSERT returns here.
    static void SetUpTestSuite() {
        // The suite owns this object through a raw pointer and frees it in TearDownTestSuite.
        Server = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n"));
        Server->Folder().Write("vyxapi.ini", "[Senden]\nHelfer=1\nEinsatzStatus=0\n");
        ASSERT_TRUE(Server->Start(test::UseCachedKeyPairs)) << Server->LogText();
        test::ExecScript(kFixture);
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    // Runs after each test, so custom fields set by one test cannot add columns to the answers
    // another test compares. Most tests never write the file; remove() then just reports a
    // failure, which is ignored.
    void TearDown() override { std::remove(Server->Folder().File("vyxsync_Custom.ini").c_str()); }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    // Each call makes its own client and token. The place in the token decides which incidents the
    // caller sees, with "*" for all of them; sub is the caller's name, which matters for the
    // situation map. The path is passed on as given, so blanks in parameters must already be
    // written as %20.
    static test::THttpResult Get(const std::string& path, const std::string& ort = "*",
                                 const std::string& sub = "Leitstelle") {
        test::THttpClient http(Base());
        return http.Get(path, {"JWT: " + test::ApiToken("einsatz_sync", ort, sub)});
    }
    static test::TTestServer* Server;
};
// A static data member that is not inline needs this one definition outside the class.
test::TTestServer* ApiRead::Server = nullptr;

} // namespace

// Every kind as "*" sees it, byte for byte.
TEST_F(ApiRead, EveryKindIsGolden) {
    // Pairs of golden file name and request path. The situations are asked for with nurAktive=0,
    // since the route's default leaves out the inactive situation 2.
    const std::pair<const char*, const char*> kinds[] = {
        {"geteinsaetze", "/api/geteinsaetze"},
        {"geteinsatzabschluss", "/api/geteinsatzabschluss"},
        {"getrueckmeldungen", "/api/getrueckmeldungen"},
        {"geteinsatzverlauf", "/api/geteinsatzverlauf"},
        {"geteinsatzabschnitte", "/api/geteinsatzabschnitte"},
        {"getmassnahmen", "/api/getmassnahmen"},
        {"getressourcen", "/api/getressourcen"},
        {"getschaeden", "/api/getschaeden"},
        {"getpatienten", "/api/getpatienten"},
        {"gethelfer", "/api/gethelfer"},
        {"getfotos", "/api/getfotos"},
        {"getereignisse", "/api/getereignisse"},
        {"getemdispo", "/api/getemdispo"},
        {"getementz", "/api/getementz"},
        {"getembesatzung", "/api/getembesatzung"},
        {"getemabschnitt", "/api/getemabschnitt"},
        {"getembesea", "/api/getembesea"},
        {"getlagen", "/api/getlagen?nurAktive=0"},
        {"getdelupdates", "/api/getdelupdates"},
    };
    // The checks in the loop do not stop it, so one run reports every kind that differs.
    for (auto& [name, path] : kinds) {
        // Deletions are matched to the role itself, and "*" is no wildcard there: it would get
        // only telegram 6, which is logged for "*". The place gets its own telegrams, such as 2
        // and 5. The name is a const char*, so it is wrapped in a std::string to compare text and
        // not pointers.
        auto r = Get(path, name == std::string("getdelupdates") ? kPlace : "*");
        EXPECT_EQ(r.Status, 200) << name << ": " << r.Body;
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << name;
        ExpectGolden(name, r.Body);
    }
}

// The custom fields of vyxsync_Custom.ini: columns with or without alias; anything else fails only its
// own kind.
TEST_F(ApiRead, CustomFieldsAreColumnsOfTheKindsTables) {
    // The file is written while the server runs, and the next request has to use it without a
    // restart. The values cover a column with and without table alias, and blanks on either side
    // of the comma.
    Server->Folder().Write("vyxsync_Custom.ini", "[Einsaetze]\nFields_Custom=KOORD_SOURCE, e.vordisponiert\n"
                                                 "[Patienten]\nFields_Custom= d.LAND ,ea.RUFNAME\n");
    auto e = Get("/api/geteinsaetze?einsatznummer=101");
    // ASSERT ends the test before ExpectGolden, so an error text is never written as the golden
    // answer in update mode.
    ASSERT_EQ(e.Status, 200) << e.Body;
    ExpectGolden("geteinsaetze_custom", e.Body);
    auto p = Get("/api/getpatienten");
    ASSERT_EQ(p.Status, 200) << p.Body;
    ExpectGolden("getpatienten_custom", p.Body);

    // One value for each way to be refused: a subquery after a good column, a column that does not
    // exist, an alias the statement does not have, an empty entry after the last comma, and a
    // second statement after a semicolon.
    const char* bad[] = {"KOORD_SOURCE, (SELECT PASSWORT FROM benutzer LIMIT 1)", "GIBTSNICHT",
                         "x.EINSATZNUMMER", "ORT,", "ORT; DROP TABLE einsaetze"};
    for (const char* value : bad) {
        // This replaces the whole file, so the [Patienten] fields from above are gone and
        // getpatienten runs with its standard columns.
        Server->Folder().Write("vyxsync_Custom.ini",
                               std::string("[Einsaetze]\nFields_Custom=") + value + "\n");
        auto r = Get("/api/geteinsaetze");
        EXPECT_EQ(r.Status, 500) << value;
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8") << value;
        EXPECT_NE(r.Body.find("Ungültiges Zusatzfeld in vyxsync_Custom.ini [Einsaetze] Fields_Custom"),
                  std::string::npos)
            << r.Body;
        // The other kinds do not mind.
        EXPECT_EQ(Get("/api/getpatienten").Status, 200) << value;
    }
    // One of the refused values contained a DROP TABLE; the three incidents of the fixture must
    // still be there.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 3);
    // The log names the route in mixed case, as [getEinsaetze], although the request was written
    // in lower case.
    EXPECT_NE(Server->LogText().find("FEHLER    | [getEinsaetze] Ungültiges Zusatzfeld"), std::string::npos);
}

// Place x route x parameters.
TEST_F(ApiRead, ReleaseFilterAndParameters) {
    // Each case is one request, and the order of the table does not matter because nothing here
    // changes rows. An incident that is not released to the caller gives 200 with an empty array,
    // not an error: 102 asked for by "Wache Nord" gives "".
    struct TCase {
        // An empty place stands for a user without one. Routes that do not filter by place, such
        // as getlagen and getementz, still answer; getemdispo gives an empty array; the routes for
        // patients, helpers, resources and the log refuse with 500.
        const char* Ort;
        // Route and parameter names are matched without regard to case, and an empty einsatznummer
        // counts as not given. lastID means "above this ID": lastID=101 gives 102. For getemdispo
        // with a rufname the answer is the unit's latest dispatch, and lastID does not narrow it:
        // lastID=202 still gives 202.
        std::string Path;
        long Status;
        std::string Ids; // first members, or the exact body for answers that are no array
    } cases[] = {
        {kPlace, "/api/geteinsaetze", 200, "101"},
        {"*", "/api/geteinsaetze", 200, "101,102"},
        {"Wache Süd", "/api/geteinsaetze", 200, "102"},
        {"Wache West", "/api/geteinsaetze", 200, ""},
        {kPlace, "/api/geteinsaetze?einsatznummer=102", 200, ""},
        {"*", "/api/geteinsaetze?einsatznummer=102", 200, "102"},
        {"*", "/api/geteinsaetze?lastID=101", 200, "102"},
        {"*", "/API/GetEinsaetze?LASTID=102", 200, ""},
        {"*", "/api/geteinsaetze?einsatznummer=", 200, "101,102"},
        {kPlace, "/api/geteinsatzabschluss", 200, "103"},
        {"Wache Süd", "/api/geteinsatzabschluss", 200, ""},
        {kPlace, "/api/geteinsatzverlauf", 200, "91"},
        {"*", "/api/geteinsatzverlauf", 200, "91,93"},
        {"*", "/api/geteinsatzverlauf?lastID=91", 200, "93"},
        {"*", "/api/geteinsatzverlauf?einsatznummer=102", 200, "93"},
        {"*", "/api/geteinsatzabschnitte?ID=12", 200, "12"},
        {"Wache Süd", "/api/geteinsatzabschnitte", 200, "13"},
        {"*", "/api/getschaeden?ID=31", 200, "31"},
        // A damage of the closed incident: only its UNIQUE_ID; an unknown one: nothing.
        {"*", "/api/getschaeden?ID=32", 200, "sc-32"},
        {"*", "/api/getschaeden?ID=999", 200, ""},
        {kPlace, "/api/getpatienten?ID=41", 200, "41"},
        {"Wache Süd", "/api/getpatienten", 200, ""},
        {"*", "/api/getemdispo", 200, "201,202,203"},
        {kPlace, "/api/getemdispo", 200, "201,202"},
        {"*", "/api/getemdispo?rufname=Florian%201", 200, "202"},
        {"*", "/api/getemdispo?rufname=Florian%201&lastID=202", 200, "202"},
        {"*", "/api/getemdispo?lastID=201&einsatznummer=101", 200, "202"},
        {"", "/api/getemdispo", 200, ""},
        {"*", "/api/getemdispo?rufname=Gibtsnicht", 200, ""},
        {"*", "/api/getementz", 200, "Florian 1,Florian 2"},
        {"", "/api/getementz?rufname=Florian%202", 200, "Florian 2"},
        {kPlace, "/api/getembesatzung", 200, "Florian 1"},
        {"*", "/api/getembesatzung?rufname=Florian%202", 200, "Florian 2"},
        {"*", "/api/getemabschnitt", 200, "Florian 1"},
        {"Wache Süd", "/api/getemabschnitt", 200, "Florian 2"},
        {"*", "/api/getembesea?einsatznummer=102", 200, "Florian 2"},
        {"*", "/api/getereignisse", 200, "1"},
        {"*", "/api/getereignisse?lastID=1", 200, ""},
        {"", "/api/getlagen", 200, "1"},
        {"", "/api/getlagen?nurAktive=0", 200, "1,2"},
        {"", "/api/getlagen?nurAktive=ja", 200, "1,2"},
        {"", "/api/getlagen?id=2&nurAktive=0", 200, "2"},
        {kPlace, "/api/getdelupdates?lastID=1", 200, "2,5"},
        {"Wache Süd", "/api/getdelupdates", 200, "4"},
        {"*", "/api/getdelupdates", 200, "6"},
        // Text answers.
        {kPlace, "/api/getenrfromuuid?uuid=uuid-103", 200, "=103"},
        {kPlace, "/api/getenrfromuuid?uuid=uuid-102", 200, "="},
        {"*", "/api/getenrfromuuid?uuid=uuid-102", 200, "=102"},
        {kPlace, "/api/getenrfromuuid", 200, "="},
        {kPlace, "/api/getenrfromuuid?uuid=gibtsnicht", 200, "="},
        {"", "/api/getenrfromuuid?uuid=uuid-101", 500,
         "=Dem Benutzer ist kein Ort zugewiesen, dadurch können keine Einsatzinfos ausgelesen werden."},
        {"", "/api/getpatienten", 500,
         "=Dem Benutzer ist kein Ort zugewiesen, dadurch können keine Patienten ausgelesen werden."},
        {"", "/api/gethelfer", 500,
         "=Dem Benutzer ist kein Ort zugewiesen, dadurch koennen keine Helfer ausgelesen werden."},
        {"", "/api/getressourcen", 500,
         "=Dem Benutzer ist kein Ort zugewiesen, dadurch können keine Ressourcen ausgelesen werden."},
        {"", "/api/geteinsatzverlauf", 500,
         "=Dem Benutzer ist kein Ort zugewiesen, dadurch kann kein Einsatzverlauf ausgelesen werden."},
        {"*", "/api/geteinsaetze?lastID=abc", 500, "='abc' ist kein gültiger Integerwert"},
        {"*", "/api/geteinsaetze?einsatznummer=1x", 500, "='1x' ist kein gültiger Integerwert"},
        {"*", "/api/getpatienten?ID=abc", 500, "='abc' ist kein gültiger Integerwert"},
        {"", "/api/getlagen?id=zwei", 500, "='zwei' ist kein gültiger Integerwert"},
        {"*", "/api/getdelupdates?einsatznummer=x", 500, "='x' ist kein gültiger Integerwert"},
        {"*", "/api/getcmdnachrichten", 501, "={\"message\": \"getCMDNachrichten not implemented yet\"}"},
    };
    for (const TCase& c : cases) {
        auto r = Get(c.Path, c.Ort);
        // Place and path together identify the table row in a failure message.
        std::string what = std::string(c.Ort) + " " + c.Path;
        EXPECT_EQ(r.Status, c.Status) << what << ": " << r.Body;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // leading "=". The rest is then the exact body: "=103" expects 103, and a lone "=" expects
        // an empty body. Without the "=", an empty Ids expects an array with no objects.
        if (c.Ids.rfind("=", 0) == 0) {
            EXPECT_EQ(r.Body, c.Ids.substr(1)) << what;
        } else {
            EXPECT_EQ(FirstValues(r.Body), c.Ids) << what;
        }
        // The errors with status 500 are plain text. The 501 answer is a JSON message, so it is
        // kept out of this check.
        if (c.Status == 500) {
            EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8") << what;
        }
    }
    // The number for a UUID is sent as plain text on success too, not as JSON.
    EXPECT_EQ(Get("/api/getenrfromuuid?uuid=uuid-101", kPlace).Header("content-type"),
              "text/plain; charset=UTF-8");
    // Read once after all requests, so that the errors raised by the table are in it.
    const std::string log = Server->LogText();
    EXPECT_NE(log.find("FEHLER    | [getEinsaetze] 'abc' ist kein gültiger Integerwert"), std::string::npos);
    EXPECT_NE(log.find("FEHLER    | [getPatienten] Dem Benutzer ist kein Ort zugewiesen"), std::string::npos);
    EXPECT_NE(log.find("FEHLER    | [getLagen] 'zwei' ist kein gültiger Integerwert"), std::string::npos);
}

// Releases to every kind of role (a place, a department, a function, a sector's name, a role spelled
// in another case with a trailing blank, a release without role): a caller sees of each kind exactly the
// objects that "*" sees of the incidents released to its role, in the same order, and its incidents in
// the order of their releases; the closed incident only among the closed ones.
TEST_F(ApiRead, ReleasesOfEveryKindOfRole) {
    // For "Abschnitt Nord" incident 102 is released before 101, so the order of the releases
    // differs from the order of the numbers and the two can be told apart below. The releases with
    // NULL and with an empty role must not add an incident to any caller's answer.
    test::ExecScript(
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (101, 'Abteilung "
        "Brandschutz'), (101, 'Einsatzleiter'), (102, 'Abschnitt Nord'), (102, 'Einsatzleiter'), "
        "(101, 'Abschnitt Nord'), (103, 'Abteilung Brandschutz'), (101, NULL), (102, '')");
    // What one role is expected to see. "wache nord " has the same expectations as "Wache Nord",
    // since case and the trailing blank do not count.
    struct TCase {
        const char* Ort;
        std::set<std::string> Released; // UNIQUE_IDs of the open incidents released to the role
        std::string Einsaetze;          // in the order of the releases
        // The closed incidents of the role. 103 is released to "Wache Nord" and "Abteilung
        // Brandschutz", so the other roles expect nothing here, apart from "*".
        std::string Abschluss;
        std::string Einheiten; // units of the released incidents
    } cases[] = {
        {"*", {"uuid-101", "uuid-102"}, "101,102", "103", "Florian 1,Florian 2"},
        {"Wache Nord", {"uuid-101"}, "101", "103", "Florian 1"},
        {"wache nord ", {"uuid-101"}, "101", "103", "Florian 1"},
        {"Wache Süd", {"uuid-102"}, "102", "", "Florian 2"},
        {"Abteilung Brandschutz", {"uuid-101"}, "101", "103", "Florian 1"},
        {"Einsatzleiter", {"uuid-101", "uuid-102"}, "101,102", "", "Florian 1,Florian 2"},
        {"Abschnitt Nord", {"uuid-101", "uuid-102"}, "102,101", "", "Florian 1,Florian 2"},
        {"Wache West", {}, "", "", ""},
    };
    // These kinds belong to an incident and carry its EINSATZ_UNIQUE_ID, which the comparison
    // below filters on. A kind without that member cannot be added to this list.
    const char* kinds[] = {"/api/getrueckmeldungen", "/api/geteinsatzverlauf", "/api/geteinsatzabschnitte",
                           "/api/getmassnahmen",     "/api/getressourcen",     "/api/getschaeden",
                           "/api/getpatienten",      "/api/gethelfer",         "/api/getfotos",
                           "/api/getemdispo"};
    for (const char* path : kinds) {
        // The answer for "*" is the reference for every role. An answer that is not JSON throws
        // here and fails the test.
        auto all = nlohmann::ordered_json::parse(Get(path, "*").Body);
        ASSERT_TRUE(all.is_array()) << path;
        for (const TCase& c : cases) {
            // It has to be created as an array: a default value would be null, which does not
            // equal the [] that "Wache West" gets.
            auto expected = nlohmann::ordered_json::array();
            // Keeping the order of the "*" answer makes the comparison check the order as well.
            // For "Wache Süd" and getemdispo, 201 and 202 belong to uuid-101 and drop out, and 203
            // stays. An object without the member yields "", which is in no Released set.
            for (auto& o : all)
                if (c.Released.count(o.value("EINSATZ_UNIQUE_ID", std::string()))) expected.push_back(o);
            auto r = Get(path, c.Ort);
            EXPECT_EQ(r.Status, 200) << c.Ort << " " << path << ": " << r.Body;
            // Parsed without exceptions, so a broken answer counts as unequal and the remaining
            // roles are still checked.
            EXPECT_EQ(nlohmann::ordered_json::parse(r.Body, nullptr, false), expected)
                << c.Ort << " " << path;
        }
    }
    for (const TCase& c : cases) {
        // Giving lastFreigabeFolge, even as 0, sorts the incidents by release. Without it they
        // come by number, as the checks further down show.
        EXPECT_EQ(FirstValues(Get("/api/geteinsaetze?lastFreigabeFolge=0", c.Ort).Body), c.Einsaetze)
            << c.Ort;
        EXPECT_EQ(FirstValues(Get("/api/geteinsatzabschluss", c.Ort).Body), c.Abschluss) << c.Ort;
        EXPECT_EQ(FirstValues(Get("/api/getembesatzung", c.Ort).Body), c.Einheiten) << c.Ort;
        EXPECT_EQ(FirstValues(Get("/api/getembesea", c.Ort).Body), c.Einheiten) << c.Ort;
        // The answer is the bare number as text, and an empty body when the incident is not
        // released to the role.
        const std::string enr = Get("/api/getenrfromuuid?uuid=uuid-101", c.Ort).Body;
        EXPECT_EQ(enr, c.Released.count("uuid-101") ? "101" : "") << c.Ort;
    }
    // Paging by the order of the releases: after the first incident of the role its second one; by
    // lastID the incidents numbered above it.
    auto first =
        nlohmann::ordered_json::parse(Get("/api/geteinsaetze?lastFreigabeFolge=0", "Abschnitt Nord").Body);
    // Has to stop the test if it fails, because first[0] is used next.
    ASSERT_EQ(first.size(), 2u);
    // The FREIGABE_FOLGE of the last object received is the starting point of the next page. The
    // first object here is 102, so the page after it holds only 101.
    EXPECT_EQ(FirstValues(Get("/api/geteinsaetze?lastFreigabeFolge=" + first[0]["FREIGABE_FOLGE"].dump(),
                              "Abschnitt Nord")
                              .Body),
              "101");
    // The same role without lastFreigabeFolge: now sorted by number, 101 before 102, although 102
    // was released first.
    EXPECT_EQ(FirstValues(Get("/api/geteinsaetze", "Abschnitt Nord").Body), "101,102");
    EXPECT_EQ(FirstValues(Get("/api/geteinsaetze?lastID=101", "Abschnitt Nord").Body), "102");
    // Takes away the releases added above and leaves those of the fixture, which the other tests
    // count on. NULL needs its own condition because IN never matches it.
    test::ExecScript(
        "DELETE FROM einsatz_freigabe WHERE BENUTZERROLLE IS NULL OR BENUTZERROLLE IN ('Abteilung "
        "Brandschutz', 'Einsatzleiter', 'Abschnitt Nord', '')");
}

// The answer is a single line: a header, then one row per unit, with commas between the fields and
// semicolons between the rows. Only units with a recent status are listed.
TEST_F(ApiRead, StatusUpdatesAsText) {
    // Puts both units far in the past, so the first answer must be the header alone, without a
    // semicolon after it.
    test::ExecScript("UPDATE einsatzmittel SET ZEITSTEMPEL = '2020-01-01 00:00:00'");
    auto none = Get("/api/getstatusupdates");
    EXPECT_EQ(none.Status, 200);
    EXPECT_EQ(none.Body, "rufname,status,zeitstempel");
    EXPECT_EQ(none.Header("content-type"), "application/json; charset=utf-8");
    // The times are set relative to NOW(), so the units count as recent on whatever day the test
    // runs. The new name contains the row separator and quotes, which forces the quoting checked
    // below.
    test::ExecScript(
        "UPDATE einsatzmittel SET ZEITSTEMPEL = DATE_SUB(NOW(), INTERVAL 1 HOUR) WHERE RUFNAME = "
        "'Florian 1'; UPDATE einsatzmittel SET RUFNAME = 'Flo;rian \"2\"', ZEITSTEMPEL = "
        "DATE_SUB(NOW(), INTERVAL 2 HOUR) WHERE RUFNAME = 'Florian 2'");
    // The database computed the times, so they are read back from it, in the day.month.year format
    // that the answer uses, and not computed here.
    auto conn = GetDBConnection();
    // Sorted by name, the renamed unit comes first, because the semicolon sorts before the r of
    // Florian 1. So t1 is its time and t2 is that of Florian 1.
    TQuery q(*conn,
             "SELECT DATE_FORMAT(ZEITSTEMPEL, '%d.%m.%Y %H:%i:%s') FROM einsatzmittel ORDER BY RUFNAME");
    q.Open();
    const std::string t1 = q.Field(0).AsString();
    q.Next();
    const std::string t2 = q.Field(0).AsString();
    auto some = Get("/api/getstatusupdates");
    // The quotes enclose the whole row and not just the name: they open before Flo;rian and close
    // after the time, and the quotes inside are doubled. The row of Florian 1 has blanks but no
    // semicolon or quote, and stays as it is.
    std::string one = "rufname,status,zeitstempel;\"Flo;rian \"\"2\"\",2," + t1 + "\";Florian 1,3," + t2;
    std::string other =
        "rufname,status,zeitstempel;Florian 1,3," + t2 + ";\"Flo;rian \"\"2\"\",2," + t1 + "\"";
    // The order of the units is not fixed, so both orders are accepted.
    EXPECT_TRUE(some.Body == one || some.Body == other) << some.Body;
    // Restores the names and times of the fixture. The pattern with the semicolon matches only the
    // renamed unit and not Florian 1.
    test::ExecScript(
        "UPDATE einsatzmittel SET RUFNAME = 'Florian 2', ZEITSTEMPEL = '2026-03-02 08:10:00' WHERE "
        "RUFNAME LIKE 'Flo;%'; UPDATE einsatzmittel SET ZEITSTEMPEL = '2026-03-01 10:05:00' WHERE "
        "RUFNAME = 'Florian 1'");
}

// The map elements without their vyxmap root; another system's private layer is refused.
TEST_F(ApiRead, SituationMapForTheCallerOnly) {
    // The requests run under the caller name "Leitstelle", the default of Get. The caller may ask
    // for its own layer, in any case, and for the shared layer under the name API_Master; another
    // system's name and an empty name give 403.
    struct {
        // Goes into the URL as it stands, so a blank is written as %20.
        const char* User;
        long Status;
        // Each stored map adds its content and a CRLF. Map 2 is stored with its root in capitals
        // and map 3 in small letters, and the root has to be removed from both.
        std::string Body;
    } cases[] = {
        {"Leitstelle", 200, "<kreis id=\"1\"/>\r\n"},
        {"leitstelle", 200, "<kreis id=\"1\"/>\r\n"},
        {"API_Master", 200, "<punkt id=\"2\"/>\r\n<linie id=\"3\"/>\r\n"},
        {"Kreis%20West", 403, ""},
        {"", 403, ""},
    };
    for (auto& c : cases) {
        auto r = Get(std::string("/api/getlagekarte?lage_user=") + c.User);
        EXPECT_EQ(r.Status, c.Status) << c.User << ": " << r.Body;
        // For a refused request only the status is checked, which is why those cases have no body
        // text.
        if (c.Status == 200) {
            EXPECT_EQ(r.Body, c.Body) << c.User;
            EXPECT_EQ(r.Header("content-type"), "application/xml; charset=UTF-8");
        }
    }
    // Another system with no layer of its own gets "<>".
    auto other = Get("/api/getlagekarte?lage_user=Kreis%20West", "*", "Kreis West");
    EXPECT_EQ(other.Status, 200);
    EXPECT_EQ(other.Body, "<>");
}

// The runner reads each row as it is sent: the statement has run and its first row is read when the
// stream exists, and a row that fails later raises from the stream (the route's answer then ends early).
TEST_F(ApiRead, AFailureAfterTheFirstRowRaisesFromTheStream) {
    auto conn = test::TestConnection();
    TQuery id(*conn, "SELECT CONNECTION_ID()");
    id.Open();
    // Taken on the same connection that the stream will use, since this is the one to be ended
    // later. The query is closed before the export starts on that connection.
    const std::string connectionId = id.Field(0).AsString();
    id.Close();
    TExportQuery big;
    // seq_1_to_2000 is a table of MariaDB's sequence engine. 2000 rows of 100000 characters make
    // about 200 MB, far more than buffers are likely to hold, so most rows are still to come when
    // the connection ends.
    big.SQL = "SELECT d.seq AS ID, REPEAT('x', 100000) AS FUELLUNG FROM seq_1_to_2000 d WHERE 1=1";
    TJSONArrayStream stream(*conn, big);
    EXPECT_FALSE(stream.Empty());
    char buf[1000];
    // The first row alone is longer than 100000 characters, so a read of 1000 bytes must fill the
    // buffer completely. The content is looked at only after that is certain.
    ASSERT_EQ(stream.Read(buf, sizeof buf), sizeof buf);
    // The ten characters are the opening bracket and the start of the first object, up to the
    // comma after the ID.
    EXPECT_EQ(std::string(buf, 10), "[{\"ID\": 1,");
    // Sent through a separate connection, because the first one is still busy delivering rows.
    test::TestConnection()->ExecDirect("KILL CONNECTION " + connectionId);
    // Reading on has to throw and must not end quietly; otherwise the caller would take the
    // shortened array for the whole result.
    EXPECT_THROW(stream.ReadAll(), std::exception);

    // The runner on its own: paging and an empty result.
    auto fresh = test::TestConnection();
    TExportQuery all;
    all.SQL = "SELECT d.ID FROM ereignisse d WHERE 1=1";
    // The column that LastID is compared with. It carries the alias used in the statement.
    all.PagingColumn = "d.ID";
    // Without a LastID both events come back, including the one that ended in 2020: leaving out
    // past events is done by the route's own query and not by the runner.
    EXPECT_EQ(ExportQuery2JSON(*fresh, all), "[{\"ID\": 1},{\"ID\": 2}]");
    // The comparison is strict: with 2 as the last ID received, event 2 itself is not sent again,
    // and nothing lies above it.
    all.LastID = 2;
    // No rows still give a valid empty array and not an empty text, so a client can always parse
    // the result.
    EXPECT_EQ(ExportQuery2JSON(*fresh, all), "[]");
}
