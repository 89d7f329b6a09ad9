/*
 * Runs the access checks against a started test server and a test database, covering rights per
 * action, file paths, request parameters, incidents and patients bound to a login, situation
 * rights and file tokens. Each test gets a fresh server and emptied tables, fills in the rows or
 * files it needs, and hands hand-built sessions straight to the check functions, with no login in
 * between. test::ErrorOf turns the outcome of a check into text, where an empty string means that
 * access was granted. That lets one table of cases hold both grants and refusals, and it makes the
 * exact German messages part of what is tested.
 */
#include <gtest/gtest.h>

#include "auth/rechte.h"
#include "auth/sessions.h"
#include "common/base64.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
class RechteTest : public ::testing::Test {
protected:
    // Rows live in the database and not in the server object, so a new server alone would still
    // see what the previous test inserted. A table that a new test writes to has to be added to
    // this list. A failed start ends SetUp here, and GoogleTest then skips the test body.
    void SetUp() override {
        Server = std::make_unique<test::TTestServer>();
        ASSERT_TRUE(Server->Start());
        test::TruncateTables({"benutzer", "lf_funktionen", "lf_benutzer_funktionen", "einsatz_freigabe",
                              "patienten", "abschnittsverwaltung", "lf_lagen", "lf_funktionen_lage"});
    }
    void TearDown() override { Server.reset(); }

    // The session is built directly and not registered in any list, which is enough because the
    // checks take it as an argument. The user is Meier for every level, so the refusals for
    // sectors and stations below name Meier even where the function is "EA Nord" or "UHS Nord".
    static TSessionPtr Session(const std::string& level,
                               std::initializer_list<std::pair<const char*, const char*>> v = {}) {
        auto s = std::make_shared<TSession>("id", "0.0.0.0");
        s->SetValue("userlevel", level);
        s->SetValue("benutzer", "Meier");
        for (auto& [k, val] : v) s->SetValue(k, val);
        return s;
    }
    std::unique_ptr<test::TTestServer> Server;
};

} // namespace

TEST_F(RechteTest, ActionRightsFromActionsDat) {
    // Section and action are written in mixed case on purpose: "[Abteilung]" with
    // "Einsatz/SaveEinsatz" must serve the level "abteilung" asking for "einsatz/saveeinsatz". The
    // entry x=1 under [info] must have no effect, since the read-only rule of that role outranks
    // the file and "x" is still refused below.
    Server->Folder().Write("rechte/actions.dat", "[default]\neinsatz/saveeinsatz=1\neinsatz/close=0\n"
                                                 "[Abteilung]\nEinsatz/SaveEinsatz=1\n[info]\nx=1\n");
    // The server is already running when the file is written, so the new contents have to be
    // loaded explicitly before the cases can rely on them.
    ReloadActionRights();
    SetActionRight("eigene", "eigene/aktion", true); // kept in memory next to the file's rights
    struct {
        // Used in the failure message alone; the session takes its level from userlevelValue.
        const char* level;
        const char* userlevelValue;
        const char* action;
        const char* error; // empty: allowed
    } cases[] = {
        {"default", "default", "einsatz/saveeinsatz", ""},
        {"default", "default", "EINSATZ/SAVEEINSATZ", ""},
        {"default", "default", "einsatz/close",
         "Funktion \"default\" hat keine Berechtigung zum Ausführen von \"einsatz/close\""},
        {"default", "default", "fehlt",
         "Funktion \"default\" hat keine Berechtigung zum Ausführen von \"fehlt\""},
        {"abteilung", "abteilung", "einsatz/saveeinsatz", ""},
        {"uhs", "uhs", "anmelden/pruefen", ""},
        {"uhs", "uhs", "ABMELDEN", ""},
        {"default", "default", "llm/chat", ""},
        {"2fa", "2fa", "llm/chat", "Funktion \"2fa\" hat keine Berechtigung zum Ausführen von \"llm/chat\""},
        {"info", "info", "x", "Keine Berechtigung: Info-Rolle ist read-only (\"x\" verweigert)"},
        {"info", "info", "llm/chat", ""},
        {"info", "info", "llm/send",
         "Keine Berechtigung: Info-Rolle ist read-only (\"llm/send\" verweigert)"},
        {"info", "info", "llm/tasks/start",
         "Keine Berechtigung: Info-Rolle ist read-only (\"llm/tasks/start\" verweigert)"},
        {"eigene", "eigene", "eigene/aktion", ""},
        // the own password may be changed whatever the level's pages declare (the handler asks for it)
        {"eigene", "eigene", "user/changepassword", ""},
        {"eigene", "eigene", "User/CanChangePassword", ""},
        {"info", "info", "user/changepassword", ""},
        {"force2fa", "force2fa", "user/changepassword",
         "Funktion \"force2fa\" hat keine Berechtigung zum Ausführen von \"user/changepassword\""},
    };
    for (auto& c : cases) {
        TSessionPtr s = Session(c.userlevelValue);
        EXPECT_EQ(test::ErrorOf([&] { CheckActionRight(s.get(), c.action); }), c.error)
            << c.level << " " << c.action;
    }
    // A right set in memory reaches the file through this call. The search looks for the bare
    // entry, so neither its section nor its position in the file is fixed here.
    FlushActionRights();
    EXPECT_NE(Server->Folder().Read("rechte/actions.dat").find("eigene/aktion=1"), std::string::npos);
}

TEST_F(RechteTest, FileAccess) {
    // Paths are joined without a separator, so the folder name has to end in one.
    const std::string P = ProgramFolder();
    TSessionPtr user = Session("default");
    // A session at level "2fa" may open the pages under html/2fa, in any letter case, but is
    // refused public/a.css.
    TSessionPtr pending = Session("2fa");
    struct {
        std::string path;
        const TSession* session;
        // Beginning of the expected message, not all of it, because some messages carry on after
        // the opening quote.
        const char* error;
    } cases[] = {
        {P + "html/anmelden.html", nullptr, ""},
        {P + "html/default/start.html", nullptr, "User hat keine Berechtigung diese Datei zu öffen"},
        {P + "public/css/global/a.css", nullptr, ""},
        {P + "html/default/start.html", user.get(), ""},
        {P + "html/2fa/2fa.html", pending.get(), ""},
        {P + "html/2FA/2fa.HTML", pending.get(), ""},
        {P + "public/a.css", pending.get(), "User hat keine Berechtigung diese Datei zu öffen"},
        {P + "html/../vyxweb.ini", user.get(), "Ungültiger Aufruf: \""},
        {P + "html/./a.html", user.get(), "Ungültiger Aufruf: \""},
        {P + "keys/api_private.pem", user.get(), "User hat keine Berechtigung diese Datei zu öffen"},
        {"/etc/passwd", user.get(), "Ungültiger Aufruf: \""},
        {P + "vyxweb.ini", nullptr, "User hat keine Berechtigung diese Datei zu öffen"},
    };
    for (auto& c : cases) {
        std::string e = test::ErrorOf([&] { CheckFileAccess(c.session, c.path); });
        // Grants need their own branch because every string starts with the empty string:
        // rfind("", 0) gives 0 even for a refusal, so the prefix test alone would accept any
        // error.
        if (*c.error == 0)
            EXPECT_EQ(e, "") << c.path;
        else
            EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.path << ": " << e;
    }
}

TEST_F(RechteTest, UniqueAndStrictParameters) {
    TNameValueList p;
    // Parameter names match without regard to case, so these are two entries for one parameter.
    // Repeating the same value is accepted; the later 6 makes the values differ and turns the call
    // into a refusal.
    p.Add("einsatznummer", "5");
    p.Add("EINSATZNUMMER", "5");
    EXPECT_EQ(GetUniqueParam("einsatznummer", p), "5");
    p.Add("einsatznummer", "6");
    EXPECT_EQ(test::ErrorOf([&] { GetUniqueParam("einsatznummer", p); }),
              "Keine Berechtigung: Der Parameter einsatznummer kommt mehrfach mit verschiedenen Werten vor");
    // A missing parameter yields an empty string and no error, even while another name in the same
    // list is in conflict.
    EXPECT_EQ(GetUniqueParam("fehlt", p), "");
    // Starting at -1 proves that the call itself stores the 0 for empty input. The return value is
    // what tells "no number given" from a real 0.
    int v = -1;
    EXPECT_FALSE(StrictParamToInt("", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(StrictParamToInt("-12", v));
    EXPECT_EQ(v, -12);
    // Only the plain decimal form passes, so one number cannot be spelled in two ways: "007" and
    // "+7" fail although they would convert to 7. The last entry has digits only but exceeds the
    // 32-bit maximum of 2147483647.
    for (const char* bad : {"007", "+7", " 7", "7.0", "0x7", "sieben", "99999999999"})
        EXPECT_EQ(test::ErrorOf([&] { StrictParamToInt(bad, v); }),
                  "Keine Berechtigung: Der Parameter ist keine ganze Zahl")
            << bad;
}

TEST_F(RechteTest, DepartmentSectorAndPointChecks) {
    // Incident 5 is released to the department Stab, and incident 7 is node 2 below node 1, which
    // belongs to "EA Nord". The patients of "UHS Nord" probe a time limit after departure: 23
    // hours ago is still accessible, 25 hours ago is not, and no departure time means access.
    // Patient 4 is refused because of the other station.
    test::ExecScript(
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (5, 'Stab');"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, VYXWEB_FUNKTION) VALUES "
        "(1, 'EA', 'Nord', -1, 'EA Nord'), (2, 'Einsatz', '7', 1, NULL);"
        "INSERT INTO patienten (ID, UHS_NAME, UHS_AUSGANG) VALUES "
        "(1, 'UHS Nord', NULL), (2, 'UHS Nord', DATE_SUB(NOW(), INTERVAL 23 HOUR)), "
        "(3, 'UHS Nord', DATE_SUB(NOW(), INTERVAL 25 HOUR)), (4, 'UHS Süd', NULL);");
    TSessionPtr abt = Session("abteilung", {{"abteilung", "Stab"}});
    // Without a department value the request is refused even for incident 5, which is released to
    // Stab; a missing value must not pass as "no restriction".
    TSessionPtr abtOhne = Session("abteilung");
    TSessionPtr abs = Session("abschnitt", {{"funktion", "EA Nord"}});
    TSessionPtr uhs = Session("uhs", {{"funktion", "UHS Nord"}});
    // This level is not bound to single incidents, so "05" passes here while the department login
    // is refused for the same text.
    TSessionPtr def = Session("default");
    // A page of the station, which a station login may open.
    auto req = [](std::initializer_list<std::pair<const char*, const char*>> params) {
        TRequestInfo r;
        r.Document = "/html/uhs/start";
        // Add keeps repeated names side by side, which the case with two values for einsatznummer
        // depends on.
        for (auto& [k, v] : params) r.Params.Add(k, v);
        return r;
    };
    struct {
        // Plain pointer without ownership; the session variables above keep the objects alive
        // while the table is used.
        const TSession* s;
        TRequestInfo r;
        const char* error;
    } cases[] = {
        {abt.get(), req({{"einsatznummer", "5"}}), ""},
        {abt.get(), req({{"einsatznummer", "6"}}), "Abteilung Stab hat keine Berechtigung für den Einsatz 6"},
        {abt.get(), req({{"einsatznummer", "5"}, {"einsatznummer", "6"}}),
         "Keine Berechtigung: Der Parameter einsatznummer kommt mehrfach mit verschiedenen Werten vor"},
        {abt.get(), req({{"einsatznummer", "05"}}), "Keine Berechtigung: Der Parameter ist keine ganze Zahl"},
        {abt.get(), req({}), ""},
        {abtOhne.get(), req({{"einsatznummer", "5"}}), "Abteilung nicht definiert"},
        {def.get(), req({{"einsatznummer", "05"}}), ""},
        {abs.get(), req({{"einsatznummer", "7"}}), ""},
        {abs.get(), req({{"einsatznummer", "8"}}),
         "Abschnitt Meier hat keine Berechtigung für den Einsatz 8"},
        {uhs.get(), req({{"patid", "1"}}), ""},
        {uhs.get(), req({{"patid", "2"}}), ""},
        {uhs.get(), req({{"patid", "3"}}), "UHS Meier hat keine Berechtigung für den Patienten 3"},
        {uhs.get(), req({{"patid", "4"}}), "UHS Meier hat keine Berechtigung für den Patienten 4"},
    };
    for (auto& c : cases) EXPECT_EQ(test::ErrorOf([&] { CheckRequestAccess(c.s, c.r); }), c.error);
    // Closes the sector's node and leaves the incident's own entry open. Incident 7 was allowed a
    // moment ago, so the refusal can only come from the closed parent, and it must take effect on
    // the next request.
    test::ExecScript("UPDATE abschnittsverwaltung SET CLOSE_TIME = NOW() WHERE ID = 1");
    EXPECT_NE(test::ErrorOf([&] { CheckRequestAccess(abs.get(), req({{"einsatznummer", "7"}})); }), "");
}

// A sector login may use the incidents whose open entry hangs under an open node of its function at any
// depth; the walk goes up through open nodes only and ends in a loop of parent links.
TEST_F(RechteTest, SectorTree) {
    // Incident 11 shows the full walk: entry 5 hangs under node 3, then 2, then 1, which carries
    // "EA Nord". Incident 15 climbs from node 11 to 12 and back to 11, so a walk without an end
    // condition would hang the test.
    test::ExecScript(
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, VYXWEB_FUNKTION, CLOSE_TIME) VALUES "
        "(1, 'EA', 'Nord', -1, 'EA Nord', NULL),"
        "(2, 'UA', 'Nord 1', 1, NULL, NULL),"
        "(3, 'UA', 'Nord 1a', 2, 'UA Nord 1a', NULL),"
        "(4, 'Einsatz', '10', 1, NULL, NULL),"  // directly below
        "(5, 'Einsatz', '11', 3, NULL, NULL),"  // three levels below
        "(6, 'Einsatz', '12', 1, NULL, NOW())," // the entry is closed
        "(7, 'EA', 'Süd', -1, 'EA Süd', NULL),"
        "(8, 'Einsatz', '13', 7, NULL, NULL)," // another branch
        "(9, 'UA', 'Nord 2', 1, NULL, NOW())," // a closed node between
        "(10, 'Einsatz', '14', 9, NULL, NULL),"
        "(11, 'UA', 'Ring a', 12, NULL, NULL)," // parent links in a loop
        "(12, 'UA', 'Ring b', 11, NULL, NULL),"
        "(13, 'Einsatz', '15', 11, NULL, NULL),"
        "(14, 'Einsatz', '16', 99, NULL, NULL)," // a parent that does not exist
        "(15, 'EA', 'Zu', -1, 'EA Zu', NOW()),"  // the function's own node is closed
        "(16, 'Einsatz', '17', 15, NULL, NULL),"
        "(17, 'Einsatz', '18', 3, NULL, NULL), (18, 'Einsatz', '18', 7, NULL, NULL);");
    // Rights reach downwards only: "UA Nord 1a" gets incident 11 below it but not 10, which hangs
    // beside its branch under node 1. Incident 18 has entries in two branches, and one matching
    // path is enough for each function. Incident 99 has no entry of its own; the number occurs
    // above merely as a missing parent.
    struct {
        const char* Funktion;
        const char* Einsatz;
        bool Allowed;
    } cases[] = {
        {"EA Nord", "10", true},    {"ea nord", "10", true},     {"EA Nord", "11", true},
        {"UA Nord 1a", "11", true}, {"UA Nord 1a", "10", false}, {"EA Nord", "12", false},
        {"EA Nord", "13", false},   {"EA Süd", "13", true},      {"EA Nord", "14", false},
        {"EA Nord", "15", false},   {"EA Nord", "16", false},    {"EA Zu", "17", false},
        {"EA Nord", "18", true},    {"EA Süd", "18", true},      {"EA Nord", "99", false},
    };
    for (auto& c : cases) {
        TSessionPtr s = Session("abschnitt", {{"funktion", c.Funktion}});
        TRequestInfo r;
        r.Params.Add("einsatznummer", c.Einsatz);
        EXPECT_EQ(test::ErrorOf([&] { CheckRequestAccess(s.get(), r); }),
                  c.Allowed
                      ? std::string()
                      : std::string("Abschnitt Meier hat keine Berechtigung für den Einsatz ") + c.Einsatz)
            << c.Funktion << " " << c.Einsatz;
    }
}

TEST_F(RechteTest, FunctionAndSituationRights) {
    // The function "Zu" is assigned to 'MEIER' and asked for as "meier" below, so user names have
    // to match regardless of case. Meier has admin rights 3 but no LAGEADMIN flag, which keeps the
    // two kinds of right apart.
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, ADMINRECHTE, LAGEADMIN) VALUES ('Meier', 3, 0), ('Admin', 5, 1);"
        "INSERT INTO lf_funktionen (FUNKTION, ALLGEMEIN) VALUES ('Offen', 1), ('Zu', 0);"
        "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Zu', 'MEIER');"
        "INSERT INTO lf_lagen (ID, ALLFUNKTIONS) VALUES (1, 1), (2, 0);"
        "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION, AKTIV) VALUES (2, 'S2', 1), (2, 'S3', 0);");
    // "VYXInfo.exe" has no row in lf_funktionen and "niemand" none in benutzer, yet the function
    // is allowed. "Offen" is open to the same unknown user through ALLGEMEIN = 1.
    EXPECT_TRUE(IsFunktionAllowed("VYXInfo.exe", "niemand"));
    EXPECT_TRUE(IsFunktionAllowed("Offen", "niemand"));
    EXPECT_TRUE(IsFunktionAllowed("Zu", "meier"));
    EXPECT_FALSE(IsFunktionAllowed("Zu", "Schulz"));
    EXPECT_EQ(GetAdminRechte("Admin"), 5);
    // An unknown user is an error and not level 0, so callers have to expect an exception.
    EXPECT_EQ(test::ErrorOf([] { GetAdminRechte("Niemand"); }),
              "Keine Berechtigung: Benutzer Niemand existiert nicht.");
    TSessionPtr meier = Session("default", {{"funktion", "S2"}});
    TSessionPtr s3 = Session("default", {{"funktion", "S3"}});
    EXPECT_EQ(test::ErrorOf([&] { CheckLageAdmin(meier.get()); }),
              "Keine Berechtigung: Benutzer Meier hat keine Adminrechte für die Lageverwaltung");
    // The row '*ALLUSERS*' grants the right to everybody: Meier's own flag is still 0, and the
    // same session now passes.
    test::ExecScript("INSERT INTO benutzer (BENUTZERNAME, LAGEADMIN) VALUES ('*ALLUSERS*', 1)");
    EXPECT_EQ(test::ErrorOf([&] { CheckLageAdmin(meier.get()); }), "");
    // Situation 1 has ALLFUNKTIONS set and therefore needs no rows per function. Situation 2 needs
    // an active one: S2 has it, while the row for S3 exists with AKTIV = 0 and counts as not
    // released.
    EXPECT_EQ(test::ErrorOf([&] { CheckLageFunktion(s3.get(), 1); }), "");
    EXPECT_EQ(test::ErrorOf([&] { CheckLageFunktion(meier.get(), 2); }), "");
    EXPECT_EQ(test::ErrorOf([&] { CheckLageFunktion(s3.get(), 2); }),
              "Keine Berechtigung: Die Funktion S3 ist für die Lage nicht freigegeben.");
    EXPECT_EQ(test::ErrorOf([&] { CheckLageFunktion(s3.get(), 9); }),
              "Keine Berechtigung: Die Lage existiert nicht.");
    EXPECT_EQ(test::ErrorOf([] { CheckChannelFreigabe("Einsatz/17", {"einsatz/*"}); }), "");
    EXPECT_EQ(test::ErrorOf([] { CheckChannelFreigabe("LAGE", {"lage"}); }), "");
    EXPECT_EQ(test::ErrorOf([] { CheckChannelFreigabe("karte", {"einsatz/*"}); }),
              "Keine Berechtigung: Der Channel karte ist nicht freigegeben");
}

TEST_F(RechteTest, FileTokens) {
    // Both tokens are made before either is decoded, so each has to lead back to its own path and
    // not simply to the latest one.
    std::string a = EncodeFileToken("/srv/dokumente/a.pdf");
    std::string b = EncodeFileToken("/srv/dokumente/b.pdf");
    EXPECT_EQ(DecodeFileToken(a), "/srv/dokumente/a.pdf");
    EXPECT_EQ(DecodeFileToken(b), "/srv/dokumente/b.pdf");
    EXPECT_EQ(DecodeFileToken(EncodeFileToken("/srv/dokumente/a.pdf")), "/srv/dokumente/a.pdf"); // same line
    // names that differ in case are different files here
    EXPECT_EQ(DecodeFileToken(EncodeFileToken("/srv/dokumente/A.pdf")), "/srv/dokumente/A.pdf");
    // The list holds one path per line in the order of first use, ending in CR LF. a.pdf was
    // encoded twice and is listed once, so repeated requests do not make the file grow.
    EXPECT_EQ(Server->Folder().Read("rechte/files.dat"),
              "/srv/dokumente/a.pdf\r\n/srv/dokumente/b.pdf\r\n/srv/dokumente/A.pdf\r\n");
    const char* invalid = "Ungültiger Aufruf: Dateipfad ungültig";
    // Text that is no token and a token with a wrong tag give the same message, so the answer does
    // not tell which step failed.
    EXPECT_EQ(test::ErrorOf([] { DecodeFileToken("kaputt"); }), invalid);
    // a token made for another index under the same secret, but without a valid tag
    auto raw = *Base64Decode(a);
    // Everything up to the last colon stays as issued and only the part behind it is replaced, so
    // the refusal must come from checking that part.
    std::string forged = raw.substr(0, raw.rfind(':')) + ":" + std::string(64, '0');
    EXPECT_EQ(test::ErrorOf([&] { DecodeFileToken(Base64Encode(forged)); }), invalid);
    // after a restart the secret and the list are new
    Server.reset();
    // The old server is reset first because the assignment would otherwise build the new one while
    // the old one still exists. Token a was valid earlier in this test, so its refusal now comes
    // from the restart.
    Server = std::make_unique<test::TTestServer>();
    ASSERT_TRUE(Server->Start());
    EXPECT_EQ(test::ErrorOf([&] { DecodeFileToken(a); }), invalid);
}
