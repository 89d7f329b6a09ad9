// The wiki over HTTP: saving, deleting and change copies, the show, edit and file routes, uploads of
// attachments, and the refusals of bad input, each of which writes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <sys/stat.h>
#include <thread>

#include "common/fileutil.h"
#include "common/sysformat.h"
#include "core/session.h"
#include "module/wiki.h"
#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {
namespace fs = std::filesystem;

const char* const kPfadFehler = "Ungültiger Pfad für das Speichern des Wiki-Eintrags!";

// Each test begins with an empty page table and an empty wiki folder. The helpers send the form
// and upload requests as a named user and return the raw answer, so that a test can check
// redirects as well as errors.
class Wiki : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: Ordner() goes through Env, and the first call of Get starts the
        // server that owns the folder.
        Env = &TModulEnv::Get();
        TruncateTables({"wiki_eintraege"});
        // Removes symlinks that a test left in the folder without following them, so what they
        // point to stays.
        fs::remove_all(Ordner());
        fs::create_directories(Ordner());
    }
    // A fixed clock set by one test would otherwise go on into the next. It runs after tests that
    // set none, too.
    void TearDown() override { SetNowProvider(nullptr); }

    std::string Ordner() { return Env->Server().Folder().File("wiki"); }

    // Sends the four fields of the edit form. An empty text is a request of its own kind: it
    // deletes the page if it exists.
    THttpResult Speichern(const std::string& kat, const std::string& seite, const std::string& text,
                          const std::string& wer = "admin", const std::string& synonyme = "") {
        return Env->Post("wiki/savewiki",
                         {{"wiki_fieldKAT", kat},
                          {"wiki_fieldSITE", seite},
                          {"wiki_fieldCONTENT", text},
                          {"wiki_fieldSYNONYME", synonyme}},
                         wer);
    }

    // The boundary in the header has to be the one the body is built with. A part with an empty
    // file name, such as "kategorie", is sent as a plain field.
    THttpResult Hochladen(const std::vector<TMultipartPart>& teile, const std::string& wer = "admin") {
        THttpClient http(Env->Base());
        return http.Post("/action/wiki/file_upload", MultipartBody("WikiGrenze", teile),
                         "multipart/form-data; boundary=WikiGrenze",
                         {"Cookie: vyxweb-Session=" + Env->Cookie(wer)});
    }

    // Counts regular files at any depth and gives 0 for a folder that does not exist. Folders do
    // not count, and the iterator does not enter symlinked folders, so tests that place such a
    // link count its target separately.
    static size_t Dateien(const std::string& ordner) {
        size_t n = 0;
        if (fs::exists(ordner))
            for (auto& e : fs::recursive_directory_iterator(ordner)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    TModulEnv* Env = nullptr;
};
} // namespace

TEST_F(Wiki, SaveStoresEntitiesAndWritesTheChangeCopy) {
    // The server runs in the test's own process, so it sees this clock too, and the name of the
    // change copy can be foretold.
    SetNowProvider([] { return EncodeDateTime(2024, 5, 3, 14, 7, 30); });
    auto r = Speichern("start", "index", "Zeile <b>eins</b> & \"zwei\" 'drei'\r\nÄrger > Ruhe", "admin",
                       "Startseite, Übersicht");
    EXPECT_EQ(r.Status, 302) << r.Body;
    EXPECT_EQ(r.Header("location"), "/wiki/show/start:index");
    // Angle brackets and both kinds of quotes are stored as references while a lone "&" stays as
    // typed, and a CR LF is added to the text, which had none at its end.
    EXPECT_EQ(Wert("SELECT WIKI FROM wiki_eintraege WHERE KATEGORIE='start' AND BEZEICHNUNG='index'"),
              "Zeile &lt;b&gt;eins&lt;/b&gt; & &#34;zwei&#34; &#39;drei&#39;\r\nÄrger &gt; Ruhe\r\n");
    EXPECT_EQ(Wert("SELECT CONCAT(SYNONYME, '|', SHOWINREPORT, '|', LASTCHANGE_USER) FROM wiki_eintraege"),
              "Startseite, Übersicht|0|admin");
    // the copy holds the text as typed, in UTF-8, each line ended by CR LF
    std::string kopie;
    // The name joins page, time and user; the 30 seconds of the fixed clock do not appear in it.
    ASSERT_TRUE(ReadFileBytes(Ordner() + "/start/changes/index2024_05_03_14_07_admin.txt", kopie));
    EXPECT_EQ(kopie, "Zeile <b>eins</b> & \"zwei\" 'drei'\r\nÄrger > Ruhe\r\n");

    // the same user within the same minute overwrites the copy; LF-only lines get CR LF
    Speichern("start", "index", "neu\nzweite Zeile");
    ASSERT_TRUE(ReadFileBytes(Ordner() + "/start/changes/index2024_05_03_14_07_admin.txt", kopie));
    EXPECT_EQ(kopie, "neu\r\nzweite Zeile\r\n");
    // The clock stands still, so the second save came to the same name and no second copy arose.
    EXPECT_EQ(Dateien(Ordner()), 1u);
    // The second save also updated the existing row instead of adding one.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM wiki_eintraege"), "1");
}

// Checks the name by itself, without a request: month, day, hour and minute are padded to two
// digits, so 3 May becomes "05_03".
TEST_F(Wiki, ChangeCopyNameJoinsPageTimeAndUser) {
    EXPECT_EQ(WikiChangeCopyName("index", EncodeDateTime(2024, 5, 3, 14, 7), "admin1"),
              "index2024_05_03_14_07_admin1.txt");
}

// A page stored as Technik/Pumpen is saved as technik/pumpen. The row and the folder keep their
// old spelling, while the redirect uses the one that was sent.
TEST_F(Wiki, SaveFindsThePageWithoutRegardToCase) {
    ExecScript("INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI, SHOWINREPORT) VALUES "
               "('Technik', 'Pumpen', 'alt', 1)");
    fs::create_directories(Ordner() + "/Technik");
    // "vier" shows that admin level 4 is enough to save; level 3 is refused in
    // RefusedSavesWriteNothing.
    auto r = Speichern("technik", "pumpen", "neu", "vier");
    EXPECT_EQ(r.Status, 302) << r.Body;
    EXPECT_EQ(r.Header("location"), "/wiki/show/technik:pumpen");
    // The count of 1 and the category "Technik" show an update of the old row. SHOWINREPORT falls
    // from 1 to 0, as the request has no field for it.
    EXPECT_EQ(
        Wert("SELECT CONCAT(COUNT(*), '|', MAX(KATEGORIE), '|', MAX(WIKI), '|', MAX(SHOWINREPORT), '|', "
             "MAX(LASTCHANGE_USER)) FROM wiki_eintraege"),
        "1|Technik|neu\r\n|0|vier");
    // the existing category folder is used, whatever the case it was written in
    EXPECT_EQ(Dateien(Ordner() + "/Technik/changes"), 1u);
    // On a file system that tells case apart, a folder made from the sent spelling would stand
    // beside the old one.
    EXPECT_FALSE(fs::exists(Ordner() + "/technik"));
}

// Eight saves of a page that does not exist yet must end in one row, with no request failing.
// Which of the eight texts stays is left open, as that depends on the order in which they arrive.
TEST_F(Wiki, FirstSavesAtOnceGiveOneRow) {
    // Only the first save of a page can race for the insert, so each round takes a new page name.
    for (int runde = 0; runde < 4; ++runde) {
        const std::string seite = "gleichzeitig" + std::to_string(runde);
        // Holds the threads until all eight have arrived, so that their requests overlap instead
        // of following one another as the threads start.
        std::latch los(8);
        std::atomic<int> fehler{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                los.arrive_and_wait();
                auto r = Speichern("neu", seite, "Fassung " + std::to_string(i));
                // The threads only count failures; the check follows after the join, with the page
                // name in its message.
                if (r.Status != 302) ++fehler;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(fehler.load(), 0) << seite;
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM wiki_eintraege WHERE BEZEICHNUNG='" + seite + "'"), "1");
    }
}

TEST_F(Wiki, EmptyTextDeletesAnExistingPageAndCreatesANewOne) {
    ExecScript("INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('a', 'weg', 'x')");
    // The other spelling still finds the row a/weg, so the empty text counts as a deletion and not
    // as a new page.
    auto r = Speichern("A", "Weg", "");
    EXPECT_EQ(r.Status, 302);
    // The deleted page cannot be shown any more, so the redirect leads to the start page.
    EXPECT_EQ(r.Header("location"), "/wiki/show/start:index");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM wiki_eintraege"), "0");
    EXPECT_EQ(Dateien(Ordner()), 0u); // no change copy for a deletion

    r = Speichern("a", "leer", "");
    EXPECT_EQ(r.Status, 302);
    // Without an existing row an empty text creates the page. It holds only the CR LF that each
    // save adds, which is 0D0A in hex.
    EXPECT_EQ(Wert("SELECT HEX(WIKI) FROM wiki_eintraege WHERE BEZEICHNUNG='leer'"), "0D0A");
    // Unlike the deletion, creating an empty page does write a change copy.
    EXPECT_EQ(Dateien(Ordner() + "/a/changes"), 1u);
}

// Each case sends one bad save and then checks three places: the row, the wiki folder and the
// folder outside it. The list covers missing rights, missing names, paths that lead out of the
// wiki folder and texts too long for their columns.
TEST_F(Wiki, RefusedSavesWriteNothing) {
    fs::create_directories(Env->Server().Folder().File("draussen"));
    // The name "verweis" holds no ".." and looks like an ordinary category; only resolving the
    // link shows that it leads out of the wiki folder.
    fs::create_symlink(Env->Server().Folder().File("draussen"), Ordner() + "/verweis");
    // The page a/b exists beforehand, so that a refused save or deletion would show as a changed
    // or missing row.
    ExecScript("INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('a', 'b', 'bleibt')");
    // Each is one character above its limit, 100 for the category and 200 for the page name.
    const std::string lang101(101, 'k'), lang201(201, 's');
    // An empty Text turns a case into a deletion, so missing rights and a path leading out are
    // tried for deleting as well as for saving.
    struct {
        const char* Fall;
        std::string Kat, Seite, Text, Wer;
        long Status;
        std::string Meldung;
    } faelle[] = {
        {"Stufe 3", "a", "b", "neu", "drei", 403,
         "Keine Berechtigung: Sie benötigen Admin-Rechte zum Speichern von Wiki-Einträgen."},
        {"Stufe 0", "a", "b", "", "null", 403,
         "Keine Berechtigung: Sie benötigen Admin-Rechte zum Speichern von Wiki-Einträgen."},
        {"keine Kategorie", "", "b", "neu", "admin", 403,
         "Keine Berechtigung: Es wurde keine Kategorie angegeben!"},
        {"kein Name", "a", "", "neu", "admin", 403,
         "Keine Berechtigung: Es wurde kein Seitenname angegeben!"},
        {"Kategorie hinaus", "../../x", "b", "neu", "admin", 500, kPfadFehler},
        {"Löschen hinaus", "a/../../x", "b", "", "admin", 500, kPfadFehler},
        {"Rückstrich hinaus", "..\\..", "b", "neu", "admin", 500, kPfadFehler},
        {"Name hinaus", "a", "../../../b", "neu", "admin", 500, kPfadFehler},
        // the place of the copy is checked first, before the column lengths are read
        {"hinaus und zu lang", "../../" + lang101, "b", "neu", "admin", 500, kPfadFehler},
        {"Verweis hinaus", "verweis", "b", "neu", "admin", 500, kPfadFehler},
        {"Kategorie zu lang", lang101, "b", "neu", "admin", 400,
         "Ungültiger Aufruf: Text zu lang für wiki_fieldKAT (höchstens 100 Zeichen)"},
        {"Name zu lang", "a", lang201, "neu", "admin", 400,
         "Ungültiger Aufruf: Text zu lang für wiki_fieldSITE (höchstens 200 Zeichen)"},
    };
    for (auto& f : faelle) {
        auto r = Speichern(f.Kat, f.Seite, f.Text, f.Wer);
        EXPECT_EQ(r.Status, f.Status) << f.Fall;
        EXPECT_EQ(ErrorPageText(r), f.Meldung) << f.Fall;
        // One comparison covers both dangers: the count shows added or deleted rows, the text an
        // overwritten one.
        EXPECT_EQ(Wert("SELECT CONCAT(COUNT(*), '|', MAX(WIKI)) FROM wiki_eintraege"), "1|bleibt") << f.Fall;
        EXPECT_EQ(Dateien(Ordner()), 0u) << f.Fall;
        // Dateien does not follow the link "verweis", so a file written through it would be seen
        // only here.
        EXPECT_EQ(Dateien(Env->Server().Folder().File("draussen")), 0u) << f.Fall;
    }
    // synonyms longer than their column
    auto r = Speichern("a", "b", "neu", "admin", std::string(65536, 'y'));
    // 65536 characters are one more than the column takes. The category, page and text are valid
    // here, so the synonyms alone cause the refusal.
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(ErrorPageText(r),
              "Ungültiger Aufruf: Text zu lang für wiki_fieldSYNONYME (höchstens 65535 Zeichen)");
    EXPECT_EQ(Wert("SELECT MAX(WIKI) FROM wiki_eintraege"), "bleibt");
}

// Goes through the addresses of the show route: the start page as default, spelling and encoding,
// missing and malformed pages, and what login states and levels change. The session of "null" is
// moved through several levels on the way.
TEST_F(Wiki, ShowPagesAndTheirErrors) {
    ExecScript(
        "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('start', 'index', 'Willkommen "
        "im Wiki'), ('geräte', 'pumpe', 'Tauchpumpe'), ('k', 'was tun?', 'Fragen')");
    // The second value is the address expected in the edit link. An address without a page means
    // start:index, and one in another case finds the page but keeps its own spelling in the link.
    const std::pair<const char*, const char*> startseiten[] = {{"/wiki/show", "start:index"},
                                                               {"/wiki/show/", "start:index"},
                                                               {"/wiki/show/start:index", "start:index"},
                                                               {"/WIKI/show/Start:Index", "Start:Index"}};
    for (auto [pfad, adresse] : startseiten) {
        auto r = Env->Get(pfad, "drei");
        EXPECT_EQ(r.Status, 200) << pfad;
        EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << pfad;
        EXPECT_NE(r.Body.find("Willkommen im Wiki"), std::string::npos) << pfad;
        EXPECT_NE(r.Body.find(
                      "<a href=\"/wiki/edit/" + std::string(adresse) +
                      "\" style=\"float: right !important;\"><i class=\"bi bi-pencil\"></i> Bearbeiten</a>"),
                  std::string::npos)
            << pfad << r.Body;
        // The template's placeholder must be gone, replaced by the page's text.
        EXPECT_EQ(r.Body.find("{WIKI}"), std::string::npos) << pfad;
        // The page also carries the name of the user who asked, so it is filled for each session.
        EXPECT_NE(r.Body.find("<span class=\"angemeldet-name\">drei</span>"), std::string::npos) << pfad;
    }
    // the address is percent-decoded as UTF-8; older clients' "Ã¶" is mended
    for (const char* pfad : {"/wiki/show/ger%C3%A4te:pumpe", "/wiki/show/ger%C3%83%C2%A4te:pumpe"}) {
        auto r = Env->Get(pfad, "drei");
        // %C3%83%C2%A4 is "ä" encoded twice and decodes to "Ã¤", which stays as it is; the address
        // with %C3%A4 decodes to "ä" and finds the page.
        if (std::string(pfad).find("%83") != std::string::npos) {
            // "Ã¤" is not one of the mended pairs: no such page
            EXPECT_NE(r.Body.find("Seite nicht vorhanden"), std::string::npos) << pfad;
        } else {
            EXPECT_NE(r.Body.find("Tauchpumpe"), std::string::npos) << pfad;
        }
    }
    ExecScript(
        "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('größe', 'über', 'Umlaute')");
    // %C3%83%C2%B6 decodes to "Ã¶" and is mended to "ö", %C3%83%C2%BC likewise to "ü". The rightly
    // encoded %C3%9F is "ß" and must pass through unharmed, which gives größe:über.
    EXPECT_NE(Env->Get("/wiki/show/gr%C3%83%C2%B6%C3%9Fe:%C3%83%C2%BCber", "drei").Body.find("Umlaute"),
              std::string::npos);
    // a page name holding "?" keeps it in the edit link
    EXPECT_NE(Env->Get("/wiki/show/k:was%20tun%3F", "drei").Body.find("href=\"/wiki/edit/k:was%20tun%3F\""),
              std::string::npos);

    // A missing page is no error: the status is 200 and the text offers a link that opens the
    // editor for the same address.
    auto r = Env->Get("/wiki/show/fehlt:seite", "drei");
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("<h2>Seite nicht vorhanden</h2><p>Diese Seite ist noch nicht vorhanden. <a "
                          "href=\"/wiki/edit/fehlt:seite\" class=\"button\">Seite erstellen</a></p>"),
              std::string::npos);

    // Without a colon the address cannot be split into category and page. The answer is then the
    // bare message, still with status 200.
    r = Env->Get("/wiki/show/ohnedoppelpunkt", "drei");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "Fehlerhafte Angabe des Seitennamens");

    // Neither a missing nor an unknown part after "/wiki" is accepted. "Show" fails although
    // "/WIKI" above works, so case counts in this part of the address.
    for (const char* pfad : {"/wiki/", "/wiki", "/wiki/liste", "/wiki/Show/start:index"}) {
        r = Env->Get(pfad, "drei");
        EXPECT_EQ(r.Status, 400) << pfad;
        EXPECT_NE(ErrorPageText(r), "Ungültiger Aufruf.") << pfad; // shown only in developer mode
    }
    EXPECT_EQ(ErrorPageText(Env->Get("/wiki/", "admin")), "Ungültiger Aufruf.");

    // without a login, and in login states other than 1, the wiki sends to "/"
    r = Env->Get("/wiki/show/start:index", "");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/");
    for (const char* level : {"resetpw", "dashboard"}) {
        // Changes the level in the live session only; the cookie stays valid, so the next request
        // with it already meets the new level.
        Env->SetSessionValue("null", "userlevel", level);
        r = Env->Get("/wiki/show/start:index", "null");
        EXPECT_EQ(r.Status, 302) << level;
        EXPECT_EQ(r.Header("location"), "/") << level;
    }
    // the read-only level shows the wiki and has no editor
    Env->SetSessionValue("null", "userlevel", "info");
    r = Env->Get("/wiki/show/start:index", "null");
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("Willkommen im Wiki"), std::string::npos);
    EXPECT_EQ(r.Body.find("/wiki/edit/"), std::string::npos); // no link to an editor it lacks
    // Leaving out the link is not enough: the edit address typed by hand must be refused too.
    r = Env->Get("/wiki/edit/start:index", "null");
    EXPECT_EQ(r.Status, 403);
    EXPECT_NE(r.Body.find("Mit dieser Anmeldung kann das Wiki nicht bearbeitet werden."), std::string::npos);
    // Later tests use the session of "null" as a "default" user, so the level is put back.
    Env->SetSessionValue("null", "userlevel", "default");
}

// The part after "|" in a picture tag ends up in an HTML attribute. A width that holds a quote is
// dropped whole, so it cannot close the attribute and add markup of its own.
TEST_F(Wiki, PictureWidthStaysInItsAttribute) {
    // A page written by other means than the editor keeps its double quotes.
    ExecScript("INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('k', 'bild', "
               "'{{k:plan.png|1\" onclick=\"x()}} {{k:plan.png|r1\"><script>x()</script>}} "
               "{{k:plan.png|40%}}')");
    auto r = Env->Get("/wiki/show/k:bild", "drei");
    ASSERT_EQ(r.Status, 200);
    // The common start of all three pictures. The blanks before the quotes and at the end are part
    // of the expected output, so they must not be tidied up.
    const std::string bild = "<a href=\"/wiki/file/k:plan.png \"> <img src=\"/wiki/file/k:plan.png\"  ";
    // In order: the first width is dropped, the second is dropped too but its leading "r" still
    // sets the float to the right, and the plain "40%" is kept.
    EXPECT_NE(r.Body.find(bild + "style=\"float: left\"></a>  " + bild +
                          "style=\"float: right;\"  style=\"float: left\"></a>  " + bild +
                          "width=\"40%\"  style=\"float: left\"></a>"),
              std::string::npos)
        << r.Body;
    // Neither the handler nor the script may leave a trace anywhere in the page.
    EXPECT_EQ(r.Body.find("x()"), std::string::npos);
    // Saved through the editor the quotes are references; the width is left out all the same.
    ASSERT_EQ(Speichern("k", "editor", "{{k:plan.png|1\" onclick=\"x()}}").Status, 302);
    r = Env->Get("/wiki/show/k:editor", "drei");
    // The saved tag holds "&#34;" instead of the quote itself, and the picture comes out like the
    // first one above.
    EXPECT_NE(r.Body.find(bild + "style=\"float: left\"></a>"), std::string::npos) << r.Body;
    EXPECT_EQ(r.Body.find("x()"), std::string::npos);
}

// What the form shows must save back to the same stored text, so the test looks at how each field
// is escaped and at what stands in it for a page that does not exist.
TEST_F(Wiki, EditFillsTheFormSoThatSavingKeepsTheText) {
    // stored as the editor writes it: "<" as "&lt;", an author's "&amp;lt;" as written
    ExecScript(
        "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI, SYNONYME, LASTCHANGE, LASTCHANGE_USER) "
        "VALUES ('Technik', 'Pumpe', 'a &lt; b &amp;lt; c &#34;x&#34; &#39;y&#39; {kat} {WIKI}\r\n', "
        "'P&Q', '2024-05-03 14:07:00', 'admin1')");
    auto r = Env->Get("/wiki/edit/technik:pumpe", "drei");
    EXPECT_EQ(r.Status, 200);
    const std::string& b = r.Body;
    // The fields take the spelling of the address, not that of the row, which is Technik/Pumpe.
    EXPECT_NE(b.find("name=\"wiki_fieldKAT\" value=\"technik\""), std::string::npos) << b;
    EXPECT_NE(b.find("name=\"wiki_fieldSITE\" value=\"pumpe\""), std::string::npos);
    EXPECT_NE(b.find("<span id=\"wiki-adresse\">technik:pumpe</span>"), std::string::npos);
    // "P&Q" stands in an attribute value here, so its "&" has to become a reference.
    EXPECT_NE(b.find("value=\"P&amp;Q\""), std::string::npos);
    // The database's 2024-05-03 is shown in the German order of day, month and year, followed by
    // the user.
    EXPECT_NE(b.find(">03.05.2024 14:07:00 von: admin1<"), std::string::npos) << b;
    // the page's own text is never read as placeholders; the save's line break is not shown
    EXPECT_NE(b.find("spellcheck=\"false\">\r\na &lt; b &amp;amp;lt; c &quot;x&quot; &apos;y&apos; {kat} "
                     "{WIKI}</textarea>"),
              std::string::npos)
        << b;
    // The page holds a second field for the category, under the name that the upload action reads.
    EXPECT_NE(b.find("name=\"kategorie\" value=\"technik\""), std::string::npos);

    // A new page starts with a heading as its text and with neither time nor user. The line break
    // after ">" is there because HTML drops the first one in a textarea, so a text that begins
    // with an empty line keeps it.
    r = Env->Get("/wiki/edit/neu:seite", "drei");
    EXPECT_NE(r.Body.find(">\r\n===== Neue Seite =====</textarea>"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find("<span id=\"wiki-letzte-aenderung\"> von: </span>"), std::string::npos);

    EXPECT_EQ(Env->Get("/wiki/edit/ohne", "drei").Body, "Fehlerhafte Angabe des Seitennamens");
    // Without an address the editor opens the start page, as the show route does.
    EXPECT_NE(Env->Get("/wiki/edit", "drei").Body.find("value=\"index\""), std::string::npos);
}

// Calls the helpers behind the edit page directly, without a request, to pin down single
// characters that are hard to see in a whole page.
TEST_F(Wiki, EditSourceUndoesTheSavedReferences) {
    // "&lt;" is kept, as the browser turns it back into "<", while an "&amp;" typed by the author
    // gains one level. Stored "&amp;lt;" becomes "&amp;amp;lt;", the browser shows "&amp;lt;", and
    // a save stores that again. The line break at the end goes.
    EXPECT_EQ(WikiEditSource("&lt;&gt;&#39;&#34;&amp;lt;&amp;\r\n"),
              "&lt;&gt;&apos;&quot;&amp;amp;lt;&amp;amp;");
    // A text without a line break at its end loses nothing.
    EXPECT_EQ(WikiEditSource("ohne Zeilenende"), "ohne Zeilenende");
    // Only one CR LF is removed, the one a save adds; an empty line the author left at the end
    // stays.
    EXPECT_EQ(WikiEditSource("zwei\r\n\r\n"), "zwei\r\n");
    // The mending knows fixed pairs: "Ã¶" and "Ã¼" are replaced, "Ã¤" is not.
    EXPECT_EQ(RepairPageName("Ã¶lÃ¼ Ã¤"), "ölü Ã¤");
    // The address is escaped for HTML, while the second argument is put into the tag as it stands.
    EXPECT_EQ(WikiEditLink("a:<b>", " x", "c"), "<a href=\"/wiki/edit/a:&lt;b&gt;\" x>c</a>");
    // "{WIKI}" in capitals is the text and "{Wiki}" the address; the other names match in any
    // case, and the unknown "{wikix}" stays. The address is split at its first colon and
    // lower-cased for the fields, umlauts included. "{site}" inside the text is not filled, so
    // inserted values are not searched again.
    EXPECT_EQ(FillWikiEditTemplate("{WIKI}|{Wiki}|{KAT}|{site}|{SYNONYME}|{lastChange}|{wikix}", "Kät:Sei:te",
                                   "&lt;{site}", "<s>", "l"),
              "&lt;{site}|Kät:Sei:te|kät|sei:te|&lt;s&gt;|l|{wikix}");
}

// Looks at the template files in the server's folder after its start: the wiki's placeholders must
// still be there, because the wiki fills them only when a page is asked for.
TEST_F(Wiki, TheStartKeepsThePlaceholdersOfTheTemplates) {
    std::string show, edit, info;
    ASSERT_TRUE(ReadFileBytes(Env->Server().Folder().File("html/default/wiki/wiki.html"), show));
    ASSERT_TRUE(ReadFileBytes(Env->Server().Folder().File("html/default/wiki/wiki_edit.html"), edit));
    EXPECT_NE(show.find("{WIKI}"), std::string::npos);
    for (const char* p : {"{WIKI}", "{kat}", "{site}", "{wiki}", "{synonyme}", "{lastchange}"})
        EXPECT_NE(edit.find(p), std::string::npos) << p;
    EXPECT_TRUE(FileExists(Env->Server().Folder().File("html/info/wiki/wiki.html")));
    EXPECT_TRUE(FileExists(Env->Server().Folder().File("html/abschnitt/wiki/wiki_edit.html")));
    // The level "info" may only read, so it gets the page template but none for editing.
    EXPECT_FALSE(FileExists(Env->Server().Folder().File("html/info/wiki/wiki_edit.html")));
}

// Follows files from the upload to the disk and back through the file route, comparing the bytes
// at each end.
TEST_F(Wiki, UploadWritesTheFilesOfACategory) {
    fs::create_directories(Ordner() + "/technik");
    // The length 8 is given for the signature, and more than 3 MiB of zero bytes follow. Code that
    // stopped at a zero byte or kept only a first part of the upload would fail the comparison.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 * 1048576 + 7, '\0');
    // Two files travel in one request under the same field name. "Technik" has to find the folder
    // "technik", since an upload creates none.
    auto r = Hochladen({{"kategorie", "", "Technik"},
                        {"datei", "Pumpe.png", png},
                        {"datei", "Anleitung Pumpe.pdf", "%PDF-1.4 inhalt"}});
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, "");
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(Ordner() + "/technik/Pumpe.png", bytes));
    EXPECT_EQ(bytes, png);
    ASSERT_TRUE(ReadFileBytes(Ordner() + "/technik/Anleitung Pumpe.pdf", bytes));
    EXPECT_EQ(bytes, "%PDF-1.4 inhalt");
    // an existing file is overwritten; a name with folders keeps only its last part
    r = Hochladen({{"kategorie", "", "technik"}, {"datei", "..\\..\\Anleitung Pumpe.pdf", "neu"}});
    EXPECT_EQ(r.Status, 200) << r.Body;
    ASSERT_TRUE(ReadFileBytes(Ordner() + "/technik/Anleitung Pumpe.pdf", bytes));
    EXPECT_EQ(bytes, "neu");

    // served from disk with the type of its extension; case of the address ignored as on the original
    r = Env->Get("/wiki/file/Technik:pumpe.PNG", "drei");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/png");
    EXPECT_EQ(r.Body, png);
    // Reading files needs no admin level: "nord" has 0 and another user level.
    r = Env->Get("/wiki/file/technik:Anleitung%20Pumpe.pdf", "nord");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/pdf");
    EXPECT_EQ(r.Body, "neu");
}

// Every case sends one file of one byte and must leave both the wiki folder and the folder outside
// it without files.
TEST_F(Wiki, RefusedUploadsWriteNothing) {
    fs::create_directories(Ordner() + "/technik");
    fs::create_directories(Env->Server().Folder().File("draussen"));
    fs::create_symlink(Env->Server().Folder().File("draussen"), Ordner() + "/verweis");
    // An empty Meldung means that only the status is compared, as for the missing folder.
    struct {
        const char* Fall;
        std::string Kat, Name, Wer;
        long Status;
        std::string Meldung;
    } faelle[] = {
        {"Stufe 3", "technik", "a.pdf", "drei", 403,
         "Keine Berechtigung: Sie benötigen Admin-Rechte zum Speichern von Wiki-Einträgen."},
        {"Dateityp", "technik", "a.exe", "admin", 400, "Ungültige Dateiendung: .exe"},
        {"Bildtyp ohne Zulassung", "technik", "a.gif", "admin", 400, "Ungültige Dateiendung: .gif"},
        {"keine Kategorie", "", "a.pdf", "admin", 400, "Ungültiger Aufruf: Keine Kategorie angegeben."},
        {"Kategorie hinaus", "../..", "a.pdf", "admin", 403,
         "Keine Berechtigung: Keine Berechtigung zum Speichern der Datei in diesem Ordner"},
        {"Verweis hinaus", "verweis", "a.pdf", "admin", 403,
         "Keine Berechtigung: Keine Berechtigung zum Speichern der Datei in diesem Ordner"},
        {"Ordner fehlt", "neu", "a.pdf", "admin", 500, ""},
    };
    for (auto& f : faelle) {
        auto r = Hochladen({{"kategorie", "", f.Kat}, {"datei", f.Name, "x"}}, f.Wer);
        EXPECT_EQ(r.Status, f.Status) << f.Fall;
        if (!f.Meldung.empty()) {
            EXPECT_EQ(ErrorPageText(r), f.Meldung) << f.Fall;
        }
        // The folders made above do not disturb the count, because Dateien counts files only.
        EXPECT_EQ(Dateien(Ordner()), 0u) << f.Fall;
        EXPECT_EQ(Dateien(Env->Server().Folder().File("draussen")), 0u) << f.Fall;
    }
    EXPECT_FALSE(fs::exists(Ordner() + "/neu")); // an upload creates no category folder
}

// Calls the upload function directly, so that contents and names can be handed over in lists of
// different lengths.
TEST_F(Wiki, UploadNeedsOneNamePerFile) {
    TSession session("wiki-test", "127.0.0.1");
    // Gives the session admin level 5, so that the call gets past the check of rights and reaches
    // the one for the lists.
    session.SetValue("stufe", "5");
    TRequestInfo request;
    request.Params.Add("kategorie", "technik");
    TResponseInfo response;
    // Two contents but only one name: the second file could not be matched to a name.
    std::vector<std::string> inhalte{"a", "b"}, namen{"a.pdf"};
    try {
        WikiFileUpload(request, response, &session, inhalte, namen);
        // Reached only if nothing was thrown; without this line a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "keine Meldung";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Interner Fehler: AMemStreams und AFilenames müssen initialisiert sein und die "
                     "gleiche Anzahl an Elementen haben");
    }
    // Two empty lists have the same length, so this call is valid and must neither throw nor
    // write.
    inhalte.clear();
    namen.clear();
    WikiFileUpload(request, response, &session, inhalte, namen); // nothing to do
    EXPECT_EQ(response.ResponseNo, 200);
    EXPECT_EQ(Dateien(Ordner()), 0u);
}

// The route may deliver only what really lies below the wiki folder. Addresses and links that lead
// out of it get 403, and those that stay inside but name no file get 404.
TEST_F(Wiki, FileRouteStaysInTheWikiFolder) {
    fs::create_directories(Ordner() + "/technik");
    fs::create_directories(Env->Server().Folder().File("draussen"));
    // The target of the attempts below has to exist; otherwise a refusal could not be told from a
    // file that is merely missing.
    Env->Server().Folder().Write("draussen/geheim.txt", "geheim");
    Env->Server().Folder().Write("wiki/technik/a:b.txt", "Doppelpunkt");
    // One link is a file inside a real category, the other takes the place of a category, so both
    // parts of the address are tried.
    fs::create_symlink(Env->Server().Folder().File("draussen/geheim.txt"), Ordner() + "/technik/link.txt");
    fs::create_symlink(Env->Server().Folder().File("draussen"), Ordner() + "/verweis");

    // Only the first colon splits the address: "technik" is the category and "a:b.txt" the file
    // name.
    auto r = Env->Get("/wiki/file/technik:a:b.txt", "drei");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "Doppelpunkt");
    // Tried are ".." with plain slashes, with encoded ones and with backslashes, then both links,
    // and last ".." as the category itself.
    for (const char* pfad : {"/wiki/file/technik:../../draussen/geheim.txt",
                             "/wiki/file/technik:..%2F..%2Fdraussen%2Fgeheim.txt",
                             "/wiki/file/technik:..\\..\\draussen\\geheim.txt", "/wiki/file/technik:link.txt",
                             "/wiki/file/verweis:geheim.txt", "/wiki/file/..:vyxweb.ini"}) {
        // Asks as "admin", so that the refusal comes from the path and not from a lack of rights.
        r = Env->Get(pfad, "admin");
        EXPECT_EQ(r.Status, 403) << pfad;
        // The body stays empty, so the answer tells nothing about the file.
        EXPECT_EQ(r.Body, "") << pfad;
    }
    EXPECT_EQ(Env->Get("/wiki/file/", "drei").Status, 403); // the wiki folder itself
    // A missing file, a category without a file name and an address with neither all count as not
    // found, unlike "/wiki/file/" with its closing slash.
    for (const char* pfad : {"/wiki/file/technik:fehlt.pdf", "/wiki/file/technik:", "/wiki/file"}) {
        r = Env->Get(pfad, "drei");
        EXPECT_EQ(r.Status, 404) << pfad;
    }
}
