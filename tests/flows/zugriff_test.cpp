// What each restricted user level reaches, over HTTP against the shipped templates: every action of every
// level's rights file, called with objects of an incident, department or station the login may not reach,
// is refused; the station logins reach only their own pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/sqlcore.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Returns the first column of the first row as text. Each call opens its own connection and so
// reads what the server has committed by then. A missing row and a NULL come back as marker texts,
// which makes a comparison fail with a readable reason instead of passing for an empty value.
std::string Wert(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    if (q.Eof()) return "<keine Zeile>";
    return q.Field(0).IsNull() ? std::string("<NULL>") : q.Field(0).AsString();
}

// The server, the rights file and the session cookies are made once for the suite, while SetUp
// seeds the incidents and their records anew before each test. The tests take the actions of a
// level from the rights file or the pages from the template folders, call them with that level's
// cookie, and then compare the status and often the database. The users, functions and stations
// behind the cookies are not reseeded, so a test must leave them intact.
class Zugriff : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Server = new test::TTestServer(test::DefaultIni());
        // The pages have to be in the folder before the server starts on it; the rights file read
        // at the end of this function comes from the same folder.
        test::CopyPages(Server->Folder());
        ASSERT_TRUE(Server->Start()) << Server->LogText();
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs"});
        // The user elw has ADMINRECHTE 5, unlike the later ones with 0. The stations are valid
        // from yesterday until 30 days from now, so the present lies inside the period on any day
        // the tests run. Nobody logs in to station 12, "UHS Süd"; it exists to own the foreign
        // patient.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('elw', '" +
            HashPassword("elw", "geheim") +
            "', 1, 5, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
            "('ELW', 'default', NULL, 1);"
            "INSERT INTO uhs (ID, BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE) VALUES "
            "(11, 'UHS Nord', 0, 'nord', 'stelle-nord', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 30 DAY),"
            "(12, 'UHS Süd', 0, 'sued', 'stelle-sued', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 30 DAY),"
            "(13, 'Betreuung Halle', 1, 'halle', 'stelle-halle', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 30 "
            "DAY)");
        // None of these three users has administrator rights, so what they reach follows from the
        // function they log in with: 'Stab' leads to the level abteilung, 'Abschnitt Nord' to
        // abschnitt. 'Abschnitt Süd' gets no login, as it is the owner of the foreign part of the
        // tree.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('meier', '" +
            HashPassword("meier", "geheim") + "', 1, 0, 0), ('abt', '" + HashPassword("abt", "geheim") +
            "', 1, 0, 0), ('abs', '" + HashPassword("abs", "geheim") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
            "('Stab', 'abteilung', 'Stab', 1), ('Abschnitt Nord', 'abschnitt', NULL, 1), "
            "('Abschnitt Süd', 'abschnitt', NULL, 1)");
        // Apart from "elw", the keys are the names of the levels, which are also the section names
        // of the rights file. One string therefore serves Actions, Post and Get alike. The users
        // elw and meier share the function ELW and differ in their administrator rights.
        Cookies["elw"] = test::Login(Base(), "elw", "ELW");
        Cookies["default"] = test::Login(Base(), "meier", "ELW");
        Cookies["abteilung"] = test::Login(Base(), "abt", "Stab");
        Cookies["abschnitt"] = test::Login(Base(), "abs", "Abschnitt Nord");
        // A station logs in with a function text made of its kind and its row ID, here *UHS* and
        // 11, together with the station's own password.
        Cookies["uhs"] = test::Login(Base(), "nord", "*UHS*11", "stelle-nord");
        Cookies["betreuung"] = test::Login(Base(), "halle", "*BETREUUNG*13", "stelle-halle");
        Rechte = new TIniFile(Server->Folder().File("rechte/actions.dat"));
    }
    static void TearDownTestSuite() {
        delete Rechte;
        Rechte = nullptr;
        delete Server;
        Server = nullptr;
        Cookies.clear();
    }

    // Incident 100 is the logins' own (released to "Stab", filed under the node of "Abschnitt Nord"),
    // incident 200 belongs to another function and department; every object with ID 900 belongs to
    // incident 200 or to the station "UHS Süd".
    void SetUp() override {
        // Emptied before each test because some tests close, rename or add records. The tables of
        // the logins are left out, so the cookies from SetUpTestSuite keep the users and stations
        // they belong to.
        test::TruncateTables({"einsaetze", "einsatz_freigabe", "abschnittsverwaltung", "erinnerungen",
                              "checklisten", "checklisten_inhalt", "helfer", "patienten", "aufgaben",
                              "betreuungsstelle_abwesenheiten", "map_userlayer", "lf_lagen",
                              "lf_funktionen_lage", "vyxweb_dashboards", "vyxweb_dashboard_elements",
                              "vyxweb_dashboard_templates"});
        // In the tree a PARENT of -1 marks a top node, and an incident hangs below a node as a row
        // of TYP 'Einsatz' with its number as BEZEICHNUNG: 801 files incident 100 under node 800,
        // and 901 files incident 200 under node 900. Access for the sector login thus comes
        // through the function on node 800, for the department through the release to 'Stab'.
        test::ExecScript(
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT) VALUES (100, 'Erfasst', 'B2', "
            "'Eigenort'), (200, 'Erfasst', 'TH1', 'Fremdort');"
            "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (100, 'Stab');"
            "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, VYXWEB_FUNKTION) VALUES "
            "(800, 'EA', 'Nord', -1, 'Abschnitt Nord'), (801, 'Einsatz', '100', 800, NULL), "
            "(900, 'EA', 'Süd', -1, 'Abschnitt Süd'), (901, 'Einsatz', '200', 900, NULL);"
            "INSERT INTO erinnerungen (ID, BETREFF, EINSATZNUMMER) VALUES (900, 'Fremd', 200);"
            "INSERT INTO checklisten (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (900, 200, 'Fremd');"
            "INSERT INTO checklisten_inhalt (ID, CHECKLISTEN_ID, BEZEICHNUNG) VALUES (900, 900, 'Fremd');"
            "INSERT INTO helfer (ID, EINSATZNUMMER, NAME) VALUES (900, 200, 'Fremd');"
            "INSERT INTO patienten (ID, EINSATZNUMMER, NAME, UHS_NAME) VALUES (900, 200, 'Fremd', 'UHS Süd');"
            "INSERT INTO aufgaben (ID, EINSATZNUMMER, TEXT, ALARM, ANST_ID) VALUES (900, 200, 'Fremd', 0, "
            "-10);"
            "INSERT INTO betreuungsstelle_abwesenheiten (ID, BETROFFENER_ID) VALUES (900, 900);");
    }

    // The foreign objects as they were seeded (a refused call changed none of them).
    static std::string FremdeObjekte() {
        // Packs the state into one text so that a single comparison covers it. CONCAT_WS drops
        // NULL parts, so a deleted row shortens the text and is noticed. CONCAT turns NULL when
        // one of its arguments is NULL, which is why the nullable function goes through IFNULL.
        // The IS NULL parts read 1 while a record is open or unacknowledged.
        return Wert(
            "SELECT CONCAT_WS('|', (SELECT CONCAT(BEZEICHNUNG, '/', IFNULL(VYXWEB_FUNKTION, ''), '/', "
            "CLOSE_TIME IS NULL) FROM abschnittsverwaltung WHERE ID = 900), (SELECT COUNT(*) FROM "
            "abschnittsverwaltung WHERE PARENT = 900 AND CLOSE_TIME IS NULL), (SELECT CONCAT(BETREFF, "
            "'/', QUITTUNG_TIMESTAMP IS NULL) FROM erinnerungen WHERE ID = 900), (SELECT CONCAT(NAME, "
            "'/', EINSATZNUMMER, '/', UHS_NAME) FROM patienten WHERE ID = 900), (SELECT NAME FROM "
            "helfer WHERE ID = 900), (SELECT CLOSE_TIME IS NULL FROM checklisten WHERE ID = 900), "
            "(SELECT IFNULL(STATUS, '-') FROM checklisten_inhalt WHERE ID = 900), (SELECT COUNT(*) "
            "FROM aufgaben WHERE ID = 900), (SELECT COUNT(*) FROM betreuungsstelle_abwesenheiten))");
    }

    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }

    // The actions a level's rights file allows (but logging out, which would end the test's session).
    static std::vector<std::string> Actions(const std::string& level) {
        // Takes only entries with the value 1 from the section named like the level. The login
        // actions are left out along with the logout, as the cookies are shared by all tests and
        // cannot be renewed within the suite.
        std::vector<std::string> r;
        for (auto& [action, value] : Rechte->ReadSectionValues(level))
            if (value == "1" && action != "abmelden" && action != "anmelden" && action != "anmelden/pruefen")
                r.push_back(action);
        return r;
    }

    static test::THttpResult Post(const std::string& action, const std::string& body,
                                  const std::string& who) {
        // The name in who must be one of the keys filled in SetUpTestSuite, since operator[] would
        // otherwise add an empty cookie and send the request without a session. The body has to be
        // form-encoded by the caller, for example with + for a blank.
        test::THttpClient http(Base());
        return http.Post("/action/" + action, body, "application/x-www-form-urlencoded",
                         {"Cookie: vyxweb-Session=" + Cookies[who]});
    }
    static test::THttpResult Get(const std::string& path, const std::string& who) {
        test::THttpClient http(Base());
        return http.Get(path, {"Cookie: vyxweb-Session=" + Cookies[who]});
    }

    static test::TTestServer* Server;
    static TIniFile* Rechte;
    static std::map<std::string, std::string> Cookies;
};
test::TTestServer* Zugriff::Server = nullptr;
TIniFile* Zugriff::Rechte = nullptr;
std::map<std::string, std::string> Zugriff::Cookies;

} // namespace

// A station's rights file holds only what its pages declare, and every action of the command post answers
// 403 for a station's login.
TEST_F(Zugriff, StationsRunOnlyTheActionsOfTheirPages) {
    // The expected rights stand here by hand, so an action newly granted to a station in the
    // rights file fails the test until it is added here as well. An entry that is listed here but
    // absent from the file goes unnoticed by the first loop below.
    const std::map<std::string, std::set<std::string>> eigene = {
        {"uhs",
         {"uhs/saveuhspatient", "uhs/savebagatelle", "uhs/entlassungstornieren", "uhs/wiederaufnahme",
          "uhs/saveuhstransport", "uhs/patiententlassen", "uhs/savepatientenverlauf",
          "uhs/entlassungsprotokoll"}},
        {"betreuung",
         {"betreuung/savebetrpatient", "betreuung/betrpatiententlassen", "betreuung/saveabwesenheit",
          "betreuung/deleteabwesenheit", "betreuung/savebetroffenerverlauf"}}};
    // Changing the password and setting up the second factor concern the login itself, so both
    // kinds of station may have them.
    const std::set<std::string> immer = {"user/changepassword", "user/canchangepassword", "2fa_setup",
                                         "2fa_verify", "2fa_cansetup"};
    const auto kommandoposten = Actions("default");
    // An empty list, for example from a rights file that could not be read, would let the loop
    // below pass without a single call.
    ASSERT_GT(kommandoposten.size(), 100u);
    for (auto& [level, erlaubt] : eigene) {
        SCOPED_TRACE(level);
        for (auto& a : Actions(level))
            EXPECT_TRUE(erlaubt.count(Utf8LowerCase(a)) || immer.count(Utf8LowerCase(a)))
                << a << " steht in den Rechten von " << level;
        for (auto& a : kommandoposten) {
            if (erlaubt.count(a) || immer.count(a)) continue;
            // No incident 1 is seeded, and the answer still has to be 403: the level is turned
            // away whether or not the object exists.
            auto r = Post(a, "einsatznummer=1&id=1", level);
            EXPECT_EQ(r.Status, 403) << a << ": " << r.Body.substr(0, 200);
        }
        // The language-model actions, open to every other login, are none of a station's.
        for (const char* a : {"llm/list", "llm/new", "llm/tasks/start"})
            EXPECT_EQ(Post(a, "", level).Status, 403) << a;
    }
}

// A station's login gets its own start page and refuses every page and route of the command post.
TEST_F(Zugriff, StationsReachOnlyTheirPages) {
    // The patient belongs to 'UHS Nord', the station behind the cookie "uhs", so opening the edit
    // page must succeed. Without this row the page would be asked for a patient that does not
    // exist.
    test::ExecScript("INSERT INTO patienten (ID, UHS_NAME, UHS_EINGANG) VALUES (1, 'UHS Nord', NOW())");
    EXPECT_EQ(Get("/", "uhs").Status, 200);
    EXPECT_EQ(Get("/", "betreuung").Status, 200);
    EXPECT_EQ(Get("/html/uhs/patient_bearbeiten?patid=1", "uhs").Status, 200);
    EXPECT_EQ(Get("/html/kennwort", "uhs").Status, 200);
    std::vector<std::string> pages;
    // The list is built from the template folder in the source tree, so a page added for the
    // command post is covered without a change here.
    const std::filesystem::path vorlagen = test::SourceDir() + "/templates/default";
    for (auto& f : std::filesystem::recursive_directory_iterator(vorlagen)) {
        if (f.path().extension() != ".html") continue;
        std::string rel = std::filesystem::relative(f.path(), vorlagen).string();
        // Stations have a start page too, and the requests for "/" above expect it to open, so
        // this one is not among the refused pages.
        if (rel == "start.html") continue;
        // Cutting the 5 characters of ".html" turns einsatz/einsatzliste.html into
        // /html/einsatz/einsatzliste?einsatznummer=1.
        pages.push_back("/html/" + rel.substr(0, rel.size() - 5) + "?einsatznummer=1");
    }
    ASSERT_GT(pages.size(), 20u);
    // These routes are not served under /html/, so the folder scan above cannot find them and they
    // are named one by one.
    for (const char* p : {"/json/stichworte", "/lagekarte/getlagekarte?id=1", "/dashboard?id=1",
                          "/wiki/start", "/report/einsatz?einsatznummer=1", "/einsatzexport?einsatznummer=1",
                          "/session", "/custom/x", "/json/usersettings", "/vyxtz_test", "/tiles/1/1/1.png"})
        pages.push_back(p);
    for (const char* level : {"uhs", "betreuung"}) {
        for (auto& p : pages) {
            auto r = Get(p, level);
            EXPECT_EQ(r.Status, 403) << level << " " << p << ": " << r.Body.substr(0, 200);
        }
    }
    // The command post still reaches them.
    EXPECT_EQ(Get("/html/einsatz/einsatzliste", "elw").Status, 200);
}

// Every action of the department's and the sector's rights file, called with the other incident or with
// the id of an object of it, is refused, and no object of the other incident changes.
TEST_F(Zugriff, EveryActionOfARestrictedLevelChecksItsObject) {
    const std::string vorher = FremdeObjekte();
    // Pins the starting state, so the later comparisons cannot succeed on two equally incomplete
    // texts. Read from the left: node 900 with its function, open; one open child, the filed
    // incident 200; the reminder, unacknowledged; the patient with incident and station; the
    // helper; the checklist, open; its item without a status, shown as "-"; one task; one absence.
    ASSERT_EQ(vorher, "Süd/Abschnitt Süd/1|1|Fremd/1|Fremd/200/UHS Süd|Fremd|1|-|1|1");
    // The actions that name their object by an id: refused for an object of the other incident.
    const std::set<std::string> nachId = {"abschnittsverwaltung/editea",
                                          "abschnittsverwaltung/closeea",
                                          "abschnittsverwaltung/editua",
                                          "abschnittsverwaltung/closeua",
                                          "abschnittsverwaltung/createua",
                                          "abschnittsverwaltung/addem",
                                          "abschnittsverwaltung/removeeinsatz",
                                          "abschnittsverwaltung/removeem",
                                          "abschnittsverwaltung/saveressource",
                                          "abschnittsverwaltung/closeressource",
                                          "abschnittsverwaltung/saveschaden",
                                          "abschnittsverwaltung/closeschaden",
                                          "erinnerungen/saveerinnerung",
                                          "erinnerungen/erinnerungquittieren",
                                          "checklisten/close",
                                          "checklisten/setstatus",
                                          "checklisten/setkommentar",
                                          "aufgaben/setstatus",
                                          "aufgaben/setkommentar",
                                          "aufgaben/setfunktion",
                                          "aufgaben/delete"};
    // One body serves all actions: each parameter name that may carry an object's id gets 900, and
    // the other fields hold real changes. A call that went through would therefore leave a trace
    // in FremdeObjekte, for example the name Geaendert or the sector login's own function on the
    // foreign node.
    const std::string ids = "id=900&parent=900&patid=900&patient_id=900&helferid=900&BETROFFENER_ID=900&"
                            "aufgabe_id=900&ABWESENHEIT_ID=900&bezeichnung=Geaendert&status=erledigt&"
                            "kommentar=x&BETREFF=Geaendert&vyxweb_funktion=Abschnitt+Nord";
    for (const char* level : {"abteilung", "abschnitt"}) {
        SCOPED_TRACE(level);
        const auto actions = Actions(level);
        ASSERT_GT(actions.size(), 100u);
        // The status after the call by id is checked only for names in nachId, so an action
        // missing from the level's rights would drop out of the test silently. This loop reports
        // such a name.
        for (const auto& a : nachId)
            EXPECT_NE(std::find(actions.begin(), actions.end(), a), actions.end()) << a;
        for (const auto& a : actions) {
            // Two calls per action: the first names the foreign incident itself and must be
            // refused by all of them, the second names only ids. For actions outside nachId the
            // second status is left open, since they may ignore these ids.
            auto r = Post(a, "einsatznummer=200", level);
            EXPECT_EQ(r.Status, 403) << a << ": " << r.Body.substr(0, 200);
            r = Post(a, ids, level);
            if (nachId.count(a)) {
                EXPECT_EQ(r.Status, 403) << a << ": " << r.Body.substr(0, 200);
            }
        }
        // Covers the calls whose status was not checked as well: whatever they answered, the
        // foreign objects must look as before.
        EXPECT_EQ(FremdeObjekte(), vorher);
    }
    // The stations: every action of their rights with a patient of another station.
    for (const char* level : {"uhs", "betreuung"}) {
        SCOPED_TRACE(level);
        for (const auto& a : Actions(level)) {
            // These actions work on the login itself and take no patient, so the foreign ids mean
            // nothing to them.
            if (StartsStr("user/", a) || StartsStr("2fa_", a)) continue;
            auto r = Post(a, ids, level);
            // Patient 900 lies in "UHS Süd", station 12, while the two logins belong to stations
            // 11 and 13. Both must be refused although the actions are in their rights.
            EXPECT_EQ(r.Status, 403) << a << ": " << r.Body.substr(0, 200);
        }
    }
    EXPECT_EQ(FremdeObjekte(), vorher);
}

// The objects of the own incident stay reachable by id: the sector login edits its own node, the
// department acknowledges a reminder of its released incident.
TEST_F(Zugriff, OwnObjectsStayReachableById) {
    // The counterpart of the refusals: the same actions as before, now with ids of incident 100 or
    // of the login's own node. It fails if a check turns away the level as a whole instead of
    // looking at the object.
    test::ExecScript("INSERT INTO erinnerungen (ID, BETREFF, EINSATZNUMMER) VALUES (800, 'Eigen', 100)");
    auto r = Post("abschnittsverwaltung/editea", "id=800&al_name=Meier", "abschnitt");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    EXPECT_EQ(Wert("SELECT AL_NAME FROM abschnittsverwaltung WHERE ID = 800"), "Meier");
    r = Post("erinnerungen/erinnerungquittieren", "id=800", "abteilung");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // The request names no user, so the expected "abt" has to come from the session.
    EXPECT_EQ(Wert("SELECT QUITTUNG_USER FROM erinnerungen WHERE ID = 800"), "abt");
    // A sector login files a unit under its own node, not under the other one.
    EXPECT_EQ(Post("abschnittsverwaltung/addem", "rufname=Florian+1&parent=800", "abschnitt").Status, 200);
    // Only the parent differs from the call before, so the refusal is due to the target node.
    EXPECT_EQ(Post("abschnittsverwaltung/addem", "rufname=Florian+1&parent=900", "abschnitt").Status, 403);
}

// A department leaves the part of the tree that belongs to a staff function alone: it renames, closes,
// creates under and files into or out of no such node, also an empty one; a sector login opens new
// nodes only below its own.
TEST_F(Zugriff, TheTreeOfAFunctionStaysWithItsLeader) {
    // Node 902 has no function of its own; that it belongs to 'Abschnitt Süd' can be seen only
    // from its parent 900, so a check has to climb the tree. Node 950 stands at the top without a
    // function and is open to the department. Incident 300 is released to 'Stab' but not yet filed
    // anywhere.
    test::ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT) VALUES (300, 'Erfasst', 'B1', "
        "'Dritt');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (300, 'Stab');"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, VYXWEB_FUNKTION) VALUES "
        "(902, 'UA', 'Süd leer', 900, NULL), (950, 'EA', 'Stab frei', -1, NULL), "
        "(960, 'R', 'Sandsäcke', 902, NULL), (961, 'EM', 'Florian 9', 902, NULL)");
    // The fixed order makes two readings comparable. A new row adds an entry, a rename or a move
    // changes one, and closing a node turns its last digit from 1 to 0.
    auto tree = [] {
        return Wert("SELECT GROUP_CONCAT(CONCAT(ID, ':', BEZEICHNUNG, ':', PARENT, ':', CLOSE_TIME IS NULL) "
                    "ORDER BY ID) FROM abschnittsverwaltung");
    };
    const std::string vorher = tree();
    // The release of an incident does not extend to the node it is filed under. Incident 100 is
    // released to the department and node 950 is free, yet the move is refused because the
    // incident hangs under node 800 of 'Abschnitt Nord'. The unit Florian 9 is the same case: it
    // is already filed as row 961 under 902, so filing it under 950 would take it out of a
    // function's node.
    struct {
        const char* Action;
        const char* Body;
    } refused[] = {
        {"editua", "id=902&bezeichnung=Umbenannt"},
        {"closeua", "id=902"},
        {"editea", "id=800&bezeichnung=Umbenannt"},
        {"createua", "parent=902&bezeichnung=Neu"},
        {"addeinsatz", "einsatznummer=300&parent=902"}, // into a function's node
        {"addeinsatz", "einsatznummer=100&parent=950"}, // out of one
        {"removeeinsatz", "id=801"},
        {"saveressource", "parent=902&bezeichnung=Neu"},
        {"saveressource", "id=960&bezeichnung=Umbenannt"},
        {"closeressource", "id=960"},
        {"saveschaden", "parent=902&bezeichnung=Neu"},
        {"addem", "rufname=Florian+9&parent=950"},
        {"addem", "rufname=Florian+2&parent=902"},
        {"removeem", "id=961"},
    };
    for (const auto& c : refused) {
        auto r = Post(std::string("abschnittsverwaltung/") + c.Action, c.Body, "abteilung");
        EXPECT_EQ(r.Status, 403) << c.Action << " " << c.Body << ": " << r.Body.substr(0, 200);
    }
    EXPECT_EQ(tree(), vorher);
    // The filing is also kept at the incident itself in ABSCHNITT_ID, which the tree text does not
    // show. NULL and 0 both count as not filed.
    EXPECT_EQ(Wert("SELECT IFNULL(ABSCHNITT_ID, 0) FROM einsaetze WHERE EINSATZNUMMER = 300"), "0");
    // the department's own part of the tree stays its own
    auto r = Post("abschnittsverwaltung/createua", "parent=950&bezeichnung=Stab+Nord", "abteilung");
    // The same actions as in the table of refusals, now aimed at node 950. They prove that the
    // department keeps its use of the tree outside the functions' nodes.
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    r = Post("abschnittsverwaltung/addeinsatz", "einsatznummer=300&parent=950", "abteilung");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // Incident 300 could not be filed under 902 before; with 950 as the target the same action is
    // accepted and stored at the incident.
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = 300"), "950");
    EXPECT_EQ(Post("abschnittsverwaltung/editea", "id=950&al_name=Stabsleiter", "abteilung").Status, 200);
    // a sector login: only below its own node
    const std::string mitte = tree();
    // This action is called without a parent, so there is no own node that could justify it for a
    // sector login.
    for (const char* body : {"bezeichnung=Oben"})
        EXPECT_EQ(Post("abschnittsverwaltung/createea", body, "abschnitt").Status, 403);
    // Four ways to miss the own node: -1 is the mark of the top level, 0 and 99999 are no rows of
    // the tree, and 950 exists but lies outside the branch of 'Abschnitt Nord'. An unknown parent
    // must not be treated as permitted.
    for (const char* parent : {"-1", "0", "99999", "950"})
        EXPECT_EQ(Post("abschnittsverwaltung/createua", std::string("bezeichnung=Oben&parent=") + parent,
                       "abschnitt")
                      .Status,
                  403)
            << parent;
    EXPECT_EQ(Post("abschnittsverwaltung/vorlageanwenden", "vorlage=Standard", "abschnitt").Status, 403);
    EXPECT_EQ(tree(), mitte);
    // The counterpart with the own node 800 as parent. The query after it makes sure that the new
    // node really hangs there and was not placed at the top.
    r = Post("abschnittsverwaltung/createua", "bezeichnung=Nord+1&parent=800", "abschnitt");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    EXPECT_EQ(Wert("SELECT PARENT FROM abschnittsverwaltung WHERE BEZEICHNUNG = 'Nord 1'"), "800");
}

// Only an administrator gives a tree node a staff function, and only an administrator sees the field.
TEST_F(Zugriff, OnlyAnAdministratorSetsTheFunctionOfANode) {
    // The user behind "default" has the same function as "elw" but ADMINRECHTE 0, so the
    // difference between the answers here comes from the administrator rights alone.
    auto r = Post("abschnittsverwaltung/createea", "bezeichnung=Ost&vyxweb_funktion=Stab", "default");
    EXPECT_EQ(r.Status, 403) << r.Body.substr(0, 300);
    // The call is refused as a whole: no node may appear that merely lacks the function. The next
    // call shows that the same request without the field is accepted.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM abschnittsverwaltung WHERE BEZEICHNUNG = 'Ost'"), "0");
    r = Post("abschnittsverwaltung/createea", "bezeichnung=Ost", "default");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // Editing is checked apart from creating, as it would otherwise be a second way to hand an
    // existing node to another function.
    r = Post("abschnittsverwaltung/editea", "id=800&vyxweb_funktion=Stab", "default");
    EXPECT_EQ(r.Status, 403) << r.Body.substr(0, 300);
    r = Post("abschnittsverwaltung/createea", "bezeichnung=West&vyxweb_funktion=Stab", "elw");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    EXPECT_EQ(Wert("SELECT VYXWEB_FUNKTION FROM abschnittsverwaltung WHERE BEZEICHNUNG = 'West'"), "Stab");
    r = Post("abschnittsverwaltung/editea", "id=800&vyxweb_funktion=Stab", "elw");
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // The field is searched for by its name attribute in the page. Hiding it only matches the form
    // to the rights; the refusals above are what protects the value.
    const std::string feld = "name=\"vyxweb_funktion\"";
    EXPECT_EQ(Get("/html/abschnittsverwaltung/abschnittsverwaltung", "default").Body.find(feld),
              std::string::npos);
    EXPECT_NE(Get("/html/abschnittsverwaltung/abschnittsverwaltung", "elw").Body.find(feld),
              std::string::npos);
}

// The lists show the department and the sector login only what they may open.
TEST_F(Zugriff, ListsShowOnlyWhatTheLevelMayOpen) {
    // Each kind of record has something the restricted logins may see and something they may not.
    // A layer with incident -1 is general. Situation 1 is open to all functions, 2 only to 'Stab'
    // and 'Abschnitt Nord', 3 only to 'ELW'. The first dashboard template counts all incidents,
    // the second is bound to the incident of the request.
    test::ExecScript(
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, EINSATZNUMMER) VALUES (1, 'Ebene Allgemein', -1), "
        "(2, 'Ebene Eigen', 100), (3, 'Ebene Fremd', 200);"
        "INSERT INTO lf_lagen (ID, NAME, ALLFUNKTIONS) VALUES (1, 'Lage Offen', 1), (2, 'Lage Stab', 0), "
        "(3, 'Lage Geheim', 0);"
        "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION, AKTIV) VALUES (2, 'Stab', 1), (2, 'Abschnitt Nord', "
        "1), (3, 'ELW', 1);"
        "INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED) VALUES (1, 'Lage', 0);"
        "INSERT INTO vyxweb_dashboard_templates (ID, TITLE, EINSATZBEZUG, HTML) VALUES "
        "(1, 'Alle', 0, 'Offen: <SQL query=\"SELECT COUNT(*) AS N FROM einsaetze\">%N%</SQL>'), "
        "(2, 'Dieser', 1, 'Einsatz: <SQL query=\"SELECT STICHWORT FROM einsaetze WHERE EINSATZNUMMER = "
        ":einsatznummer\">%STICHWORT%</SQL>');"
        "INSERT INTO vyxweb_dashboard_elements (DASHBOARD_ID, TEMPLATE_ID, POS) VALUES (1, 1, 1), (1, 2, 2)");
    for (const char* level : {"abteilung", "abschnitt", "elw"}) {
        SCOPED_TRACE(level);
        // Comparing "was found" with alle tests both directions in one line: the command post must
        // see the foreign entry, the two restricted levels must not.
        const bool alle = std::string(level) == "elw";
        auto r = Get("/html/einsatz/einsatzliste", level);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        // Incident 100 must appear for all three, so an empty list cannot pass as a correctly
        // filtered one.
        EXPECT_NE(r.Body.find("data-einsatznummer=\"100\""), std::string::npos);
        EXPECT_EQ(r.Body.find("data-einsatznummer=\"200\"") != std::string::npos, alle);
        EXPECT_EQ(r.Body.find("Fremdort") != std::string::npos, alle);
        // the sector management's tree and incident choice
        r = Get("/html/abschnittsverwaltung/abschnittsverwaltung", level);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        EXPECT_NE(r.Body.find(">100</li>"), std::string::npos);
        EXPECT_EQ(r.Body.find(">200</li>") != std::string::npos, alle);
        // The choice list is checked apart from the tree, as it offers incidents for filing and
        // could name the foreign one even if the tree hides it.
        EXPECT_EQ(r.Body.find("<option value=\"200\">") != std::string::npos, alle);
        r = Get("/html/map/map", level);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        EXPECT_NE(r.Body.find("Ebene Allgemein"), std::string::npos);
        EXPECT_NE(r.Body.find("Ebene Eigen"), std::string::npos);
        EXPECT_EQ(r.Body.find("Ebene Fremd") != std::string::npos, alle);
        r = Get("/html/lage/lagen", level);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        EXPECT_NE(r.Body.find("Lage Offen"), std::string::npos);
        // only the situations the login's function is admitted to, for every level
        EXPECT_EQ(r.Body.find("Lage Geheim") != std::string::npos, alle);
        // Here the expectation is reversed: the function ELW is not admitted to situation 2, so
        // even the administrator's login does not see it.
        EXPECT_EQ(r.Body.find("Lage Stab") != std::string::npos, !alle);
        r = Get("/dashboard?id=1&einsatznummer=100", level);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        EXPECT_NE(r.Body.find("Einsatz: B2"), std::string::npos);
        // The seed holds incidents 100 and 200, so the unrestricted count is 2. For a restricted
        // level this total would already tell of an incident it may not open.
        EXPECT_EQ(r.Body.find("Offen: 2") != std::string::npos, alle);
        // The dashboard itself is the same one as before; for the restricted levels it is the
        // incident in the query that decides between 200 and 403.
        EXPECT_EQ(Get("/dashboard?id=1&einsatznummer=200", level).Status, alle ? 200 : 403);
    }
}

// Every page of the department's and the sector login's template folder, opened with the own incident,
// shows nothing of an incident neither is given: the foreign incident and every record of it carry a
// mark in every text column, and no page may show it.
TEST_F(Zugriff, NoPageShowsAnIncidentTheLevelMayNotOpen) {
    // The mark is an invented word, so finding it in a page means that the page shows data of
    // incident 200 or 201. The test fills the tables from the schema, then opens the pages of both
    // levels and searches for it.
    const std::string mark = "Zmark9";
    auto conn = test::TestConnection();
    // every table with an incident number gets a row of the foreign incident, its texts marked
    std::vector<std::string> tables;
    {
        // The tables are looked up in the schema, so one that gains an EINSATZNUMMER column later
        // is included without a change here.
        TQuery q(*conn, "SELECT DISTINCT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                        "DATABASE() AND COLUMN_NAME = 'EINSATZNUMMER'");
        q.Open();
        for (; !q.Eof(); q.Next()) tables.push_back(q.Field(0).AsString());
    }
    ASSERT_GT(tables.size(), 20u);
    // SetUp has already inserted incident 200 without the mark. It has to go first, because INSERT
    // IGNORE silently skips a row whose key is taken.
    test::ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER = 200");
    int marked = 0;
    // 200 stays open, 201 is closed
    for (const char* nummer : {"200", "201"})
        for (const std::string& table : tables) {
            // Reads what the choice of a value needs: type, length, whether NULL is allowed,
            // whether there is a default, and whether the database assigns the number itself.
            TQuery c(
                *conn,
                "SELECT COLUMN_NAME, DATA_TYPE, IFNULL(CHARACTER_MAXIMUM_LENGTH, 0) AS LEN, IS_NULLABLE, "
                "COLUMN_DEFAULT IS NULL AS OHNE, EXTRA FROM information_schema.COLUMNS WHERE "
                "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :t ORDER BY ORDINAL_POSITION");
            c.ParamByName("t").SetString(table);
            c.Open();
            std::string names, values;
            for (; !c.Eof(); c.Next()) {
                const std::string name = c.Field(0).AsString(), type = LowerCase(c.Field(1).AsString());
                const int64_t len = c.Field(2).AsInteger();
                // A column must be given a value only if it refuses NULL and has no default. Other
                // columns that are not text are left out, so the database fills them.
                const bool required = c.Field(3).AsString() == "NO" && c.Field(4).AsInteger() == 1;
                std::string value;
                // The order of the branches matters: the incident number is set before anything
                // can skip the column, and text columns are marked even when they are optional.
                // With number 200 and a length of 8 the text becomes Zmark920; the mark has 6
                // characters, so it is complete from length 6 upward.
                if (SameText(name, "EINSATZNUMMER") ||
                    (SameText(name, "EINSATZ") && type.find("int") != std::string::npos))
                    value = nummer;
                else if (ContainsText(c.Field(5).AsString(), "auto_increment"))
                    continue;
                else if (type.find("char") != std::string::npos || type.find("text") != std::string::npos)
                    // the number after the mark keeps the rows of both incidents apart in unique keys
                    value = "'" + (mark + nummer).substr(0, len > 0 ? size_t(len) : std::string::npos) + "'";
                else if (!required)
                    continue;
                else if (type.find("date") != std::string::npos || type.find("time") != std::string::npos)
                    value = "NOW()";
                else
                    value = "0";
                // The backticks keep column names that are reserved words in SQL valid.
                names += (names.empty() ? "`" : ", `") + name + "`";
                values += (values.empty() ? "" : ", ") + value;
            }
            try {
                // IGNORE turns errors such as an unsuitable 0 in a required column into warnings.
                // The counter therefore stands for statements that ran, not for rows known to be
                // stored.
                test::ExecScript("INSERT IGNORE INTO `" + table + "` (" + names + ") VALUES (" + values +
                                 ")");
                ++marked;
            } catch (const std::exception& e) {
                // Recorded without stopping, so one run names all tables that could not be filled.
                ADD_FAILURE() << table << ": " << e.what();
            }
        }
    EXPECT_EQ(marked, 2 * int(tables.size()));
    // STATUS is a text column and was overwritten with the mark like the others. Both incidents
    // need a real status again, or the lists of open and closed incidents would not pick them up.
    test::ExecScript("UPDATE einsaetze SET STATUS = 'Erfasst' WHERE EINSATZNUMMER = 200;"
                     "UPDATE einsaetze SET STATUS = 'Geschlossen' WHERE EINSATZNUMMER = 201");
    // the command post sees them
    EXPECT_NE(Get("/html/einsatz/einsatzliste", "elw").Body.find(mark), std::string::npos);
    EXPECT_NE(Get("/html/einsatz/geschlossen", "elw").Body.find(mark), std::string::npos);
    for (const char* level : {"abteilung", "abschnitt"}) {
        SCOPED_TRACE(level);
        // Unlike the station test, this one walks the pages in the server's own folder, separately
        // for each level.
        const std::string root = Server->Folder().File(std::string("html/") + level);
        int pages = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
            std::string rel = std::filesystem::relative(entry.path(), root).string();
            // Skips files and folders whose name begins with an underscore, at the top as well as
            // further down, such as _kopf.html or teile/_zeile.html.
            if (rel.find("/_") != std::string::npos || rel[0] == '_') continue;
            rel.resize(rel.size() - 5);
            // Each page is opened with the own incident and also without one, where it has to
            // decide by itself what to show.
            for (const char* query : {"?einsatznummer=100", ""}) {
                auto r = Get("/html/" + rel + query, level);
                ++pages;
                // The status is only printed, not checked: a page that refuses the request passes
                // as long as its answer does not contain the mark.
                EXPECT_EQ(r.Body.find(mark), std::string::npos) << rel << query << " (" << r.Status << ")";
            }
        }
        // The counter rises twice per page, once for each query, so more than 40 requests means at
        // least 21 pages. It guards against a folder that is nearly empty.
        EXPECT_GT(pages, 40);
    }
}
