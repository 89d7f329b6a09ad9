// Many writers on one row over real HTTP: every edit form's save carries the version of the row it was
// built from, a save over a newer change is refused with 409 and the name of who made it, a save writes
// only the fields it carries; every write path (page, API, direct SQL of a sync or import) moves the
// version of a versioned table, and an unchanged write does not.
#include <gtest/gtest.h>

#include <functional>

#include "common/passwordhash.h"
#include "core/zeilenstand.h"
#include "support/apitoken.h"
#include "support/einsatzenv.h"
#include "support/insertid.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

std::string Wert(const std::string& sql) {
    return TEinsatzEnv::Scalar(sql);
}

// The text of the error page the incident tests' server shows.
std::string Fehlertext(const test::THttpResult& r) {
    // The marker is 20 characters long. With it at position 100 and the closing tag at 150, the
    // result is the 30 characters from 120 on.
    const std::string auf = "<p id=\"fehler-text\">";
    const size_t a = r.Body.find(auf);
    // Without the marker the entire body comes back, so a failed comparison prints what the server
    // really sent.
    if (a == std::string::npos) return r.Body;
    return r.Body.substr(a + auf.size(), r.Body.find("</p>", a) - a - auf.size());
}

// Reads the version as text, with an empty string for a row whose LASTCHANGE is NULL. The text has
// the fixed form "2001-01-01 00:00:00", so comparing two versions as strings also orders them by
// time. schluessel is the name of the key column, wert the value looked for in it.
std::string Version(const std::string& tabelle, const std::string& schluessel, const std::string& wert) {
    return Wert("SELECT IFNULL(CAST(LASTCHANGE AS CHAR), '') FROM " + tabelle + " WHERE " + schluessel +
                " = '" + wert + "'");
}

// Fixture with two logged-in users and one incident. The first user's cookie comes from the
// environment, the second user's is made once for the suite. The table rows are made anew for each
// test, so a test may rely on finding no rows but its own in the tables emptied here.
class Zeilenstand : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The hook has to be set before the first Get() below, because it changes the ini files
        // the server reads at its start. The API section is appended to the existing text, so the
        // other settings of vyxweb.ini stay, while vyxapi.ini is written whole.
        TEinsatzEnv::SetBeforeStart([](test::TTestProgramFolder& folder) {
            folder.Write("vyxweb.ini", folder.Read("vyxweb.ini") + "\n[API]\nAktiv=1\n");
            folder.Write("vyxapi.ini", "[Empfangen]\nHelfer=1\n");
        });
        auto& env = TEinsatzEnv::Get();
        // The leading DELETE lets the script run again on a database that still holds this user
        // from an earlier run. The user must exist before the login further down. Both users get
        // LAGEADMIN, so they do not differ in that right when their saves are compared.
        test::ExecScript("DELETE FROM benutzer WHERE BENUTZERNAME = 'Huber';"
                         "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
                         "('Huber', '" +
                         HashPassword("Huber", "geheim") +
                         "', 1, 0, 0);"
                         "UPDATE benutzer SET LAGEADMIN = 1 WHERE BENUTZERNAME IN ('Meier', 'Huber')");
        Huber = env.Login("Huber", "ELW");
    }
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        // The user table is not in this list, so the account created for the suite outlives the
        // emptying and its cookie stays usable from test to test.
        test::TruncateTables({"einsatzabschnitte", "abschnittsverwaltung", "ea_schaeden",
                              "ressourcen_einsatz", "patienten", "patientenverlauf", "einsatzmittel",
                              "em_einsaetze", "lf_lagen", "lf_funktionen_lage", "checklisten",
                              "checklisten_inhalt", "erinnerungen", "helfer", "drohnen_missionen",
                              "map_userlayer", "map_lagekarte"});
        Enr = TEinsatzEnv::NewEinsatz("Alarmiert");
    }
    test::THttpResult Post(const std::string& aktion, const TFields& f, const std::string& cookie) {
        return Env->Post("/action/" + aktion, f, cookie);
    }
    std::string E() const { return std::to_string(Enr); }
    // Runs an insert and returns the new row's id as text, the form in which keys are put into SQL
    // and into form fields here.
    std::string Neu(const std::string& sql) { return std::to_string(test::InsertId(sql)); }

    TEinsatzEnv* Env = nullptr;
    int Enr = 0;
    // Static because GoogleTest builds a new fixture object for each test, while the login is done
    // once in SetUpTestSuite.
    static std::string Huber;
};
std::string Zeilenstand::Huber;

// One edit form: its row, its action and key fields, what the first user changes and what the second
// sends from the page built before that change.
struct TFormular {
    const char* Name;
    std::function<std::string(Zeilenstand&)> Zeile; // makes the row, returns its key
    // Gives the test the table, its key column and the noun that starts the refusal message.
    TZeilenart Art;
    const char* Aktion;
    // The form fields that tell the server which row is meant. Both the row's key and the incident
    // number are passed in, and a form takes from them what its action expects.
    std::function<TFields(const std::string& schluessel, const std::string& enr)> Schluessel;
    TFields ErsteAenderung;
    TFields ZweiteAenderung;
    // Put into a SELECT as it stands, so it may be an expression over several columns, such as a
    // CONCAT, and not just a column name.
    const char* ErsteSpalte; // the column of the first change and its value afterwards
    const char* ErsterWert;
    const char* ZweiteSpalte; // the column of the second change and its value afterwards
    const char* ZweiterWert;
};

} // namespace

// Takes each form through the same three saves: the first user's from a fresh page, the second
// user's from the same old page, and the second user's again with the current version. The two
// users change different columns where the form allows it, so a save that writes back old values
// shows up as a lost first change.
TEST_F(Zeilenstand, EveryEditFormRefusesASaveOverANewerChangeAndWritesOnlyWhatItCarries) {
    const std::vector<TFormular> formulare = {
        {"Abschnitt",
         [](Zeilenstand& t) {
             // The row starts with channel K1 and telephone 0611-1. The first save sends just the
             // channel K7, the second just the telephone 0611-2, so at the end both new values
             // must stand side by side.
             return t.Neu(
                 "INSERT INTO einsatzabschnitte (EINSATZNUMMER, BEZEICHNUNG, KANAL, TELEFON) VALUES (" +
                 t.E() + ", 'Nord', 'K1', '0611-1')");
         },
         kZeileAbschnitt,
         "einsatz/editabschnitt",
         [](const std::string& k, const std::string& e) {
             return TFields{{"einsatznummer", e}, {"id", k}};
         },
         {{"kanal", "K7"}},
         {{"telefon", "0611-2"}},
         "KANAL",
         "K7",
         "TELEFON",
         "0611-2"},
        {"Abschnittsverwaltung",
         [](Zeilenstand& t) {
             return t.Neu(
                 "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, AL_KANAL, AL_NAME) VALUES "
                 "('EA', 'Süd', -1, 'K1', 'Alt')");
         },
         kZeileAbschnittKnoten,
         "abschnittsverwaltung/editea",
         [](const std::string& k, const std::string&) {
             // This form finds its row by the id alone, so the incident number is left unused.
             return TFields{{"id", k}};
         },
         {{"al_kanal", "K7"}},
         {{"al_name", "Neu"}},
         "AL_KANAL",
         "K7",
         "AL_NAME",
         "Neu"},
        {"Schaden",
         [](Zeilenstand& t) {
             return t.Neu("INSERT INTO ea_schaeden (EINSATZNUMMER, EA_ID, BESCHREIBUNG, ANZAHL) VALUES (" +
                          t.E() + ", -1, 'Keller', 1)");
         },
         kZeileSchaden,
         "einsatz/saveschaden",
         [](const std::string& k, const std::string& e) {
             return TFields{{"einsatznummer", e}, {"id", k}};
         },
         {{"anzahl", "5"}},
         {{"beschreibung", "Dach"}},
         "ANZAHL",
         "5",
         "BESCHREIBUNG",
         "Dach"},
        {"Ressource",
         [](Zeilenstand& t) {
             return t.Neu(
                 "INSERT INTO ressourcen_einsatz (EINSATZNUMMER, BEZEICHNUNG, TYP, ANZAHL, ABSCHNITT_ID) "
                 "VALUES (" +
                 t.E() + ", 'Pumpe', 'TS', 1, -1)");
         },
         kZeileRessource,
         "einsatz/saveressource",
         [](const std::string& k, const std::string& e) {
             // Both saves of this form carry name, type and number together. The second set
             // therefore repeats the first user's number 4, and TYP, going from "TS" to "TS 8", is
             // the column that tells whether the second save was written.
             return TFields{{"einsatznummer", e}, {"id", k}};
         },
         {{"bezeichnung", "Pumpe"}, {"typ", "TS"}, {"anzahl", "4"}},
         {{"bezeichnung", "Pumpe"}, {"typ", "TS 8"}, {"anzahl", "4"}},
         "ANZAHL",
         "4",
         "TYP",
         "TS 8"},
        {"Patient des Einsatzes",
         [](Zeilenstand& t) {
             return t.Neu("INSERT INTO patienten (EINSATZNUMMER, NAME, SICHTUNGSKATEGORIE) VALUES (" + t.E() +
                          ", 'Adler', 'SK2')");
         },
         kZeilePatient,
         "einsatz/savepatient",
         [](const std::string& k, const std::string& e) {
             return TFields{{"einsatznummer", e}, {"id", k}};
         },
         {{"SICHTUNGSKATEGORIE", "SK1"}},
         {{"NAME", "Falke"}},
         "SICHTUNGSKATEGORIE",
         "SK1",
         "NAME",
         "Falke"},
        {"MANV-Patient",
         [](Zeilenstand& t) {
             // The row starts with the tag "Kind". The first save sends just the tag "Notarzt",
             // and the expected "SK1/Notarzt" shows that the tags sent replace the stored ones.
             // The second set has to send the tag again for that value to be there at the end.
             return t.Neu("INSERT INTO patienten (EINSATZNUMMER, NAME, SICHTUNGSKATEGORIE, TAGS) VALUES (" +
                          t.E() + ", 'Adler', 'SK2', 'Kind')");
         },
         kZeilePatient,
         "manv/savemanvpatient",
         [](const std::string& k, const std::string& e) {
             // Same table as the form before, but this action takes the row's id as "patid".
             return TFields{{"einsatznummer", e}, {"patid", k}};
         },
         {{"SICHTUNGSKATEGORIE", "SK1"}, {"TAG_NOTARZT", "Notarzt"}},
         {{"NAME", "Falke"}, {"TAG_NOTARZT", "Notarzt"}},
         "CONCAT(SICHTUNGSKATEGORIE, '/', TAGS)",
         "SK1/Notarzt",
         "NAME",
         "Falke"},
        {"Besatzung und Auftrag",
         [](Zeilenstand& t) {
             test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER, AUFTRAG) "
                              "VALUES ('Florian 1', 3, " +
                              t.E() + ", " + t.E() + ", 'Brandbekämpfung')");
             // The key of this table is the call sign and not a generated id, so the row is
             // inserted with ExecScript and its name is returned directly.
             return std::string("Florian 1");
         },
         kZeileEinsatzmittel,
         "einsatzmittel/editeinsatzmittel",
         [](const std::string& k, const std::string&) {
             return TFields{{"rufname", k}};
         },
         {{"besatzung_2", "6"}},
         {{"auftrag", "Wasserversorgung"}},
         "BESATZUNG_2",
         "6",
         "AUFTRAG",
         "Wasserversorgung"},
        {"Lage",
         [](Zeilenstand& t) {
             return t.Neu(
                 "INSERT INTO lf_lagen (NAME, ORT, DAUERLAGE, AKTIV) VALUES ('Hochwasser', 'Nord', 0, 1)");
         },
         kZeileLage,
         "lage/editlage",
         [](const std::string& k, const std::string&) {
             return TFields{{"lageid", k}};
         },
         {{"ort", "Süd"}},
         {{"name", "Hochwasser Main"}},
         "ORT",
         "Süd",
         "NAME",
         "Hochwasser Main"},
        {"Checkliste",
         [](Zeilenstand& t) {
             // The list has to be inserted first, because the item refers to its id. What is
             // returned is the item's id, as the item is the versioned row.
             const std::string liste = t.Neu("INSERT INTO checklisten (EINSATZNUMMER, BEZEICHNUNG) VALUES (" +
                                             t.E() + ", 'Atemschutz')");
             return t.Neu("INSERT INTO checklisten_inhalt (CHECKLISTEN_ID, BEZEICHNUNG, NUMMER) VALUES (" +
                          liste + ", 'Flaschen prüfen', 1)");
         },
         kZeileChecklistenpunkt,
         "checklisten/setstatus",
         [](const std::string& k, const std::string& e) {
             // Both users set the same column here, first to "erledigt", then to "offen". The old
             // page's save must leave "erledigt" standing, and the last save may overwrite it,
             // which is why the final check of the first value is skipped for this form.
             return TFields{{"einsatznummer", e}, {"id", k}};
         },
         {{"status", "erledigt"}},
         {{"status", "offen"}},
         "STATUS",
         "erledigt",
         "STATUS",
         "offen"},
        {"Erinnerung",
         [](Zeilenstand& t) {
             return t.Neu("INSERT INTO erinnerungen (BETREFF, TEXT, FAELLIGKEIT, EINSATZNUMMER) VALUES "
                          "('Lagemeldung', 'an die Leitstelle', NOW() + INTERVAL 1 DAY, " +
                          t.E() + ")");
         },
         kZeileErinnerung,
         "erinnerungen/saveerinnerung",
         [](const std::string& k, const std::string& e) {
             // Date and time go along with both saves as fixed values, so they do not count as a
             // difference between the two users. The checks look at BETREFF and TEXT.
             return TFields{{"id", k}, {"einsatznummer", e}, {"datum", "01.01.2099"}, {"uhrzeit", "12:00"}};
         },
         {{"BETREFF", "Lagemeldung 2"}},
         {{"TEXT", "an den Stab"}},
         "BETREFF",
         "Lagemeldung 2",
         "TEXT",
         "an den Stab"},
        {"Helfer",
         [](Zeilenstand& t) {
             // The birthday is stored as 1980-05-04 and sent as 04.05.1980. Reading back
             // "Gruppenführer/1980-05-04" checks that the day comes first in the form; with day
             // and month swapped it would be 1980-04-05.
             return t.Neu("INSERT INTO helfer (EINSATZNUMMER, NAME, FUNKTION, EM, GEBDATUM) VALUES (" +
                          t.E() + ", 'Berg', 'Truppführer', 'Florian 1', '1980-05-04')");
         },
         kZeileHelfer,
         "einsatz/savehelfer",
         [](const std::string& k, const std::string& e) {
             return TFields{{"einsatznummer", e}, {"helferid", k}};
         },
         {{"FUNKTION", "Gruppenführer"}, {"gebdatum", "04.05.1980"}},
         {{"EM", "Florian 2"}, {"gebdatum", "04.05.1980"}},
         "CONCAT(FUNKTION, '/', GEBDATUM)",
         "Gruppenführer/1980-05-04",
         "EM",
         "Florian 2"},
        {"Drohnenmission",
         [](Zeilenstand& t) {
             return t.Neu(
                 "INSERT INTO drohnen_missionen (EINSATZNUMMER, RUFNAME, PILOT, NUTZLAST, VLOS) VALUES (" +
                 t.E() + ", 'Drohne 1', 'Kurz', 'Kamera', 1)");
         },
         kZeileDrohnenmission,
         "drohnen/savemission",
         [](const std::string&, const std::string& e) {
             // The action finds the mission by incident and call sign, so the name must match the
             // one in the insert above. The id returned by the insert is still needed, because the
             // test reads the columns and the version through it.
             return TFields{{"einsatznummer", e}, {"rufname", "Drohne 1"}};
         },
         {{"PILOT", "Lang"}, {"VLOS", "1"}},
         {{"NUTZLAST", "Wärmebild"}, {"VLOS", "1"}},
         "CONCAT(PILOT, '/', VLOS)",
         "Lang/1",
         "NUTZLAST",
         "Wärmebild"},
    };
    for (const TFormular& f : formulare) {
        SCOPED_TRACE(f.Name);
        const std::string schluessel = f.Zeile(*this);
        // Queries the database anew on each call, so the same expression can be compared before
        // and after a save.
        auto spalte = [&](const std::string& ausdruck) {
            return Wert("SELECT " + ausdruck + " FROM " + f.Art.Tabelle + " WHERE " + f.Art.Schluessel +
                        " = '" + schluessel + "'");
        };
        // Builds a request as a page would send it: the key fields, the changed fields and the
        // version the page was built from. Passing an older version is all it takes to play a page
        // that has been open too long.
        auto senden = [&](const TFields& aenderung, const std::string& version, const std::string& cookie) {
            TFields felder = f.Schluessel(schluessel, E());
            felder.insert(felder.end(), aenderung.begin(), aenderung.end());
            felder.push_back({"lastchange", version});
            return Post(f.Aktion, felder, cookie);
        };
        // Taken before either save and used for both, as if the two users had opened the form at
        // the same moment. It may be the empty text when the new row has no version yet.
        const std::string gebaut = Version(f.Art.Tabelle, f.Art.Schluessel, schluessel);

        // the first user saves from the page as built
        auto r = senden(f.ErsteAenderung, gebaut, Env->Meier());
        // Below 400 accepts a page as well as a redirect. It is an ASSERT because the following
        // steps make no sense unless the first change is in the table.
        ASSERT_LT(r.Status, 400) << Fehlertext(r) << r.Body;
        EXPECT_EQ(spalte(f.ErsteSpalte), f.ErsterWert);
        const std::string danach = Version(f.Art.Tabelle, f.Art.Schluessel, schluessel);
        // Read after the first save, so the later comparison shows the effect of the refused save
        // alone. For the checklist item, where both users set STATUS, it is already "erledigt".
        const std::string vorher = spalte(f.ZweiteSpalte);
        EXPECT_NE(danach, gebaut);
        EXPECT_EQ(spalte("LASTCHANGE_USER"), "Meier");

        // the second from the page built before: refused with the first user's name, nothing written
        r = senden(f.ZweiteAenderung, gebaut, Huber);
        EXPECT_EQ(r.Status, 409) << r.Body;
        EXPECT_EQ(Fehlertext(r), std::string(f.Art.Gegenstand) + " wurde inzwischen von Meier geändert");
        EXPECT_EQ(spalte(f.ZweiteSpalte), vorher);
        EXPECT_EQ(spalte(f.ErsteSpalte), f.ErsterWert);
        // A refused save must not move the version either, or the next save, which sends this same
        // value, would be refused as well.
        EXPECT_EQ(Version(f.Art.Tabelle, f.Art.Schluessel, schluessel), danach);

        // from a page that shows the first change the save goes through and keeps it
        r = senden(f.ZweiteAenderung, danach, Huber);
        ASSERT_LT(r.Status, 400) << Fehlertext(r) << r.Body;
        EXPECT_EQ(spalte(f.ZweiteSpalte), f.ZweiterWert);
        // The std::string on the left makes this a comparison of the text; two const char pointers
        // would compare addresses.
        if (std::string(f.ErsteSpalte) != f.ZweiteSpalte) {
            EXPECT_EQ(spalte(f.ErsteSpalte), f.ErsterWert);
        }
        EXPECT_EQ(spalte("LASTCHANGE_USER"), "Huber");
    }
}

TEST_F(Zeilenstand, AnApiUpdateMovesTheVersionAndAStalePageSaveIsRefused) {
    // UNIQUE_ID is set to the value that the API records below carry, because their EINSATZNUMMER
    // is a fixed 1 and need not be the number of this test's incident.
    test::ExecScript(
        "UPDATE einsaetze SET UNIQUE_ID = 'z-1', MELDUNG = 'Rauch', LASTCHANGE = NOW() - INTERVAL 1 "
        "HOUR, LASTCHANGE_USER = 'Meier' WHERE EINSATZNUMMER = " +
        E());
    // Read before the API call, so it stands for a page that was already open when the API's
    // change came in.
    const std::string gebaut = Version("einsaetze", "EINSATZNUMMER", E());
    auto r = test::JwtRequest(Env->Base(), "POST", "/api/posteinsaetze",
                              test::ApiToken("einsatz_sync", "*", "Leitstelle"),
                              R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "z-1", "MELDUNG": "Brand im Keller"}])");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(Wert("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + E()), "Brand im Keller");
    const std::string nachApi = Version("einsaetze", "EINSATZNUMMER", E());
    EXPECT_NE(nachApi, gebaut);
    // The name given to the token is stored as the one who made the change, and the refusal below
    // has to show it just as it would show a user's name.
    EXPECT_EQ(Wert("SELECT LASTCHANGE_USER FROM einsaetze WHERE EINSATZNUMMER = " + E()), "Leitstelle");

    // the page built before the API's change: refused, the API's text stays
    r = Post("einsatz/saveeinsatz",
             {{"einsatznummer", E()},
              {"lastchange", gebaut},
              {"meldung", "Rauch aus Fenster"},
              {"target", "einsatznummer"}},
             Env->Meier());
    EXPECT_EQ(r.Status, 409);
    EXPECT_EQ(Fehlertext(r), "Der Einsatz wurde inzwischen von Leitstelle geändert");
    EXPECT_EQ(Wert("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + E()), "Brand im Keller");

    // the same record again changes nothing: the version stays
    r = test::JwtRequest(Env->Base(), "POST", "/api/posteinsaetze",
                         test::ApiToken("einsatz_sync", "*", "Leitstelle"),
                         R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "z-1", "MELDUNG": "Brand im Keller"}])");
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Compared with the version right after the first API call, so this also fails if the refused
    // page save in between had moved it.
    EXPECT_EQ(Version("einsaetze", "EINSATZNUMMER", E()), nachApi);
}

// Whatever path writes (an import or a sync peer writes by plain statements), a change of a versioned
// row moves its version, also twice within one second, and a write that changes nothing leaves it.
TEST_F(Zeilenstand, EveryChangeOfAVersionedTableMovesItsVersion) {
    // One versioned table with what is needed to make a row and change it. An empty Anlage means
    // the row exists already, and an empty Schluessel means the inserted id is the key.
    struct TZeile {
        TZeilenart Art;
        std::string Anlage;     // the insert of the row (none: the test's incident)
        std::string Schluessel; // its key, when not the inserted id
        std::string Spalte;     // a text column
    };
    const std::vector<TZeile> zeilen = {
        {kZeileEinsatz, "", E(), "STICHWORT"},
        {kZeileAbschnitt,
         "INSERT INTO einsatzabschnitte (EINSATZNUMMER, BEZEICHNUNG) VALUES (" + E() + ", 'a')", "",
         "BEZEICHNUNG"},
        {kZeileAbschnittKnoten,
         "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT) VALUES ('EA', 'a', -1)", "",
         "BEZEICHNUNG"},
        {kZeileSchaden, "INSERT INTO ea_schaeden (EINSATZNUMMER, BESCHREIBUNG) VALUES (" + E() + ", 'a')", "",
         "BESCHREIBUNG"},
        {kZeileRessource,
         "INSERT INTO ressourcen_einsatz (EINSATZNUMMER, BEZEICHNUNG) VALUES (" + E() + ", 'a')", "",
         "BEZEICHNUNG"},
        {kZeilePatient, "INSERT INTO patienten (EINSATZNUMMER, NAME) VALUES (" + E() + ", 'a')", "", "NAME"},
        {kZeileEinsatzmittel, "INSERT INTO einsatzmittel (RUFNAME) VALUES ('Florian 9')", "Florian 9",
         "AUFTRAG"},
        {kZeileLage, "INSERT INTO lf_lagen (NAME) VALUES ('a')", "", "NAME"},
        {kZeileKartenelement, "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (1, 'a')", "", "DATEN"},
        {kZeileChecklistenpunkt,
         "INSERT INTO checklisten_inhalt (CHECKLISTEN_ID, BEZEICHNUNG) VALUES (1, 'a')", "", "BEZEICHNUNG"},
        {kZeileErinnerung, "INSERT INTO erinnerungen (BETREFF) VALUES ('a')", "", "BETREFF"},
        {kZeileHelfer, "INSERT INTO helfer (EINSATZNUMMER, NAME) VALUES (" + E() + ", 'a')", "", "NAME"},
        {kZeileDrohnenmission,
         "INSERT INTO drohnen_missionen (EINSATZNUMMER, RUFNAME) VALUES (" + E() + ", 'D')", "",
         "BEZEICHNUNG"},
    };
    // Thirteen rows are listed above. A table added to VersionierteTabellen without a row here
    // stops the test at once, though just the counts are compared and not the names.
    ASSERT_EQ(zeilen.size(), VersionierteTabellen().size());
    for (const TZeile& z : zeilen) {
        SCOPED_TRACE(z.Art.Tabelle);
        std::string schluessel = z.Schluessel;
        if (!z.Anlage.empty()) {
            const std::string id = Neu(z.Anlage);
            // Three cases meet here. The incident has no insert and brings its number, the vehicle
            // is inserted but keeps its given key "Florian 9", and the others take the new id.
            if (schluessel.empty()) schluessel = id;
        }
        const std::string tabelle = z.Art.Tabelle;
        const std::string wo = std::string(" WHERE ") + z.Art.Schluessel + " = '" + schluessel + "'";
        auto version = [&] { return Version(tabelle, z.Art.Schluessel, schluessel); };
        const std::string alt = version();
        // The value must differ from what the insert stored, "a" or nothing, because writing an
        // equal value would not count as a change.
        test::ExecScript("UPDATE " + tabelle + " SET " + z.Spalte + " = 'eins'" + wo);
        const std::string eins = version();
        EXPECT_NE(eins, alt);
        EXPECT_FALSE(eins.empty());
        test::ExecScript("UPDATE " + tabelle + " SET " + z.Spalte + " = 'zwei'" + wo);
        const std::string zwei = version();
        // The two updates usually fall within one second, so the clock alone would give the same
        // text twice. If the first left 12:00:05, the second has to read at least 12:00:06.
        EXPECT_GT(zwei, eins); // within the same second too
        // an unchanged value is no change
        test::ExecScript("UPDATE " + tabelle + " SET " + z.Spalte + " = 'zwei'" + wo);
        EXPECT_EQ(version(), zwei);
        // a change that brings a version of its own (a peer's, an import's) gets this server's next one
        test::ExecScript("UPDATE " + tabelle + " SET " + z.Spalte +
                         " = 'drei', LASTCHANGE = '2001-01-01 00:00:00'" + wo);
        const std::string drei = version();
        // If the version sent along were stored, the row would read 2001-01-01 00:00:00, which
        // sorts before zwei, and this would fail.
        EXPECT_GT(drei, zwei);
        // a version set alone (a tool that restores it) is kept
        test::ExecScript("UPDATE " + tabelle + " SET LASTCHANGE = '2001-01-01 00:00:00'" + wo);
        EXPECT_EQ(version(), "2001-01-01 00:00:00");
    }
}
