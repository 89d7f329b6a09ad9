// The organisation tree of the command post through real HTTP: JSON answers, telegrams, the lock and
// function rules by admin level, filing of incidents and units, and the sector logins it decides.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Drives the organisation tree through HTTP posts and checks the results against the answer, the
// telegrams and the rows in the database. SetUp empties and seeds the tables before each test,
// which then builds its tree with Neu or GesperrterAbschnitt and passes the ids on as "id" or
// "parent" of later calls. Posts without a login name run as "admin"; others are named where
// rights differ. The environment is shared by all tests, so telegram log and sessions outlive a
// test: whoever reads the whole log clears it first, and a changed session value has to be put
// back.
class Abschnittsverwaltung : public ::testing::Test {
protected:
    void SetUp() override {
        // Called for its effect alone: the environment has to exist before the tables are touched.
        TModulEnv::Get();
        TruncateTables({"abschnittsverwaltung", "einsaetze", "einsatzmittel", "standard_abschnitte"});
        // The options table is not emptied as a whole; just the ABSCHN rows go, because
        // saveeinsatzleitung writes those. Incidents 5 and 6 are open and 7 is closed, and the
        // tests refer to them by these numbers.
        ExecScript("DELETE FROM optionen WHERE NAME LIKE 'ABSCHN%';\n"
                   "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert'), (6, 'Erfasst'), "
                   "(7, 'Geschlossen')");
    }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    // Posts and returns the "id" of the JSON answer.
    static int Neu(const std::string& action, const TFelder& felder) {
        auto r = Env().Post("abschnittsverwaltung/" + action, felder);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns int. A failed call therefore continues to the parsing
        // below.
        EXPECT_EQ(r.Status, 200) << r.Body;
        // rfind with start position 0 is a prefix test, so a charset after the media type is
        // accepted.
        EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
        return nlohmann::json::parse(r.Body, nullptr, false).value("id", 0);
    }
    // Locks in a second step: the sector is created open, then edited with gesperrt=1 as "admin".
    // The row it leaves is named "Nord", which LockMatrix relies on to see whether a refused edit
    // changed anything.
    static int GesperrterAbschnitt() {
        int id = Neu("createea", {{"bezeichnung", "Nord"}, {"vyxweb_funktion", "Abschnitt Nord"}});
        EXPECT_EQ(
            Env().Post("abschnittsverwaltung/editea", {{"id", std::to_string(id)}, {"gesperrt", "1"}}).Status,
            200);
        return id;
    }
};

TEST_F(Abschnittsverwaltung, CreateAnswersTheIdAndAnnouncesIt) {
    // Drops what earlier posts and tests left in the log, so that the comparison below sees the
    // telegrams of this one post.
    Env().Telegramme().Clear();
    auto r = Env().Post("abschnittsverwaltung/createea", {{"bezeichnung", "Süd"},
                                                          {"al_rufname", "Florian 1"},
                                                          {"al_kanal", "K 12"},
                                                          {"vyxweb_funktion", "Abschnitt Nord"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The highest id is the row just inserted, as nothing else writes to the table at this moment.
    std::string id = Wert("SELECT MAX(ID) FROM abschnittsverwaltung");
    // Compared as text, including the blank after the colon; a different JSON layout fails here
    // even with the right id.
    EXPECT_EQ(r.Body, "{\"id\": " + id + "}");
    EXPECT_EQ(Env().Telegramme().Telegrams(), std::vector<std::string>{"UPDATE|ABSCHN|EA|" + id});
    // CONCAT_WS leaves out NULL values but keeps empty strings. The two bars after "Florian 1"
    // therefore prove that the missing al_name was stored as an empty string and not as NULL.
    // PARENT -1 marks a node at the top of the tree, and the unique id is checked by its length
    // alone.
    EXPECT_EQ(
        Wert(
            "SELECT CONCAT_WS('|', TYP, BEZEICHNUNG, PARENT, AL_RUFNAME, AL_NAME, AL_KANAL, VYXWEB_FUNKTION, "
            "ADD_USER, LENGTH(UNIQUE_ID)) FROM abschnittsverwaltung WHERE ID = " +
            id),
        "EA|Süd|-1|Florian 1||K 12|Abschnitt Nord|admin|36");

    auto ua =
        Env().PostTelegrams("abschnittsverwaltung/createua", {{"bezeichnung", "Süd 1"}, {"parent", id}});
    std::string uaId = Wert("SELECT MAX(ID) FROM abschnittsverwaltung");
    EXPECT_EQ(ua, std::vector<std::string>{"UPDATE|ABSCHN|UA|" + uaId});
    // A sub-sector without vyxweb_funktion keeps NULL in that column. IFNULL makes this visible,
    // since CONCAT_WS would silently drop the field.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', TYP, PARENT, IFNULL(VYXWEB_FUNKTION, 'ohne')) FROM abschnittsverwaltung "
             "WHERE ID = " +
             uaId),
        "UA|" + id + "|ohne");

    // Without parameters the call still writes all three options, with empty values and VISIBLE 0.
    // The command post has no row of its own in the tree, so its telegram carries -1 in place of
    // an id.
    auto el = Env().PostTelegrams("abschnittsverwaltung/saveeinsatzleitung", {});
    EXPECT_EQ(el, std::vector<std::string>{"UPDATE|ABSCHN|EL|-1"});
    EXPECT_EQ(
        Wert("SELECT GROUP_CONCAT(CONCAT(NAME, '=', WERT, '/', VISIBLE) ORDER BY NAME) FROM optionen WHERE "
             "NAME LIKE 'ABSCHN%'"),
        "ABSCHN_EL=/0,ABSCHN_EREIGNIS=/0,ABSCHN_KANAL=/0");
    auto r2 = Env().Post("abschnittsverwaltung/saveeinsatzleitung", {{"ABSCHN_EL", "Müller"}});
    EXPECT_EQ(r2.Body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Wert("SELECT WERT FROM optionen WHERE NAME = 'ABSCHN_EL'"), "Müller");
}

// Unlocking needs an administrator, however the stored value 0 is written.
TEST_F(Abschnittsverwaltung, LockMatrix) {
    const char* const kGesperrt =
        "Der Abschnitt ist gesperrt und muss von einem Administrator entsperrt werden!";
    // Each row gives the login, the value sent, the expected status and GESPERRT afterwards. For
    // "drei" a value that does not read as the number 1 is refused on a locked sector: "", "00"
    // and "abc" as well as "2" and "-1". " 1" passes because the blank does not change the number.
    // An absent parameter leaves the lock alone, so this login can still rename a locked sector.
    // For administrators "abc" and "" are stored as 0.
    struct {
        const char* Wer;
        const char* Gesperrt; // nullptr: parameter absent
        int Status;
        const char* Danach;
    } cases[] = {
        {"drei", "0", 500, "1"},   {"drei", "", 500, "1"},    {"drei", "00", 500, "1"},
        {"drei", "abc", 500, "1"}, {"drei", "2", 500, "1"},   {"drei", "-1", 500, "1"},
        {"drei", " 1", 200, "1"},  {"drei", "1", 200, "1"},   {"drei", nullptr, 200, "1"},
        {"vier", "0", 200, "0"},   {"vier", "abc", 200, "0"}, {"admin", "", 200, "0"},
    };
    for (auto& c : cases) {
        // A fresh locked sector per case, because a successful unlock or rename would otherwise
        // decide the outcome of the next one.
        int id = GesperrterAbschnitt();
        TFelder f = {{"id", std::to_string(id)}, {"bezeichnung", "Nord neu"}};
        // Leaving the pair out is a different case from sending it empty: "drei" gets 200 without
        // it and 500 with "".
        if (c.Gesperrt) f.push_back({"gesperrt", c.Gesperrt});
        auto r = Env().Post("abschnittsverwaltung/editea", f, c.Wer);
        std::string what = std::string(c.Wer) + " gesperrt=" + (c.Gesperrt ? c.Gesperrt : "(fehlt)");
        EXPECT_EQ(r.Status, c.Status) << what;
        EXPECT_EQ(Wert("SELECT GESPERRT FROM abschnittsverwaltung WHERE ID = " + std::to_string(id)),
                  c.Danach)
            << what;
        // A refused unlock has to drop the whole edit. The new name was sent in the same request
        // and must not be saved while the lock is kept.
        EXPECT_EQ(Wert("SELECT BEZEICHNUNG FROM abschnittsverwaltung WHERE ID = " + std::to_string(id)),
                  c.Status == 200 ? "Nord neu" : "Nord")
            << what;
        if (c.Status == 500) EXPECT_EQ(ErrorPageText(r), kGesperrt) << what;
    }
    // An admin level that is no integer counts as 0.
    {
        int id = GesperrterAbschnitt();
        // Changes the live session of "vier", who may otherwise unlock. With level 0 the same
        // request is refused like one from "drei".
        Env().SetSessionValue("vier", "stufe", "abc");
        auto r = Env().Post("abschnittsverwaltung/editea", {{"id", std::to_string(id)}, {"gesperrt", "0"}},
                            "vier");
        // Put back before the checks, since the session is shared: the closeea by "vier" further
        // down needs level 4 again.
        Env().SetSessionValue("vier", "stufe", "4");
        EXPECT_EQ(r.Status, 500);
        EXPECT_EQ(Wert("SELECT GESPERRT FROM abschnittsverwaltung WHERE ID = " + std::to_string(id)), "1");
    }
    // Closing a locked sector: only an administrator.
    int id = GesperrterAbschnitt();
    auto r = Env().Post("abschnittsverwaltung/closeea", {{"id", std::to_string(id)}}, "drei");
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(ErrorPageText(r), kGesperrt);
    EXPECT_EQ(Wert("SELECT CLOSE_TIME IS NULL FROM abschnittsverwaltung WHERE ID = " + std::to_string(id)),
              "1");
    // The same sector that "drei" could not close. The refusal left it open, so the
    // administrator's call still finds it, and it needs no unlocking first.
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/closeea", {{"id", std::to_string(id)}}, "vier"),
              std::vector<std::string>{"UPDATE|ABSCHN|EA|" + std::to_string(id)});
    // Closing counts as a change too: both user columns name the login that closed the row, not
    // "admin", who created it.
    EXPECT_EQ(Wert("SELECT CONCAT(CLOSE_USER, '/', LASTCHANGE_USER) FROM abschnittsverwaltung WHERE ID = " +
                   std::to_string(id)),
              "vier/vier");
}

TEST_F(Abschnittsverwaltung, OnlyAdministratorsChangeTheFunctionOfANode) {
    // The sector has a function from the start and the sub-sector has none, so the cases below
    // cover both changing a function and setting a first one.
    int ea = Neu("createea", {{"bezeichnung", "Nord"}, {"vyxweb_funktion", "Abschnitt Nord"}});
    int ua = Neu("createua", {{"bezeichnung", "Nord 1"}, {"parent", std::to_string(ea)}});
    std::string eaId = std::to_string(ea), uaId = std::to_string(ua);
    // The cases run in order on the same two rows, so each Danach builds on the case before.
    // Sending an empty function counts as a change and is refused to "drei". Sending the current
    // one is allowed, and the comparison ignores case: "abschnitt nord" passes and is stored as
    // sent, until "vier" replaces it with "ELW". The 403 for the sub-sector shows that setting a
    // first function needs an administrator as well.
    struct {
        const char* Action;
        std::string Id;
        const char* Wer;
        const char* Funktion;
        int Status;
        const char* Danach;
    } cases[] = {
        {"editea", eaId, "drei", "ELW", 403, "Abschnitt Nord"},
        {"editea", eaId, "drei", "", 403, "Abschnitt Nord"},
        {"editea", eaId, "drei", "Abschnitt Nord", 200, "Abschnitt Nord"},
        {"editea", eaId, "drei", "abschnitt nord", 200, "abschnitt nord"}, // the same name for the database
        {"editua", uaId, "drei", "ELW", 403, "<NULL>"},
        {"editea", eaId, "vier", "ELW", 200, "ELW"},
        {"editua", uaId, "admin", "Abschnitt Nord", 200, "Abschnitt Nord"},
    };
    for (auto& c : cases) {
        // al_name goes along in each request, so the accepted cases show that a form sending the
        // unchanged function together with other fields still works for "drei".
        auto r = Env().Post("abschnittsverwaltung/" + std::string(c.Action),
                            {{"id", c.Id}, {"vyxweb_funktion", c.Funktion}, {"al_name", "geändert"}}, c.Wer);
        std::string what = std::string(c.Action) + " " + c.Wer + " " + c.Funktion;
        EXPECT_EQ(r.Status, c.Status) << what << r.Body;
        if (c.Status == 403)
            EXPECT_EQ(ErrorPageText(r),
                      "Keine Berechtigung: Nur Administratoren dürfen die Funktion eines Abschnitts ändern.");
        // Wert returns the text "<NULL>" for an SQL NULL, which is what the sub-sector's row
        // expects after its refused edit.
        EXPECT_EQ(Wert("SELECT VYXWEB_FUNKTION FROM abschnittsverwaltung WHERE ID = " + c.Id), c.Danach)
            << what;
    }
    // Without the parameter the other fields are edited by anybody.
    EXPECT_EQ(Env().Post("abschnittsverwaltung/editua", {{"id", uaId}, {"al_kanal", "K 7"}}, "null").Status,
              200);
    // "null" is the name of a login here. An SQL NULL in LASTCHANGE_USER would turn the whole
    // CONCAT into NULL, and Wert would answer "<NULL>" instead of "K 7/null".
    EXPECT_EQ(
        Wert("SELECT CONCAT(AL_KANAL, '/', LASTCHANGE_USER) FROM abschnittsverwaltung WHERE ID = " + uaId),
        "K 7/null");
}

TEST_F(Abschnittsverwaltung, ClosingChecksTheTypeOfTheRow) {
    // One node of each kind, nested: the resource and the damage hang below the sub-sector, and
    // that below the sector.
    int ea = Neu("createea", {{"bezeichnung", "Nord"}});
    int ua = Neu("createua", {{"bezeichnung", "Nord 1"}, {"parent", std::to_string(ea)}});
    int r = Neu("saveressource", {{"bezeichnung", "Sandsäcke"}, {"parent", std::to_string(ua)}});
    int s = Neu("saveschaden", {{"bezeichnung", "Keller"}, {"parent", std::to_string(ua)}});
    // Each action gets the id of an existing open row of another kind, and the last case an id
    // that does not exist. Both give the same message, so the answer does not tell a wrong kind
    // from an unknown id.
    struct {
        const char* Action;
        int Id;
        const char* Fehler;
    } wrong[] = {
        {"closeea", ua, "Einsatzabschnitt nicht gefunden oder bereits geschlossen"},
        {"closeua", ea, "Unterabschnitt nicht gefunden oder bereits geschlossen"},
        {"closeressource", s, "Ressource nicht gefunden oder bereits geschlossen"},
        {"closeschaden", r, "Schaden nicht gefunden oder bereits geschlossen"},
        {"closeua", 999, "Unterabschnitt nicht gefunden oder bereits geschlossen"},
    };
    for (auto& c : wrong) {
        auto res =
            Env().Post("abschnittsverwaltung/" + std::string(c.Action), {{"id", std::to_string(c.Id)}});
        EXPECT_EQ(res.Status, 500) << c.Action;
        EXPECT_EQ(ErrorPageText(res), c.Fehler);
    }
    // None of the mismatched calls may have closed its row. The loop below depends on this, since
    // it closes the same four rows with the matching actions.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM abschnittsverwaltung WHERE CLOSE_TIME IS NOT NULL"), "0");
    // Works from the leaves up to the sector, so that each row is still open when its own call
    // arrives. The first element spells out std::tuple to give the list its type; the braced ones
    // after it are converted to that type.
    for (auto [action, id, kind] : {std::tuple{"closeschaden", s, "S"},
                                    {"closeressource", r, "R"},
                                    {"closeua", ua, "UA"},
                                    {"closeea", ea, "EA"}})
        EXPECT_EQ(
            Env().PostTelegrams(std::string("abschnittsverwaltung/") + action, {{"id", std::to_string(id)}}),
            std::vector<std::string>{std::string("UPDATE|ABSCHN|") + kind + "|" + std::to_string(id)});
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM abschnittsverwaltung WHERE CLOSE_TIME IS NULL"), "0");
    // Closing is final.
    auto again = Env().Post("abschnittsverwaltung/closeea", {{"id", std::to_string(ea)}});
    EXPECT_EQ(ErrorPageText(again), "Einsatzabschnitt nicht gefunden oder bereits geschlossen");
}

TEST_F(Abschnittsverwaltung, FilingMovesIncidentsAndUnits) {
    int a = Neu("createea", {{"bezeichnung", "A"}}), b = Neu("createea", {{"bezeichnung", "B"}});
    std::string sa = std::to_string(a), sb = std::to_string(b);
    EXPECT_EQ(
        Env().PostTelegrams("abschnittsverwaltung/addeinsatz", {{"einsatznummer", "5"}, {"parent", sa}}),
        std::vector<std::string>{"UPDATE|ABSCHN|EINSATZ|5"});
    // The leading zero is dropped: "05" is incident 5, already filed under A. Filing it under B
    // closes the entry under A and opens a new one, whose id is kept for the removal below.
    int second = Neu("addeinsatz", {{"einsatznummer", "05"}, {"parent", sb}});
    // GROUP_CONCAT joins every open entry, so a second one would show up after a comma. The exact
    // match thus proves both the target and that just one entry is open.
    EXPECT_EQ(
        Wert("SELECT GROUP_CONCAT(CONCAT(PARENT, ':', BEZEICHNUNG)) FROM abschnittsverwaltung WHERE TYP = "
             "'Einsatz' AND CLOSE_TIME IS NULL"),
        sb + ":5");
    // The incident row carries a copy of the open entry's parent. Filing and removing have to keep
    // the two in step.
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = 5"), sb);
    // Removing the older, closed entry leaves the incident where it is; removing the open one clears it.
    std::string first = Wert("SELECT MIN(ID) FROM abschnittsverwaltung WHERE TYP = 'Einsatz'");
    // Removing a closed entry is no error and still announces the incident. ABSCHNITT_ID must stay
    // at B, because it belongs to the newer entry.
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/removeeinsatz", {{"id", first}}),
              std::vector<std::string>{"UPDATE|ABSCHN|EINSATZ|5"});
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = 5"), sb);
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/removeeinsatz", {{"id", std::to_string(second)}}),
              std::vector<std::string>{"UPDATE|ABSCHN|EINSATZ|5"});
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = 5"), "<NULL>");
    // An id of another kind of row closes nothing.
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/removeeinsatz", {{"id", sa}}),
              std::vector<std::string>{"UPDATE|ABSCHN|EINSATZ|"});
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/removeem", {{"id", sa}}),
              std::vector<std::string>{"UPDATE|ABSCHN|EM|"});
    EXPECT_EQ(Wert("SELECT CLOSE_TIME IS NULL FROM abschnittsverwaltung WHERE ID = " + sa), "1");

    // Units: one by one and every unit of an incident.
    auto none = Env().Post("abschnittsverwaltung/addeinsatzmittelauseinsatz",
                           {{"einsatznummer", "6"}, {"parent", sa}});
    EXPECT_EQ(none.Body, "{\"count\": 0}");
    // The units go in with "Florian 2" first, while the telegrams below are expected in the order
    // of the names. "Florian 3" belongs to incident 5 and has to stay unfiled when the units of 6
    // are filed.
    ExecScript(
        "INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER) VALUES ('Florian 2', 6), ('Florian 1', 6), "
        "('Florian 3', 5)");
    Env().Telegramme().Clear();
    auto two = Env().Post("abschnittsverwaltung/addeinsatzmittelauseinsatz",
                          {{"einsatznummer", "6"}, {"parent", sa}});
    EXPECT_EQ(two.Body, "{\"count\": 2}");
    // The extra parentheses are needed: braces do not protect commas in a macro argument, so the
    // two-element list would be split into two arguments.
    EXPECT_EQ(Env().Telegramme().Telegrams(),
              (std::vector<std::string>{"UPDATE|ABSCHN|EM|Florian 1", "UPDATE|ABSCHN|EM|Florian 2"}));
    // Moves a single unit out of the group filed before: "Florian 1" goes to B, and "Florian 2"
    // has to stay under A.
    int em = Neu("addem", {{"rufname", "Florian 1"}, {"parent", sb}});
    EXPECT_EQ(Wert("SELECT GROUP_CONCAT(CONCAT(BEZEICHNUNG, ':', PARENT) ORDER BY BEZEICHNUNG) FROM "
                   "abschnittsverwaltung WHERE TYP = 'EM' AND CLOSE_TIME IS NULL"),
              "Florian 1:" + sb + ",Florian 2:" + sa);
    // The units' own rows must agree with the open entries. "Florian 3" shows "-" because its
    // ABSCHNITT_ID is still NULL; without IFNULL its whole part would vanish from the list.
    EXPECT_EQ(
        Wert("SELECT GROUP_CONCAT(CONCAT(RUFNAME, ':', IFNULL(ABSCHNITT_ID, '-')) ORDER BY RUFNAME) FROM "
             "einsatzmittel"),
        "Florian 1:" + sb + ",Florian 2:" + sa + ",Florian 3:-");
    EXPECT_EQ(Env().PostTelegrams("abschnittsverwaltung/removeem", {{"id", std::to_string(em)}}),
              std::vector<std::string>{"UPDATE|ABSCHN|EM|Florian 1"});
    EXPECT_EQ(Wert("SELECT IFNULL(ABSCHNITT_ID, '-') FROM einsatzmittel WHERE RUFNAME = 'Florian 1'"), "-");
}

TEST_F(Abschnittsverwaltung, ResourcesAndDamages) {
    int ea = Neu("createea", {{"bezeichnung", "A"}});
    std::string p = std::to_string(ea);
    // An id that is no number does not fail here but creates a new row. Without item_anzahl a
    // resource starts with 0, whereas the damage created next starts with 1.
    int r1 = Neu("saveressource", {{"id", "abc"}, {"bezeichnung", "Pumpen"}, {"parent", p}});
    int s1 = Neu("saveschaden", {{"bezeichnung", "Dach"}, {"parent", p}, {"taktzeichen", "VYXTZ_x"}});
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', TYP, ITEM_ANZAHL, PARENT) FROM abschnittsverwaltung WHERE ID = " +
                   std::to_string(r1)),
              "R|0|" + p);
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', TYP, ITEM_ANZAHL, ITEM_FRAGLICH, TAKTZEICHEN) FROM abschnittsverwaltung "
             "WHERE ID = " +
             std::to_string(s1)),
        "S|1|0|VYXTZ_x");
    // Editing writes the present parameters; an edit has no body.
    Env().Telegramme().Clear();
    // The numeric id turns the same action into an edit. The name is not sent, so "Dach" has to
    // survive while both item fields change.
    auto e = Env().Post("abschnittsverwaltung/saveschaden",
                        {{"id", std::to_string(s1)}, {"item_anzahl", "4"}, {"item_fraglich", "1"}});
    EXPECT_EQ(e.Status, 200);
    EXPECT_EQ(e.Body, "");
    EXPECT_EQ(Env().Telegramme().Telegrams(),
              std::vector<std::string>{"UPDATE|ABSCHN|S|" + std::to_string(s1)});
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', BEZEICHNUNG, ITEM_ANZAHL, ITEM_FRAGLICH) FROM abschnittsverwaltung WHERE "
             "ID = " +
             std::to_string(s1)),
        "Dach|4|1");
    // The id belongs to a damage, so saveressource refuses it. A numeric id without a matching
    // open row does not fall back to creating one.
    auto missing =
        Env().Post("abschnittsverwaltung/saveressource", {{"id", std::to_string(s1)}, {"item_anzahl", "2"}});
    EXPECT_EQ(ErrorPageText(missing), "Ressource nicht gefunden oder bereits geschlossen");
}

TEST_F(Abschnittsverwaltung, TemplatesCreateSectorsAndSubSectors) {
    // A sector of the same name that exists before the template is applied. It must not stop the
    // template from creating its own "Nord", and it receives the sub-sectors as well.
    int older = Neu("createea", {{"bezeichnung", "Nord"}});
    // Row 1 is a main row, as its HAUPTABSCHNITT is NULL; rows 2 and 3 name "Nord" as their main
    // sector. Row 4 belongs to another template and must not produce anything.
    ExecScript(
        "INSERT INTO standard_abschnitte (ID, VORLAGE, BEZEICHNUNG, HAUPTABSCHNITT, RUFNAME, EAL, KANAL, TZ) "
        "VALUES (1, 'Hochwasser', 'Nord', NULL, 'Florian Nord', 'Meier', 'K1', 'VYXTZ_n'), "
        "(2, 'Hochwasser', 'Deich', 'Nord', NULL, NULL, NULL, NULL), "
        "(3, 'Hochwasser', 'Pumpen', 'Nord', 'P', NULL, NULL, NULL), "
        "(4, 'Sturm', 'Süd', '', NULL, NULL, NULL, NULL)");
    Env().Telegramme().Clear();
    auto r = Env().Post("abschnittsverwaltung/vorlageanwenden", {{"vorlage", "Hochwasser"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    std::string neu =
        Wert("SELECT ID FROM abschnittsverwaltung WHERE TYP = 'EA' AND BEZEICHNUNG = 'Nord' AND ID <> " +
             std::to_string(older));
    // The template's columns map to the sector's: RUFNAME, EAL, KANAL and TZ become AL_RUFNAME,
    // AL_NAME, AL_KANAL and TAKTZEICHEN.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', AL_RUFNAME, AL_NAME, AL_KANAL, TAKTZEICHEN, PARENT) FROM "
                   "abschnittsverwaltung WHERE ID = " +
                   neu),
              "Florian Nord|Meier|K1|VYXTZ_n|-1");
    // Both sub rows under both open sectors named "Nord".
    EXPECT_EQ(
        Wert(
            "SELECT GROUP_CONCAT(CONCAT(PARENT, ':', BEZEICHNUNG, ':', AL_RUFNAME) ORDER BY PARENT, ID) FROM "
            "abschnittsverwaltung WHERE TYP = 'UA'"),
        std::to_string(older) + ":Deich:," + std::to_string(older) + ":Pumpen:P," + neu + ":Deich:," + neu +
            ":Pumpen:P");
    auto t = Env().Telegramme().Telegrams();
    // The sectors this user added under a main row's name (newest first), then the sub-sectors.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], "UPDATE|ABSCHN|EA|" + neu);
    EXPECT_EQ(t[1], "UPDATE|ABSCHN|EA|" + std::to_string(older));
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(t[i].rfind("UPDATE|ABSCHN|UA|", 0), 0u) << t[i];
}

TEST_F(Abschnittsverwaltung, BadInputIsRefusedAndWritesNothing) {
    int ea = Neu("createea", {{"bezeichnung", "A"}});
    std::string p = std::to_string(ea);
    // One character above the limit of 200. The other overlong values below also exceed their
    // limits by exactly one: 25 for 24, 51 for 50, 31 for 30 and 101 for 100.
    std::string lang(201, 'x');
    // Malformed, missing or overlong parameters give 400, as does a parent that is not open. Two
    // kinds of refusal give 500 instead: a blank name in createea, where createua answers 400, and
    // a well-formed id without a matching open row. The fields are chosen so that one rule fails
    // per case, which keeps the expected message unambiguous.
    struct {
        const char* Action;
        TFelder Felder;
        int Status;
        const char* Fehler;
    } cases[] = {
        {"createea", {{"bezeichnung", ""}}, 500, "Bitte geben Sie einen Namen für den Abschnitt an!"},
        {"createea", {{"bezeichnung", " \t "}}, 500, "Bitte geben Sie einen Namen für den Abschnitt an!"},
        {"createea",
         {{"bezeichnung", lang}},
         400,
         "Ungültiger Aufruf: Text zu lang für bezeichnung (höchstens 200 Zeichen)"},
        {"createea",
         {{"bezeichnung", "B"}, {"vyxweb_funktion", std::string(25, 'f')}},
         400,
         "Ungültiger Aufruf: Text zu lang für vyxweb_funktion (höchstens 24 Zeichen)"},
        {"createua",
         {{"bezeichnung", ""}, {"parent", p}},
         400,
         "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {"createua",
         {{"bezeichnung", "B"}, {"parent", "x1"}},
         400,
         "Ungültiger Aufruf: Parent-ID nicht korrekt"},
        {"editea", {{"id", "1a"}}, 400, "Ungültiger Aufruf: ID nicht korrekt"},
        {"editea", {{"id", "999"}}, 500, "Einsatzabschnitt nicht gefunden oder bereits geschlossen"},
        {"editea",
         {{"id", p}, {"al_rufname", std::string(51, 'r')}},
         400,
         "Ungültiger Aufruf: Text zu lang für al_rufname (höchstens 50 Zeichen)"},
        {"editua", {{"id", p}}, 500, "Unterabschnitt nicht gefunden oder bereits geschlossen"},
        {"closeua", {{"id", ""}}, 400, "Ungültiger Aufruf: ID nicht korrekt"},
        {"addeinsatz", {{"parent", p}}, 400, "Ungültiger Aufruf: Einsatznummer darf nicht leer sein"},
        {"addeinsatz",
         {{"einsatznummer", "5x"}, {"parent", p}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"addeinsatz",
         {{"einsatznummer", "5"}, {"parent", ""}},
         400,
         "Ungültiger Aufruf: Parent-ID nicht korrekt"},
        {"addeinsatzmittelauseinsatz",
         {{"einsatznummer", "5"}},
         400,
         "Ungültiger Aufruf: Parent-ID nicht korrekt"},
        {"addem", {{"rufname", ""}, {"parent", p}}, 400, "Ungültiger Aufruf: Rufname darf nicht leer sein"},
        {"addem",
         {{"rufname", std::string(31, 'F')}, {"parent", p}},
         400,
         "Ungültiger Aufruf: Text zu lang für rufname (höchstens 30 Zeichen)"},
        {"removeem", {{"id", "x"}}, 400, "Ungültiger Aufruf: ID nicht korrekt"},
        {"saveressource",
         {{"bezeichnung", ""}, {"parent", p}},
         400,
         "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {"saveschaden",
         {{"bezeichnung", "S"}, {"parent", "?"}},
         400,
         "Ungültiger Aufruf: Parent-ID nicht korrekt"},
        {"saveschaden",
         {{"bezeichnung", "S"}, {"parent", p}, {"item_typ", std::string(101, 't')}},
         400,
         "Ungültiger Aufruf: Text zu lang für item_typ (höchstens 100 Zeichen)"},
        {"saveressource",
         {{"bezeichnung", "R"}, {"parent", "99999"}},
         400,
         "Ungültiger Aufruf: Abschnitt 99999 nicht gefunden oder bereits geschlossen"},
        {"saveschaden",
         {{"bezeichnung", "S"}, {"parent", "99998"}},
         400,
         "Ungültiger Aufruf: Abschnitt 99998 nicht gefunden oder bereits geschlossen"},
        {"vorlageanwenden", {}, 400, "Ungültiger Aufruf: Vorlage darf nicht leer sein"},
    };
    std::string before = Wert("SELECT CONCAT(COUNT(*), '/', MAX(LASTCHANGE_USER)) FROM abschnittsverwaltung");
    // Creating the sector above sent a telegram, which must not count in the zero check at the
    // end.
    Env().Telegramme().Clear();
    for (auto& c : cases) {
        auto r = Env().Post("abschnittsverwaltung/" + std::string(c.Action), c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Action << " " << c.Fehler;
        EXPECT_EQ(ErrorPageText(r), c.Fehler) << c.Action;
    }
    EXPECT_EQ(Wert("SELECT CONCAT(COUNT(*), '/', MAX(LASTCHANGE_USER)) FROM abschnittsverwaltung"), before);
    // The overlong al_rufname was aimed at this row. It must not have been cut to fit and saved.
    EXPECT_EQ(Wert("SELECT AL_RUFNAME FROM abschnittsverwaltung WHERE ID = " + p), "");
    // A refused call must not announce anything, or the clients would reload for a change that did
    // not happen.
    EXPECT_EQ(Env().Telegramme().Count(), 0u);
}

// Filings of one incident and one unit at the same time leave one open entry each.
TEST_F(Abschnittsverwaltung, ParallelFilingsKeepOneOpenEntry) {
    int a = Neu("createea", {{"bezeichnung", "A"}}), b = Neu("createea", {{"bezeichnung", "B"}});
    // The unit needs a row of its own, since ABSCHNITT_ID is read from it at the end. Incident 5
    // comes from SetUp.
    ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER) VALUES ('Florian 9', 5)");
    std::vector<std::thread> threads;
    // Eight threads with five rounds each make 40 filings per kind. Odd threads file under A and
    // even ones under B, so they keep moving the same incident and the same unit back and forth.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::string parent = std::to_string(i % 2 ? a : b);
            for (int n = 0; n < 5; ++n) {
                EXPECT_EQ(
                    Env()
                        .Post("abschnittsverwaltung/addeinsatz", {{"einsatznummer", "5"}, {"parent", parent}})
                        .Status,
                    200);
                EXPECT_EQ(
                    Env()
                        .Post("abschnittsverwaltung/addem", {{"rufname", "Florian 9"}, {"parent", parent}})
                        .Status,
                    200);
            }
        });
    // Joined before anything is read: the counts are final only then, and the threads hold
    // references to a and b.
    for (auto& t : threads) t.join();
    for (const char* typ : {"Einsatz", "EM"}) {
        // Each filing has to close the previous entry and open its own as one step. If two ran
        // into each other, two entries would stay open.
        EXPECT_EQ(Wert(std::string(
                           "SELECT COUNT(*) FROM abschnittsverwaltung WHERE CLOSE_TIME IS NULL AND TYP = '") +
                       typ + "'"),
                  "1")
            << typ;
        // Closed entries stay in the table and each filing adds a row, even under the same parent.
        // A total below 40 would mean that a filing answered 200 without being recorded.
        EXPECT_EQ(Wert(std::string("SELECT COUNT(*) FROM abschnittsverwaltung WHERE TYP = '") + typ + "'"),
                  "40");
    }
    // The incident's and the unit's node is the parent of their open entry.
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsaetze WHERE EINSATZNUMMER = 5"),
              Wert("SELECT PARENT FROM abschnittsverwaltung WHERE TYP = 'Einsatz' AND CLOSE_TIME IS NULL"));
    EXPECT_EQ(Wert("SELECT ABSCHNITT_ID FROM einsatzmittel WHERE RUFNAME = 'Florian 9'"),
              Wert("SELECT PARENT FROM abschnittsverwaltung WHERE TYP = 'EM' AND CLOSE_TIME IS NULL"));
}

// A login of the level "abschnitt" reaches exactly the incidents filed under its function's open nodes.
TEST_F(Abschnittsverwaltung, SectorLoginsSeeTheIncidentsOfTheirNodes) {
    int ea = Neu("createea", {{"bezeichnung", "Nord"}, {"vyxweb_funktion", "Abschnitt Nord"}});
    // The sub-sector has no function of its own. Incident 5 is filed here and not in the sector,
    // so the access of "nord" has to come down from the parent node.
    int ua = Neu("createua", {{"bezeichnung", "Nord 1"}, {"parent", std::to_string(ea)}});
    int other = Neu("createea", {{"bezeichnung", "Süd"}, {"vyxweb_funktion", "ELW"}});
    Neu("addeinsatz", {{"einsatznummer", "5"}, {"parent", std::to_string(ua)}});
    Neu("addeinsatz", {{"einsatznummer", "6"}, {"parent", std::to_string(other)}});
    // Reads a page of the incident as the sector login "nord"; the status alone tells whether the
    // incident is within reach.
    auto status = [&](const char* enr) {
        return Env().Get(std::string("/html/einsatz/checklisten?einsatznummer=") + enr, "nord").Status;
    };
    EXPECT_EQ(status("5"), 200);
    EXPECT_EQ(status("6"), 403);
    // Incident 7 is not filed under any node, so no function leads to it.
    EXPECT_EQ(status("7"), 403);
    // The incident moves: the sector login loses it.
    Neu("addeinsatz", {{"einsatznummer", "5"}, {"parent", std::to_string(other)}});
    EXPECT_EQ(status("5"), 403);
    // Filing it back restores the access at once, in the same session: the right follows the
    // current tree and is not fixed at login.
    Neu("addeinsatz", {{"einsatznummer", "5"}, {"parent", std::to_string(ua)}});
    EXPECT_EQ(status("5"), 200);
    // Closing the sector closes the way to the incidents below it.
    ASSERT_EQ(Env().Post("abschnittsverwaltung/closeea", {{"id", std::to_string(ea)}}).Status, 200);
    EXPECT_EQ(status("5"), 403);
}

} // namespace
