// The wiki in headless Chromium: an administrator writes a page with the markup rules, saves it, sees it
// rendered, uploads an image and a PDF into its category and sees them shown and linked; a user of another
// level reads the page; a user of admin level 3 is refused saving; references typed into a page survive
// editing and saving unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/sqlcore.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {
namespace fs = std::filesystem;

// A 1 x 1 pixel PNG.
const char* const kPngHex =
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154"
    "78da636460f85f0f0002870180eb47ba920000000049454e44ae426082";

// The marker "<keine>" is handed over for both extra arguments. No expected value in this file
// equals it, so a comparison that receives it fails and shows it in the message.
std::string Scalar(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

// The tests share one server, one browser and one database; between tests only the cookies are
// cleared. Wiki entries therefore outlive the test that wrote them, so each test works on page
// names of its own, and two of them delete their category before filling it.
class BrowserWiki : public ::testing::Test {
protected:
    // The order is server and pages, then rows, then browser. Each early return leaves Driver
    // null, which SetUp turns into a skip when Chromium is not available and into a failure with
    // StartError otherwise.
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        // wiki_eintraege is not in this list, so the tests that insert entries by SQL remove their
        // own category first.
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs"});
        // Builds one row for the INSERT below: user("Drei", 3) gives ('Drei', '<hash>', 1, 3, 0).
        // The three accounts share the password that Anmelden types, so it has to be changed in
        // both places together.
        auto user = [](const char* name, int stufe) {
            return "('" + std::string(name) + "', '" + HashPassword(name, "Wiki#2024") + "', 1, " +
                   std::to_string(stufe) + ", 0)";
        };
        // 'Lesestelle' has ALLGEMEIN 0 and is tied to 'Leser' by the last INSERT. It is the
        // function this user picks in the second login step.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES " +
            user("Admin", 5) + ", " + user("Drei", 3) + ", " + user("Leser", 0) +
            ";\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) "
            "VALUES ('ELW 1', '', NULL, 1, '0'), ('Lesestelle', 'abschnitt', NULL, 0, '0');\n"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Lesestelle', 'Leser')");
        Driver = std::make_unique<test::TWebDriver>();
        // A browser that did not start is dropped again, so that SetUp stops on the null pointer
        // and prints StartError.
        if (!Driver->Start(&StartError)) Driver.reset();
    }
    // The browser goes first, while the server whose page it still has open is running.
    static void TearDownTestSuite() {
        Driver.reset();
        Server.reset();
    }
    // After a skip or a failed ASSERT here, GoogleTest leaves out the test body but still calls
    // TearDown, which is why TearDown checks Driver as well.
    void SetUp() override {
        if (!test::TWebDriver::Available())
            GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
        ASSERT_TRUE(Driver) << StartError;
        // WebDriver deletes the cookies of the page that is currently open, so the browser has to
        // be on the server's address before they are cleared. Without this step the next test
        // would start with the previous login.
        Driver->Navigate(Base + "/");
        Driver->DeleteAllCookies();
    }
    // Acts only after a failure and while a browser exists. The test has already failed by then,
    // so ADD_FAILURE merely adds the picture's path and the address to the report.
    void TearDown() override {
        if (!HasFailure() || !Driver) return;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string path = TempDirectory() + "/vyx-browser-wiki-" + name + ".png";
        // The browser itself may be what broke. Catching the exception keeps the original failure
        // readable and notes why there is no picture.
        try {
            Driver->SaveScreenshot(path);
            ADD_FAILURE() << "Bildschirmfoto: " << path << "\nAdresse: " << Driver->CurrentUrl();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "kein Bildschirmfoto: " << e.what();
        }
    }

    // Pictures of passing steps are written only when VYX_TEST_SCREENSHOTS names a folder; unset
    // and empty both mean none.
    void Shot(const std::string& name) {
        const char* dir = std::getenv("VYX_TEST_SCREENSHOTS");
        if (dir && *dir) Driver->SaveScreenshot(std::string(dir) + "/" + name + ".png");
    }
    void Open(const std::string& path) { Driver->Navigate(Base + path); }

    // Logs in through the form; with `funktion` the function is chosen on the following step.
    void Anmelden(const std::string& benutzer, const std::string& funktion = "") {
        Open("/");
        Driver->Type("#benutzer", benutzer);
        Driver->Type("#passwort", "Wiki#2024");
        Driver->Click("#anmeldung button[type=submit]");
        if (!funktion.empty()) {
            // The function list belongs to the step after the password form, so it has to be
            // waited for before an option can be clicked.
            Driver->WaitForVisible("#funktion");
            Driver->Click("#funktion option[value='" + funktion + "']");
            Driver->Click("#funktionswahl button[type=submit]");
        }
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
    }

    // Puts the text into the edit field and saves; waits for the show page of the address.
    void SetzenUndSpeichern(const std::string& text, const std::string& adresse) {
        // Setting the value replaces the whole field at once. The text travels as a JSON argument,
        // so quotes, backslashes and line breaks in the markup need no escaping for the script.
        Driver->Execute("document.getElementById('wiki-text').value = arguments[0];",
                        nlohmann::json::array({text}));
        Speichern(adresse);
    }
    // The address is compared with the path in the browser, so special characters must be passed
    // percent-encoded, as in "fragen:wer%3F%20%231". Waiting for the path and then for #wiki-seite
    // makes sure that later reads see the saved page and not the editor.
    void Speichern(const std::string& adresse) {
        Driver->Click("#wiki-bearbeiten button[type=submit]");
        EXPECT_TRUE(Driver->WaitForPath("/wiki/show/" + adresse)) << Driver->CurrentUrl();
        Driver->WaitForVisible("#wiki-seite");
    }
    // Reads the live value, including unsaved changes. A textarea reports line breaks as "\n",
    // whereas the database column holds "\r\n", so expectations for the two differ.
    std::string EditText() {
        return Driver->Property(Driver->Element("#wiki-text"), "value").get<std::string>();
    }

    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    static std::string StartError;
};

std::unique_ptr<test::TTestServer> BrowserWiki::Server;
std::unique_ptr<test::TWebDriver> BrowserWiki::Driver;
std::string BrowserWiki::Base;
std::string BrowserWiki::StartError;
} // namespace

TEST_F(BrowserWiki, AdministratorWritesAPageWithItsFiles) {
    Anmelden("Admin");
    Open("/wiki/show/technik:pumpen");
    // Needs a database without technik:pumpen; the button on the "not found" page then leads to
    // the editor with its template text.
    ASSERT_TRUE(Driver->WaitForText("#wiki-seite h2", "Seite nicht vorhanden"));
    EXPECT_TRUE(Driver->Find("#menue a.menue-punkt[aria-current=page][href='/wiki/show/start:index']"));
    Driver->Click("#wiki-seite a.button");
    ASSERT_TRUE(Driver->WaitForPath("/wiki/edit/technik:pumpen"));
    EXPECT_EQ(EditText(), "===== Neue Seite =====");
    EXPECT_EQ(Driver->Text("#wiki-adresse"), "technik:pumpen");
    // the wiki's pages have the menu of the template pages, its entry marked
    EXPECT_TRUE(Driver->Find("#menue a.menue-punkt[aria-current=page][href='/wiki/show/start:index']"));

    // One page covers the markup rules. Fewer equal signs make a lower heading: five give h1, four
    // h2, three h4 and two h5. "[(...)]" makes a large button and "[[...]]" a link, which a
    // leading "^" turns into a small button. In table rows "^^" and "||" separate the cells.
    const std::string seite =
        "=====Pumpen=====\n"
        "====Tauchpumpen====\n"
        "===Einsatz===\n"
        "==Ordner==\n"
        "[(technik:schlauch|Schläuche--Lager)] [(https://example.org/karten|Karten)]\n"
        "\n"
        "\n"
        "##Ein Absatz mit **fett**, __unterstrichen__ und //kursiv//.##\n"
        "Zeile mit Umbruch\\\\\n"
        "  * erster Punkt\n"
        "  * zweiter Punkt\n"
        "Links: [[technik:pumpen|Diese Seite]], [[technik:fehlt|Fehlt]], [[^start:index|Start]], "
        "[[https://example.org|Extern]]\n"
        "---\n"
        "^|Gerät^^Anzahl|^\n"
        "-|TP 4/1||2|-\n"
        "-|TP 8/1||1|-\n"
        "---\n"
        "Seite: {WIKI}";
    SetzenUndSpeichern(seite, "technik:pumpen");
    EXPECT_EQ(Driver->Text("#wiki-seite h1"), "Pumpen");
    EXPECT_EQ(Driver->Text("#wiki-seite h2"), "Tauchpumpen");
    EXPECT_EQ(Driver->Text("#wiki-seite h4"), "Einsatz");
    EXPECT_EQ(Driver->Text("#wiki-seite h5"), "Ordner");
    // The part before "--" lands in .text, so "Schläuche--Lager" yields "Schläuche". The next
    // link, "Karten", has no "--" and leaves .text empty.
    EXPECT_EQ(Driver->Text("#wiki-seite a.btn[href='/wiki/show/technik:schlauch'] .text"), "Schläuche");
    EXPECT_EQ(Driver->Text("#wiki-seite a.btn[href='https://example.org/karten'] .text"), "");
    EXPECT_EQ(Driver->Text("#wiki-seite p b"), "fett");
    EXPECT_EQ(Driver->Text("#wiki-seite p u"), "unterstrichen");
    EXPECT_EQ(Driver->Text("#wiki-seite p i"), "kursiv");
    EXPECT_EQ(Driver->FindAll("#wiki-seite ul > li").size(), 2u);
    // The page links to itself and exists since the save, so its link carries no warning class;
    // technik:fehlt was never written and gets one.
    EXPECT_FALSE(Driver->Find("#wiki-seite a[href='/wiki/show/technik:pumpen'].text-warning"));
    EXPECT_EQ(Driver->Text("#wiki-seite a[href='/wiki/show/technik:pumpen']:not(.btn)"), "Diese Seite");
    EXPECT_EQ(Driver->Text("#wiki-seite a.text-warning"), "Fehlt");
    EXPECT_EQ(Driver->Text("#wiki-seite a.button[href='/wiki/show/start:index']"), "Start");
    EXPECT_EQ(Driver->Attribute(Driver->Element("#wiki-seite a[href='https://example.org']"), "target"),
              "blank");
    EXPECT_EQ(Driver->Text("#wiki-seite table.table thead th:first-child"), "Gerät");
    // One heading row plus the two rows for TP 4/1 and TP 8/1.
    EXPECT_EQ(Driver->FindAll("#wiki-seite table.table tr").size(), 3u);
    EXPECT_EQ(Driver->Text("#wiki-seite table.table tr:last-child td:first-child"), "TP 8/1");
    // {WIKI} is replaced by the address of the page being shown.
    EXPECT_NE(Driver->Text("#wiki-seite").find("Seite: technik:pumpen"), std::string::npos);
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM wiki_eintraege WHERE KATEGORIE='technik' AND BEZEICHNUNG='pumpen'"),
        "1");
    Shot("wiki-seite");

    // upload into the category, whose folder the first save made
    test::TTempDir dateien("vyxwiki");
    dateien.Write("lageplan.png", *HexDecode(kPngHex));
    dateien.Write("merkblatt.pdf", "%PDF-1.4\n% Merkblatt\n");
    Driver->Click("#wiki-seite a[href='/wiki/edit/technik:pumpen']");
    ASSERT_TRUE(Driver->WaitForPath("/wiki/edit/technik:pumpen"));
    // For a file field WebDriver takes several paths in one call, separated by line breaks.
    Driver->SendKeys(Driver->Element("#wiki-datei"),
                     dateien.File("lageplan.png") + "\n" + dateien.File("merkblatt.pdf"));
    Driver->Click("#wiki-hochladen button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#wiki-meldung", "Datei hochgeladen."));
    EXPECT_EQ(Driver->Text("#wiki-hochgeladen li:first-child"), "{{technik:lageplan.png}}");
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(Server->Folder().File("wiki/technik/merkblatt.pdf"), bytes));
    EXPECT_EQ(bytes, "%PDF-1.4\n% Merkblatt\n");

    // The editor is still open after the upload, so its present text is read and the two embeds
    // are appended. "r120" becomes the width 120 checked below.
    SetzenUndSpeichern(EditText() + "\n{{technik:lageplan.png|r120}}\n{{technik:merkblatt.pdf}}",
                       "technik:pumpen");
    const std::string bild = "#wiki-seite img[src='/wiki/file/technik:lageplan.png']";
    // naturalWidth stays 0 until the picture is decoded, so the value 1 proves that the server
    // delivered the 1 x 1 PNG. The width attribute of 120 is independent of it.
    EXPECT_TRUE(Driver->WaitFor([&] {
        return Driver
                   ->Execute("return document.querySelector(arguments[0]).naturalWidth;",
                             nlohmann::json::array({bild}))
                   .get<int>() == 1;
    })) << "das Bild wird nicht geladen";
    EXPECT_EQ(Driver->Attribute(Driver->Element(bild), "width"), "120");
    const std::string pdf = "#wiki-seite a[href='/wiki/file/technik:merkblatt.pdf']";
    EXPECT_EQ(Driver->Text(pdf), "merkblatt.pdf");
    EXPECT_NE(Driver->Text("#wiki-seite").find("merkblatt.pdf - " + FormatDateTime("dd.mm.yyyy", Now())),
              std::string::npos);
    // The fetch runs inside the page and so carries the session cookie; WebDriver waits for the
    // returned promise and hands back its array.
    auto abruf = Driver->Execute("return fetch(arguments[0]).then(async r => [r.status, "
                                 "r.headers.get('content-type'), await r.text()]);",
                                 nlohmann::json::array({"/wiki/file/technik:merkblatt.pdf"}));
    EXPECT_EQ(abruf, nlohmann::json::array({200, "application/pdf", "%PDF-1.4\n% Merkblatt\n"}));
    Shot("wiki-seite-dateien");
}

TEST_F(BrowserWiki, OtherLevelsReadAndLevelThreeMayNotSave) {
    // The entry is written by SQL, past the save route, so no category folder is made for it. The
    // last check of this test relies on that.
    test::ExecScript("DELETE FROM wiki_eintraege WHERE KATEGORIE='lesen';\n"
                     "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('lesen', 'seite', "
                     "'=====Hinweise=====\r\n**Sammelplatz** am Tor 2\r\n')");
    Anmelden("Leser", "Lesestelle");
    Open("/wiki/show/lesen:seite");
    ASSERT_TRUE(Driver->WaitForText("#wiki-seite h1", "Hinweise"));
    EXPECT_EQ(Driver->Text("#wiki-seite b"), "Sammelplatz");
    EXPECT_EQ(Driver->Text(".angemeldet-funktion"), "Lesestelle");

    // Without its session cookie the browser gets the login form again, which Anmelden needs for
    // the second user.
    Driver->DeleteAllCookies();
    Anmelden("Drei");
    Open("/wiki/edit/lesen:seite");
    Driver->WaitForVisible("#wiki-text");
    // "\\n" in C++ reaches the script as "\n", so the field receives a real line break.
    Driver->Execute("document.getElementById('wiki-text').value = 'überschrieben\\nzweite Zeile';");
    Driver->Click("#wiki-bearbeiten button[type=submit]");
    // the refusal stands beside the editor, focused; the page and the entered text stay
    EXPECT_TRUE(Driver->WaitForText(
        "#wiki-bearbeiten + .formular-meldung",
        "Keine Berechtigung: Sie benötigen Admin-Rechte zum Speichern von Wiki-Einträgen."));
    EXPECT_EQ(Driver->Execute("return document.activeElement.id;"), "wiki-bearbeiten-meldung");
    EXPECT_EQ(test::UrlPath(Driver->CurrentUrl()), "/wiki/edit/lesen:seite");
    EXPECT_EQ(EditText(), "überschrieben\nzweite Zeile");
    Shot("wiki-abgelehnt");
    EXPECT_EQ(Scalar("SELECT WIKI FROM wiki_eintraege WHERE KATEGORIE='lesen'"),
              "=====Hinweise=====\r\n**Sammelplatz** am Tor 2\r\n");
    // A successful save creates the category folder; its absence shows that the refused one left
    // no trace on disk either.
    EXPECT_FALSE(fs::exists(Server->Folder().File("wiki/lesen")));
}

TEST_F(BrowserWiki, ReferencesSurviveEditingAndSaving) {
    Anmelden("Admin");
    Open("/wiki/edit/technik:zeichen");
    Driver->WaitForVisible("#wiki-text");
    const std::string getippt = "Vergleich: a &amp;lt; b und a < b\n'einfach' \"doppelt\" & fertig";
    Driver->Type("#wiki-text", getippt);
    Speichern("technik:zeichen");
    // Storing turns "<" and both kinds of quotes into references and line breaks into "\r\n", and
    // ends the text with one more. An ampersand stays as typed, so "&amp;lt;" is kept and not
    // encoded a second time.
    const std::string gespeichert =
        "Vergleich: a &amp;lt; b und a &lt; b\r\n&#39;einfach&#39; &#34;doppelt&#34; & fertig\r\n";
    EXPECT_EQ(Scalar("SELECT WIKI FROM wiki_eintraege WHERE BEZEICHNUNG='zeichen'"), gespeichert);
    // The second round starts from what the first one saved. If decoding for the editor and
    // encoding on save were not exact opposites, the text would change from round to round, for
    // example "&lt;" growing into "&amp;lt;".
    for (int runde = 1; runde <= 2; ++runde) {
        Driver->Click("#wiki-seite a[href='/wiki/edit/technik:zeichen']");
        ASSERT_TRUE(Driver->WaitForPath("/wiki/edit/technik:zeichen"));
        EXPECT_EQ(EditText(), getippt) << runde;
        Speichern("technik:zeichen");
        EXPECT_EQ(Scalar("SELECT WIKI FROM wiki_eintraege WHERE BEZEICHNUNG='zeichen'"), gespeichert)
            << runde;
    }
}

TEST_F(BrowserWiki, OddNamesJpegPicturesAndMarkupInMasterData) {
    // Clearing the contacts that begin with "Wiki-" leaves the one inserted later as the only
    // match of that prefix.
    test::ExecScript(
        "DELETE FROM wiki_eintraege WHERE KATEGORIE='fragen';\n"
        "DELETE FROM kontakte WHERE NAME LIKE 'Wiki-%';\n"
        "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('fragen', 'wer? #1', 'Antwort')");
    Anmelden("Admin");
    // "Abbrechen" leads back to a page whose name holds "?" and "#".
    Open("/wiki/edit/fragen:wer%3F%20%231");
    Driver->WaitForVisible("#wiki-text");
    EXPECT_EQ(Driver->Text("#wiki-adresse"), "fragen:wer? #1");
    Driver->Click("#wiki-abbrechen");
    ASSERT_TRUE(Driver->WaitForText("#wiki-seite", "Antwort")) << Driver->CurrentUrl();
    // An unescaped "?" would begin the query and "#" the fragment, so the path would end at "wer".
    // Only a properly encoded link decodes to the full name.
    EXPECT_EQ(Driver->Execute("return decodeURIComponent(location.pathname);"), "/wiki/show/fragen:wer? #1");

    // A contact whose remark and function hold table, link and embed markup shows them as text.
    test::ExecScript(
        "INSERT INTO kontakte (NAME, FUNKTION, BEMERKUNG) VALUES ('Wiki-Kraus', 'Leitung | Stab', "
        "'--- kein [[Link|x]] {{technik:x.png}} **fett** ---')");
    Open("/wiki/edit/fragen:wer%3F%20%231");
    Driver->WaitForVisible("#wiki-text");
    // The contact is looked up in lower case although it is stored as "Wiki-Kraus".
    SetzenUndSpeichern(
        "---\n{kontakt}wiki-kraus{/kontakt}\n---\nEnde {{fragen:foto.jpeg|80}} {{fragen:b.JPEG}}",
        "fragen:wer%3F%20%231");
    // One row with five cells means that neither the "|" in the function nor the "---" in the
    // remark was taken for table markup.
    EXPECT_EQ(Driver->FindAll("#wiki-seite table.table tr").size(), 1u);
    EXPECT_EQ(Driver->FindAll("#wiki-seite table.table td").size(), 5u);
    EXPECT_EQ(Driver->Text("#wiki-seite table.table td:last-child"),
              "--- kein [[Link|x]] {{technik:x.png}} **fett** ---");
    EXPECT_NE(Driver->Text("#wiki-seite table.table td:first-child").find("Leitung | Stab"),
              std::string::npos);
    EXPECT_EQ(Driver->FindAll("#wiki-seite table.table a").size(), 2u); // the contact's page and its mail
    EXPECT_NE(Driver->Text("#wiki-seite").find("Ende"), std::string::npos);
    // These two pictures are not uploaded here, so only the tags are checked: ".jpeg" and the
    // upper-case ".JPEG" both count as images, and "|80" sets the width.
    EXPECT_TRUE(Driver->Find("#wiki-seite img[src='/wiki/file/fragen:foto.jpeg'][width='80']"));
    EXPECT_TRUE(Driver->Find("#wiki-seite img[src='/wiki/file/fragen:b.JPEG']"));
    Shot("wiki-stammdaten");
}
