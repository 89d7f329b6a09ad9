// Dashboards: the card fragment (golden, byte for byte), the rights of administrators and others, and
// adding, moving and removing cards and dashboards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/sysformat.h"
#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Returns the content of the golden file, which the caller compares with the actual text. If
// VYX_UPDATE_GOLDEN is set, even to an empty value, the actual text is written to the file first,
// so the comparison then holds and the run records instead of checking. A golden file that can't
// be opened reads as an empty string, so a non-empty body fails the comparison.
std::string Golden(const std::string& name, const std::string& actual) {
    std::string path = std::string(VYX_MODULE_GOLDEN_DIR) + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading below. Binary mode on both sides keeps line endings
    // unchanged, which the byte-for-byte comparison needs.
    if (getenv("VYX_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test starts from the same three dashboards: 1 is open and holds three cards, 2 is
// protected, and 3 has PROTECTED NULL, which counts as protected.
class Dashboard : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables(
            {"vyxweb_dashboards", "vyxweb_dashboard_elements", "vyxweb_dashboard_templates", "einsaetze"});
        // Card IDs differ from the display order on purpose of the checks: on dashboard 1 card 101
        // has POS 1 and card 100 has POS 2, so sorting by ID would show. Template 10 spells its
        // placeholder in two ways, :einsatznummer and :EinsatzNummer, and template 12 has no HTML
        // at all.
        ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (5, 'Alarmiert', 'B 3'), "
                   "(6, 'Erfasst', "
                   "'TH 1');\n"
                   "INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED, ADD_USER) VALUES (1, 'Lage', "
                   "0, 'admin'), "
                   "(2, 'Stab', 1, 'admin'), (3, 'Ohne', NULL, 'admin');\n"
                   "INSERT INTO vyxweb_dashboard_templates (ID, TITLE, HEIGHT, WIDTH, EINSATZBEZUG, "
                   "SHOWINFO, HTML) VALUES "
                   "(10, 'Einsätze', 2, 3, 1, 1, '<ul><SQL query=\"SELECT EINSATZNUMMER, STICHWORT FROM "
                   "einsaetze WHERE "
                   ":einsatznummer IS NULL OR EINSATZNUMMER = :EinsatzNummer ORDER BY "
                   "EINSATZNUMMER\"><li>%EINSATZNUMMER% "
                   "%STICHWORT%</li></SQL></ul>'), "
                   "(11, 'Hinweis', 1, 1, 0, 0, '<p>Funk: Kanal 3</p>'), "
                   "(12, 'Leer', 1, 2, 1, 0, NULL);\n"
                   "INSERT INTO vyxweb_dashboard_elements (ID, DASHBOARD_ID, TEMPLATE_ID, POS) VALUES (100, "
                   "1, 11, 2), "
                   "(101, 1, 10, 1), (102, 1, 12, 3), (200, 2, 11, 1), (300, 3, 11, 1)");
        // Code that asks this provider for the time gets the same instant in each run, so the
        // golden files don't depend on the clock.
        SetNowProvider([] { return EncodeDateTime(2026, 12, 16, 7, 5, 42); });
    }
    // The provider outlives the test object, so it is reset here; otherwise later tests in the
    // same process would keep the fixed time.
    void TearDown() override { SetNowProvider(nullptr); }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    // Lists the cards of a dashboard as ID:TEMPLATE_ID@POS in display order, for example
    // "101:10@1,100:11@2,102:12@3" for dashboard 1 after SetUp. GROUP_CONCAT over no rows gives
    // NULL, which IFNULL turns into an empty string.
    static std::string Karten(int dashboard) {
        return Wert(
            "SELECT IFNULL(GROUP_CONCAT(CONCAT(ID, ':', TEMPLATE_ID, '@', POS) ORDER BY POS, ID), '') FROM "
            "vyxweb_dashboard_elements WHERE DASHBOARD_ID = " +
            std::to_string(dashboard));
    }
};

TEST_F(Dashboard, TheCardFragment) {
    auto r = Env().Get("/dashboard?id=1&einsatznummer=5");
    // ASSERT ends the test before Golden is called, so in update mode an error page of this
    // request can't become the new golden file.
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Body, Golden("dashboard_editierbar.html", r.Body));
    // Without an incident (or with one that is no number) every ":einsatznummer" is NULL and no title
    // gets " *"; a protected dashboard shows a user below level 4 no menus and no add button.
    for (const char* query : {"/dashboard?id=2", "/dashboard?id=2&einsatznummer=12abc"}) {
        // Both queries are compared with one golden file, so a number with trailing letters must
        // give the same bytes as no number.
        auto p = Env().Get(query, "drei");
        EXPECT_EQ(p.Body, Golden("dashboard_geschuetzt.html", p.Body)) << query;
    }
    // An empty number also counts as NULL: the card's query then lists incidents 5 and 6, where
    // einsatznummer=5 above lists just incident 5.
    auto alle = Env().Get("/dashboard?id=1&einsatznummer=", "drei");
    EXPECT_EQ(alle.Body, Golden("dashboard_ohne_einsatz.html", alle.Body));
    // PROTECTED NULL: no menus either.
    EXPECT_EQ(Env().Get("/dashboard?id=3", "drei").Body.find("dropdown"), std::string::npos);
    // The same page for a user who may edit it must contain the word; this shows that the check
    // before it doesn't pass merely because the markup uses another name.
    EXPECT_NE(Env().Get("/dashboard?id=3", "vier").Body.find("dropdown"), std::string::npos);
}

TEST_F(Dashboard, WhoSeesTheFragment) {
    // An empty user name sends the request without a valid session. A plain request gets an empty
    // 403, while one marked as XMLHttpRequest gets the reason as text.
    auto ohne = Env().Get("/dashboard?id=1", "");
    EXPECT_EQ(ohne.Status, 403);
    EXPECT_EQ(ohne.Body, "");
    auto xhr = Env().Get("/dashboard?id=1", "", {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(xhr.Status, 403);
    EXPECT_EQ(xhr.Body, "Keine Berechtigung: Session abgelaufen");
    auto bad = Env().Get("/dashboard?id=eins");
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(ErrorPageText(bad), "Ungültiger Aufruf: Dashboard-ID nicht korrekt");
    // A level without a dashboard page.
    Env().SetSessionValue("null", "userlevel", "ohneseite");
    EXPECT_EQ(Env().Get("/dashboard?id=1", "null").Status, 403);
    // The level "dashboard" shows only the dashboard named as its function.
    Env().SetSessionValue("null", "userlevel", "dashboard");
    // Dashboard 2 is named "Stab" in SetUp, so this function opens it, while dashboard 1, named
    // "Lage", is refused.
    Env().SetSessionValue("null", "funktion", "Stab");
    EXPECT_EQ(Env().Get("/dashboard?id=2", "null").Status, 200);
    auto fremd = Env().Get("/dashboard?id=1", "null");
    EXPECT_EQ(fremd.Status, 403);
    EXPECT_EQ(ErrorPageText(fremd), "Keine Berechtigung: Zugriff auf das Dashboard verweigert");
    // SetUp doesn't reset session values, and other tests here also post as "null", so level and
    // function must be put back.
    Env().SetSessionValue("null", "userlevel", "default");
    Env().SetSessionValue("null", "funktion", "ELW");
}

TEST_F(Dashboard, CardsAreAddedMovedAndRemoved) {
    // For addcard the field "card" is a template ID; for movecard and deletecard it is the ID of
    // the card itself.
    EXPECT_EQ(Env().Post("dashboard/addcard", {{"id", "3"}, {"card", "10"}}, "vier").Status, 200);
    // The new card goes behind the last one: card 300 has POS 1, so it gets POS 2. Its own ID is
    // assigned by the database and therefore read back.
    EXPECT_EQ(Karten(3), "300:11@1," + Wert("SELECT MAX(ID) FROM vyxweb_dashboard_elements") + ":10@2");
    ExecScript("INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED) VALUES (4, 'Neu', 0)");
    EXPECT_EQ(Env().Post("dashboard/addcard", {{"id", "4"}, {"card", "12"}}, "null").Status, 200);
    // On a dashboard without cards numbering starts at 1.
    EXPECT_EQ(Wert("SELECT POS FROM vyxweb_dashboard_elements WHERE DASHBOARD_ID = 4"), "1");

    // Moving swaps with the neighbour; the first card does not move forward, the last not back.
    EXPECT_EQ(Karten(1), "101:10@1,100:11@2,102:12@3");
    // A positive move goes towards higher positions: card 101 goes from 1 to 2 and card 100 takes
    // its place at 1.
    EXPECT_EQ(Env().Post("dashboard/movecard", {{"id", "1"}, {"card", "101"}, {"move", "1"}}, "drei").Status,
              200);
    EXPECT_EQ(Karten(1), "100:11@1,101:10@2,102:12@3");
    Env().Post("dashboard/movecard", {{"id", "1"}, {"card", "100"}, {"move", "-1"}});
    Env().Post("dashboard/movecard", {{"id", "1"}, {"card", "102"}, {"move", "1"}});
    EXPECT_EQ(Karten(1), "100:11@1,101:10@2,102:12@3");
    Env().Post("dashboard/movecard", {{"id", "1"}, {"card", "102"}, {"move", "-1"}});
    EXPECT_EQ(Karten(1), "100:11@1,102:12@2,101:10@3");
    EXPECT_EQ(Env().Post("dashboard/deletecard", {{"id", "1"}, {"card", "102"}}, "drei").Status, 200);
    // Deleting leaves a gap: POS 2 is gone and card 101 keeps POS 3. Code that looks for a
    // neighbour can't assume consecutive positions.
    EXPECT_EQ(Karten(1), "100:11@1,101:10@3");
}

TEST_F(Dashboard, RefusalsChangeNothing) {
    std::string vorher = Karten(1) + "|" + Karten(2) + "|" + Karten(3);
    // An empty Fehler means that the body must be empty; otherwise it is the text of the error
    // page. The cases cover a template already on the dashboard, users below level 4 on protected
    // dashboards, cards belonging to another dashboard, unknown IDs and malformed fields.
    struct {
        const char* Action;
        TFelder Felder;
        const char* Wer;
        int Status;
        const char* Fehler;
    } cases[] = {
        {"addcard",
         {{"id", "1"}, {"card", "11"}},
         "admin",
         403,
         "Keine Berechtigung: Die Card ist bereits auf dem Dashboard enthalten."},
        {"addcard",
         {{"id", "2"}, {"card", "10"}},
         "drei",
         403,
         "Keine Berechtigung: Das Dashboard darf nur von Administratoren bearbeitet werden."},
        {"addcard",
         {{"id", "3"}, {"card", "10"}},
         "drei",
         403,
         "Keine Berechtigung: Das Dashboard darf nur von Administratoren bearbeitet werden."},
        {"addcard",
         {{"id", "9"}, {"card", "10"}},
         "admin",
         400,
         "Ungültiger Aufruf: Das Dashboard existiert nicht."},
        {"addcard", {{"id", "1"}, {"card", "x"}}, "admin", 400, "Ungültiger Aufruf: Card-ID nicht korrekt"},
        {"addcard", {{"card", "10"}}, "admin", 400, "Ungültiger Aufruf: Dashboard-ID nicht korrekt"},
        {"movecard", {{"id", "2"}, {"card", "200"}, {"move", "1"}}, "drei", 403, ""},
        {"movecard", {{"id", "3"}, {"card", "300"}, {"move", "1"}}, "drei", 403, ""},
        {"movecard",
         {{"id", "1"}, {"card", "200"}, {"move", "-1"}},
         "admin",
         400,
         "Ungültiger Aufruf: Die Card gehört nicht zu diesem Dashboard."},
        {"deletecard", {{"id", "2"}, {"card", "200"}}, "drei", 403, ""},
        {"deletecard",
         {{"id", "1"}, {"card", "300"}},
         "admin",
         400,
         "Ungültiger Aufruf: Die Card gehört nicht zu diesem Dashboard."},
        {"deletedashboard", {{"id", "2"}}, "drei", 403, ""},
        {"deletedashboard", {{"id", "3"}}, "drei", 403, ""},
        {"deletedashboard", {{"id", "99"}}, "admin", 404, ""},
        {"adddashboard",
         {{"bezeichnung", "X"}, {"bprotected", "ja"}},
         "admin",
         400,
         "Ungültiger Aufruf: bprotected ist keine ganze Zahl"},
        {"adddashboard",
         {{"bezeichnung", std::string(101, 'x')}, {"bprotected", "0"}},
         "admin",
         400,
         "Ungültiger Aufruf: Text zu lang für bezeichnung (höchstens 100 Zeichen)"},
    };
    for (auto& c : cases) {
        auto r = Env().Post("dashboard/" + std::string(c.Action), c.Felder, c.Wer);
        EXPECT_EQ(r.Status, c.Status) << c.Action << " " << c.Wer;
        if (std::string(c.Fehler).empty())
            EXPECT_EQ(r.Body, "") << c.Action;
        else
            EXPECT_EQ(ErrorPageText(r), c.Fehler) << c.Action;
    }
    // The cases run one after another on the same data and are compared once at the end, so a
    // difference here may stem from any of them.
    EXPECT_EQ(Karten(1) + "|" + Karten(2) + "|" + Karten(3), vorher);
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM vyxweb_dashboards"), "3");
}

TEST_F(Dashboard, DashboardsAreCreatedAndDeleted) {
    // Each entry holds the user, the protection asked for and the protection stored. "drei" asks
    // for 1 but gets 0, because that user may not protect a dashboard; "vier" gets 1. The first
    // entry names std::tuple so that the type of the list can be deduced.
    for (auto [wer, prot, gespeichert] :
         {std::tuple{"drei", "1", "0"}, {"vier", "1", "1"}, {"null", "0", "0"}}) {
        EXPECT_EQ(
            Env().Post("dashboard/adddashboard", {{"bezeichnung", "Neu"}, {"bprotected", prot}}, wer).Status,
            200);
        // The highest ID is the dashboard just created.
        EXPECT_EQ(
            Wert("SELECT CONCAT(PROTECTED, '/', ADD_USER) FROM vyxweb_dashboards ORDER BY ID DESC LIMIT 1"),
            std::string(gespeichert) + "/" + wer);
    }
    auto r = Env().Post("dashboard/deletedashboard", {{"id", "1"}}, "drei");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/html/dashboards/dashboards");
    // Dashboard 2 is protected, so this deletion needs "vier"; the same request by "drei" is
    // refused in RefusalsChangeNothing.
    auto a = Env().Post("dashboard/deletedashboard", {{"id", "2"}}, "vier");
    EXPECT_EQ(a.Status, 302);
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM vyxweb_dashboards WHERE ID IN (1, 2)"), "0");
    // The cards go with their dashboard: two empty lists leave just the separator. Dashboard 3
    // keeps its card, which shows that the deletion is limited to the given ID.
    EXPECT_EQ(Karten(1) + "|" + Karten(2), "|");
    EXPECT_EQ(Karten(3), "300:11@1");
}

} // namespace
