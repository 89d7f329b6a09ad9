// A dashboard in headless Chromium: the page loads the card fragment, a card moves back through its menu,
// and a card is added from the side panel.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
// Seeds one user, one incident and one dashboard with two cards, then lets both tests click
// through that same dashboard. The data is written once for the suite, so a card moved, added or
// removed by one test is still so for the next; a new test must not expect the seeded order. Both
// tests log in through the form, open dashboard 1 with incident 5 and compare the cards on the
// page through Titel.
class BrowserDashboard : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "vyxweb_dashboards", "vyxweb_dashboard_elements",
                              "vyxweb_dashboard_templates"});
        // Templates 1 and 2 are placed on the dashboard at POS 1 and 2; template 3 gets no element
        // row, which leaves it free to be added from the side panel. The password is stored as the
        // hash of user name and password, so both must match what the tests type at login.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Lagedienst', '" +
            HashPassword("Lagedienst", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW 1', '', NULL, 1, '0');\n"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (5, 'Alarmiert', 'B 3');\n"
            "INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED) VALUES (1, 'Lagetisch', 0);\n"
            "INSERT INTO vyxweb_dashboard_templates (ID, TITLE, HEIGHT, WIDTH, EINSATZBEZUG, HTML) VALUES "
            "(1, 'Einsätze', 1, 2, 1, '<ul><SQL query=\"SELECT STICHWORT FROM einsaetze ORDER BY 1\"><li "
            "class=\"stichwort\">%STICHWORT%</li></SQL></ul>'), (2, 'Funk', 1, 1, 0, '<p>Kanal 3</p>'), "
            "(3, 'Wetter', 1, 1, 0, '<p>Sturm</p>');\n"
            "INSERT INTO vyxweb_dashboard_elements (DASHBOARD_ID, TEMPLATE_ID, POS) VALUES (1, 1, 1), (1, 2, "
            "2)");
        StartBrowsers();
    }
    // Joins the card titles in page order with '|', so one string comparison checks titles, number
    // and order together, as in "Einsätze *|Funk". A dashboard without cards gives an empty
    // string.
    std::string Titel() {
        return Driver
            ->Execute("return [...document.querySelectorAll('#dashboard .card-title')].map(e => "
                      "e.textContent).join('|');")
            .get<std::string>();
    }
};

} // namespace

TEST_F(BrowserDashboard, CardsAreShownMovedAndAdded) {
    Driver->Navigate(Base + "/");
    Driver->Type("#benutzer", "Lagedienst");
    Driver->Type("#passwort", "Lage#2024");
    Driver->Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();

    Driver->Navigate(Base + "/html/dashboards/dashboard?id=1&einsatznummer=5");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Lagetisch"));
    // The card whose template has EINSATZBEZUG 1 is expected with " *" after its title, the one
    // with 0 without it.
    ASSERT_TRUE(Driver->WaitFor([&] { return Titel() == "Einsätze *|Funk"; })) << Titel();
    // The template holds a query and a %STICHWORT% placeholder; "B 3" is the keyword of the seeded
    // incident, so the query has run and its row was filled in.
    EXPECT_EQ(Driver->Text(".stichwort"), "B 3");

    // The menu of the first card: back by one.
    auto menue = Driver->FindAll("#dashboard [data-bs-toggle=dropdown]");
    // Two cards give two menus. The size is asserted before indexing, because a missing element
    // would otherwise be read past the end of the vector.
    ASSERT_EQ(menue.size(), 2u);
    Driver->Click(menue[0]);
    // The .show class narrows the search to the menu just opened; without it the entries of the
    // other card's menu would be counted too.
    auto hinten = Driver->FindAll("#dashboard .dropdown-menu.show a");
    ASSERT_EQ(hinten.size(), 3u);
    EXPECT_EQ(Driver->Text(hinten[1]), "Nach hinten");
    Driver->Click(hinten[1]);
    EXPECT_TRUE(Driver->WaitFor([&] { return Titel() == "Funk|Einsätze *"; })) << Titel();

    // The add button opens the side panel; a template becomes the last card.
    Driver->Click("#dashboard [data-bs-target='#offcanvasAddCard']");
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#offcanvasAddCard")));
    Driver->Click("#offcanvasAddCard [data-card='3']");
    EXPECT_TRUE(Driver->WaitFor([&] { return Titel() == "Funk|Einsätze *|Wetter"; })) << Titel();
    test::SaveShot(*Driver, "dashboard");
    // A card already on the dashboard is refused with the server's message.
    Driver->Click("#offcanvasAddCard [data-card='2']");
    // The panel is not opened again for this click: it has to stay usable after the previous card
    // was added.
    EXPECT_TRUE(Driver->WaitForText("#meldung",
                                    "Keine Berechtigung: Die Card ist bereits auf dem Dashboard enthalten."));
    auto conn = test::TestConnection();
    // Confirms that the page's order was stored: the move put 2 before 1, the new card 3 came
    // last, and the refused card left no second 2.
    TQuery q(*conn, "SELECT GROUP_CONCAT(TEMPLATE_ID ORDER BY POS) FROM vyxweb_dashboard_elements");
    q.Open();
    EXPECT_EQ(q.Field(0).AsString(), "2,1,3");
}

namespace {
// The card calls of the fragment run from the page's own script and reach no global of the window.
TEST_F(BrowserDashboard, CardCallsStayInsideThePageScript) {
    Driver->Navigate(Base + "/");
    // The browser may still be logged in from the test before; the form is filled in only if it is
    // there, so the test also runs alone.
    if (Driver->Find("#benutzer")) {
        Driver->Type("#benutzer", "Lagedienst");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
    }
    Driver->Navigate(Base + "/html/dashboards/dashboard?id=1&einsatznummer=5");
    // At least two cards, not an exact number: there are three after the test above and two when
    // this one runs alone.
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#dashboard .card-title").size() >= 2u; }));
    EXPECT_EQ(Driver->Execute("return ['MoveCard', 'deleteCard', 'toggleInfoModal'].filter((n) => n in "
                              "window)"),
              nlohmann::json::array());
    // the last card's menu: "Entfernen" removes it
    const std::string vorher = Titel();
    const size_t karten = Driver->FindAll("#dashboard .card-title").size();
    auto menue = Driver->FindAll("#dashboard [data-bs-toggle=dropdown]");
    ASSERT_EQ(menue.size(), karten);
    Driver->Click(menue.back());
    auto punkte = Driver->FindAll("#dashboard .dropdown-menu.show a");
    ASSERT_EQ(punkte.size(), 3u);
    EXPECT_EQ(Driver->Text(punkte[2]), "Entfernen");
    Driver->Click(punkte[2]);
    EXPECT_TRUE(Driver->WaitFor([&] {
        return Driver->FindAll("#dashboard .card-title").size() == karten - 1;
    })) << vorher
        << " / " << Titel();
    // Cutting at the last '|' drops the last title: "Funk|Einsätze *|Wetter" becomes
    // "Funk|Einsätze *". The wait for two cards above ensures that there is a separator to cut at.
    EXPECT_EQ(Titel(), vorher.substr(0, vorher.rfind('|')));
    EXPECT_FALSE(Driver->Displayed(Driver->Element("#meldung")));
}
} // namespace
