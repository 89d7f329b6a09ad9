// The shipped pages of the modules render for a staff user, with their SQL tags expanded, and their
// actions are in the rights of the staff levels.
#include <gtest/gtest.h>

#include "auth/rechte.h"
#include "modulenv.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

TEST(ModulSeiten, RenderWithTheirData) {
    auto& env = TModulEnv::Get();
    // The database is shared with the other tests of the binary, so rows they left are removed
    // before the fixed IDs 1 and 5 are inserted.
    TruncateTables({"einsaetze", "checklisten", "checklisten_inhalt", "vyxweb_dashboards", "kurzlage",
                    "abschnittsverwaltung"});
    ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n"
        "INSERT INTO checklisten (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (1, 5, 'Erstmaßnahmen');\n"
        "INSERT INTO checklisten_inhalt (CHECKLISTEN_ID, BEZEICHNUNG, NUMMER) VALUES (1, 'Erkunden', 1);\n"
        "INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED) VALUES (1, 'Lagetisch', 0);\n"
        "INSERT INTO kurzlage (BENUTZER, INHALT, FARBTYP) VALUES ('admin', 'Alles ruhig', 'SUCCESS');\n"
        "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT) VALUES ('EA', 'Nordabschnitt', -1)");
    // Inhalt is text the page must contain. Where it comes from the rows above, as "Erkunden" for
    // the checklist of operation 5, it also proves that the query ran; "Wert erfassen" and "Neue
    // Erinnerung" are in none of those rows.
    struct {
        const char* Pfad;
        const char* Inhalt;
    } seiten[] = {
        {"/html/abschnittsverwaltung/abschnittsverwaltung", "Nordabschnitt"},
        {"/html/lage/lagebild", "Wert erfassen"},
        {"/html/lage/erinnerungen", "Neue Erinnerung"},
        {"/html/lage/kurzlage", "kurzlage-success"},
        {"/html/einsatz/checklisten?einsatznummer=5", "Erkunden"},
        {"/html/dashboards/dashboards", "Lagetisch"},
        {"/html/dashboards/dashboard?id=1", "<h1 class=\"seitentitel\">Lagetisch</h1>"},
    };
    for (auto& s : seiten) {
        auto r = env.Get(s.Pfad, "drei");
        EXPECT_EQ(r.Status, 200) << s.Pfad << r.Body.substr(0, 400);
        EXPECT_NE(r.Body.find(s.Inhalt), std::string::npos) << s.Pfad << r.Body;
        // An SQL tag that was not expanded would still stand in the body in this spelling.
        EXPECT_EQ(r.Body.find("<SQL"), std::string::npos) << s.Pfad;
    }
    // Asks the rights directly, without a request: three levels by eight actions, 24 pairs, each
    // of which must be allowed. The admin level of a user plays no part in this check.
    for (const char* level : {"default", "admin", "abschnitt"})
        for (const char* action :
             {"abschnittsverwaltung/vorlageanwenden", "lagebild/savemanuelledaten",
              "erinnerungen/erinnerungquittieren", "checklisten/close", "kurzlage/savekurzlage",
              "dashboard/movecard", "dashboard/deletedashboard", "usersettings/save"})
            EXPECT_TRUE(GetActionRight(level, action)) << level << " " << action;
    // The level "dashboard" shows dashboards but changes nothing.
    EXPECT_FALSE(GetActionRight("dashboard", "dashboard/addcard"));
}
