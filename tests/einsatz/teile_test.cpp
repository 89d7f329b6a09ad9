// Resources, damages and patients of an incident through real HTTP against MariaDB.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/einsatzenv.h"
#include "support/pushzeuge.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::Scalar;

namespace {
using TTelegramme = std::vector<std::string>;
std::string S(int v) {
    return std::to_string(v);
}

// Sectors 101, 102 and 104 belong to incident 5, 103 belongs to incident 6, and 104 is closed. The
// requests below use incident 7 as a closed one. With these the tests can tell a foreign, a closed
// and a usable sector apart.
class Teile : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first because the inserts use fixed IDs, which would collide with rows left
        // by an earlier test. The recorder is emptied last, so a test sees just the telegrams of
        // its own requests.
        Env().Reset();
        test::ExecScript(
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (101, 5, 'Nord'), "
            "(102, 5, 'Süd'), (103, 6, 'Fremd'), (104, 5, 'Zu')");
        test::ExecScript("UPDATE einsatzabschnitte SET CLOSE_TIME = NOW() WHERE ID = 104");
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Action(action, f);
    }
    static std::string LetzterLog() {
        return Scalar(
            "SELECT CONCAT(BENUTZER, '|', EINSATZNUMMER, '|', TYP, '|', EINTRAG) FROM syslog_einsaetze "
            "ORDER BY ID DESC LIMIT 1");
    }
    static std::string LogAnzahl() { return Scalar("SELECT COUNT(*) FROM syslog_einsaetze"); }
    // CONCAT_WS skips NULL, so the inner COALESCE is what keeps a missing sector visible as null.
    // The outer one turns the NULL that GROUP_CONCAT gives for an empty table into an empty text.
    // Rows come in ID order, not by sector.
    static std::string Ressourcen() {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', BEZEICHNUNG, TYP, ANZAHL, COALESCE(ABSCHNITT_ID, "
            "'null')) ORDER BY ID SEPARATOR ';'), '') FROM ressourcen_einsatz");
    }
    // A new resource through the action; its id.
    static int NeueRessource(const std::string& name, const std::string& typ, int anzahl, int abschnitt) {
        auto r = Post("einsatz/saveressource", {{"einsatznummer", "5"},
                                                {"bezeichnung", name},
                                                {"typ", typ},
                                                {"anzahl", S(anzahl)},
                                                {"abschnitt", S(abschnitt)}});
        // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
        // value. The highest ID is the new row's only if the request succeeded.
        EXPECT_EQ(r.Status, 200) << test::Fehler(r);
        return std::stoi(Scalar("SELECT MAX(ID) FROM ressourcen_einsatz"));
    }
    // Has to be read before a request that removes the row: the removal telegram carries this id,
    // and the row is gone afterwards.
    static std::string Uid(const std::string& table, int id) {
        return Scalar("SELECT UNIQUE_ID FROM " + table + " WHERE ID = " + S(id));
    }
    test::TTelegramRecorder Telegramme;
};

// The common start of LetzterLog for a resource of incident 5: user, incident, type 1 and the
// entry up to the opening quote of the name.
const std::string kText = "Meier|5|1|Ressource \"";
} // namespace

TEST_F(Teile, NewResources) {
    int sand = NeueRessource("Sand", "Sack", 3, 101);
    EXPECT_EQ(Ressourcen(), "Sand,Sack,3,101");
    EXPECT_EQ(LetzterLog(),
              kText + "Sand\" vom Typ Sack mit der Anzahl 3 in Einsatzabschnitt \"Nord\" (DB-ID: 101) "
                      "hinzugefügt");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(sand)}));
    // Sector -1 stands for no sector and is accepted for a new resource, while 0 is refused among
    // the cases below.
    NeueRessource("Pumpe", "Gerät", 1, -1);
    EXPECT_EQ(LetzterLog(),
              kText + "Pumpe\" vom Typ Gerät mit der Anzahl 1 in Einsatzabschnitt \"Ohne Zuordnung\" "
                      "(DB-ID: -1) hinzugefügt");
    Telegramme.Clear();
    std::string logs = LogAnzahl();
    // Takes texts rather than numbers so that a case can send values such as zwei or Nord. The
    // incident comes last with 5 as default, as just two cases need another.
    auto neu = [](const char* name, const char* typ, const char* anzahl, const char* abschnitt,
                  const char* enr = "5") {
        return test::TFormFields{{"einsatznummer", enr},
                                 {"bezeichnung", name},
                                 {"typ", typ},
                                 {"anzahl", anzahl},
                                 {"abschnitt", abschnitt}};
    };
    // The first case is a duplicate because name, type and sector together match the stored row;
    // the same name and type in sector 102 would be accepted, which the next test relies on. A
    // foreign, a closed and an unknown sector get the same answer. The long type is one character
    // over its limit of 100.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {neu("Sand", "Sack", "2", "101"), 400,
         "Ungültiger Aufruf: Es existiert bereits eine Ressource \"Sand\" vom Typ Sack im Abschnitt Nord"},
        {neu("Sand", "Sack", "0", "102"), 400,
         "Ungültiger Aufruf: Anzahl muss für eine Neuanlage größer 0 sein"},
        {neu("Sand", "Sack", "zwei", "102"), 400, "Ungültiger Aufruf: Anzahl muss eine Zahl sein"},
        {neu("Sand", "", "2", "102"), 400, "Ungültiger Aufruf: Typ darf nicht leer sein"},
        {neu("Sand", "Sack", "2", "Nord"), 400, "Ungültiger Aufruf: AbschnittID nicht korrekt"},
        {neu("Sand", "Sack", "2", "103"), 403,
         "Abschnitt 103 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {neu("Sand", "Sack", "2", "104"), 403,
         "Abschnitt 104 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {neu("Sand", "Sack", "2", "0"), 403, "Abschnitt 0 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {neu("Sand", "Sack", "2", "102", "x"), 400, "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {neu("Sand", "Sack", "2", "102", "7"), 403, "Keine Berechtigung: Einsatz bereits geschlossen"},
        {neu("Sand", std::string(101, 't').c_str(), "2", "102"), 400,
         "Ungültiger Aufruf: Text zu lang für typ (höchstens 100 Zeichen)"},
    };
    for (auto& c : cases) {
        auto r = Post("einsatz/saveressource", c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(r), c.Meldung);
    }
    // The refused requests may leave nothing behind: the two rows from the start of the test are
    // unchanged, with no further log row and no telegram.
    EXPECT_EQ(Ressourcen(), "Sand,Sack,3,101;Pumpe,Gerät,1,-1");
    EXPECT_EQ(LogAnzahl(), logs);
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

TEST_F(Teile, ChangeMoveMergeAndDeleteResources) {
    // Sand stands in both sectors with the same type, which is what a merge needs; Pumpe has no
    // counterpart and can be moved alone.
    int sand = NeueRessource("Sand", "Sack", 3, 101);
    int ziel = NeueRessource("Sand", "Sack", 2, 102);
    int pumpe = NeueRessource("Pumpe", "Gerät", 1, 101);
    Telegramme.Clear();
    // The fields sent with the ID decide what happens: abschnitt alone moves the row, a count with
    // name and type changes it, and a count of 0 deletes it without needing the other two.
    auto save = [](int id, const test::TFormFields& extra) {
        test::TFormFields f = {{"einsatznummer", "5"}, {"id", S(id)}};
        f.insert(f.end(), extra.begin(), extra.end());
        return Post("einsatz/saveressource", f);
    };
    // a change in place
    ASSERT_EQ(save(pumpe, {{"bezeichnung", "Pumpe TS"}, {"typ", "Gerät"}, {"anzahl", "2"}}).Status, 200);
    EXPECT_EQ(LetzterLog(),
              kText + "Pumpe TS\" vom Typ Gerät mit der Anzahl 2 in Einsatzabschnitt \"Nord\" (DB-ID: "
                      "101) aktualisiert");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(pumpe)}));
    // to its own sector: nothing changes, no log row
    Telegramme.Clear();
    // The number of log rows is taken before the request, as the newest entry alone couldn't show
    // that none was added. The telegram is sent even so.
    std::string logs = LogAnzahl();
    ASSERT_EQ(save(pumpe, {{"abschnitt", "101"}}).Status, 200);
    EXPECT_EQ(LogAnzahl(), logs);
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(pumpe)}));
    // a move without a match
    Telegramme.Clear();
    ASSERT_EQ(save(pumpe, {{"abschnitt", "102"}}).Status, 200);
    EXPECT_EQ(LetzterLog(),
              kText + "Pumpe TS\" vom Typ Gerät mit der Anzahl 2 in Einsatzabschnitt \"Nord\" (DB-ID: "
                      "101) in Einsatzabschnitt \"Süd\" (DB-ID: 102) verschoben");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(pumpe)}));
    // a merge: 3 + 2 = 5, the target announced first, the moved row as removed
    Telegramme.Clear();
    std::string uid = Uid("ressourcen_einsatz", sand);
    ASSERT_EQ(save(sand, {{"abschnitt", "102"}}).Status, 200);
    // Sand from sector 101 is gone and the row of sector 102 holds the sum; it comes before the
    // pump because the list follows the IDs. The log entry, in contrast, names the 3 that were
    // moved, not the 5.
    EXPECT_EQ(Ressourcen(), "Sand,Sack,5,102;Pumpe TS,Gerät,2,102");
    EXPECT_EQ(LetzterLog(),
              kText + "Sand\" vom Typ Sack mit der Anzahl 3 in Einsatzabschnitt \"Nord\" (DB-ID: 101) in "
                      "Einsatzabschnitt \"Süd\" (DB-ID: 102) verschoben und mit bereits vorhandener "
                      "Ressource zusammengeführt");
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(ziel), "EINSATZ|RESSOURCE|5|" + S(sand) + "|" + uid}));
    // a merge into no sector names the command; a row stored with NULL counts as no sector
    test::ExecScript(
        "INSERT INTO ressourcen_einsatz (EINSATZNUMMER, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID) VALUES "
        "(5, 'Sand', 'Sack', 1, NULL)");
    // The merged row, now at 5, meets the NULL row with 1 and goes into it: 6 remain, and the
    // surviving row keeps its NULL instead of getting -1.
    ASSERT_EQ(save(ziel, {{"abschnitt", "-1"}}).Status, 200);
    EXPECT_EQ(Ressourcen(), "Pumpe TS,Gerät,2,102;Sand,Sack,6,null");
    // In this merge -1 appears as Einsatzleitung, whereas a new resource without a sector is
    // logged as Ohne Zuordnung.
    EXPECT_NE(LetzterLog().find("in Einsatzabschnitt \"Einsatzleitung\" (DB-ID: -1) verschoben und mit"),
              std::string::npos);

    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"anzahl", "x"}}, 400, "Ungültiger Aufruf: Anzahl muss eine Zahl sein"},
        {{{"anzahl", "4"}, {"typ", "Gerät"}}, 400, "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"anzahl", "4"}, {"bezeichnung", "P"}}, 400, "Ungültiger Aufruf: Typ darf nicht leer sein"},
        {{{"abschnitt", "103"}}, 403, "Abschnitt 103 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {{{"anzahl", "4"}, {"bezeichnung", std::string(201, 'b')}, {"typ", "T"}},
         400,
         "Ungültiger Aufruf: Text zu lang für bezeichnung (höchstens 200 Zeichen)"},
    };
    std::string vorher = Ressourcen();
    for (auto& c : cases) {
        auto r = save(pumpe, c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(r), c.Meldung);
    }
    EXPECT_EQ(Ressourcen(), vorher);
    // The request has neither name nor type, yet the answer is about the ID: the row is looked up
    // before the missing fields are reported.
    EXPECT_EQ(test::Fehler(save(9999, {{"anzahl", "1"}})),
              "Es konnte keine Ressource mit der ID 9999 gefunden werden");
    // count 0 deletes, announced with the unique id
    Telegramme.Clear();
    uid = Uid("ressourcen_einsatz", pumpe);
    ASSERT_EQ(save(pumpe, {{"anzahl", "0"}}).Status, 200);
    // The entry gives the count the row had, 2, not the 0 that was sent, and the sector it was
    // last moved to.
    EXPECT_EQ(LetzterLog(),
              kText + "Pumpe TS\" vom Typ Gerät mit der Anzahl 2 in Einsatzabschnitt \"Süd\" (DB-ID: "
                      "102) gelöscht");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RESSOURCE|5|" + S(pumpe) + "|" + uid}));
    // a resource whose sector id names no sector is still changed and deleted
    test::ExecScript(
        "INSERT INTO ressourcen_einsatz (ID, EINSATZNUMMER, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID) "
        "VALUES (900, 5, 'Alt', 'Import', 4, 0)");
    // A new resource with sector 0 is refused, but a stored row that has it must stay editable;
    // the change itself sends no sector.
    ASSERT_EQ(save(900, {{"bezeichnung", "Alt"}, {"typ", "Import"}, {"anzahl", "5"}}).Status, 200);
    EXPECT_EQ(LetzterLog(),
              kText + "Alt\" vom Typ Import mit der Anzahl 5 in Einsatzabschnitt \"Ohne Zuordnung\" "
                      "(DB-ID: 0) aktualisiert");
    ASSERT_EQ(save(900, {{"anzahl", "0"}}).Status, 200);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ressourcen_einsatz WHERE ID = 900"), "0");
}

TEST_F(Teile, DamagesAnswerTheirStatuses) {
    // The push of each save, built with what the save knows, is what the database gives right after it.
    test::TPushZeuge zeuge;
    // Checks the pushes recorded since the last clearing and then clears them, so each call speaks
    // for the requests just before it. The argument says whether those pushes must have been built
    // with the details from the save.
    auto pushWieDatenbank = [&](bool mitAngaben) {
        EXPECT_EQ(zeuge.Abweichungen(), std::vector<std::string>{});
        for (const auto& e : zeuge.Eintraege()) EXPECT_EQ(e.MitAngaben, mitAngaben) << e.Telegramm;
        zeuge.Clear();
    };
    auto neu = Post("einsatz/saveschaden", {{"einsatznummer", "5"},
                                            {"ea", "101"},
                                            {"beschreibung", "Dach abgedeckt"},
                                            {"anzahl", "2"},
                                            {"fraglich", "TRUE"},
                                            {"taktzeichen", "VYXTZ_dach"}});
    ASSERT_EQ(neu.Status, 200) << test::Fehler(neu);
    int id = std::stoi(Scalar("SELECT MAX(ID) FROM ea_schaeden"));
    EXPECT_EQ(
        Scalar(
            "SELECT CONCAT_WS('|', EINSATZNUMMER, EA_ID, BESCHREIBUNG, ANZAHL, FRAGLICH, TAKTZEICHEN) FROM "
            "ea_schaeden"),
        "5|101|Dach abgedeckt|2|1|VYXTZ_dach");
    std::string uid = Uid("ea_schaeden", id);
    // The third part is the sector, not the incident as with resources, and the unique id is there
    // on a save too, not just on a removal.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EA_SCHADEN|101|" + S(id) + "|" + uid}));
    pushWieDatenbank(true);
    // Of the values tried, 1 and true in either case set the flag; ja is stored as 0. The expected
    // values alternate, so from the second on each request has to change the column and a skipped
    // write would show. The first element spells out std::pair so that the list's type can be
    // deduced.
    for (auto [wert, erwartet] :
         {std::pair{"1", "1"}, {"ja", "0"}, {"true", "1"}, {"0", "0"}, {"TRUE", "1"}}) {
        ASSERT_EQ(Post("einsatz/saveschaden", {{"id", S(id)}, {"fraglich", wert}}).Status, 200);
        EXPECT_EQ(Scalar("SELECT FRAGLICH FROM ea_schaeden"), erwartet) << wert;
    }
    // sectors 0 and -1 pass, as does a sector of the incident
    zeuge.Clear();
    // For 0 and -1 the push is expected without the details, for 102 with them. The order matters:
    // 102 comes last, so the damage stays there and the removal telegram further down names it.
    for (const char* ea : {"0", "-1", "102"}) {
        EXPECT_EQ(Post("einsatz/saveschaden", {{"id", S(id)}, {"ea", ea}}).Status, 200) << ea;
        pushWieDatenbank(std::string(ea) == "102");
    }
    // Row 801 lies in the closed incident 7. Row 802 has no sector and is used after the table of
    // cases; its count isn't given, and the check there expects 1.
    test::ExecScript(
        "INSERT INTO ea_schaeden (ID, EINSATZNUMMER, EA_ID, BESCHREIBUNG) VALUES (801, 7, 1, 'Zu'), "
        "(802, 5, NULL, 'Ohne')");
    // With an integer ID the stored damage is changed and other fields may be left out; without
    // one a new damage is meant, which needs incident, sector and description. An id like x1 falls
    // into the second group, hence the answer about the incident number. For incident 7 with
    // sector 101 the closed incident is reported, not the foreign sector, so the incident is
    // checked first.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"id", "x1"}, {"einsatznummer", "x"}},
         400,
         "Einsatznummer nicht korrekt"}, // no integer id: a new one
        {{{"id", "9999"}}, 404, "Es konnte kein Schaden mit der ID 9999 gefunden werden"},
        {{{"id", "801"}, {"anzahl", "3"}}, 403, "Einsatz bereits geschlossen"},
        {{{"id", S(id)}, {"ea", "103"}},
         403,
         "Abschnitt 103 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {{{"id", S(id)}, {"ea", "104"}},
         403,
         "Abschnitt 104 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {{{"id", S(id)}, {"beschreibung", std::string(251, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für beschreibung (höchstens 250 Zeichen)"},
        {{{"einsatznummer", "x"}, {"ea", "101"}, {"beschreibung", "B"}}, 400, "Einsatznummer nicht korrekt"},
        {{{"einsatznummer", "5"}, {"ea", "x"}, {"beschreibung", "B"}},
         400,
         "Einsatzabschnitt (EA) nicht korrekt"},
        {{{"einsatznummer", "5"}, {"ea", "101"}, {"beschreibung", ""}},
         400,
         "Beschreibung darf nicht leer sein"},
        {{{"einsatznummer", "7"}, {"ea", "101"}, {"beschreibung", "B"}}, 403, "Einsatz bereits geschlossen"},
        {{{"einsatznummer", "5"}, {"ea", "103"}, {"beschreibung", "B"}},
         403,
         "Abschnitt 103 gehört nicht zum Einsatz 5 oder ist geschlossen"},
    };
    std::string vorher =
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', ID, EA_ID, BESCHREIBUNG, ANZAHL) ORDER BY ID) "
               "FROM ea_schaeden");
    Telegramme.Clear();
    for (auto& c : cases) {
        auto r = Post("einsatz/saveschaden", c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(r), c.Meldung);
    }
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', ID, EA_ID, BESCHREIBUNG, ANZAHL) ORDER BY ID) FROM "
                     "ea_schaeden"),
              vorher);
    EXPECT_TRUE(Telegramme.Telegrams().empty());
    // a damage stored without sector is a broken row: refused, left as it is, no telegram
    auto ohne = Post("einsatz/saveschaden", {{"id", "802"}, {"anzahl", "3"}});
    EXPECT_EQ(ohne.Status, 400);
    EXPECT_EQ(test::Fehler(ohne), "Einsatzabschnitt (EA) im Schaden nicht korrekt");
    EXPECT_EQ(Scalar("SELECT CONCAT(COALESCE(EA_ID, 'null'), '|', ANZAHL) FROM ea_schaeden WHERE ID = 802"),
              "null|1");
    EXPECT_TRUE(Telegramme.Telegrams().empty());
    // count 0 deletes: an existing damage, and a new one at once
    ASSERT_EQ(Post("einsatz/saveschaden", {{"id", S(id)}, {"anzahl", "0"}}).Status, 200);
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EA_SCHADEN|102|" + S(id) + "|" + uid}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ea_schaeden WHERE ID = " + S(id)), "0");
    ASSERT_EQ(Post("einsatz/saveschaden",
                   {{"einsatznummer", "5"}, {"ea", "-1"}, {"beschreibung", "Gleich weg"}, {"anzahl", "0"}})
                  .Status,
              200);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ea_schaeden WHERE BESCHREIBUNG = 'Gleich weg'"), "0");
    // ID and unique id of a row that was created and deleted at once can't be read from the table
    // any more, so just the start is compared: rfind with position 0 finds the text at the very
    // beginning or not at all.
    EXPECT_EQ(Telegramme.Telegrams().back().rfind("UPDATE|EA_SCHADEN|-1|", 0), 0u);
    EXPECT_NE(Env().Server().LogText().find("Löschen Schaden ID " + S(id) + " erfolgreich"),
              std::string::npos);
}

TEST_F(Teile, DepartmentsAndSectorsOnlyTouchDamagesOfTheirIncidents) {
    // the department has incident 5 released, the sector user's staff sector holds incident 5
    test::ExecScript(
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, VYXWEB_FUNKTION) VALUES (1, 'Bereich', "
        "'Nord', 'UA Nord');\n"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT) VALUES (2, 'Einsatz', '5', 1)");
    // The same user runs through two functions, and both are held to the same answers;
    // SCOPED_TRACE adds the function to a failure message.
    for (auto [benutzer, funktion] : {std::pair{"Stabler", "Stab"}, {"Stabler", "UA Nord"}}) {
        SCOPED_TRACE(funktion);
        test::ExecScript("DELETE FROM ea_schaeden;\n"
                         "INSERT INTO ea_schaeden (ID, EINSATZNUMMER, EA_ID, BESCHREIBUNG, ANZAHL) VALUES "
                         "(811, 6, 103, 'Fremd', 1), (812, 5, 101, 'Eigen', 1)");
        std::string cookie = Env().Login(benutzer, funktion);
        // the damage's own incident decides, not the request's number
        EXPECT_EQ(Env()
                      .Action("einsatz/saveschaden", {{"id", "811"}, {"einsatznummer", "5"}, {"anzahl", "4"}},
                              cookie)
                      .Status,
                  403);
        EXPECT_EQ(Env()
                      .Action("einsatz/saveschaden", {{"id", "812"}, {"einsatznummer", "5"}, {"anzahl", "4"}},
                              cookie)
                      .Status,
                  200);
        EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(ANZAHL ORDER BY ID) FROM ea_schaeden"), "1,4");
        // a refused new damage leaves no row behind
        EXPECT_EQ(Env()
                      .Action("einsatz/saveschaden",
                              {{"einsatznummer", "6"}, {"ea", "103"}, {"beschreibung", "Neu"}}, cookie)
                      .Status,
                  403);
        // Sector 103 does belong to incident 6, so the refusal comes from what the user may touch
        // and not from a mismatch of sector and incident. The count covers the two rows inserted
        // for this round.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ea_schaeden"), "2");
    }
}

TEST_F(Teile, PatientsWithCustomFields) {
    // without CustomFields.ini the fixed fields are saved
    std::remove(Env().Server().Folder().File("CustomFields.ini").c_str());
    ASSERT_EQ(Post("einsatz/savepatient", {{"einsatznummer", "5"}, {"NAME", "Ohne"}, {"land", "X"}}).Status,
              200);
    // Without the file the field land has no column to go to: it is ignored, not refused, and LAND
    // stays NULL.
    EXPECT_EQ(Scalar("SELECT CONCAT(NAME, '|', COALESCE(LAND, 'null')) FROM patienten"), "Ohne|null");
    test::ExecScript("DELETE FROM patienten");
    Telegramme.Clear();
    // The section names the action; each line maps a column on the left to a form field on the
    // right, so KRANKENKASSE is filled from the field kasse. The file is written while the server
    // is running and must count from the next request on.
    Env().Server().Folder().Write("CustomFields.ini",
                                  "[action/einsatz/savepatient]\nLAND=land\nALLERGIEN=allergien\n"
                                  "TAGS=tags\nKRANKENKASSE=kasse\nMASSNAHMEN=massnahmen\n");
    auto r = Post("einsatz/savepatient", {{"einsatznummer", "5"},
                                          {"NAME", "Muster"},
                                          {"VORNAME", "Erika"},
                                          {"SICHTUNGSKATEGORIE", "SK2"},
                                          {"ABSCHNITT_ID", "101"},
                                          {"land", "Österreich"},
                                          {"allergien", "Pollen"},
                                          {"tags", "a,b"},
                                          {"kasse", "AOK"},
                                          {"massnahmen", "Verband"}});
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    int id = std::stoi(Scalar("SELECT MAX(ID) FROM patienten"));
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, ABSCHNITT_ID, NAME, VORNAME, SICHTUNGSKATEGORIE, LAND, "
               "ALLERGIEN, TAGS, KRANKENKASSE, MASSNAHMEN) FROM patienten"),
        "5|101|Muster|Erika|SK2|Österreich|Pollen|a,b|AOK|Verband");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|PAT|5|" + S(id)}));
    // an empty sector clears it, other empty fields are written as empty values
    ASSERT_EQ(Post("einsatz/savepatient",
                   {{"einsatznummer", "5"}, {"id", S(id)}, {"ABSCHNITT_ID", ""}, {"VORNAME", ""}})
                  .Status,
              200);
    // NAME wasn't sent and keeps its value, whereas VORNAME was sent as empty text and is
    // overwritten: an absent field and an empty one are different things.
    EXPECT_EQ(Scalar("SELECT CONCAT(COALESCE(ABSCHNITT_ID, 'null'), '|', VORNAME, '|', NAME) FROM patienten"),
              "null||Muster");
    ASSERT_EQ(
        Post("einsatz/savepatient", {{"einsatznummer", "5"}, {"id", S(id)}, {"ABSCHNITT_ID", "-1"}}).Status,
        200);
    EXPECT_EQ(Scalar("SELECT ABSCHNITT_ID FROM patienten"), "-1");

    Telegramme.Clear();
    // An empty incident number is a 400, while a text that fails to convert and a closed incident
    // come back as 500. A patient is looked up by ID and incident together: the patient of
    // incident 5 isn't found under 6. The length limits hold for custom fields too, here 500
    // characters for allergien.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"einsatznummer", "5"}, {"ABSCHNITT_ID", "abc"}},
         400,
         "Ungültiger Aufruf: ABSCHNITT_ID muss numerisch sein"},
        {{{"einsatznummer", "5"}, {"ABSCHNITT_ID", "103"}},
         403,
         "Abschnitt 103 gehört nicht zum Einsatz 5 oder ist geschlossen"},
        {{{"einsatznummer", "5"}, {"NAME", std::string(101, 'n')}},
         400,
         "Ungültiger Aufruf: Text zu lang für NAME (höchstens 100 Zeichen)"},
        {{{"einsatznummer", "5"}, {"allergien", std::string(501, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für allergien (höchstens 500 Zeichen)"},
        {{{"einsatznummer", ""}}, 400, "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", "x"}}, 500, "'x' ist kein gültiger Integerwert"},
        {{{"einsatznummer", "7"}}, 500, "Einsatz ist geschlossen"},
        {{{"einsatznummer", "5"}, {"id", "x"}}, 400, "Ungültiger Aufruf: PatientID nicht korrekt"},
        {{{"einsatznummer", "5"}, {"id", "9999"}},
         500,
         "Es konnte kein Patient mit der ID 9999 gefunden werden"},
        {{{"einsatznummer", "6"}, {"id", S(id)}},
         500,
         "Es konnte kein Patient mit der ID " + S(id) + " gefunden werden"},
    };
    for (auto& c : cases) {
        auto res = Post("einsatz/savepatient", c.Felder);
        EXPECT_EQ(res.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(res), c.Meldung);
    }
    // no empty patient row is left behind
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patienten"), "1");
    EXPECT_TRUE(Telegramme.Telegrams().empty());

    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } loeschen[] = {
        {{{"einsatznummer", "5"}, {"id", ""}}, 400, "Ungültiger Aufruf: PatientID nicht korrekt"},
        {{{"einsatznummer", "5"}, {"id", "9999"}},
         500,
         "Es konnte kein Patient mit der ID 9999 gefunden werden"},
        {{{"einsatznummer", "7"}, {"id", S(id)}}, 500, "Einsatz ist geschlossen"},
        {{{"id", S(id)}}, 400, "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
    };
    for (auto& c : loeschen) {
        auto res = Post("einsatz/deletepatient", c.Felder);
        EXPECT_EQ(res.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(res), c.Meldung);
    }
    std::string uid = Uid("patienten", id);
    ASSERT_EQ(Post("einsatz/deletepatient", {{"einsatznummer", "5"}, {"id", S(id)}}).Status, 200);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patienten"), "0");
    // A deleted patient is announced with the unique id as an extra part; the save above had none.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|PAT|5|" + S(id) + "|" + uid}));
}
