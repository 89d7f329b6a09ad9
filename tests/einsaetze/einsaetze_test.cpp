// Incidents over real HTTP: creation and editing with their telegrams, status, position and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/textutil.h"
#include "einsatz/einsatz.h"
#include "einsatztestenv.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// Each test posts real requests through the shared environment and compares three things: the HTTP
// answer, the telegrams sent meanwhile and the rows left in the database. The table einsaetze is
// not among those SetUp empties, so a test finds its incident by the number it got back and must
// not expect the table to be empty.
class Einsaetze : public ::testing::Test {
protected:
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        // Several tests read whole tables, such as the number of units without an incident or the
        // list of all map layers, and insert rows with fixed IDs. Rows left by an earlier test
        // would change those results, so a new test that fills another table should add it here.
        test::TruncateTables({"abschnittsverwaltung", "einsatz_freigabe", "strassen", "einsatzmittel",
                              "em_einsaetze", "erinnerungen", "helfer", "map_userlayer", "optionen"});
    }
    // The number a save without number made (target "einsatznummer").
    int Create(TFields fields, const std::string& cookie, std::vector<std::string>* telegrams = nullptr) {
        // With this target the answer is status 200 with the bare number as its body; other
        // targets answer with a redirect. The fields are taken by value, so the caller's list
        // stays as it was.
        fields.push_back({"target", "einsatznummer"});
        test::THttpResult r;
        // The request runs inside the callback so that the telegrams it causes are collected. The
        // result is declared outside and captured by reference because the checks need it
        // afterwards.
        auto t = Env->Telegrams([&] { r = Env->Post("/action/einsatz/saveeinsatz", fields, cookie); });
        EXPECT_EQ(r.Status, 200) << r.Body;
        if (telegrams) *telegrams = t;
        // A body that is not a number gives 0. The status check above does not stop the test, so a
        // caller that depends on the incident can assert that the number is greater than 0.
        return StrToIntDef(r.Body, 0);
    }
    // Refusal texts are mostly looked up in the server's log, because many of the checks compare
    // only the status of the answer.
    std::string Log() { return Env->Server().LogText(); }
    TEinsatzEnv* Env = nullptr;
};

std::string N(int n) {
    return std::to_string(n);
}

} // namespace

TEST_F(Einsaetze, NewIncidentIsCapturedWithItsTelegrams) {
    std::vector<std::string> t;
    int enr = Create({}, Env->Meier(), &t);
    ASSERT_GT(enr, 0);
    // The whole list is compared, so a missing, additional or reordered telegram fails the test.
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|NEW|" + N(enr), "ALARM|AUFGABEN|START|" + N(enr)}));
    // The two IS NOT NULL tests have no slash between them and each give 1, hence the "11" at the
    // end. CONCAT returns NULL as soon as one part is NULL, so a user column that was not filled
    // fails the comparison as well.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(STATUS, '/', EROEFF_BENUTZER, '/', MELDUNGSEINGANG_BENUTZER, '/', "
                            "LASTCHANGE_USER, '/', EROEFF IS NOT NULL, MELDUNGSEINGANG IS NOT NULL) FROM "
                            "einsaetze WHERE EINSATZNUMMER = " +
                            N(enr)),
        "Erfasst/Meier/Meier/Meier/11");

    // An address makes the coordinates task; the fields land in their columns.
    enr = Create({{"ort", "Musterstadt"}, {"stichwort", "B 2"}, {"meldung", "Rauch aus Keller"}},
                 Env->Meier(), &t);
    // The list has one entry more than for the empty incident above: the filled place adds the
    // KOORD telegram, and it comes last.
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|NEW|" + N(enr), "ALARM|AUFGABEN|START|" + N(enr),
                                           "ALARM|AUFGABEN|KOORD|" + N(enr)}));
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(ORT, '/', STICHWORT, '/', MELDUNG) FROM einsaetze WHERE "
                                  "EINSATZNUMMER = " +
                                  N(enr)),
              "Musterstadt/B 2/Rauch aus Keller");
}

TEST_F(Einsaetze, NewIncidentIsFiledUnderTheFunctionsNodeAndReleasedToTheDepartment) {
    // Node 7 is open and belongs to the function ELW, node 8 belongs to Stab and is closed at once
    // by the UPDATE. Meier's incident must land under 7, while the department's must not be filed
    // under 8.
    test::ExecScript(
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, VYXWEB_FUNKTION) VALUES (7, 'EA', "
        "'Abschnitt West', 'ELW'), (8, 'EA', 'Alt', 'Stab');"
        "UPDATE abschnittsverwaltung SET CLOSE_TIME = NOW() WHERE ID = 8");
    std::vector<std::string> t;
    int enr = Create({}, Env->Meier(), &t);
    // Filing under a node sends its own telegram, and it comes before the one that announces the
    // new incident.
    EXPECT_EQ(t, (std::vector<std::string>{"UPDATE|ABSCHN|EINSATZ|" + N(enr), "EINSATZ|NEW|" + N(enr),
                                           "ALARM|AUFGABEN|START|" + N(enr)}));
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = " + N(enr)), "7");
    // Filing leaves two traces that must agree: the node's ID in the incident's ABSCHNITT_ID, and
    // a child row of type Einsatz that has the incident's number as its BEZEICHNUNG and node 7 as
    // its PARENT.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(PARENT, '/', ADD_USER) FROM abschnittsverwaltung WHERE TYP = "
                            "'Einsatz' AND BEZEICHNUNG = '" +
                            N(enr) + "'"),
        "7/Meier");

    // A department's incident is released to it (its closed node files nothing).
    enr = Create({{"strasse", "Hauptstraße"}}, Env->Abteilung(), &t);
    // The ID of the release is not known beforehand but is part of the FREIGABE telegram, so it is
    // read back from the row. The query also proves that the release went to the role Stab.
    std::string id = TEinsatzEnv::Scalar("SELECT ID FROM einsatz_freigabe WHERE EINSATZNUMMER = " + N(enr) +
                                         " AND BENUTZERROLLE = 'Stab'");
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|NEW|" + N(enr), "ALARM|AUFGABEN|START|" + N(enr),
                                           "EINSATZ|FREIGABE|" + N(enr) + "|" + id,
                                           "ALARM|AUFGABEN|KOORD|" + N(enr)}));
}

TEST_F(Einsaetze, PostcodeComesFromTheStreetDirectoryOrStaysAsGiven) {
    // The directory knows only one street. The first incident matches it in place, district and
    // street, so its 99999 is replaced by 12345; the second differs in the street alone and keeps
    // its 54321.
    test::ExecScript("INSERT INTO strassen (ORT, ORTSTEIL, STRASSE, PLZ) VALUES ('Musterstadt', 'Mitte', "
                     "'Hauptstraße', '12345')");
    int known =
        Create({{"ort", "Musterstadt"}, {"ortsteil", "Mitte"}, {"strasse", "Hauptstraße"}, {"plz", "99999"}},
               Env->Meier());
    int unknown =
        Create({{"ort", "Musterstadt"}, {"ortsteil", "Mitte"}, {"strasse", "Nebenweg"}, {"plz", "54321"}},
               Env->Meier());
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT PLZ FROM einsaetze WHERE EINSATZNUMMER = " + N(known)), "12345");
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT PLZ FROM einsaetze WHERE EINSATZNUMMER = " + N(unknown)), "54321");
}

TEST_F(Einsaetze, EditSendsUpdateAndTheCoordinatesTaskOnlyForAnAddressChange) {
    int enr = Create({{"ort", "Musterstadt"}}, Env->Meier());
    // The cases run one after the other on the same incident, so each builds on the values saved
    // before. Sending the place again with its old value is no address change and makes no KOORD
    // telegram; the house number, empty until then, makes one.
    struct TCase {
        TFields Fields;
        std::vector<std::string> Telegrams;
    } cases[] = {
        {{{"bemerkung", "Zufahrt über Hof"}}, {"EINSATZ|UPDATE|" + N(enr)}},
        {{{"ort", "Musterstadt"}}, {"EINSATZ|UPDATE|" + N(enr)}},
        {{{"hausnummer", "4a"}}, {"EINSATZ|UPDATE|" + N(enr), "ALARM|AUFGABEN|KOORD|" + N(enr)}},
        {{{"status", "Alarmiert"}}, {"EINSATZ|UPDATE|" + N(enr)}},
    };
    for (auto& c : cases) {
        TFields f = c.Fields;
        f.push_back({"einsatznummer", N(enr)});
        f.push_back({"target", "einsatznummer"});
        test::THttpResult r;
        auto t = Env->Telegrams([&] { r = Env->Post("/action/einsatz/saveeinsatz", f, Env->Meier()); });
        EXPECT_EQ(r.Status, 200) << c.Fields[0].first;
        EXPECT_EQ(r.Body, N(enr));
        EXPECT_EQ(t, c.Telegrams) << c.Fields[0].first;
    }
    // A number in another spelling is announced in decimal.
    char hex[16];
    // The number is also accepted in hexadecimal: incident 26 is sent as "0x1a", and the telegram
    // must still say 26. The buffer holds the prefix, eight digits and the terminating zero with
    // room to spare.
    std::snprintf(hex, sizeof hex, "0x%x", enr);
    auto t = Env->Telegrams([&] {
        Env->Post("/action/einsatz/saveeinsatz", {{"einsatznummer", hex}, {"target", "einsatznummer"}},
                  Env->Meier());
    });
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|UPDATE|" + N(enr)});
    // All three values come from different saves and are still there after the last one, which
    // sent no field besides the number. A save therefore changes only the fields it is given.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(BEMERKUNG, '/', HAUSNUMMER, '/', STATUS) FROM einsaetze WHERE "
                            "EINSATZNUMMER = " +
                            N(enr)),
        "Zufahrt über Hof/4a/Alarmiert");
}

TEST_F(Einsaetze, TargetDecidesTheAnswer) {
    int enr = TEinsatzEnv::NewEinsatz();
    // A target is answered with the page it stands for, which may lie in another folder, as
    // missionboard does under drohnen. An unknown name, an empty one and one with path parts lead
    // to the start page, even where the path would resolve to an existing name.
    struct TCase {
        std::string Target, Location;
    } cases[] = {
        {"einsatzliste", "/html/einsatz/einsatzliste"},
        {"unwettereinsaetze", "/html/unwetter/unwettereinsaetze"},
        {"missionboard", "/html/drohnen/einsatzliste"},
        {"einsatz", "/html/einsatz/einsatzliste"}, // html/default/einsatz/einsatzliste.html exists
        {"gibtesnicht", "/"},
        {"../einsatz", "/"},
        {"einsatz/../einsatz", "/"},
        {"", "/"},
    };
    for (auto& c : cases) {
        auto r = Env->Post("/action/einsatz/saveeinsatz", {{"einsatznummer", N(enr)}, {"target", c.Target}},
                           Env->Meier());
        EXPECT_EQ(r.Status, 302) << c.Target;
        EXPECT_EQ(r.Header("location"), c.Location) << c.Target;
    }
}

TEST_F(Einsaetze, SaveRefusesBadInputAndWritesNothing) {
    int closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    int open = TEinsatzEnv::NewEinsatz();
    // The first two cases show that a save cannot close an incident, not even with another case or
    // a leading space. The length cases are one character over the limit: 51 for a limit of 50 and
    // 21 for a limit of 20. Cases without a number try to create an incident, the others to change
    // one.
    struct TCase {
        TFields Fields;
        int Status;
        std::string Message;
    } cases[] = {
        {{{"status", "geschlossen"}}, 500, "Ungültiger Status!"},
        {{{"einsatznummer", N(open)}, {"status", " Geschlossen"}}, 500, "Ungültiger Status!"},
        {{{"einsatznummer", N(closed)}, {"ort", "X"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer " + N(closed) +
             " gefunden werden oder der Einsatz ist bereits geschlossen"},
        {{{"einsatznummer", "12x"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer 12x gefunden werden oder der Einsatz ist bereits "
         "geschlossen"},
        {{{"stichwort", std::string(51, 'S')}},
         400,
         "Ungültiger Aufruf: Text zu lang für STICHWORT (höchstens 50 Zeichen)"},
        {{{"einsatznummer", N(open)}, {"hausnummer", std::string(21, '1')}},
         400,
         "Ungültiger Aufruf: Text zu lang für HAUSNUMMER (höchstens 20 Zeichen)"},
    };
    for (auto& c : cases) {
        // Count and highest number together serve as a fingerprint of the table. With 12 incidents
        // up to number 40 it reads 12/40, and a row left behind by a refused creation would turn
        // it into 13/41.
        std::string before =
            TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), '/', MAX(EINSATZNUMMER)) FROM einsaetze");
        test::THttpResult r;
        auto t =
            Env->Telegrams([&] { r = Env->Post("/action/einsatz/saveeinsatz", c.Fields, Env->Meier()); });
        EXPECT_EQ(r.Status, c.Status) << c.Message;
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
        EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), '/', MAX(EINSATZNUMMER)) FROM einsaetze"),
                  before);
    }
    // The fingerprint does not notice a changed row, so the open incident is checked by itself:
    // its status is the initial one, and place and house number are still NULL, which gives the
    // "11".
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(STATUS, '/', ORT IS NULL, HAUSNUMMER IS NULL) FROM einsaetze WHERE "
                  "EINSATZNUMMER = " +
                  N(open)),
              "Erfasst/11");
}

TEST_F(Einsaetze, SetStatusTakesExactlyItsFiveWords) {
    int enr = TEinsatzEnv::NewEinsatz();
    // The order matters for the end of the test: Unwetter is the last accepted status and must
    // still be stored after all the refused calls.
    for (const char* s : {"Erfasst", "Disponiert", "Alarmiert", "Beendet", "Unwetter"}) {
        test::THttpResult r;
        auto t = Env->Telegrams([&] {
            r = Env->Post("/action/einsatz/setstatus", {{"einsatznummer", N(enr)}, {"status", s}},
                          Env->Meier());
        });
        EXPECT_EQ(r.Status, 200) << s;
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|UPDATE|" + N(enr)});
        EXPECT_EQ(TEinsatzEnv::Scalar(
                      "SELECT CONCAT(STATUS, '/', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER "
                      "= " +
                      N(enr)),
                  std::string(s) + "/Meier");
    }
    int closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    // The words are compared with their case, so "beendet" is refused although "Beendet" is
    // accepted. Geschlossen is refused here because closing has its own action with further
    // effects. The last case relies on there being no incident 999999.
    struct TCase {
        std::string Number, Status;
        int Http;
        std::string Message;
    } cases[] = {
        {N(enr), "beendet", 500, "Ungültiger Status!"},
        {N(enr), "Termin", 500, "Ungültiger Status!"},
        {N(enr), "Geschlossen", 500, "Ungültiger Status!"},
        {"abc", "Erfasst", 500, "'abc' ist kein gültiger Integerwert"},
        {N(closed), "Erfasst", 500, "Einsatz ist geschlossen"},
        {"999999", "Erfasst", 500, "Es konnte kein Einsatz mit der Einsatznummer 999999 gefunden werden"},
    };
    for (auto& c : cases) {
        test::THttpResult r;
        auto t = Env->Telegrams([&] {
            r = Env->Post("/action/einsatz/setstatus", {{"einsatznummer", c.Number}, {"status", c.Status}},
                          Env->Meier());
        });
        EXPECT_EQ(r.Status, c.Http) << c.Message;
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = " + N(enr)),
              "Unwetter");
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = " + N(closed)),
              "Geschlossen");
}

TEST_F(Einsaetze, SetPosStoresThePositionOrRefuses) {
    int enr = TEinsatzEnv::NewEinsatz();
    test::THttpResult r;
    // One coordinate has a decimal comma and the other a point; both are accepted and stored with
    // a point. The limits tested below show that koordx is the longitude and koordy the latitude.
    auto t = Env->Telegrams([&] {
        r = Env->Post("/action/einsatz/setpos",
                      {{"einsatznummer", N(enr)}, {"koordx", "7,5"}, {"koordy", "51.25"}}, Env->Meier());
    });
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|UPDATE|" + N(enr)});
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(KOORDX, '/', KOORDY, '/', KOORD_SOURCE) FROM einsaetze WHERE "
                            "EINSATZNUMMER = " +
                            N(enr)),
        "7.5/51.25/Manuell in Karte");
    int closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    // Malformed input answers 400, a closed incident 403. A missing coordinate is treated like an
    // unreadable one and not as 0. The value 90,000001 lies just beyond the limit, while exactly
    // 90 is accepted at the end of the test.
    struct TCase {
        TFields Fields;
        int Http;
        std::string Message;
    } cases[] = {
        {{{"einsatznummer", "x"}, {"koordx", "1"}, {"koordy", "2"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", N(closed)}, {"koordx", "1"}, {"koordy", "2"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", N(enr)}, {"koordx", "1"}}, 400, "Ungültiger Aufruf: Koordinaten nicht korrekt"},
        {{{"einsatznummer", N(enr)}, {"koordx", "abc"}, {"koordy", "2"}},
         400,
         "Ungültiger Aufruf: Koordinaten nicht korrekt"},
        // a position off the globe
        {{{"einsatznummer", N(enr)}, {"koordx", "8"}, {"koordy", "90,000001"}},
         400,
         "Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen"},
        {{{"einsatznummer", N(enr)}, {"koordx", "8"}, {"koordy", "-91"}},
         400,
         "Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen"},
        {{{"einsatznummer", N(enr)}, {"koordx", "180.5"}, {"koordy", "50"}},
         400,
         "Ungültiger Aufruf: Die Länge (Longitude) muss zwischen -180 und 180 liegen"},
        {{{"einsatznummer", N(enr)}, {"koordx", "-200"}, {"koordy", "50"}},
         400,
         "Ungültiger Aufruf: Die Länge (Longitude) muss zwischen -180 und 180 liegen"},
    };
    for (auto& c : cases) {
        auto tt = Env->Telegrams([&] { r = Env->Post("/action/einsatz/setpos", c.Fields, Env->Meier()); });
        EXPECT_EQ(r.Status, c.Http) << c.Message;
        EXPECT_TRUE(tt.empty());
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    // None of the refused calls may have written one of its two coordinates, so the pair from the
    // first call is still complete.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(KOORDX, '/', KOORDY) FROM einsaetze WHERE EINSATZNUMMER = " +
                                  N(enr)),
              "7.5/51.25");
    // the edges of the globe are positions
    r = Env->Post("/action/einsatz/setpos", {{"einsatznummer", N(enr)}, {"koordx", "-180"}, {"koordy", "90"}},
                  Env->Meier());
    EXPECT_EQ(r.Status, 200);
}

TEST_F(Einsaetze, CloseRunsEverySideEffectWithItsTelegramsInOrder) {
    int enr = TEinsatzEnv::NewEinsatz("Alarmiert");
    // This second incident is the control: its unit, reminder and display option must survive the
    // closing of the first.
    int other = TEinsatzEnv::NewEinsatz();
    // Florian 1 is assigned by EINSATZNUMMER, but its EINSATZ is NULL, so it does not count as
    // active and does not block the closing; its AKTIV row does not block it either. Reminder 34
    // is already acknowledged and layer 43 already disabled, so both must be passed over.
    test::ExecScript(
        "INSERT INTO einsatzmittel (RUFNAME, EINSATZ, EINSATZNUMMER) VALUES ('Florian 1', NULL, " + N(enr) +
        "), ('Florian 2', NULL, " + N(other) +
        ");"
        "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV) VALUES ('Florian 1', " +
        N(enr) +
        ", 1);"
        "INSERT INTO erinnerungen (ID, EINSATZNUMMER, BETREFF) VALUES (31, " +
        N(enr) + ", 'a'), (32, " + N(enr) + ", 'b'), (33, " + N(other) +
        ", 'c');"
        "INSERT INTO erinnerungen (ID, EINSATZNUMMER, BETREFF, QUITTUNG_TIMESTAMP) VALUES (34, " +
        N(enr) +
        ", 'd', '2020-01-01');"
        "INSERT INTO optionen (NAME, WERT) VALUES ('EINSATZANZEIGE1', '" +
        N(enr) + "'), ('EINSATZANZEIGE2', '" + N(other) +
        "');"
        "INSERT INTO helfer (EINSATZNUMMER, NAME) VALUES (" +
        N(enr) +
        ", 'Helferin');"
        "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT) VALUES ('Einsatz', '" +
        N(enr) +
        "', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, EINSATZNUMMER, ENABLED, LAGEKARTE) VALUES (41, "
        "'L1', " +
        N(enr) + ", 1, 1), (42, 'L2', " + N(enr) + ", 1, 1), (43, 'alt', " + N(enr) + ", 0, 1)");
    test::THttpResult r;
    auto t = Env->Telegrams([&] {
        r = Env->Post("/action/einsatz/closeeinsatz", {{"einsatznummer", N(enr)}}, Env->Meier());
    });
    EXPECT_EQ(r.Status, 200) << r.Body;
    // The incident comes first, then the end of its tasks, then one telegram for each open
    // reminder and one for each enabled layer, both by ascending ID. Nothing is sent for 33, which
    // belongs to the other incident, nor for 34 and 43, which were already done.
    EXPECT_EQ(
        t, (std::vector<std::string>{"EINSATZ|UPDATE|" + N(enr) + "|ABSCHL", "ALARM|AUFGABEN|ENDE|" + N(enr),
                                     "UPDATE|ERINNERUNG|31", "UPDATE|ERINNERUNG|32", "MAP|UPDATE|LAYER|41",
                                     "MAP|UPDATE|LAYER|42"}));
    auto row = [&](const std::string& sql) { return TEinsatzEnv::Scalar(sql); };
    EXPECT_EQ(
        row("SELECT CONCAT(STATUS, '/', ENDE_BENUTZER, '/', LASTCHANGE_USER, '/', ENDE IS NOT NULL) FROM "
            "einsaetze WHERE EINSATZNUMMER = " +
            N(enr)),
        "Geschlossen/Meier/Meier/1");
    // Only Florian 1 is released from its incident. A count of 2 would mean that the other
    // incident's unit was released too.
    EXPECT_EQ(row("SELECT COUNT(*) FROM einsatzmittel WHERE EINSATZNUMMER IS NULL"), "1");
    EXPECT_EQ(row("SELECT AKTIV FROM em_einsaetze WHERE RUFNAME = 'Florian 1'"), "0");
    // Reminder 34 is absent because its earlier acknowledgement has no user, and closing must not
    // enter one.
    EXPECT_EQ(row("SELECT GROUP_CONCAT(ID ORDER BY ID) FROM erinnerungen WHERE QUITTUNG_USER = 'Meier' AND "
                  "AKTIVIERUNG_SERVER IS NOT NULL"),
              "31,32");
    EXPECT_EQ(row("SELECT GROUP_CONCAT(NAME) FROM optionen WHERE NAME LIKE 'EINSATZANZEIGE%'"),
              "EINSATZANZEIGE2");
    EXPECT_EQ(row("SELECT ENDE IS NOT NULL FROM helfer WHERE NAME = 'Helferin'"), "1");
    EXPECT_EQ(row("SELECT CLOSE_USER FROM abschnittsverwaltung WHERE TYP = 'Einsatz'"), "Meier");
    // Layer 43 shows "-" because it was disabled before: closing enters the deleting user only in
    // the layers it disables itself.
    EXPECT_EQ(
        row("SELECT GROUP_CONCAT(CONCAT(LAYERID, ':', ENABLED, ':', IFNULL(DEL_USER, '-')) ORDER BY LAYERID) "
            "FROM map_userlayer"),
        "41:0:Meier,42:0:Meier,43:0:-");

    // A second close is refused and sends nothing.
    t = Env->Telegrams([&] {
        r = Env->Post("/action/einsatz/closeeinsatz", {{"einsatznummer", N(enr)}}, Env->Meier());
    });
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(t.empty());
}

TEST_F(Einsaetze, CloseIsRefusedWhileAUnitIsActive) {
    int enr = TEinsatzEnv::NewEinsatz();
    // Here EINSATZ is set as well as EINSATZNUMMER, which makes the unit active and is the
    // difference from the units in the test before.
    test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZ, EINSATZNUMMER) VALUES ('Florian 3', " +
                     N(enr) + ", " + N(enr) + ")");
    test::THttpResult r;
    auto t = Env->Telegrams([&] {
        r = Env->Post("/action/einsatz/closeeinsatz", {{"einsatznummer", N(enr)}}, Env->Meier());
    });
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(t.empty());
    EXPECT_NE(Log().find("Keine Berechtigung: Es sind noch Einsatzmittel aktiv"), std::string::npos);
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = " + N(enr)), "Erfasst");
    // A number that is not an integer is bad input and answers 400, unlike the 403 for an incident
    // that may not be closed yet.
    r = Env->Post("/action/einsatz/closeeinsatz", {{"einsatznummer", "1.5"}}, Env->Meier());
    EXPECT_EQ(r.Status, 400);
}

TEST_F(Einsaetze, ConcurrentClosesSendTheTelegramsOnce) {
    int enr = TEinsatzEnv::NewEinsatz();
    // The four results exist before the threads start and each thread writes only its own, so no
    // lock is needed and no reference becomes invalid.
    std::vector<test::THttpResult> results(4);
    auto t = Env->Telegrams([&] {
        std::vector<std::thread> threads;
        for (auto& res : results)
            threads.emplace_back([&] {
                res = Env->Post("/action/einsatz/closeeinsatz", {{"einsatznummer", N(enr)}}, Env->Meier());
            });
        // The threads are joined inside the callback, so all four requests are finished before the
        // collecting of telegrams ends.
        for (auto& th : threads) th.join();
    });
    int ok = 0;
    for (auto& res : results) ok += res.Status == 200;
    // Checking the status and closing must be one indivisible step on the server. If two requests
    // could both find the incident open, two would answer 200 and the tasks would be ended twice.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "ALARM|AUFGABEN|ENDE|" + N(enr)), 1);
}

TEST_F(Einsaetze, EndEinsatzCountsActiveUnitsByOption) {
    int enr = TEinsatzEnv::NewEinsatz("Alarmiert");
    test::ExecScript("INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV) VALUES ('Florian 5', " +
                     N(enr) + ", 1)");
    // Without the option the AKTIV row in em_einsaetze counts, so the incident cannot be ended.
    // With the option set, einsatzmittel decides, and since that table is empty here, the same
    // incident can be ended although the AKTIV row is unchanged.
    EXPECT_EQ(test::ErrorOf([&] { EndEinsatz(enr); }),
              "Keine Berechtigung: Es sind noch Einsatzmittel aktiv");
    // Counted by the units' active incident instead.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('EINSATZENDESTAT1', '1')");
    std::vector<std::string> t;
    t = Env->Telegrams([&] { EXPECT_TRUE(TryEndEinsatz(enr)); });
    // Ending is less than closing: there is a single telegram, without ABSCHL and without the end
    // of the tasks, and the status becomes Beendet.
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|UPDATE|" + N(enr)});
    EXPECT_EQ(GetEinsatzStatus(enr), "Beendet");
    // For ending, Beendet already counts as closed. EndEinsatz reports that as an error,
    // TryEndEinsatz as false.
    EXPECT_EQ(test::ErrorOf([&] { EndEinsatz(enr); }), "Keine Berechtigung: Einsatz bereits geschlossen");
    EXPECT_FALSE(TryEndEinsatz(enr));
    // An attempt to end an incident in one of these states must leave its status alone. Only the
    // status is compared, not what the call returns.
    for (const char* s : {"Geschlossen", "Termin", "Unwetter"}) {
        int n = TEinsatzEnv::NewEinsatz(s);
        TryEndEinsatz(n);
        EXPECT_EQ(GetEinsatzStatus(n), s);
    }
    // An unknown number raises an error instead of counting as open or closed.
    EXPECT_EQ(test::ErrorOf([&] { IsEinsatzClosed(999999); }),
              "Es konnte kein Einsatz mit der Einsatznummer 999999 gefunden werden");
    EXPECT_TRUE(IsEinsatzClosed(TEinsatzEnv::NewEinsatz("geschlossen")));
}

// The second argument is the result for text that is not a number, including empty text. It
// differs between the cases, -1 and 3, so a fixed fallback would be noticed.
TEST(EinsatzHelfer, StrToFloatDefInvariant) {
    EXPECT_EQ(StrToFloatDefInvariant("7,5", -1), 7.5);
    EXPECT_EQ(StrToFloatDefInvariant("7.5", -1), 7.5);
    EXPECT_EQ(StrToFloatDefInvariant("-0,25", -1), -0.25);
    EXPECT_EQ(StrToFloatDefInvariant("abc", -1), -1);
    EXPECT_EQ(StrToFloatDefInvariant("", 3), 3);
    // The user name is cut to its first 20 characters.
    EXPECT_EQ(EinsatzUser("Ein sehr langer Benutzername"), "Ein sehr langer Benu");
}

TEST_F(Einsaetze, ASaveOverANewerChangeIsRefusedWithItsAuthor) {
    int enr = Create({{"ort", "Musterstadt"}, {"meldung", "Zeile 1\r\nZeile 2"}}, Env->Meier());
    // LASTCHANGE is read as text, so that it can be sent back unchanged as the form field
    // lastchange and compared exactly.
    auto lastChange = [&] {
        return TEinsatzEnv::Scalar("SELECT CAST(LASTCHANGE AS CHAR) FROM einsaetze WHERE EINSATZNUMMER = " +
                                   N(enr));
    };
    // The helper adds no lastchange by itself; a caller that wants the save checked against newer
    // changes passes it among the fields.
    auto save = [&](TFields f, std::vector<std::string>* t = nullptr) {
        f.push_back({"einsatznummer", N(enr)});
        f.push_back({"target", "einsatznummer"});
        test::THttpResult r;
        auto sent = Env->Telegrams([&] { r = Env->Post("/action/einsatz/saveeinsatz", f, Env->Meier()); });
        if (t) *t = sent;
        return r;
    };
    // This value stands for a page opened before the first save. It is sent twice: the first save
    // with it succeeds, the second is refused because the incident has changed since.
    const std::string built = lastChange();
    auto r = save({{"hausnummer", "12"}, {"lastchange", built}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // every save gives a new LASTCHANGE, also within the same second
    const std::string afterFirst = lastChange();
    EXPECT_NE(afterFirst, built);

    // the page built before the first save: refused with the author, nothing written or announced
    std::vector<std::string> t;
    r = save({{"stichwort", "B 4"}, {"lastchange", built}}, &t);
    EXPECT_EQ(r.Status, 409);
    EXPECT_NE(r.Body.find("Der Einsatz wurde inzwischen von Meier geändert"), std::string::npos) << r.Body;
    EXPECT_TRUE(t.empty());
    // The refused keyword is still NULL, shown as "-", and the 12 comes from the first save.
    // Without IFNULL the whole result would be NULL.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(IFNULL(STICHWORT, '-'), '/', HAUSNUMMER) FROM einsaetze WHERE "
                            "EINSATZNUMMER = " +
                            N(enr)),
        "-/12");
    // A refused save must not renew LASTCHANGE either, otherwise the next save with the current
    // value would be refused as well.
    EXPECT_EQ(lastChange(), afterFirst);

    // with the current one the save goes through; the other fields and the report stay byte for byte
    r = save({{"stichwort", "B 4"}, {"lastchange", afterFirst}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The report was created with CR LF between its lines. Comparing the bytes in hexadecimal
    // shows a converted line break, which could be overlooked in plain text.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(STICHWORT, '/', HAUSNUMMER, '/', HEX(MELDUNG)) FROM einsaetze "
                            "WHERE EINSATZNUMMER = " +
                            N(enr)),
        "B 4/12/" + TEinsatzEnv::Scalar("SELECT HEX('Zeile 1\r\nZeile 2')"));

    // a status change counts as a change too; a save without LASTCHANGE is not checked
    const std::string beforeStatus = lastChange();
    r = Env->Post("/action/einsatz/setstatus", {{"einsatznummer", N(enr)}, {"status", "Disponiert"}},
                  Env->Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(lastChange(), beforeStatus);
    // The value was read before the status change and is therefore out of date, although no save
    // of the form came in between. The same save without the field then goes through and
    // overwrites the place.
    EXPECT_EQ(save({{"ort", "Anderswo"}, {"lastchange", beforeStatus}}).Status, 409);
    EXPECT_EQ(save({{"ort", "Anderswo"}}).Status, 200);
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT ORT FROM einsaetze WHERE EINSATZNUMMER = " + N(enr)), "Anderswo");
}
