// Mass-casualty capture over HTTP against MariaDB: patients with triage category and tags, their
// history, and the quick capture of casualty and resource counts with the triage symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/textutil.h"
#include "lagekarte/tztext.h"
#include "module/manv.h"
#include "support/einsatzenv.h"
#include "support/pushzeuge.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

using TTelegramme = std::vector<std::string>;

class MANV : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        // The tests expect new rows to start at ID 1, so emptying has to restart the numbering as
        // well.
        test::TruncateTables(
            {"patienten", "patientenverlauf", "ea_schaeden", "ressourcen_einsatz", "map_tz"});
        // the open sectors that counts and patients go to (3 of incident 6, the others of 5)
        test::ExecScript(
            "DELETE FROM einsatzabschnitte WHERE ID IN (1, 2, 3, 4, 9);"
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (1, 5, 'A1'), "
            "(2, 5, 'A2'), (3, 6, 'A3'), (4, 5, 'A4'), (9, 5, 'A9')");
        Telegramme.Clear();
    }
    // Static, so that the lambdas and threads below can reach the shared environment without
    // holding the fixture.
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Action(action, f);
    }
    // What the tables hold, to see that a refusal wrote nothing.
    static std::string Stand() {
        // CONCAT_WS leaves out NULL arguments together with their separator, so COALESCE keeps
        // each part in its place even when a table is empty. The history enters by its row count,
        // the damages and resources by name and count; a change to another column would not show
        // here.
        return Scalar("SELECT CONCAT_WS('|', (SELECT COUNT(*) FROM patienten), (SELECT COUNT(*) FROM "
                      "patientenverlauf), (SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', ID, NAME, GEBDATUM, "
                      "TAGS) ORDER BY ID), '') FROM patienten), (SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', "
                      "BESCHREIBUNG, ANZAHL) ORDER BY ID), '') FROM ea_schaeden), (SELECT "
                      "COALESCE(GROUP_CONCAT(CONCAT_WS(',', BEZEICHNUNG, ANZAHL) ORDER BY ID), '') FROM "
                      "ressourcen_einsatz))");
    }
    test::TTelegramRecorder Telegramme;
};

// The complete history in the order of entry, each as patient/user/text. Without rows the result
// is NULL, so it suits tests that expect at least one entry.
const char* const kVerlauf = "SELECT GROUP_CONCAT(CONCAT_WS('/', PATID, ADD_USER, EINTRAG) ORDER BY ID "
                             "SEPARATOR ' # ') FROM patientenverlauf";

} // namespace

TEST_F(MANV, SavesAndEditsAPatientWithCategoryAndTags) {
    // An empty patid creates a patient, and returnID "1" asks for the new id as the body instead
    // of a redirect. The six digits "010190" are expanded to "01.01.1990". Tags come from fields
    // beginning with "TAG_" in capitals and are joined in request order to "Notarzt, Kind";
    // "tag_klein" does not count as one.
    auto r = Post("manv/savemanvpatient", {{"einsatznummer", "5"},
                                           {"patid", ""},
                                           {"returnID", "1"},
                                           {"NAME", "Schulz"},
                                           {"VORNAME", "Jörg"},
                                           {"gebdatum", "010190"},
                                           {"SICHTUNGSKATEGORIE", "SK1"},
                                           {"PAT_ALTER", "36"},
                                           {"RMI", "321"},
                                           {"EM2", "RTW 2"},
                                           {"ABSCHNITT_ID", "4"},
                                           {"TAG_NOTARZT", "Notarzt"},
                                           {"tag_klein", "nicht"},
                                           {"TAG_KIND", "Kind"}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    // The table was emptied in SetUp, so the highest ID is the patient just saved.
    const std::string id = Scalar("SELECT MAX(ID) FROM patienten");
    EXPECT_EQ(r.Body, id);
    // The station name is not sent and must stay NULL; IFNULL makes that visible as "-", as
    // CONCAT_WS would otherwise drop it silently.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, NAME, VORNAME, GEBDATUM, SICHTUNGSKATEGORIE, "
                     "PAT_ALTER, RMI, EM2, ABSCHNITT_ID, TAGS, IFNULL(UHS_NAME, '-')) FROM patienten"),
              "5|Schulz|Jörg|01.01.1990|SK1|36|321|RTW 2|4|Notarzt, Kind|-");
    EXPECT_EQ(Scalar(kVerlauf), id + "/Meier/Patientendaten mit Kategorie \"SK1\" gespeichert.");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|PAT|5|" + id}));

    // An edit keeps what it does not name; without tag boxes the tags go; any returnID but "1" redirects.
    Telegramme.Clear();
    // The name is not sent and survives, while the sent but empty ABSCHNITT_ID clears the sector
    // to NULL. A date that already has dots is stored as typed, without leading zeros.
    r = Post("manv/savemanvpatient", {{"einsatznummer", "5"},
                                      {"patid", id},
                                      {"returnID", "true"},
                                      {"gebdatum", "1.2.1991"},
                                      {"SICHTUNGSKATEGORIE", "SK2"},
                                      {"ABSCHNITT_ID", ""}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/html/manv/manveinsatz?einsatznummer=5");
    // The trailing separator matters: TAGS must be an empty text, because a NULL would be skipped
    // and the result would end in "-".
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', NAME, GEBDATUM, SICHTUNGSKATEGORIE, IFNULL(ABSCHNITT_ID, '-'), "
                     "TAGS) FROM patienten"),
              "Schulz|1.2.1991|SK2|-|");
    // Still one patient: the edit changed the row instead of adding a second one.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patienten"), "1");
    // The edit adds a history entry of its own, so the newest one by ID names the new category.
    EXPECT_EQ(Scalar("SELECT EINTRAG FROM patientenverlauf ORDER BY ID DESC LIMIT 1"),
              "Patientendaten mit Kategorie \"SK2\" gespeichert.");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|PAT|5|" + id}));

    // The page the save leads to shows the patient.
    auto seite = Env().Get("/html/manv/manveinsatz?einsatznummer=5");
    EXPECT_EQ(seite.Status, 200) << Fehler(seite);
    EXPECT_NE(seite.Body.find("Schulz"), std::string::npos);
}

// Fields beyond the fixed ones come from the request path's section of CustomFields.ini, checked against
// their columns like the fixed ones.
TEST_F(MANV, CustomFieldsOfThePatient) {
    // The section carries the request path including "action/". On the left of each line stands
    // the column, on the right the form field that fills it, so "anforderung" lands in
    // TRANSPORTANFORDERUNG.
    Env().Server().Folder().Write(
        "CustomFields.ini", "[action/manv/savemanvpatient]\nTRANSPORTANFORDERUNG=anforderung\nNOTARZT=na\n");
    auto r = Post("manv/savemanvpatient",
                  {{"einsatznummer", "6"}, {"returnID", "1"}, {"anforderung", "RTW mit NA"}, {"na", "1"}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, TRANSPORTANFORDERUNG, NOTARZT) FROM patienten"),
              "6|RTW mit NA|1");
    // The body of the first save is the patient's id and makes this an edit. The 101 characters
    // exceed the column's 100, and the message names the form field rather than the column.
    r = Post("manv/savemanvpatient",
             {{"einsatznummer", "6"}, {"patid", r.Body}, {"anforderung", std::string(101, 'a')}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Text zu lang für anforderung (höchstens 100 Zeichen)");
    // The refused edit must leave the earlier value in place.
    EXPECT_EQ(Scalar("SELECT TRANSPORTANFORDERUNG FROM patienten"), "RTW mit NA");
    // The server's folder is shared with the other tests, whose saves would otherwise meet these
    // extra fields.
    std::remove(Env().Server().Folder().File("CustomFields.ini").c_str());
}

TEST_F(MANV, RefusedPatientSavesWriteNothing) {
    // Patient 1 is in the open incident 5, patient 2 in another open one and patient 3 in the
    // closed incident 7. Patient 1 has a name, a date and a tag, so an edit that slipped through
    // would show in Stand().
    test::ExecScript("INSERT INTO patienten (ID, EINSATZNUMMER, NAME, GEBDATUM, TAGS) VALUES (1, 5, 'Alt', "
                     "'01.01.1980', 'Kind'), (2, 6, 'Anders', NULL, NULL);"
                     "INSERT INTO patienten (ID, EINSATZNUMMER, NAME) VALUES (3, 7, 'Geschlossen')");
    const std::string vorher = Stand();
    // A missing incident number is a 500, a malformed one a 400. "12345" is given its dots before
    // the check, so the message shows '12.34.5' and not the input. The two tags have 600
    // characters each and pass alone; joined with ", " they make 1202, beyond the 1000 of TAGS.
    // The last date has 25 + 1 + 25 = 51 characters and fails on length, one above the limit.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Text;
    } faelle[] = {
        {{{"patid", "1"}}, 500, "Einsatznummer fehlt!"},
        {{{"einsatznummer", "fünf"}, {"patid", "1"}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {{{"einsatznummer", "7"}, {"patid", "3"}}, 403, "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", "99"}}, 500, "Es konnte kein Einsatz mit der Einsatznummer 99 gefunden werden"},
        {{{"einsatznummer", "5"}, {"patid", "eins"}},
         400,
         "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig"},
        {{{"einsatznummer", "5"}, {"patid", "2"}, {"NAME", "Neu"}}, 500, "Patient nicht gefunden!"},
        {{{"einsatznummer", "5"}, {"patid", "1"}, {"gebdatum", "12345"}},
         400,
         "Ungültiger Aufruf: '12.34.5' ist kein gültiges Datum"},
        {{{"einsatznummer", "5"}, {"patid", "1"}, {"NAME", std::string(101, 'x')}},
         400,
         "Ungültiger Aufruf: Text zu lang für NAME (höchstens 100 Zeichen)"},
        {{{"einsatznummer", "5"}, {"SICHTUNGSKATEGORIE", std::string(51, 'k')}},
         400,
         "Ungültiger Aufruf: Text zu lang für SICHTUNGSKATEGORIE (höchstens 50 Zeichen)"},
        {{{"einsatznummer", "5"}, {"TAG_A", std::string(600, 'a')}, {"TAG_B", std::string(600, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für TAGS (höchstens 1000 Zeichen)"},
        {{{"einsatznummer", "5"}, {"gebdatum", std::string(25, '1') + "." + std::string(25, '2')}},
         400,
         "Ungültiger Aufruf: Text zu lang für gebdatum (höchstens 50 Zeichen)"},
    };
    for (auto& f : faelle) {
        auto r = Post("manv/savemanvpatient", f.Felder);
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(Fehler(r), f.Text);
        // Compared after every case and not once at the end, so that the case which wrote
        // something is the one reported.
        EXPECT_EQ(Stand(), vorher);
    }
    // No Clear() stands before this, so it covers the whole run of refusals: nothing may be
    // announced that was not saved.
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

TEST_F(MANV, HistoryEntries) {
    // Patient 1 can take entries, patient 2 lies in the closed incident 7, and patient 3 has left
    // the station, which a set UHS_AUSGANG marks.
    test::ExecScript(
        "INSERT INTO patienten (ID, EINSATZNUMMER, NAME) VALUES (1, 5, 'Offen'), (2, 7, 'Zu');"
        "INSERT INTO patienten (ID, EINSATZNUMMER, NAME, UHS_AUSGANG) VALUES (3, 5, 'Entlassen', "
        "NOW())");
    auto r =
        Post("manv/savepatientenverlauf", {{"patid", "1"}, {"einsatznummer", "5"}, {"eintrag", "Infusion"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(Scalar(kVerlauf), "1/Meier/Infusion");
    // A patient of another incident and a discharged one get the same answer as an unknown one.
    // The closed incident is reported as such instead. The 70000 characters exceed the 65535 that
    // an entry may have.
    struct {
        test::TFormFields Felder;
        long Status;
        const char* Text;
    } faelle[] = {
        {{{"patid", "1"}, {"einsatznummer", "6"}}, 500, "Patient nicht gefunden"},
        {{{"patid", "3"}, {"einsatznummer", "5"}}, 500, "Patient nicht gefunden"},
        {{{"patid", "2"}, {"einsatznummer", "7"}}, 403, "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"patid", "a1"}, {"einsatznummer", "5"}},
         400,
         "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig"},
        {{{"patid", "1"}, {"einsatznummer", ""}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {{{"patid", "1"}, {"einsatznummer", "5"}, {"eintrag", std::string(70000, 'e')}},
         400,
         "Ungültiger Aufruf: Text zu lang für eintrag (höchstens 65535 Zeichen)"},
    };
    for (auto& f : faelle) {
        auto r = Post("manv/savepatientenverlauf", f.Felder);
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(Fehler(r), f.Text);
    }
    // The one row is the accepted entry from the beginning; none of the refusals added another.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patientenverlauf"), "1");
    // The recorder was not cleared after the accepted entry, so this also states that a history
    // entry sends no telegram, unlike saving the patient.
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

// The six fixed classes decode to the symbols they describe (ISO-8859-1 Base64), exact case only.
TEST_F(MANV, TriageSymbols) {
    // The three triage colours differ in fgcolor alone. The names are matched exactly, including
    // the umlaut in "Patient GRÜN", so a change of spelling here or in the server loses the
    // symbol.
    const std::pair<const char*, const char*> klassen[] = {
        {"Patient ROT", "<person schaden=\"personverletzt\" fgcolor=\"#f51d1d\" bgcolor=\"#ffffff\">"},
        {"Patient GELB", "<person schaden=\"personverletzt\" fgcolor=\"#cfcd13\" bgcolor=\"#ffffff\">"},
        {"Patient GRÜN", "<person schaden=\"personverletzt\" fgcolor=\"#07bf07\" bgcolor=\"#ffffff\">"},
        {"Tote Person",
         "<person schaden=\"persontot\" fgcolor=\"#000000\" bgcolor=\"#ffffff\" fontsize=\"55\">"},
        {"Betroffene Person", "<person fgcolor=\"#000000\" bgcolor=\"#ffffff\" fontsize=\"55\">"},
        {"Patient",
         "<person schaden=\"personverletzt\" fgcolor=\"#000000\" bgcolor=\"#ffffff\" fontsize=\"55\">"},
    };
    auto conn = test::TestConnection();
    for (auto [klasse, xml] : klassen) {
        const std::string symbol = MANVTriageSymbol(*conn, klasse);
        // rfind with position 0 can match at the very start and nowhere else, so this tests for
        // the prefix.
        EXPECT_EQ(symbol.rfind("VYXTZ_", 0), 0u) << klasse;
        EXPECT_EQ(DecodeTZText(symbol), xml) << klasse;
    }
    // Other classes come from MAP_TZ by name, the XML as ISO-8859-1 bytes; otherwise there is none.
    test::ExecScript("INSERT INTO map_tz (NAME, XML) VALUES ('Verletzte Tiere', '<tier text=\"Hühner\">')");
    // In ISO-8859-1 the "ü" is the single byte FC, so the bytes of "Hüh" become "SPxo" in the
    // Base64 text. With the two bytes of UTF-8 the text would differ from there on.
    const std::string tiere = MANVTriageSymbol(*conn, "Verletzte Tiere");
    EXPECT_EQ(tiere, "VYXTZ_" + std::string("PHRpZXIgdGV4dD0iSPxobmVyIj4="));
    EXPECT_EQ(DecodeTZText(tiere), "<tier text=\"Hühner\">");
    test::ExecScript("INSERT INTO map_tz (NAME, XML) VALUES ('Leer', NULL)");
    // A row without XML gives an empty symbol, not a bare prefix.
    EXPECT_EQ(MANVTriageSymbol(*conn, "Leer"), "");
    // The fixed classes do not match in lower case and MAP_TZ has no such row, so nothing is
    // found. The quick capture must therefore not replace the symbol of an existing row when the
    // class arrives in another case.
    EXPECT_EQ(MANVTriageSymbol(*conn, "patient rot"), "");
    EXPECT_EQ(MANVTriageSymbol(*conn, "Sonstiges"), "");
    EXPECT_EQ(StrToIntOrZero("12"), 12);
    // Text that is no number counts as 0 instead of raising an error. The quick capture needs a
    // stricter check, since there a 0 deletes the row.
    EXPECT_EQ(StrToIntOrZero("zwölf"), 0);
}

TEST_F(MANV, QuickCaptureCountsDamagesAndResources) {
    // Ten characters of the symbol are the prefix "VYXTZ_" and the first four of the Base64 text,
    // enough to tell a symbol from none. They are the same for every person symbol, so the colour
    // is checked separately on the complete text.
    auto schaden = [] {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', ID, EA_ID, BESCHREIBUNG, ANZAHL, "
            "IF(TAKTZEICHEN = '', '-', LEFT(TAKTZEICHEN, 10))) ORDER BY ID SEPARATOR ' '), '') FROM "
            "ea_schaeden WHERE EINSATZNUMMER = 5");
    };
    auto ressourcen = [] {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', ID, ABSCHNITT_ID, BEZEICHNUNG, ANZAHL, TYP) "
            "ORDER BY ID SEPARATOR ' '), '') FROM ressourcen_einsatz WHERE EINSATZNUMMER = 5");
    };
    // The unique ids are generated, so the tests read them from the row to build the expected
    // telegrams.
    auto uid = [](const char* table, int id) {
        return Scalar("SELECT UNIQUE_ID FROM " + std::string(table) + " WHERE ID = " + std::to_string(id));
    };
    // 1: three red patients on an empty sector
    auto t = Env().Action("manv/savemanvschnellerfassung",
                          {{"einsatznummer", "5"}, {"abschnitt", "1"}, {"schaden_Patient ROT", "3"}});
    ASSERT_EQ(t.Status, 200) << Fehler(t);
    EXPECT_EQ(t.Body, "");
    EXPECT_EQ(schaden(), "1,1,Patient ROT,3,VYXTZ_PHBl");
    // The complete text pins the red symbol, as the shortened form above would accept any of the
    // person symbols.
    EXPECT_EQ(
        Scalar("SELECT TAKTZEICHEN FROM ea_schaeden"),
        "VYXTZ_PHBlcnNvbiBzY2hhZGVuPSJwZXJzb252ZXJsZXR6dCIgZmdjb2xvcj0iI2Y1MWQxZCIgYmdjb2xvcj0iI2ZmZmZmZiI+");
    const std::string uid1 = uid("ea_schaeden", 1);
    EXPECT_FALSE(uid1.empty());
    // The telegram names the sector, the row's ID and its unique id, in this order.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EA_SCHADEN|1|1|" + uid1}));

    // 2: counts of several classes and resources, in request order (damages first)
    Telegramme.Clear();
    // Counts replace and do not add up: red goes from 3 to 5, not to 8, in the same row. Yellow
    // with 0 and KTW with an empty count have no row and create none. RTW comes first in the
    // request, but its telegram follows those of the damages.
    t = Env().Action("manv/savemanvschnellerfassung", {{"einsatznummer", "5"},
                                                       {"abschnitt", "1"},
                                                       {"ressource_RTW", "2"},
                                                       {"schaden_Patient ROT", "5"},
                                                       {"schaden_Sonstiges", "1"},
                                                       {"schaden_Patient GELB", "0"},
                                                       {"ressource_KTW", ""}});
    ASSERT_EQ(t.Status, 200) << Fehler(t);
    // "Sonstiges" is neither a fixed class nor in MAP_TZ, so it is stored without a symbol, shown
    // as "-".
    EXPECT_EQ(schaden(), "1,1,Patient ROT,5,VYXTZ_PHBl 2,1,Sonstiges,1,-");
    EXPECT_EQ(ressourcen(), "1,1,RTW,2,Einsatzmittel");
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"UPDATE|EA_SCHADEN|1|1|" + uid1, "UPDATE|EA_SCHADEN|1|2|" + uid("ea_schaeden", 2),
                           "EINSATZ|RESSOURCE|5|1"}));

    // 3: refusals write nothing: a count that is no number or is negative, a too long class, a closed
    // incident, missing numbers
    const std::string vorher = Stand();
    // The first case starts with a valid 0 that would delete the "Sonstiges" row, followed by a
    // count that is no number. The row must survive, so a capture takes effect as a whole or not
    // at all. The long names have 251 and 201 characters, one above their limits of 250 and 200,
    // which are checked without the field's prefix.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Text;
    } faelle[] = {
        {{{"einsatznummer", "5"},
          {"abschnitt", "1"},
          {"schaden_Sonstiges", "0"},
          {"schaden_Patient ROT", "drei"}},
         400,
         "Ungültiger Aufruf: Anzahl für \"Patient ROT\" ist keine Zahl ab 0"},
        {{{"einsatznummer", "5"}, {"abschnitt", "1"}, {"ressource_RTW", "-1"}},
         400,
         "Ungültiger Aufruf: Anzahl für \"RTW\" ist keine Zahl ab 0"},
        {{{"einsatznummer", "5"}, {"abschnitt", "1"}, {"schaden_" + std::string(251, 's'), "1"}},
         400,
         "Ungültiger Aufruf: Text zu lang für BESCHREIBUNG (höchstens 250 Zeichen)"},
        {{{"einsatznummer", "5"}, {"abschnitt", "1"}, {"ressource_" + std::string(201, 'r'), "1"}},
         400,
         "Ungültiger Aufruf: Text zu lang für BEZEICHNUNG (höchstens 200 Zeichen)"},
        {{{"einsatznummer", "7"}, {"abschnitt", "1"}, {"schaden_Patient ROT", "1"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"abschnitt", "1"}, {"schaden_Patient ROT", "1"}}, 500, "Einsatznummer fehlt!"},
        {{{"einsatznummer", "5"}, {"schaden_Patient ROT", "1"}}, 500, "Abschnitt fehlt!"},
        {{{"einsatznummer", "5"}, {"abschnitt", "Nord"}, {"schaden_Patient ROT", "1"}},
         400,
         "Ungültiger Aufruf: Abschnitt fehlt oder ist ungültig"},
    };
    for (auto& f : faelle) {
        // Cleared in each round, so that a telegram is blamed on the case that sent it.
        Telegramme.Clear();
        auto r = Env().Action("manv/savemanvschnellerfassung", f.Felder);
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(Fehler(r), f.Text);
        EXPECT_EQ(Stand(), vorher);
        EXPECT_TRUE(Telegramme.Telegrams().empty());
    }

    // The class is found as the database compares names (case ignored); its symbol stays.
    Telegramme.Clear();
    // The existing row is kept with its spelling "Patient ROT" and its symbol. A lookup with the
    // lower-case name would give an empty symbol, so writing it back would lose the red one. The
    // count stays 5, and the row is announced all the same.
    t = Env().Action("manv/savemanvschnellerfassung",
                     {{"einsatznummer", "5"}, {"abschnitt", "1"}, {"schaden_patient rot", "5"}});
    ASSERT_EQ(t.Status, 200) << Fehler(t);
    EXPECT_EQ(schaden(), "1,1,Patient ROT,5,VYXTZ_PHBl 2,1,Sonstiges,1,-");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EA_SCHADEN|1|1|" + uid1}));

    // 4: 0 deletes and still announces the deleted row; 0 for a class without a row sends nothing;
    // another sector is a row of its own
    const std::string uidR = uid("ressourcen_einsatz", 1);
    Telegramme.Clear();
    t = Env().Action("manv/savemanvschnellerfassung", {{"einsatznummer", "5"},
                                                       {"abschnitt", "1"},
                                                       {"schaden_Patient ROT", "0"},
                                                       {"schaden_Tote Person", "0"},
                                                       {"ressource_RTW", "0"},
                                                       {"ressource_NEF", "0"}});
    ASSERT_EQ(t.Status, 200) << Fehler(t);
    EXPECT_EQ(schaden(), "2,1,Sonstiges,1,-");
    EXPECT_EQ(ressourcen(), "");
    // Two telegrams for four zeros: "Tote Person" and "NEF" had no row to delete. The telegram for
    // a deleted resource carries the unique id in addition, which the one for a saved resource
    // does not.
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"UPDATE|EA_SCHADEN|1|1|" + uid1, "EINSATZ|RESSOURCE|5|1|" + uidR}));
    Telegramme.Clear();
    // RTW is sent twice: the first creates the row with 1, the second changes it to 3, and both
    // are announced. In sector 2 "Sonstiges" gets a row of its own and leaves the one in sector 1
    // at 1.
    t = Env().Action("manv/savemanvschnellerfassung", {{"einsatznummer", "5"},
                                                       {"abschnitt", "2"},
                                                       {"schaden_Sonstiges", "4"},
                                                       {"ressource_RTW", "1"},
                                                       {"ressource_RTW", "3"}});
    ASSERT_EQ(t.Status, 200) << Fehler(t);
    EXPECT_EQ(schaden(), "2,1,Sonstiges,1,- 3,2,Sonstiges,4,-");
    // The new row has ID 2, as the ID of the deleted one is not used again.
    EXPECT_EQ(ressourcen(), "2,2,RTW,3,Einsatzmittel");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EA_SCHADEN|2|3|" + uid("ea_schaeden", 3),
                                                   "EINSATZ|RESSOURCE|5|2", "EINSATZ|RESSOURCE|5|2"}));
}

// A class named twice in one capture: the later count holds, in request order.
TEST_F(MANV, AClassTwiceInOneCapture) {
    // The fields are appended as a list, so a name given twice reaches the server twice and in
    // this order.
    auto post = [](const test::TFormFields& mehr) {
        test::TFormFields f{{"einsatznummer", "5"}, {"abschnitt", "9"}};
        f.insert(f.end(), mehr.begin(), mehr.end());
        return Env().Action("manv/savemanvschnellerfassung", f);
    };
    auto zeilen = [] {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', BESCHREIBUNG, ANZAHL) ORDER BY ID SEPARATOR "
            "' '), '') FROM ea_schaeden");
    };
    // The second field must find the row that the first one has just created; otherwise two rows
    // for "Patient" would remain.
    ASSERT_EQ(post({{"schaden_Patient", "2"}, {"schaden_Patient", "4"}}).Status, 200);
    EXPECT_EQ(zeilen(), "Patient,4");
    // The reverse of the case above: the row is set to 6 and then removed by the 0 in the same
    // capture.
    ASSERT_EQ(post({{"schaden_Patient", "6"}, {"schaden_Patient", "0"}}).Status, 200);
    EXPECT_EQ(zeilen(), "");
    // Leaves a row with count 1, so that the next capture has something to delete before it
    // inserts again.
    ASSERT_EQ(post({{"schaden_Patient", "1"}}).Status, 200);
    Telegramme.Clear();
    ASSERT_EQ(post({{"schaden_Patient", "0"}, {"schaden_Patient", "3"}}).Status, 200);
    EXPECT_EQ(zeilen(), "Patient,3");
    // One telegram for the deleted row and one for the new one; the capture does not merge them
    // into a single change.
    EXPECT_EQ(Telegramme.Count(), 2u);
}

// Captures of the same sector at once leave one row per class, holding one of the counts sent.
TEST_F(MANV, ConcurrentQuickCapturesOfOneSectorKeepOneRowPerClass) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to its own element and the vector never
    // moves; no lock is needed for that.
    std::vector<long> status(8);
    // The threads send the counts 1 to 8, for the same class and the same resource. Without
    // protection between looking for the row and inserting it, two of them could both find none
    // and leave two rows.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &status] {
            status[i] =
                Env()
                    .Action("manv/savemanvschnellerfassung", {{"einsatznummer", "6"},
                                                              {"abschnitt", "3"},
                                                              {"schaden_Patient GELB", std::to_string(i + 1)},
                                                              {"ressource_RTW", std::to_string(i + 1)}})
                    .Status;
        });
    // The results may be read after the joins and not before, since the threads write to status
    // until they end.
    for (auto& t : threads) t.join();
    for (long s : status) EXPECT_EQ(s, 200);
    // Which capture comes last is not determined, so the check accepts any of the counts sent. A
    // sum of several counts could leave that range, and a second row would change the first
    // number.
    EXPECT_EQ(Scalar("SELECT CONCAT(COUNT(*), '|', MIN(ANZAHL) BETWEEN 1 AND 8) FROM ea_schaeden"), "1|1");
    EXPECT_EQ(Scalar("SELECT CONCAT(COUNT(*), '|', MIN(ANZAHL) BETWEEN 1 AND 8) FROM ressourcen_einsatz"),
              "1|1");
    // Eight captures with one damage and one resource each give 16 telegrams, so none is dropped
    // because another capture has overtaken it.
    EXPECT_EQ(Telegramme.Count(), 16u);
}

// The quick capture tells the browser push the sector's incident and which damages are there: the push
// sends what the database gives afterwards; a sector of another incident or none takes nothing and
// pushes nothing.
TEST_F(MANV, QuickCapturePushAsTheDatabaseHasIt) {
    // Sector 13 is deleted and not inserted again, so it is certain not to exist. Sector 12 exists
    // but belongs to incident 6.
    test::ExecScript("DELETE FROM einsatzabschnitte WHERE ID IN (11, 12, 13);"
                     "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (11, 5, 'Nord'), "
                     "(12, 6, 'Fremd')");
    test::TPushZeuge zeuge;
    // Both lists grow over all captures of the test and are compared at the end, which also shows
    // that the refused ones added nothing.
    std::vector<std::string> abweichungen, nachrichten;
    // Sends one capture and then collects what the push made of it. The entries must be read
    // before PruefeUndLeere(), which checks them and clears the witness for the next capture.
    auto erfasse = [&](const test::TFormFields& felder, int status = 200) {
        auto r = Post("manv/savemanvschnellerfassung", felder);
        EXPECT_EQ(r.Status, status) << Fehler(r);
        for (const auto& e : zeuge.Eintraege()) {
            EXPECT_TRUE(e.MitAngaben) << e.Telegramm;
            // An entry that is not typed is noted as "-", which fits none of the expected messages
            // and so makes the comparison fail. Typed ones are noted as text and first channel.
            nachrichten.push_back(e.Typisiert ? e.Nachricht.Text + " " + e.Nachricht.Channels.front() : "-");
        }
        for (const std::string& a : zeuge.PruefeUndLeere()) abweichungen.push_back(a);
    };
    // Finds the row by sector and class, as the IDs are not fixed in this test.
    auto id = [](const char* abschnitt, const char* klasse) {
        return Scalar(std::string("SELECT ID FROM ea_schaeden WHERE EA_ID = ") + abschnitt +
                      " AND BESCHREIBUNG = '" + klasse + "'");
    };
    erfasse({{"einsatznummer", "5"},
             {"abschnitt", "11"},
             {"schaden_Patient ROT", "3"},
             {"schaden_Sonstiges", "1"}});
    // The IDs and the unique id are read now, because the next capture deletes the red row and the
    // expected messages still name it.
    const std::string rot = id("11", "Patient ROT"), sonstiges = id("11", "Sonstiges");
    const std::string rotUid = Scalar("SELECT UNIQUE_ID FROM ea_schaeden WHERE ID = " + rot);
    // One capture with both outcomes: the red row is deleted, the other one changed from 1 to 2.
    erfasse({{"einsatznummer", "5"},
             {"abschnitt", "11"},
             {"schaden_Patient ROT", "0"},
             {"schaden_Sonstiges", "2"}});
    // Incident 5 is open, so the 403 comes from the sector: here it belongs to incident 6, and in
    // the next call it does not exist.
    erfasse({{"einsatznummer", "5"}, {"abschnitt", "12"}, {"schaden_Patient GELB", "1"}}, 403);
    erfasse({{"einsatznummer", "5"}, {"abschnitt", "13"}, {"schaden_Patient ROT", "1"}}, 403);

    EXPECT_EQ(abweichungen, std::vector<std::string>{});
    // Builds a message as the witness notes it, for ID 1 as {"type":"schaden","id":"1"} followed
    // by a space and the channel.
    auto schaden = [](const std::string& id, const char* kanal) {
        return R"({"type":"schaden","id":")" + id + R"("} )" + kanal;
    };
    // Two messages come from the first capture and two from the second. A row that is gone is
    // reported as deleted with its unique id, since the database can no longer give it; one that
    // exists is reported by its ID, whether new or changed.
    EXPECT_EQ(nachrichten,
              (std::vector<std::string>{schaden(rot, "einsatz/5"), schaden(sonstiges, "einsatz/5"),
                                        R"({"type":"schaden","deleted":true,"unique_id":")" + rotUid +
                                            R"("} einsatz/5)",
                                        schaden(sonstiges, "einsatz/5")}));
    // The refused captures must not have left rows behind, neither in the other incident's sector
    // nor under a sector number that does not exist.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ea_schaeden WHERE EA_ID IN (12, 13)"), "0");
}
