// What the rooms register: the names of their actions, their rows of the route table in the table of
// order, and their menu entries in the menu's order.
#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/routes.h"
#include "httptestenv.h"

using namespace vyx;

namespace {

// The action table of the logged-in states: every name a room must register, and no other.
const char* const kActionTable[] = {
    "abmelden",
    "einsatzimport",
    "2fa_verify",
    "2fa_setup",
    "2fa_cansetup",
    "usersettings/save",
    "einsatzmittel/setstatus",
    "einsatzmittel/editeinsatzmittel",
    "einsatzmittel/setempos",
    "drohnen/savemission",
    "drohnen/startflug",
    "drohnen/landeflug",
    "drohnen/closemission",
    "lage/selectlage",
    "lage/addlage",
    "lage/editlage",
    "lage/closelage",
    "lage/reopenlage",
    "vyxcommand/neuenachricht/senden",
    "vyxcommand/addtag",
    "vyxcommand/removetag",
    "vyxcommand/addsichtung",
    "vyxcommand/bearbeitungsstatus",
    "vyxcommand/savenachrichtanhang",
    "vyxcommand/importexternenachricht",
    "vyxcommand/removeeinsatzfromlage",
    "vyxcommand/addeinsatztolage",
    "vyxcommand/closeexternenachricht",
    "vyxcommand/reopenexternenachricht",
    "vyxcommand/savezusatzfunktionen",
    "vyxcommand/savelagefreigabe",
    "dashboard/addcard",
    "dashboard/deletecard",
    "dashboard/movecard",
    "dashboard/deletedashboard",
    "dashboard/adddashboard",
    "wachbetrieb/saveereignis",
    "wachbetrieb/savewachbuch",
    "wachbetrieb/savewacheinteilung",
    "uhs/saveuhspatient",
    "uhs/saveuhstransport",
    "uhs/patiententlassen",
    "uhs/entlassungstornieren",
    "uhs/savebagatelle",
    "uhs/savepatientenverlauf",
    "uhs/Wiederaufnahme",
    "unwetter/savesichtung",
    "manv/savemanvpatient",
    "manv/savepatientenverlauf",
    "manv/assignivenamanv",
    "manv/ivenamanvzuweisung",
    "manv/savemanvschnellerfassung",
    "helfer/savehelfer",
    "helfer/helferentlassen",
    "helfer/neuaufnahme",
    "erinnerungen/saveerinnerung",
    "erinnerungen/erinnerungquittieren",
    "lagekarte/savelagekartenelement",
    "lagekarte/deletemapelement",
    "lagekarte/createlagekartenlayer",
    "lagekarte/copysynclayer",
    "lagekarte/deletelagekartenlayer",
    "lagekarte/savehistorie",
    "kurzlage/savekurzlage",
    "lagebild/savemanuelledaten",
    "lagebild/closemanuelledaten",
    "aufgaben/create",
    "aufgaben/setstatus",
    "aufgaben/setkommentar",
    "aufgaben/setfunktion",
    "aufgaben/delete",
    "checklisten/create",
    "checklisten/setstatus",
    "checklisten/setkommentar",
    "checklisten/close",
    "wiki/savewiki",
    "wiki/file_upload",
    "betreuung/savebetrpatient",
    "betreuung/betrpatiententlassen",
    "betreuung/saveabwesenheit",
    "betreuung/deleteabwesenheit",
    "betreuung/savebetroffenerverlauf",
    "llm/status",
    "llm/list",
    "llm/get",
    "llm/new",
    "llm/send",
    "llm/rename",
    "llm/delete",
    "llm/commands_list",
    "llm/commands_get",
    "llm/tasks/list",
    "llm/tasks/get",
    "llm/tasks/start",
    "abschnittsverwaltung/saveeinsatzleitung",
    "abschnittsverwaltung/createea",
    "abschnittsverwaltung/editea",
    "abschnittsverwaltung/closeea",
    "abschnittsverwaltung/createua",
    "abschnittsverwaltung/editua",
    "abschnittsverwaltung/closeua",
    "abschnittsverwaltung/addeinsatz",
    "abschnittsverwaltung/addeinsatzmittelauseinsatz",
    "abschnittsverwaltung/removeeinsatz",
    "abschnittsverwaltung/addem",
    "abschnittsverwaltung/removeem",
    "abschnittsverwaltung/saveressource",
    "abschnittsverwaltung/closeressource",
    "abschnittsverwaltung/saveschaden",
    "abschnittsverwaltung/closeschaden",
    "abschnittsverwaltung/vorlageanwenden",
    "user/changepassword",
    "user/canchangepassword",
    "einsatz/saveeinsatzleitung",
    "einsatz/createabschnitt",
    "einsatz/createabschnittebyvorlage",
    "einsatz/createunterabschnitt",
    "einsatz/editabschnitt",
    "einsatz/deleteabschnitt",
    "einsatz/saveressource",
    "einsatz/saveschaden",
    "einsatz/dispoeinsatzmittel",
    "einsatz/saveeinsatzFotos",
    "einsatz/saveetbeintrag",
    "einsatz/saveeinsatz",
    "einsatz/savemassnahme",
    "einsatz/saverueckmeldung",
    "einsatz/removeeinsatzmittel",
    "einsatz/closeeinsatz",
    "einsatz/setstatus",
    "einsatz/helferschnellerfassung",
    "einsatz/savehelfer",
    "einsatz/deletehelfer",
    "einsatz/savepatient",
    "einsatz/deletepatient",
    "einsatz/setabschnittpos",
    "einsatz/setpos",
    "einsatz/addeinsatzfreigabe",
};

// The actions this system adds to the table for its pages.
const char* const kOwnActions[] = {
    "uhs/entlassungsprotokoll", // the stations' discharge protocol of a patient
};

// The tests share one started server and only read what its start has registered, apart from their
// attempts to register strangers, which must be refused. They need no order among themselves.
class Registrations : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. release() hands the server over to the static
    // pointer, so nothing but TearDownTestSuite frees it. A failed start leaves null here, which
    // is why each test asserts the pointer first.
    static void SetUpTestSuite() { Server = test::StartFixtureServer().release(); }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also holds after a failed start.
        delete Server;
        Server = nullptr;
    }
    static test::TTestServer* Server;
};
// A static member that is only declared in the class needs this one definition outside it, or the
// program does not link.
test::TTestServer* Registrations::Server = nullptr;

} // namespace

// Compares both directions, so a forgotten registration and an unlisted one each fail with the
// names concerned. A new action therefore needs its entry in one of the two lists above.
TEST_F(Registrations, TheRoomsRegisterExactlyTheNamesOfTheActionTable) {
    ASSERT_TRUE(Server);
    std::vector<std::string> table;
    // The table keeps some capitals, as in "uhs/Wiederaufnahme", while the registered names are
    // compared in lower case. Without this step such a name would be reported twice, once as
    // missing and once as extra.
    for (const char* name : kActionTable) table.push_back(Utf8LowerCase(name));
    // Counted before the own actions join, so an entry lost from or added to the table by mistake
    // is noticed even if the registrations changed along with it.
    ASSERT_EQ(table.size(), 138u);
    // These names are taken as written, so they must be entered in lower case.
    for (const char* name : kOwnActions) table.push_back(name);
    // set_difference needs both ranges in the same ascending order. The table is sorted here; the
    // registered names are used as they come, so RegisteredActionNames has to return them sorted.
    std::sort(table.begin(), table.end());
    const std::vector<std::string> registered = RegisteredActionNames();
    std::vector<std::string> missing, extra;
    // Repeated names are matched one for one: a name that stands twice in the table and is
    // registered once would still appear in `missing`, and one registered twice would appear in
    // `extra`.
    std::set_difference(table.begin(), table.end(), registered.begin(), registered.end(),
                        std::back_inserter(missing));
    std::set_difference(registered.begin(), registered.end(), table.begin(), table.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{}) << "in der Tabelle, von keinem Raum registriert";
    EXPECT_EQ(extra, std::vector<std::string>{}) << "registriert, nicht in der Tabelle";
}

// The vectors are compared element by element, so two rows that changed places fail the test just
// as a missing one does.
TEST_F(Registrations, EachRoomFillsItsRowsOfTheRouteTableInTheTableOfOrder) {
    ASSERT_TRUE(Server);
    std::vector<std::string> registered;
    for (const TRouteRow* row : RegisteredRoutes()) registered.push_back(row->Name);
    // the core answers "html", "public", "favicon" and "file" itself
    EXPECT_EQ(
        registered,
        (std::vector<std::string>{
            "action",        "session",    "jwt_ext",         "jwt_api",       "jwt_command", "jwt",
            "oidc_callback", "oidc_start", "oidc_funktionen", "oidc_anmelden", "api",         "usersettings",
            "json",          "develop",    "dashboard",       "report",        "tz",          "lagekarte",
            "tiles",         "wiki",       "custom",          "einsatzexport", "einsatzfoto"}));
    // The 23 names above and the four that the core answers itself make 27. A new route changes
    // this number, and the list as well if a room registers it.
    EXPECT_EQ(RouteOrder().size(), 27u);
    // The row is complete, with name, match and handler, so that the unknown name is the only
    // reason left to refuse it.
    TRouteRow stranger;
    stranger.Name = "fremd";
    stranger.Match = PathStarts("/fremd");
    stranger.Handler = [](TRequestInfo&, TResponseInfo&, TSession*) {};
    // EXPECT_THROW also accepts classes derived from std::logic_error. The refused row must leave
    // no trace, because the registrations are shared by the whole process.
    EXPECT_THROW(RegisterRoute(stranger), std::logic_error);
}

// Checks the whole menu as one sequence, so the place of an entry counts as much as its text,
// page, link and rights.
TEST_F(Registrations, TheRoomsFillTheMenuInItsOrder) {
    ASSERT_TRUE(Server);
    using TEntry = std::tuple<std::string, std::string, std::string, std::string, int>;
    // Tuples bring their own comparison and can be printed by the test library, so a difference
    // shows the entries themselves and the menu type needs no operator for it.
    std::vector<TEntry> menue;
    for (const TMenuePunkt& p : MenuePunkte())
        menue.emplace_back(p.Gruppe, p.Text, p.Seite, p.Link, p.AdminRechte);
    // The fields stand in the order group, text, page, link, admin rights. An empty link means
    // that the entry sets none of its own. Only the two entries under "Verwaltung" ask for rights,
    // 5 and 1; the others have 0. A new menu entry must be added here at its exact place.
    const std::vector<TEntry> expected = {
        {"Einsätze", "Offene Einsätze", "einsatz/einsatzliste", "", 0},
        {"Einsätze", "Geschlossene Einsätze", "einsatz/geschlossen", "", 0},
        {"Einsätze", "Neuer Einsatz", "einsatz/neu", "", 0},
        {"Einsätze", "Abschnittsverwaltung", "abschnittsverwaltung/abschnittsverwaltung", "", 0},
        {"Einsätze", "Checklisten", "einsatz/checklisten", "einsatz/auswahl?ziel=checklisten", 0},
        {"Einsätze", "MANV", "manv/manveinsatz", "einsatz/auswahl?ziel=manv", 0},
        {"Einsätze", "Unwetter", "unwetter/unwettereinsaetze", "", 0},
        {"Einsätze", "Drohnen", "drohnen/drohnen", "einsatz/auswahl?ziel=drohnen", 0},
        {"Lage", "Lagen", "lage/lagen", "", 0},
        {"Lage", "Nachrichten", "lage/nachrichten", "", 0},
        {"Lage", "Erinnerungen", "lage/erinnerungen", "", 0},
        {"Lage", "Lagebild", "lage/lagebild", "", 0},
        {"Lage", "Kurzlage", "lage/kurzlage", "", 0},
        {"Lage", "Karte", "map/map", "", 0},
        {"Lage", "Dashboards", "dashboards/dashboards", "", 0},
        {"Dienst", "Stationen (UHS)", "uhs/uebersicht", "", 0},
        {"Dienst", "Helferregistrierung", "helferregistrierung/helferregistrierung", "", 0},
        {"Dienst", "Helfer im Einsatz", "helfereinsatz/helfereinsatz", "einsatz/auswahl?ziel=helfer", 0},
        {"Dienst", "Wachbuch", "wachbuch/wachbuch", "", 0},
        {"Dienst", "Wacheinteilung", "wacheinteilung/wacheinteilung", "", 0},
        {"Dienst", "Ereignisse", "ereignisse/ereignisse", "", 0},
        {"Wissen", "Wiki", "wiki/wiki", "/wiki/show/start:index", 0},
        {"Verwaltung", "Sitzungen", "verwaltung/sitzungen", "", 5},
        {"Verwaltung", "Einstellungen der Benutzerstufe", "verwaltung/einstellungen", "", 1},
        {"Konto", "Kennwort ändern", "kennwort", "", 0},
        {"Konto", "Zweiter Faktor", "2fa_password", "", 0},
    };
    EXPECT_EQ(menue, expected);
    // The group "Lage" exists, but the text and page are not in the menu's order: a known group
    // alone does not let an entry in.
    EXPECT_THROW(RegisterMenuePunkt({"Lage", "Fremd", "fremd/seite", ""}), std::logic_error);
}
