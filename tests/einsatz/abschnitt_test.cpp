// Sector actions through real HTTP against MariaDB, with the telegrams they announce.
#include <gtest/gtest.h>

#include "einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::Scalar;

namespace {
// The expected symbols are compared as whole strings; a change to a default in the server has to
// be repeated here. This one is given to a sector whose name holds "Bereitstellungsraum".
const char* const kTZBereitstellung = "VYXTZ_"
                                      "PGtyZWlzIGljb25iaWc9ImJlcmVpdHN0ZWxsdW5nIiBmZ2NvbG9yPSIjMDAwMDAwIiBiZ2"
                                      "NvbG9yPSIjZmZmZjAwIiBmb250c2l6ZT0iNTUiPg==";
// Expected for sectors made by the sub-sector action when no symbol is sent.
const char* const kTZUnter = "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJVRUFMIi8+";
// Expected for the command sector that einsatz/saveeinsatzleitung creates by itself.
const char* const kTZEL =
    "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJFTCIgZm9udHNpemU9IjY1Ii8+";

// Every test starts from the reset database and an empty telegram list. The cases rely on the
// incidents that exist after Reset: 5 and 6 are open, 7 is closed, and 99 does not exist.
class Abschnitte : public ::testing::Test {
protected:
    // The list is cleared after the reset, so that nothing announced up to then is counted for the
    // test.
    void SetUp() override {
        Env().Reset();
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Post(action, f);
    }
    // A sector through the action; its id.
    static int Neu(const std::string& name, const test::TFormFields& extra = {},
                   const std::string& enr = "5") {
        // The incident number and the name come first and the extra fields are appended behind
        // them; the incident is 5 unless another is given.
        test::TFormFields f = {{"einsatznummer", enr}, {"bezeichnung", name}};
        f.insert(f.end(), extra.begin(), extra.end());
        bool unter = false;
        // The mere presence of a parent field picks the sub-sector action, whatever its value. A
        // parent of "-1" therefore goes there too, although the sector ends up at top level.
        for (auto& [k, v] : extra) unter = unter || k == "parent";
        auto r = Post(unter ? "einsatz/createunterabschnitt" : "einsatz/createabschnitt", f);
        // The message of the server is added to the output, since a failed creation would
        // otherwise only show up later as a wrong id.
        EXPECT_EQ(r.Status, 200) << test::Fehler(r);
        // The highest id belongs to the sector just made, because the tests create sectors one
        // after another. On an empty table MAX gives NULL and stoi throws.
        return std::stoi(Scalar("SELECT MAX(id) FROM einsatzabschnitte"));
    }
    // The condition is pasted into the SQL; without an argument all sectors of all incidents are
    // counted, closed ones included.
    static int Count(const std::string& where = "1=1") {
        return std::stoi(Scalar("SELECT COUNT(*) FROM einsatzabschnitte WHERE " + where));
    }
    // A NULL column comes back as the text "<NULL>", which sets it apart from an empty string.
    static std::string Spalte(int id, const std::string& column) {
        return Scalar("SELECT " + column + " FROM einsatzabschnitte WHERE id = " + std::to_string(id));
    }
    // Tests that first build up sectors clear this right before the step whose telegrams they
    // compare.
    test::TTelegramRecorder Telegramme;
};

using TTelegramme = std::vector<std::string>;
std::string S(int v) {
    return std::to_string(v);
}
} // namespace

// Checks which symbol a new sector gets, which fields are left NULL, and that an incident can have
// only one command sector.
TEST_F(Abschnitte, CreateWithDefaultSymbolsAndCommandKind) {
    int b = Neu("Bereitstellungsraum Nord");
    EXPECT_EQ(Spalte(b, "taktzeichen"), kTZBereitstellung);
    EXPECT_EQ(Spalte(b, "parent"), "<NULL>");
    EXPECT_EQ(Spalte(b, "lastchange_user"), "Meier");
    EXPECT_EQ(Spalte(b, "rufname"), "<NULL>"); // empty texts are not written
    // Creation announces the sector first and the list of the incident second; editing does it the
    // other way round.
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"UPDATE|ABSCHNITT|" + S(b), "EINSATZ|ABSCHNITTE|5|" + S(b)}));
    // the default only for a name holding the word in that case, and only without a symbol
    EXPECT_EQ(Spalte(Neu("bereitstellungsraum"), "taktzeichen"), "<NULL>");
    // The name would match, but a symbol sent with the request is kept as it is.
    EXPECT_EQ(Spalte(Neu("Sammelraum 2", {{"taktzeichen", "VYXTZ_eigen"}}), "taktzeichen"), "VYXTZ_eigen");

    // EINSATZLEITUNG "1" makes the sector the command of its incident.
    int el = Neu("Führung", {{"EINSATZLEITUNG", "1"}, {"rufname", "Florian 1"}, {"kanal", "401"}});
    EXPECT_EQ(Spalte(el, "einsatzleitung"), "1");
    EXPECT_EQ(Spalte(el, "rufname"), "Florian 1");
    // a second command sector is refused before anything is written
    Telegramme.Clear();
    // Counted before the refused request, so the comparison afterwards does not depend on how many
    // sectors were made above.
    int vorher = Count();
    auto r = Post("einsatz/createabschnitt",
                  {{"einsatznummer", "5"}, {"bezeichnung", "Zweite"}, {"EINSATZLEITUNG", "1"}});
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(
        test::Fehler(r),
        "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung festgelegt");
    EXPECT_EQ(Count(), vorher);
    EXPECT_TRUE(Telegramme.Telegrams().empty());
    // the other incident has its own command
    EXPECT_EQ(Spalte(Neu("Führung 6", {{"EINSATZLEITUNG", "1"}}, "6"), "einsatzleitung"), "1");
    // The value 2 stands for a sector beside the command. It is accepted although incident 5
    // already has its command; only the value 1 is limited to one per incident.
    EXPECT_EQ(Spalte(Neu("Daneben", {{"EINSATZLEITUNG", "2"}}), "einsatzleitung"), "2");
}

// Builds a chain of sub-sectors, then tries parents that may not take any.
TEST_F(Abschnitte, SubSectors) {
    int a = Neu("A");
    int b = Neu("B", {{"parent", S(a)}});
    EXPECT_EQ(Spalte(b, "parent"), S(a));
    EXPECT_EQ(Spalte(b, "taktzeichen"), kTZUnter);
    // An empty symbol field differs from an absent one: B above was sent without the field and got
    // the default, C sends it empty and gets NULL.
    int c = Neu("C", {{"parent", S(b)}, {"taktzeichen", ""}});
    EXPECT_EQ(Spalte(c, "taktzeichen"), "<NULL>");
    int d = Neu("D", {{"parent", S(c)}}); // a fourth level: creation does not limit depth
    EXPECT_EQ(Spalte(d, "parent"), S(c));
    // On creation a parent of -1 means top level and is stored as NULL.
    int top = Neu("Oben", {{"parent", "-1"}});
    EXPECT_EQ(Spalte(top, "parent"), "<NULL>");
    // The default follows the action that was used and not the level, so this top-level sector
    // carries the symbol of a sub-sector.
    EXPECT_EQ(Spalte(top, "taktzeichen"), kTZUnter);

    // Three parents that must be refused: one beside the command, one in incident 6, and one that
    // is closed.
    int neben = Neu("Neben", {{"EINSATZLEITUNG", "2"}});
    int fremd = Neu("Fremd", {}, "6");
    int zu = Neu("Zu");
    // Closed directly in the database, as the test needs only the state and not the side effects
    // of the delete action.
    test::ExecScript("UPDATE einsatzabschnitte SET CLOSE_TIME = NOW() WHERE id = " + S(zu));
    // Drops the telegrams of the sectors made above, so that the empty list at the end speaks for
    // the refused requests alone.
    Telegramme.Clear();
    int vorher = Count();
    // A parent from another incident and a closed parent are both reported as not found, with
    // status 500. The sector beside the command is found but may not take children, hence 403.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"parent", "x"}},
         400,
         "Ungültiger Aufruf: Parent ID fehlerhaft"},
        {{{"einsatznummer", "5"}, {"bezeichnung", ""}, {"parent", S(a)}},
         400,
         "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "   "}, {"parent", S(a)}},
         400,
         "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"parent", S(neben)}},
         403,
         "Keine Berechtigung: Für einen Einsatzabschnitt neben der Einsatzleitung können keine "
         "Unterabschnitte "
         "angelegt werden!"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"parent", S(fremd)}},
         500,
         "Es konnte kein Abschnitt mit der ID " + S(fremd) + " gefunden werden"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"parent", S(zu)}},
         500,
         "Es konnte kein Abschnitt mit der ID " + S(zu) + " gefunden werden"},
        {{{"einsatznummer", "7"}, {"bezeichnung", "X"}, {"parent", "-1"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", "5x"}, {"bezeichnung", "X"}, {"parent", "-1"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"parent", S(a)}, {"rufname", std::string(51, 'r')}},
         400,
         "Ungültiger Aufruf: Text zu lang für rufname (höchstens 50 Zeichen)"},
    };
    // None of the cases may change anything, so one count and one look at the telegrams after the
    // loop are enough.
    for (auto& c : cases) {
        auto r = Post("einsatz/createunterabschnitt", c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Meldung;
        // The message is compared in full, so a case refused by the wrong check fails even if the
        // status happens to be right.
        EXPECT_EQ(test::Fehler(r), c.Meldung);
    }
    EXPECT_EQ(Count(), vorher);
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

// The same refusals for the action that makes top-level sectors, plus the unknown incident and an
// invalid command kind.
TEST_F(Abschnitte, CreateRefusesBadInput) {
    // An absent field is treated like an empty one, for the incident number as well as for the
    // name. The name of 201 characters lies one above the limit of 200.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"einsatznummer", "abc"}, {"bezeichnung", "X"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"bezeichnung", "X"}}, 400, "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", "7"}, {"bezeichnung", "X"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", "99"}, {"bezeichnung", "X"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer 99 gefunden werden"},
        {{{"einsatznummer", "5"}, {"bezeichnung", ""}},
         400,
         "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"einsatznummer", "5"}}, 400, "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"einsatznummer", "5"}, {"bezeichnung", std::string(201, 'x')}},
         400,
         "Ungültiger Aufruf: Text zu lang für bezeichnung (höchstens 200 Zeichen)"},
        {{{"einsatznummer", "5"}, {"bezeichnung", "X"}, {"EINSATZLEITUNG", "3"}},
         400,
         "Ungültiger Aufruf: 3 ist kein zulässiger Wert für die Einsatzleitung"},
    };
    for (auto& c : cases) {
        auto r = Post("einsatz/createabschnitt", c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Meldung;
        EXPECT_EQ(test::Fehler(r), c.Meldung);
    }
    // Zero, because this test has made no sector of its own yet.
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(Telegramme.Telegrams().empty());
    // characters, not bytes, are counted
    std::string umlaute;
    // 200 umlauts take 400 bytes in UTF-8 and must still fit the limit of 200.
    for (int i = 0; i < 200; ++i) umlaute += "Ä";
    EXPECT_EQ(Spalte(Neu(umlaute), "bezeichnung"), umlaute);
}

// Applies a template to an incident that already has a command and a sector with a matching name,
// then to one that has neither.
TEST_F(Abschnitte, FromATemplate) {
    // Stands in the way of the template's own command row, which has to give up that role.
    int vorhandenEL = Neu("Einsatzleitung", {{"EINSATZLEITUNG", "1"}});
    // Has the same name as a main row of the template, so the sub-row finds two sectors to go
    // under.
    int alterDeich = Neu("Deich");
    // The rows hold one of each kind: a command, an unusable command value "x", a sector beside
    // the command, a sub-row with an existing main name, a sub-row whose main name does not occur,
    // and a row of another template.
    test::ExecScript(
        "INSERT INTO standard_abschnitte (VORLAGE, BEZEICHNUNG, TZ, RUFNAME, EAL, KANAL, EINSATZLEITUNG, "
        "HAUPTABSCHNITT) VALUES "
        "('Hochwasser', 'Führung', 'VYXTZ_el', 'Florian 1', 'Kühn', '401', '1', NULL),"
        "('Hochwasser', 'Deich', NULL, NULL, NULL, NULL, 'x', NULL),"
        "('Hochwasser', 'Presse', NULL, NULL, NULL, NULL, '2', NULL),"
        "('Hochwasser', 'Deich Nord', 'VYXTZ_dn', 'Deich 1', NULL, '402', NULL, 'Deich'),"
        "('Hochwasser', 'Waise', NULL, NULL, NULL, NULL, NULL, 'Fehlt'),"
        "('Sturm', 'Andere', NULL, NULL, NULL, NULL, NULL, NULL)");
    Telegramme.Clear();
    auto r = Post("einsatz/createabschnittebyvorlage", {{"einsatznummer", "5"}, {"vorlage", "Hochwasser"}});
    // The answer is 200 even though one setting of the template failed; that failure is only
    // logged.
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    // the command could not be set (one exists), logged, and the rest still made
    EXPECT_NE(
        Env().Server().LogText().find(
            "Abschnittsvorlage Hochwasser: EINSATZLEITUNG für Abschnitt \"Führung\" konnte nicht gesetzt "
            "werden - Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung "
            "festgelegt"),
        std::string::npos);
    // The sector is made with all its other fields and only the command is left out, which may be
    // stored as NULL or 0. The telephone is not part of the template and stays NULL.
    EXPECT_EQ(
        Count("bezeichnung = 'Führung' AND COALESCE(einsatzleitung, 0) = 0 AND taktzeichen = 'VYXTZ_el' AND "
              "rufname = 'Florian 1' AND eal = 'Kühn' AND kanal = '401' AND telefon IS NULL"),
        1);
    EXPECT_EQ(Count("bezeichnung = 'Presse' AND einsatzleitung = 2"), 1);
    // The old and the new sector. The value "x" of the template row has left the command kind
    // NULL.
    EXPECT_EQ(Count("bezeichnung = 'Deich' AND einsatzleitung IS NULL"), 2);
    // a sub-row goes under every open sector of its main name, also one that existed before
    int neuerDeich = std::stoi(Scalar("SELECT MAX(id) FROM einsatzabschnitte WHERE bezeichnung = 'Deich'"));
    // One copy under each Deich, with symbol and call sign taken from the template row.
    EXPECT_EQ(Count("bezeichnung = 'Deich Nord' AND parent IN (" + S(alterDeich) + ", " + S(neuerDeich) +
                    ") AND taktzeichen = 'VYXTZ_dn' AND rufname = 'Deich 1'"),
              2);
    // With no sector called "Fehlt" the row is not dropped but becomes a top-level sector.
    EXPECT_EQ(Count("bezeichnung = 'Waise' AND parent IS NULL"), 1);
    EXPECT_EQ(Count("bezeichnung = 'Andere'"), 0);
    EXPECT_EQ(Spalte(vorhandenEL, "einsatzleitung"), "1");
    // Six sectors were made: Führung, Deich, Presse, Waise and Deich Nord twice. Each announces
    // two telegrams, which gives 12.
    EXPECT_EQ(Telegramme.Count(), 2u * 6u);

    struct {
        std::string Vorlage;
        std::string Meldung;
    } fehler[] = {{"", "Ungültiger Aufruf: Vorlage darf nicht leer sein"},
                  {"Gibtsnicht", "Ungültiger Aufruf: Abschnittsvorlage Gibtsnicht existiert nicht"}};
    // Neither an empty nor an unknown template name may leave a sector behind.
    int vorher = Count();
    for (auto& c : fehler) {
        auto f = Post("einsatz/createabschnittebyvorlage", {{"einsatznummer", "5"}, {"vorlage", c.Vorlage}});
        EXPECT_EQ(f.Status, 400);
        EXPECT_EQ(test::Fehler(f), c.Meldung);
    }
    EXPECT_EQ(Count(), vorher);
    // in an incident without a command sector the template's command is set
    ASSERT_EQ(
        Post("einsatz/createabschnittebyvorlage", {{"einsatznummer", "6"}, {"vorlage", "Hochwasser"}}).Status,
        200);
    EXPECT_EQ(Count("einsatznummer = 6 AND bezeichnung = 'Führung' AND einsatzleitung = 1"), 1);
    // Incident 6 has only the Deich from this template, so the sub-row is made once; those in
    // incident 5 are not taken as parents.
    EXPECT_EQ(Count("einsatznummer = 6 AND bezeichnung = 'Deich Nord'"), 1);
}

// One form feeds two places, the command sector and the communication row of the incident. The
// first save creates both, the second changes them.
TEST_F(Abschnitte, CommandSectorAndItsCommunication) {
    auto r = Post("einsatz/saveeinsatzleitung", {{"einsatznummer", "5"},
                                                 {"eal", "Brandmeister Kühn"},
                                                 {"rufname", "Florian 1/10"},
                                                 {"kanal", "401"},
                                                 {"lst_name", "ILS Süd"},
                                                 {"lst_kanal", "410"}});
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    // The incident had no command before, so the action has created it. If it had not, the query
    // would yield no number and stoi would throw.
    int id = std::stoi(Scalar("SELECT id FROM einsatzabschnitte WHERE einsatzleitung = 1"));
    EXPECT_EQ(Spalte(id, "bezeichnung"), "Einsatzleitung");
    EXPECT_EQ(Spalte(id, "taktzeichen"), kTZEL);
    EXPECT_EQ(Spalte(id, "eal"), "Brandmeister Kühn");
    EXPECT_EQ(Spalte(id, "lst_kanal"), "410");
    EXPECT_EQ(Spalte(id, "telefon"), "<NULL>");
    // The list of the incident is announced first here, as when editing and unlike
    // einsatz/createabschnitt.
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|ABSCHNITTE|5|" + S(id), "UPDATE|ABSCHNITT|" + S(id)}));
    // Some columns are named differently from the fields: rufname goes to el_rufname and lst_kanal
    // to lst_kommunikation. CONCAT_WS leaves out NULL values, so the telephone needs COALESCE to
    // appear at all.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', el_name, el_rufname, el_kanal, lst_name, lst_kommunikation, "
                     "COALESCE(el_telefon, 'null')) FROM einsaetze_kommunikation WHERE einsatznummer = 5"),
              "Brandmeister Kühn|Florian 1/10|401|ILS Süd|410|null");
    // a second save edits the same sector and the one communication row
    std::string eal(200, 'e');
    // Leaves out rufname, kanal and the lst fields on purpose, to see that absent fields keep
    // their stored values.
    ASSERT_EQ(Post("einsatz/saveeinsatzleitung", {{"einsatznummer", "5"}, {"eal", eal}, {"telefon", "0815"}})
                  .Status,
              200);
    EXPECT_EQ(Count("einsatzleitung = 1"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsaetze_kommunikation"), "1");
    // The 200 characters of eal are cut to 100 for el_name. The call sign comes from the first
    // save, the telephone from the second.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', el_name, el_rufname, el_telefon) FROM einsaetze_kommunikation"),
              std::string(100, 'e') + "|Florian 1/10|0815");
    auto lang =
        Post("einsatz/saveeinsatzleitung", {{"einsatznummer", "5"}, {"lst_name", std::string(101, 'l')}});
    // An lst_name of 101 characters is refused, whereas an eal too long for el_name is cut.
    EXPECT_EQ(lang.Status, 400);
    EXPECT_EQ(test::Fehler(lang), "Ungültiger Aufruf: Text zu lang für lst_name (höchstens 100 Zeichen)");
    EXPECT_EQ(Post("einsatz/saveeinsatzleitung", {{"einsatznummer", "7"}}).Status, 403);
}

// Moves sectors and changes their command kind, with the rules that keep the tree free of loops
// and the command at top level.
TEST_F(Abschnitte, EditMovesAndCommandKinds) {
    int el = Neu("EL", {{"EINSATZLEITUNG", "1"}});
    int a = Neu("A");
    int b = Neu("B", {{"parent", S(a)}});
    int c = Neu("C");
    int fremd = Neu("Fremd", {}, "6");
    Telegramme.Clear();
    // C goes from top level to below A; the cases further down build on this place.
    auto ok = Post(
        "einsatz/editabschnitt",
        {{"einsatznummer", "5"}, {"id", S(c)}, {"bezeichnung", "C neu"}, {"kanal", "402"}, {"parent", S(a)}});
    ASSERT_EQ(ok.Status, 200) << test::Fehler(ok);
    EXPECT_EQ(Spalte(c, "bezeichnung"), "C neu");
    EXPECT_EQ(Spalte(c, "parent"), S(a));
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|ABSCHNITTE|5|" + S(c), "UPDATE|ABSCHNITT|" + S(c)}));
    // the command sector to top level
    ASSERT_EQ(Post("einsatz/editabschnitt", {{"einsatznummer", "5"}, {"id", S(el)}, {"parent", "-1"}}).Status,
              200);
    // Editing stores -1 for top level while creation stores NULL, so a query for top-level sectors
    // has to accept both.
    EXPECT_EQ(Spalte(el, "parent"), "-1");

    // Shared by two cases: moving the command below a sector, and making a sector a neighbour of
    // the command while giving it a parent.
    const std::string kFuehrung =
        "Keine Berechtigung: Die Einsatzleitung und Abschnitte neben der Einsatzleitung "
        "können keinem Abschnitt untergeordnet werden. Nimm dazu erst die Anzeige neben "
        "der Einsatzleitung weg.";
    // The order counts, as the one accepted case changes the tree for those after it. At the start
    // B and C lie below A. Moving A below C would close a loop and is refused. C cannot go beside
    // the command while it still has a parent. The sector of incident 6 gives 403 as a parent but
    // 500 as the sector to edit.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Meldung;
    } cases[] = {
        {{{"id", S(el)}, {"parent", S(a)}}, 403, kFuehrung},
        {{{"id", S(a)}, {"parent", S(c)}},
         403,
         "Keine Berechtigung: Ein Abschnitt kann keinem seiner eigenen Unterabschnitte untergeordnet "
         "werden."},
        {{{"id", S(c)}, {"EINSATZLEITUNG", "2"}, {"parent", S(b)}}, 403, kFuehrung},
        {{{"id", S(b)}, {"EINSATZLEITUNG", "2"}, {"parent", "-1"}}, 200, ""}, // moved up, then beside
        {{{"id", S(c)}, {"EINSATZLEITUNG", "2"}},
         403,
         "Keine Berechtigung: Ein Unterabschnitt kann nicht neben der Einsatzleitung angezeigt werden."},
        {{{"id", S(c)}, {"parent", S(fremd)}},
         403,
         "Keine Berechtigung: Es gibt in diesem Einsatz keinen Abschnitt mit der ID " + S(fremd) + "."},
        {{{"id", S(fremd)}, {"bezeichnung", "Y"}},
         500,
         "Es konnte kein Abschnitt mit der ID " + S(fremd) + " gefunden werden"},
        {{{"id", S(c)}, {"EINSATZLEITUNG", "1"}},
         403,
         "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung festgelegt"},
        {{{"id", "x"}}, 400, "Ungültiger Aufruf: AbschnittID nicht korrekt"},
        {{{"id", S(c)}, {"parent", ""}}, 400, "Ungültiger Aufruf: Parent ID fehlerhaft"},
        {{{"id", S(c)}, {"bezeichnung", ""}}, 400, "Ungültiger Aufruf: Bezeichnung darf nicht leer sein"},
        {{{"id", S(c)}, {"telefon", std::string(51, '1')}},
         400,
         "Ungültiger Aufruf: Text zu lang für telefon (höchstens 50 Zeichen)"},
    };
    for (auto& t : cases) {
        test::TFormFields f = {{"einsatznummer", "5"}};
        // The incident number is the same for all cases and is put in front; each case lists only
        // what is special to it.
        f.insert(f.end(), t.Felder.begin(), t.Felder.end());
        // Every request also carries a valid change of the call sign. If a refused edit had
        // written part of its fields, this would show in the comparison below.
        f.push_back({"rufname", "Geändert"});
        // A picture of the whole table before the request. COALESCE keeps NULL values visible,
        // because CONCAT_WS would skip them and a change from NULL could shift into another column
        // unnoticed.
        std::string vorher = Scalar("SELECT GROUP_CONCAT(CONCAT_WS(',', id, COALESCE(rufname, '-'), "
                                    "COALESCE(parent, '-'), COALESCE(einsatzleitung, '-')) ORDER BY id) FROM "
                                    "einsatzabschnitte");
        auto r = Post("einsatz/editabschnitt", f);
        EXPECT_EQ(r.Status, t.Status) << t.Meldung;
        // The accepted case expects an empty message, so the same line serves both outcomes.
        EXPECT_EQ(test::Fehler(r), t.Meldung);
        // The accepted case is meant to change the table and is checked after the loop.
        if (t.Status != 200) {
            EXPECT_EQ(
                Scalar(
                    "SELECT GROUP_CONCAT(CONCAT_WS(',', id, COALESCE(rufname, '-'), COALESCE(parent, '-'), "
                    "COALESCE(einsatzleitung, '-')) ORDER BY id) FROM einsatzabschnitte"),
                vorher)
                << t.Meldung;
        }
    }
    // B was moved to top level and set beside the command in one request. Had the kind been
    // checked against the old parent, it would have been refused as C was.
    EXPECT_EQ(Spalte(b, "einsatzleitung"), "2");
    EXPECT_EQ(Spalte(b, "parent"), "-1");
}

// A sector can be deleted only when nothing open refers to it. Deleting closes the row, frees what
// still names the sector and writes a line to the syslog.
TEST_F(Abschnitte, DeleteOnlyEmptySectors) {
    // The three fields are set because they turn up in the syslog line at the end.
    int a = Neu("Abschnitt A", {{"eal", "Kühn"}, {"rufname", "Ruf"}, {"kanal", "K1"}});
    int kind = Neu("Kind", {{"parent", S(a)}});
    const std::string blockiert = "Keine Berechtigung: Es sind noch Einheiten, Unterabschnitte, Ressourcen "
                                  "oder Schäden in diesem Abschnitt "
                                  "vorhanden!";
    // Sends the delete action; the incident can be changed to try a number that does not match.
    auto loeschen = [&](int id, const std::string& enr = "5") {
        return Post("einsatz/deleteabschnitt", {{"abschnittid", S(id)}, {"einsatznummer", enr}});
    };
    // One entry per kind of reference. Nachher takes the reference away again, so that each
    // following entry is the only thing blocking.
    struct {
        std::string Vorher; // makes the sector referred to
        std::string Nachher;
    } blocker[] = {
        {"", "UPDATE einsatzabschnitte SET CLOSE_TIME = NOW() WHERE id = " +
                 S(kind)}, // the child blocks until closed
        {"INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER, ABSCHNITT) VALUES ('Florian 1', 5, '" + S(a) +
             "')",
         "DELETE FROM einsatzmittel"},
        {"INSERT INTO ressourcen_einsatz (EINSATZNUMMER, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID) VALUES (5, "
         "'Sand', "
         "'Sack', 3, " +
             S(a) + ")",
         "DELETE FROM ressourcen_einsatz"},
        {"INSERT INTO ea_schaeden (EINSATZNUMMER, EA_ID, BESCHREIBUNG) VALUES (5, " + S(a) + ", 'Dach')",
         "DELETE FROM ea_schaeden"},
    };
    for (auto& b : blocker) {
        // The child sector exists from the start, so the first entry has nothing to insert.
        if (!b.Vorher.empty()) test::ExecScript(b.Vorher);
        auto r = loeschen(a);
        EXPECT_EQ(r.Status, 403) << b.Vorher;
        EXPECT_EQ(test::Fehler(r), blockiert);
        // After the refusal the sector must still be open.
        EXPECT_EQ(Spalte(a, "CLOSE_TIME"), "<NULL>");
        test::ExecScript(b.Nachher);
    }
    // units of another incident, or in a sector named like "57_12", do not block; their sector text is
    // cleared only where it names this sector
    test::ExecScript(
        "INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER, ABSCHNITT) VALUES ('Florian 2', 6, '" + S(a) +
        "'), ('Florian 3', 5, '" + S(a) +
        "_12'), ('Florian 4', 5, '-1');"
        "INSERT INTO patienten (EINSATZNUMMER, ABSCHNITT_ID, NAME) VALUES (5, " +
        S(a) + ", 'Muster'), (6, " + S(a) + ", 'Fremd')");
    // Read before the deletion, as the closing telegram is expected to carry it.
    std::string uid = Spalte(a, "unique_id");
    Telegramme.Clear();
    auto r = loeschen(a);
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    // The row remains in the table; deleted means that CLOSE_TIME and CLOSE_USER are set.
    EXPECT_NE(Spalte(a, "CLOSE_TIME"), "<NULL>");
    EXPECT_EQ(Spalte(a, "CLOSE_USER"), "Meier");
    // Florian 1 went with its blocker. Florian 2 loses the sector although it belongs to incident
    // 6, because its text equals the id. The text with "_12" behind the id is kept, so the whole
    // value is compared and not its beginning.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT(RUFNAME, '=', COALESCE(ABSCHNITT, '-')) ORDER BY RUFNAME) FROM "
               "einsatzmittel"),
        "Florian 2=-,Florian 3=" + S(a) + "_12,Florian 4=-1");
    // Patients are handled by incident: the one in incident 5 is released, the one in incident 6
    // keeps the number.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(NAME, '=', COALESCE(ABSCHNITT_ID, '-')) ORDER BY NAME) FROM "
                     "patienten"),
              "Fremd=" + S(a) + ",Muster=-");
    // Scalar reads one value, and the filter on the incident finds the line of the successful
    // deletion. It names the sector by its fields and its id.
    EXPECT_EQ(
        Scalar(
            "SELECT CONCAT(BENUTZER, '|', TYP, '|', EINTRAG) FROM syslog_einsaetze WHERE EINSATZNUMMER = 5"),
        "Meier|1|Einsatzabschnitt \"Abschnitt A\" [Kühn, Ruf, K1] gelöscht. (DB-ID: " + S(a) + ")");
    // The second telegram ends with the unique_id, which the telegrams of creating and editing do
    // not have.
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|ABSCHNITTE|5|" + S(a), "UPDATE|ABSCHNITT|" + S(a) + "|" + uid}));
    // once deleted, or in another incident, it is not found
    EXPECT_EQ(test::Fehler(loeschen(a)), "Es konnte kein Abschnitt mit der ID " + S(a) + " gefunden werden");
    EXPECT_EQ(test::Fehler(Post("einsatz/deleteabschnitt", {{"abschnittid", "x"}, {"einsatznummer", "5"}})),
              "Ungültiger Aufruf: Abschnitt ID nicht korrekt");
    // The closed incident is noticed before the sector is looked up: Kind belongs to incident 5
    // and is closed itself, which would otherwise give the message that it was not found.
    EXPECT_EQ(loeschen(kind, "7").Status, 403);
}

TEST_F(Abschnitte, Position) {
    int a = Neu("A");
    // Adds the coordinates to the fixed fields, so a case can leave one of them out.
    auto pos = [&](const test::TFormFields& extra) {
        test::TFormFields f = {{"einsatznummer", "5"}, {"id", S(a)}};
        f.insert(f.end(), extra.begin(), extra.end());
        return Post("einsatz/setabschnittpos", f);
    };
    Telegramme.Clear();
    // Both a decimal comma and a decimal point are understood.
    ASSERT_EQ(pos({{"koordx", "7,5"}, {"koordy", "50.25"}}).Status, 200);
    // The comma has become a point in the database. No WHERE is needed while there is one sector.
    EXPECT_EQ(Scalar("SELECT CONCAT(koordx, ';', koordy) FROM einsatzabschnitte"), "7.5;50.25");
    // Here the telegram for the incident ends without the id of the sector, unlike after an edit.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|ABSCHNITTE|5", "UPDATE|ABSCHNITT|" + S(a)}));
    // 1e999 is written like a number but lies beyond the range of a double. The last case has no
    // koordy and is still refused, so a malformed value counts before the rule that one absent
    // coordinate clears both.
    for (auto& bad :
         {test::TFormFields{{"koordx", "abc"}, {"koordy", "50"}},
          test::TFormFields{{"koordx", "7"}, {"koordy", "1e999"}}, test::TFormFields{{"koordx", "x"}}}) {
        auto r = pos(bad);
        EXPECT_EQ(r.Status, 400);
        EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Koordinaten nicht korrekt");
    }
    // The position saved first has survived the three refused requests.
    EXPECT_EQ(Scalar("SELECT CONCAT(koordx, ';', koordy) FROM einsatzabschnitte"), "7.5;50.25");
    ASSERT_EQ(pos({{"koordx", "8"}}).Status, 200); // one missing clears both
    // COALESCE returns the first value that is not NULL, so "leer" appears only if both columns
    // are empty.
    EXPECT_EQ(Scalar("SELECT COALESCE(koordx, koordy, 'leer') FROM einsatzabschnitte"), "leer");
    EXPECT_EQ(test::Fehler(Post("einsatz/setabschnittpos", {{"einsatznummer", "5"}, {"id", ""}})),
              "Ungültiger Aufruf: Abschnitt ID nicht korrekt");
}

// Reads the page twice, first for the tree alone and then with resources, damages and patients in
// the database.
TEST_F(Abschnitte, ThePageShowsTheTree) {
    int el = Neu("Führungsstelle", {{"EINSATZLEITUNG", "1"}});
    // The name holds markup, to see that the page prints it as text.
    int a = Neu("Süd <b>");
    Neu("Unter Süd", {{"parent", S(a)}});
    auto r = Env().Get("/html/einsatz/abschnitte?einsatznummer=5");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // The sector has NULL as its parent in the database, and the page writes it as -1.
    EXPECT_NE(r.Body.find("data-id=\"" + S(el) + "\" data-parent=\"-1\" data-art=\"1\""), std::string::npos);
    EXPECT_NE(r.Body.find("Süd &lt;b&gt;</li>"), std::string::npos);
    // The escaped name alone would not be enough; the raw one must not occur anywhere else in the
    // page either.
    EXPECT_EQ(r.Body.find("Süd <b>"), std::string::npos);
    EXPECT_NE(r.Body.find("data-parent=\"" + S(a) + "\""), std::string::npos);
    EXPECT_NE(r.Body.find("/public/js/einsatz/abschnitte.js"), std::string::npos);
    // the lists of resources, damages and patients name their sectors
    test::ExecScript(
        "INSERT INTO ressourcen_einsatz (EINSATZNUMMER, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID) VALUES "
        "(5, 'Sand', 'Sack', 12, " +
        S(a) +
        "), (5, 'Pumpe', 'Gerät', 1, -1), (6, 'Fremd', 'X', 1, -1);"
        "INSERT INTO ea_schaeden (EINSATZNUMMER, EA_ID, BESCHREIBUNG, ANZAHL, FRAGLICH) VALUES "
        "(5, " +
        S(a) +
        ", 'Dach', 2, 1);"
        "INSERT INTO patienten (EINSATZNUMMER, ABSCHNITT_ID, PATNUMMER, NAME, SICHTUNGSKATEGORIE) VALUES "
        "(5, NULL, 'P1', 'Muster', 'SK1')");
    // Loaded again, because the first body was produced before the rows existed.
    r = Env().Get("/html/einsatz/abschnitte?einsatznummer=5");
    ASSERT_EQ(r.Status, 200);
    // names stand isolated from bidirectional text; the count is a field of the row's form
    size_t sand =
        r.Body.find("<td><bdi>Süd &lt;b&gt;</bdi></td><td><bdi>Sand</bdi></td><td><bdi>Sack</bdi></td>");
    // The position found is the start of the next search, so the test stops if the row is not
    // there.
    ASSERT_NE(sand, std::string::npos);
    // Both searches begin at the row of the sand, so the 12 must come before the end of that same
    // row. Without it the first search gives npos, the largest value, and the comparison fails.
    EXPECT_LT(r.Body.find("value=\"12\"", sand), r.Body.find("</tr>", sand));
    // An ABSCHNITT_ID of -1 is shown as not assigned; the patient below has NULL and gets the same
    // words.
    EXPECT_NE(r.Body.find("<td><bdi>Ohne Zuordnung</bdi></td><td><bdi>Pumpe</bdi></td>"), std::string::npos);
    // The resource of incident 6 carries this name and must not appear on the page of incident 5.
    EXPECT_EQ(r.Body.find("Fremd"), std::string::npos);
    // FRAGLICH 1 is written as "ja", next to the count of 2.
    EXPECT_NE(r.Body.find("<td><bdi>Süd &lt;b&gt;</bdi></td><td><bdi>Dach</bdi></td><td>2</td><td>ja</td>"),
              std::string::npos);
    EXPECT_NE(
        r.Body.find("<td>P1</td><td><bdi>Muster</bdi></td><td><bdi></bdi></td><td>SK1</td><td><bdi>Ohne "
                    "Zuordnung</bdi></td>"),
        std::string::npos);
}
