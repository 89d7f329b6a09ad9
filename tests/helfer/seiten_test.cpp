// The pages the actions lead back to: each one renders for a staff user and shows what was saved.
#include <gtest/gtest.h>

#include "support/einsatzenv.h"
#include "support/testdb.h"

using namespace vyx;
using test::Fehler;

// Saves one record through each of six form actions, adds a severe-weather incident by SQL, then
// fetches seven pages and looks for the saved text in their HTML. The pages read what the first
// half stored, so the saves must come first.
TEST(HelferSeiten, PagesShowTheirRows) {
    auto& env = test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode);
    test::TruncateTables({"helfer", "helfer_registrierung", "ereignisse", "wachbuch", "drohnen_missionen"});
    // Only numbers from 100 up are removed, because the actions below refer to incident 5.
    test::ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER >= 100");
    test::ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (100, 'Unwetter', 'Baum "
        "auf Straße')");
    // The name carries a tag on purpose: "Registriert<b>" must come back as
    // "Registriert&lt;b&gt;", which shows that the page escapes it.
    for (auto [action, felder] : std::initializer_list<std::pair<const char*, test::TFormFields>>{
             {"helfer/savehelfer", {{"name", "Registriert<b>"}}},
             {"einsatz/savehelfer", {{"einsatznummer", "5"}, {"name", "Eingesetzt"}}},
             {"wachbetrieb/saveereignis",
              {{"BEZEICHNUNG", "Stadtfest"}, {"info_pfad", "https://fest.example"}}},
             {"wachbetrieb/savewachbuch", {{"eintrag", "Tor geschlossen"}}},
             {"wachbetrieb/savewacheinteilung", {{"wert1_3", "Wachführer Kraus"}}},
             {"drohnen/savemission", {{"einsatznummer", "5"}, {"rufname", "Drohne 7"}}},
         }) {
        auto r = env.Action(action, felder);
        // A failed save stops the test here, since its page could not show the row.
        ASSERT_TRUE(r.Status == 200 || r.Status == 302) << action << ": " << Fehler(r);
    }
    struct TSeite {
        const char* Pfad;
        const char* Inhalt;
    } seiten[] = {
        {"/html/helferregistrierung/helferregistrierung", "Registriert&lt;b&gt;"},
        {"/html/helfereinsatz/helfereinsatz?einsatznummer=5", "Eingesetzt"},
        {"/html/unwetter/unwettereinsaetze", "Baum auf Straße"},
        {"/html/ereignisse/ereignisse", "href=\"https://fest.example\""},
        {"/html/wachbuch/wachbuch", "Tor geschlossen"},
        {"/html/wacheinteilung/wacheinteilung", "value=\"Wachführer Kraus\""},
        {"/html/drohnen/drohnen?einsatznummer=5", "Drohne 7"},
    };
    for (const TSeite& s : seiten) {
        auto r = env.Get(s.Pfad);
        EXPECT_EQ(r.Status, 200) << s.Pfad << ": " << Fehler(r);
        // The text is searched in the raw body, so expectations hold escaped text or whole
        // attributes.
        EXPECT_NE(r.Body.find(s.Inhalt), std::string::npos) << s.Pfad;
    }
}
