// Checklists of an incident: copied from templates, worked through and closed.
#include <gtest/gtest.h>

#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Works through the checklists of an incident over HTTP: creating them from template rows, setting
// status and comment of items, closing them, and the refusals in between. SetUp seeds the
// incidents and the template items; Anlegen then creates a checklist and returns its id, and Punkt
// finds the items copied into it, whose ids the later posts need. Each post also names the
// incident, and the tests check that it is open and that the checklist belongs to it. Results are
// read from the database as well as from the answer.
class Checklisten : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables({"checklisten", "checklisten_inhalt", "checklisten_eintraege", "einsaetze"});
        // Template 1 has one item with all fields and one with an empty type and NULL for link and
        // number, so that a copy shows the defaults. Template 2 exists to prove that its item
        // stays out of copies of template 1, and to give another checklist an item.
        ExecScript(
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert'), (6, 'Erfasst'), (7, "
            "'Geschlossen');\n"
            "INSERT INTO checklisten_eintraege (CHECKLISTEN_ID, TEXT, TYP, LINK, NUMMER) VALUES "
            "(1, 'Lage erkunden', '2', 'http://x', 1), (1, 'Kräfte nachfordern', '', NULL, NULL), "
            "(2, 'Anderes', '1', NULL, 1)");
    }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    // The answer is the bare id as text, not JSON, so it can go straight into queries and later
    // posts.
    static std::string Anlegen(const TFelder& f) {
        auto r = Env().Post("checklisten/create", f);
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Body;
    }
    // Counts from 1 in the order of the ids: nr 2 becomes "LIMIT 1, 1", which skips one row and
    // takes one. With nr 0 the offset would be -1, which the database rejects.
    static std::string Punkt(const std::string& checkliste, int nr) {
        return Wert("SELECT ID FROM checklisten_inhalt WHERE CHECKLISTEN_ID = " + checkliste +
                    " ORDER BY ID LIMIT " + std::to_string(nr - 1) + ", 1");
    }
};

TEST_F(Checklisten, CreatedFromATemplate) {
    std::string id = Anlegen({{"inhalt_id", "1"}, {"einsatznummer", "5"}, {"bezeichnung", "Erstmaßnahmen"}});
    EXPECT_EQ(id, Wert("SELECT MAX(ID) FROM checklisten"));
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', EINSATZNUMMER, BEZEICHNUNG, ADD_USER) FROM checklisten"),
              "5|Erstmaßnahmen|admin");
    // The second item shows the defaults: the empty type becomes 1 and the missing number -1,
    // while the link stays NULL. It is wrapped in IFNULL because CONCAT_WS would drop it and the
    // line would read as if a column were missing.
    EXPECT_EQ(
        Wert("SELECT GROUP_CONCAT(CONCAT_WS('|', BEZEICHNUNG, TYP, IFNULL(LINK, '-'), NUMMER) ORDER BY ID "
             "SEPARATOR ';') FROM checklisten_inhalt WHERE CHECKLISTEN_ID = " +
             id),
        "Lage erkunden|2|http://x|1;Kräfte nachfordern|1|-|-1");
    // Without a template, or with one without items: a checklist without items.
    for (const char* vorlage : {"", "99"}) {
        std::string leer = Anlegen({{"inhalt_id", vorlage}, {"einsatznummer", "5"}, {"bezeichnung", "Leer"}});
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM checklisten_inhalt WHERE CHECKLISTEN_ID = " + leer), "0");
    }
}

TEST_F(Checklisten, WorkedThroughAndClosed) {
    std::string id = Anlegen({{"inhalt_id", "1"}, {"einsatznummer", "5"}, {"bezeichnung", "A"}});
    std::string p1 = Punkt(id, 1), p2 = Punkt(id, 2);
    EXPECT_EQ(Env()
                  .Post("checklisten/setstatus", {{"id", p1}, {"status", "erledigt"}, {"einsatznummer", "5"}})
                  .Status,
              200);
    // Takes the status back with an empty value, as another login. This replaces the "erledigt"
    // set by "admin" just before.
    EXPECT_EQ(Env()
                  .Post("checklisten/setstatus", {{"id", p1}, {"status", ""}, {"einsatznummer", "5"}}, "vier")
                  .Status,
              200);
    // Clearing the status still records who did it and when, so DONE_USER and DONE_TIME mean the
    // last change and not completion. The status is an empty string here; NULL would make the
    // whole CONCAT NULL.
    EXPECT_EQ(Wert("SELECT CONCAT(STATUS, '/', DONE_USER, '/', DONE_TIME IS NOT NULL) FROM "
                   "checklisten_inhalt WHERE ID "
                   "= " +
                   p1),
              "/vier/1");
    EXPECT_EQ(
        Env()
            .Post("checklisten/setkommentar", {{"id", p2}, {"kommentar", "läuft"}, {"einsatznummer", "5"}})
            .Status,
        200);
    EXPECT_EQ(Wert("SELECT KOMMENTAR FROM checklisten_inhalt WHERE ID = " + p2), "läuft");
    // Closed by "drei", who did not create the checklist; CLOSE_USER has to name this login and
    // not "admin".
    auto c = Env().Post("checklisten/close", {{"id", id}, {"einsatznummer", "5"}}, "drei");
    EXPECT_EQ(c.Status, 200);
    EXPECT_EQ(c.Body, "");
    EXPECT_EQ(
        Wert("SELECT CONCAT(CLOSE_USER, '/', CLOSE_TIME IS NOT NULL) FROM checklisten WHERE ID = " + id),
        "drei/1");
    const char* kZu =
        "Keine Berechtigung: Die Checkliste ist bereits abgeschlossen und kann nicht mehr geändert werden.";
    // All three writing actions are tried on the closed checklist, by the same login that closed
    // it. It gets no exception, and a second close is refused like the edits.
    for (auto& [action, f] : std::vector<std::pair<std::string, TFelder>>{
             {"setstatus", {{"id", p1}, {"status", "x"}, {"einsatznummer", "5"}}},
             {"setkommentar", {{"id", p2}, {"kommentar", "x"}, {"einsatznummer", "5"}}},
             {"close", {{"id", id}, {"einsatznummer", "5"}}},
         }) {
        auto r = Env().Post("checklisten/" + action, f, "drei");
        EXPECT_EQ(r.Status, 403) << action;
        EXPECT_EQ(ErrorPageText(r), kZu) << action;
    }
    EXPECT_EQ(Wert("SELECT CONCAT(STATUS, '/', KOMMENTAR) FROM checklisten_inhalt WHERE ID = " + p2),
              "<NULL>");
    EXPECT_EQ(Wert("SELECT CLOSE_USER FROM checklisten WHERE ID = " + id), "drei");
}

TEST_F(Checklisten, AnItemMustBelongToTheIncident) {
    // Gives incident 5 a checklist of its own, so the refusals below cannot come from an incident
    // without any.
    std::string a = Anlegen({{"inhalt_id", "1"}, {"einsatznummer", "5"}, {"bezeichnung", "A"}});
    std::string b = Anlegen({{"inhalt_id", "2"}, {"einsatznummer", "6"}, {"bezeichnung", "B"}});
    const char* kFremd = "Keine Berechtigung: Die Checkliste gehört nicht zu diesem Einsatz.";
    // Each request names the open incident 5 but an item or checklist of incident 6, or the id
    // 4711, which does not exist. Both get the same message, so the answer does not reveal whether
    // an id exists elsewhere.
    for (auto& [action, f] : std::vector<std::pair<std::string, TFelder>>{
             {"setstatus", {{"id", Punkt(b, 1)}, {"status", "x"}, {"einsatznummer", "5"}}},
             {"setkommentar", {{"id", Punkt(b, 1)}, {"kommentar", "x"}, {"einsatznummer", "5"}}},
             {"setstatus", {{"id", "4711"}, {"status", "x"}, {"einsatznummer", "5"}}},
             {"close", {{"id", b}, {"einsatznummer", "5"}}},
             {"close", {{"id", "4711"}, {"einsatznummer", "5"}}},
         }) {
        auto r = Env().Post("checklisten/" + action, f);
        EXPECT_EQ(r.Status, 403) << action;
        EXPECT_EQ(ErrorPageText(r), kFremd) << action;
    }
    // Counts over all checklists, so a write that landed on the wrong row would be noticed too.
    EXPECT_EQ(
        Wert("SELECT COUNT(*) FROM checklisten_inhalt WHERE STATUS IS NOT NULL OR KOMMENTAR IS NOT NULL"),
        "0");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM checklisten WHERE CLOSE_TIME IS NOT NULL"), "0");
    (void)a;
}

TEST_F(Checklisten, BadInputAndClosedIncidents) {
    // Has to come before the incident is closed, because create is refused for a closed one.
    std::string a = Anlegen({{"inhalt_id", "1"}, {"einsatznummer", "5"}, {"bezeichnung", "A"}});
    // Written in lower case, while SetUp stores 'Geschlossen' for incident 7. Both spellings have
    // to count as closed in the cases below.
    ExecScript("UPDATE einsaetze SET STATUS = 'geschlossen' WHERE EINSATZNUMMER = 5");
    // A missing incident number gives 500, a malformed or overlong parameter 400 and a closed
    // incident 403. The last two cases name the open incident 6 to get past the check for closed
    // ones. The item in the very last case belongs to incident 5, yet the answer is about the
    // length: 51 characters against a limit of 50 are refused before ownership is looked at.
    struct {
        const char* Action;
        TFelder Felder;
        int Status;
        const char* Fehler;
    } cases[] = {
        {"create", {{"inhalt_id", "1"}, {"bezeichnung", "X"}}, 500, "Einsatznummer ist erforderlich."},
        {"setstatus", {{"id", Punkt(a, 1)}, {"status", "x"}}, 500, "Einsatznummer ist erforderlich."},
        {"create",
         {{"einsatznummer", "6x"}, {"bezeichnung", "X"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"create",
         {{"einsatznummer", "7"}, {"bezeichnung", "X"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"create",
         {{"einsatznummer", "6"}, {"inhalt_id", "1;2"}},
         400,
         "Ungültiger Aufruf: Vorlagen-ID nicht korrekt"},
        {"create",
         {{"einsatznummer", "6"}, {"bezeichnung", std::string(201, 'c')}},
         400,
         "Ungültiger Aufruf: Text zu lang für bezeichnung (höchstens 200 Zeichen)"},
        {"setstatus",
         {{"id", Punkt(a, 1)}, {"status", "x"}, {"einsatznummer", "5"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"setkommentar",
         {{"id", Punkt(a, 1)}, {"kommentar", "x"}, {"einsatznummer", "5"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"close",
         {{"id", a}, {"einsatznummer", "5"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"setstatus",
         {{"id", "eins"}, {"status", "x"}, {"einsatznummer", "6"}},
         400,
         "Ungültiger Aufruf: ID nicht korrekt"},
        {"setstatus",
         {{"id", Punkt(a, 1)}, {"status", std::string(51, 's')}, {"einsatznummer", "6"}},
         400,
         "Ungültiger Aufruf: Text zu lang für status (höchstens 50 Zeichen)"},
    };
    for (auto& c : cases) {
        // Sent without a login name, so as "admin": a closed incident refuses administrators too.
        auto r = Env().Post("checklisten/" + std::string(c.Action), c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Action << " " << c.Fehler;
        EXPECT_EQ(ErrorPageText(r), c.Fehler) << c.Action;
    }
    // The one checklist is the one created at the start, so none of the refused create calls left
    // a row behind.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM checklisten"), "1");
    EXPECT_EQ(
        Wert("SELECT COUNT(*) FROM checklisten_inhalt WHERE STATUS IS NOT NULL OR KOMMENTAR IS NOT NULL"),
        "0");
}

} // namespace
