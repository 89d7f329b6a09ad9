// Preprocessing of fixture template trees compared with their expected output, the failures of
// preprocessing, PRESQL and the status-colour style sheet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"
#include "core/sqlcore.h"
#include "pages/templatetest.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "testrechte.h"

using namespace vyx;

namespace {
// Gives every run the same version, hash and wiki folder. Pages are compared byte for byte, so a
// value taken from the build or the machine would make the comparison depend on where the test
// runs.
TPreprocessSettings FixedSettings() {
    TPreprocessSettings s;
    s.Produktversion = "0.0.0.0";
    s.Version = "1.2.3.4";
    s.AssetHash = "0123456789abcdef";
    s.WikiDir = "/srv/wiki";
    return s;
}

// Runs the copy list, templates and custom as the preprocessing run does; returns the rights.
TActionRights Preprocess() {
    // The producer is given this object and the run fills it, so it is declared first and outlives
    // the producer. It is returned once all three steps are done.
    TActionRights rights;
    TPageProducer producer(FixedSettings(), rights);
    // The order matters: the copy list runs first, then templates, then custom. A page of custom
    // is therefore written after the page of templates with the same target and replaces it.
    producer.ProcessCopyList();
    producer.ProcessTemplateFolder("templates", "html", false, "");
    producer.ProcessTemplateFolder("custom", "html", false, "");
    return rights;
}

// The second argument is the text that stands for a run without an exception. A case that
// unexpectedly succeeds then shows up as "(kein Fehler)" in the failed comparison, and a test can
// also check against that text directly.
std::string TestErrorOf(const std::function<void()>& f) {
    return test::ErrorOf(f, "(kein Fehler)");
}
} // namespace

// Copies the fixture into a temporary program folder first, because preprocessing writes its html
// folder next to templates and custom. The fixture itself stays as it is.
TEST(Preprocess, FixtureTreeGivesTheExpectedPages) {
    test::TTestProgramFolder home;
    std::string fixture = test::FixtureDir("seiten");
    test::CopyTree(fixture + "/templates", home.File("templates"));
    test::CopyTree(fixture + "/custom", home.File("custom"));
    TActionRights rights = Preprocess();

    std::vector<std::string> expected = test::ListTree(fixture + "/expected/html");
    // Compares the file lists before the contents: the loop below walks the expected names only,
    // so a page written in addition would go unnoticed without this line.
    EXPECT_EQ(test::ListTree(home.File("html")), expected);
    for (const auto& rel : expected) {
        // Declared inside the loop so that each file starts with two empty strings and nothing of
        // the previous file remains.
        std::string want, got;
        ReadFileBytes(fixture + "/expected/html/" + rel, want);
        ReadFileBytes(home.File("html/" + rel), got);
        EXPECT_EQ(got, want) << rel;
    }
    std::string actions;
    ReadFileBytes(fixture + "/expected/actions.dat", actions);
    // The actions collected during the run are compared as one text, so a missing, additional or
    // differently ordered entry fails here.
    EXPECT_EQ(rights.IniText(), actions);
    // Get has three results: true, false and no entry at all. An action that is registered with
    // false must stay distinguishable from one that was never registered, which the next line
    // checks with nullopt.
    EXPECT_EQ(rights.Get("DEFAULT", "EINSATZ/SPEICHERN"), std::optional<bool>(false));
    EXPECT_EQ(rights.Get("default", "fehlt"), std::nullopt);
}

// Each case writes a few files, runs the whole preprocessing and compares the complete message. A
// file adds its own "Fehler beim Prozessieren" in front of the error of the file it includes, so a
// message reads from the outermost page inwards.
TEST(Preprocess, Failures) {
    // enough levels up to reach / from the templates folder of a program folder below the temporary root,
    // however deep that lies
    const std::string& root = test::TestTempRoot();
    // One level per slash of the root plus a reserve of eight. A root of /tmp/vyx has two slashes
    // and gives ten levels. Too many do no harm, because the parent of / is / itself.
    const long levels = std::count(root.begin(), root.end(), '/') + 8;
    std::string up;
    for (long i = 0; i < levels; ++i) up += "../";
    // The message repeats the path as the template wrote it, with all its "../" parts, so the
    // include and the expected text are both built from this one string.
    const std::string kPasswd = "templates/" + up + "etc/passwd";
    // Must be a named variable: the case table keeps plain char pointers, and the c_str() of a
    // temporary would be gone before the loop reads it.
    const std::string kPasswdInclude = "{INC}" + kPasswd + "{/INC}";
    struct TCase {
        std::vector<std::pair<const char*, const char*>> Files;
        // The complete expected text. "<P>" stands for the program folder, which differs from case
        // to case and is filled in by the loop.
        std::string Message;
    } cases[] = {
        {{{"templates/default/a.html",
           "{TEMPLATE}templates/_l.html{/TEMPLATE}{TEMPLATE}templates/_l.html{/TEMPLATE}"},
          {"templates/_l.html", "{CONTENT}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Mehrere Template Tags vorhanden."},
        {{{"templates/default/a.html", "x{INC}templates/_t/b.html{/INC}"},
          {"templates/_t/b.html", "{INC}templates/default/a.html{/INC}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei "
         "\"templates/_t/b.html\": Zirkuläre Einbindung: templates/default/a.html -> templates/_t/b.html -> "
         "templates/default/a.html"},
        {{{"templates/default/a.html", "{INC}templates/DEFAULT/A.html{/INC}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Zirkuläre Einbindung: "
         "templates/default/a.html -> templates/DEFAULT/A.html"},
        {{{"templates/default/a.html", "{TEMPLATE}templates/_l.html{/TEMPLATE}x"},
          {"templates/_l.html", "{INC}templates/_i.html{/INC}{CONTENT}"},
          {"templates/_i.html", "{TEMPLATE}templates/_l.html{/TEMPLATE}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei "
         "\"templates/_l.html\": Fehler beim Prozessieren der Datei \"templates/_i.html\": Zirkuläre "
         "Einbindung: "
         "templates/default/a.html -> templates/_l.html -> templates/_i.html -> templates/_l.html"},
        {{{"templates/default/a.html", "{INC}templates/_t/fehlt.html{/INC}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei "
         "\"templates/_t/fehlt.html\": Datei nicht gefunden: <P>templates/_t/fehlt.html"},
        {{{"templates/default/a.html", "{INC}public/x.html{/INC}"}, {"public/x.html", "x"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei "
         "\"public/x.html\": Userlevel konnte aus Pfad public/x.html nicht ermittelt werden."},
        // /etc/passwd reached from the templates folder
        {{{"templates/default/a.html", kPasswdInclude.c_str()}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei \"" +
             kPasswd + "\": Pfad liegt außerhalb des Programmordners: " + kPasswd},
        {{{"templates/default/a.html", "{ACTION}a=b{/ACTION}"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Ungültiger Action-Name: \"a=b\""},
        {{{"templates/_copy.txt", "@templates\\leitstelle=html\\abteilung\r\n"}},
         "_copy.txt: \"@\" gilt nur für Dateien, ein Ordner meldet seine Actions ohnehin für die Zielrolle "
         "an: "
         "\"@templates\\leitstelle=html\\abteilung\""},
        {{{"templates/_copy.txt", "templates/a.html\r\n"}},
         "_copy.txt: Ungültige Zeile: \"templates/a.html\""},
        {{{"templates/_copy.txt", "templates/a.html=../ausserhalb.html\r\n"}, {"templates/a.html", "x"}},
         "Pfad liegt außerhalb des Programmordners: ../ausserhalb.html"},
        // includes and layouts come from templates or custom only
        {{{"templates/default/a.html", "{INC}templates/../keys/secret.txt{/INC}"}, {"keys/secret.txt", "k"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei \"templates/../keys/secret.txt\": Pfad liegt außerhalb der Ordner \"templates\" und "
         "\"custom\": templates/../keys/secret.txt"},
        {{{"templates/default/a.html", "{TEMPLATE}custom/../rechte/files.dat{/TEMPLATE}x"},
          {"rechte/files.dat", "/etc/passwd"}},
         "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
         "Datei \"custom/../rechte/files.dat\": Pfad liegt außerhalb der Ordner \"templates\" und "
         "\"custom\": custom/../rechte/files.dat"},
        // the copy list reads from templates or custom and writes into html
        {{{"templates/_copy.txt", "vyxweb.ini=html/vyxweb.ini\r\n"}},
         "Pfad liegt außerhalb der Ordner \"templates\" und \"custom\": vyxweb.ini"},
        {{{"templates/_copy.txt", "@keys/secret.txt=html/default/secret.txt\r\n"}, {"keys/secret.txt", "k"}},
         "Fehler beim Prozessieren der Datei \"keys/secret.txt\": Pfad liegt außerhalb der Ordner "
         "\"templates\" und \"custom\": keys/secret.txt"},
        {{{"templates/_copy.txt", "keys=html/keys\r\n"}, {"keys/secret.txt", "k"}},
         "Pfad liegt außerhalb der Ordner \"templates\" und \"custom\": keys"},
        {{{"templates/_copy.txt", "templates/a.html=vyxweb.ini\r\n"}, {"templates/a.html", "x"}},
         "Pfad liegt außerhalb des Ordners \"html\": vyxweb.ini"},
        {{{"templates/_copy.txt", "@templates/a.txt=rechte/actions.dat\r\n"}, {"templates/a.txt", "x"}},
         "Pfad liegt außerhalb des Ordners \"html\": rechte/actions.dat"},
        {{{"templates/_copy.txt", "templates\\default=rechte\r\n"}, {"templates/default/a.txt", "x"}},
         "Pfad liegt außerhalb des Ordners \"html\": rechte"},
        {{{"templates/_copy.txt", "templates/a.txt=html/../rechte/x.txt\r\n"}, {"templates/a.txt", "x"}},
         "Pfad liegt außerhalb des Ordners \"html\": html/../rechte/x.txt"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no template, copy list or html file of the case
        // before takes part in this one.
        test::TTestProgramFolder home;
        for (auto [path, text] : c.Files) home.Write(path, text);
        // Replaced here and not in the table, because the folder exists only within this pass of
        // the loop. ProgramFolder() ends with a separator: "<P>templates/_t/fehlt.html" has none
        // of its own after the mark.
        std::string want = ReplaceAll(c.Message, "<P>", ProgramFolder());
        EXPECT_EQ(TestErrorOf([] { Preprocess(); }), want);
    }
}

// A link below templates counts where it leads to.
TEST(Preprocess, LinksOutOfTheTemplateFoldersAreRefused) {
    // Three steps in one folder: a file link that leads out, the same link name leading to a file
    // below templates, and a folder link that leads out. Each link has to be removed before its
    // name can be used again or the next run can succeed.
    test::TTestProgramFolder home;
    home.Write("keys/secret.txt", "k");
    home.Write("templates/_teile/gut.html", "gut");
    home.Write("templates/default/a.html", "{INC}templates/_teile/link.html{/INC}");
    // An assertion, because without the link the run would fail for a missing file and the
    // comparison below would say nothing about links.
    ASSERT_EQ(
        ::symlink(home.File("keys/secret.txt").c_str(), home.File("templates/_teile/link.html").c_str()), 0);
    // The message names the link as the template wrote it, not the file in keys to which it leads.
    EXPECT_EQ(TestErrorOf([] { Preprocess(); }),
              "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Fehler beim Prozessieren der "
              "Datei \"templates/_teile/link.html\": Pfad liegt außerhalb der Ordner \"templates\" und "
              "\"custom\": templates/_teile/link.html");
    ::unlink(home.File("templates/_teile/link.html").c_str());
    // The same include is accepted now, as the target lies below templates. This shows that the
    // target decides and that links as such are not refused.
    ASSERT_EQ(::symlink(home.File("templates/_teile/gut.html").c_str(),
                        home.File("templates/_teile/link.html").c_str()),
              0);
    ::symlink(home.File("keys").c_str(), home.File("templates/schluessel").c_str());
    // No page includes this folder; walking through templates is enough to meet it. The error
    // belongs to the folder and not to a page, so the message has no "Fehler beim Prozessieren" in
    // front.
    EXPECT_EQ(TestErrorOf([] { Preprocess(); }),
              "Pfad liegt außerhalb der Ordner \"templates\" und \"custom\": templates/schluessel");
    ::unlink(home.File("templates/schluessel").c_str());
    // With the folder link gone the run goes through, and the link that is left delivers the text
    // of gut.html. The output of the failed runs is overwritten.
    Preprocess();
    EXPECT_EQ(home.Read("html/default/a.html"), "gut");
}

namespace {
// templates/default/a.html includes templates/_tief/1.html, which includes 2.html ... up to `depth`
// files in all.
void WriteIncludeChain(const test::TTestProgramFolder& home, int depth) {
    // The page counts as the first file, so the loop below writes depth - 1 more. With a depth of
    // 3 the files are a.html, 1.html and 2.html, and the finished page is "a-1-2".
    home.Write("templates/default/a.html", "a{INC}templates/_tief/1.html{/INC}");
    for (int i = 1; i < depth; ++i) {
        // The last file gets no include, so the chain ends properly and only its length can cause
        // an error. With a depth of 3, 1.html includes 2.html because 2 < 3, and 2.html includes
        // nothing.
        std::string next =
            i + 1 < depth ? "{INC}templates/_tief/" + std::to_string(i + 1) + ".html{/INC}" : "";
        home.Write("templates/_tief/" + std::to_string(i) + ".html", "-" + std::to_string(i) + next);
    }
}
} // namespace

// Checks both sides of the limit. With 64 files, a.html and 1 to 63, the page is complete; one
// more file is an error.
TEST(Preprocess, IncludesNestAtMost64Deep) {
    test::TTestProgramFolder home;
    WriteIncludeChain(home, 64);
    Preprocess();
    std::string page = home.Read("html/default/a.html");
    EXPECT_EQ(page.substr(0, 6), "a-1-2-");
    // The end of the page proves that the innermost file arrived: a.html is level 1, so level 64
    // is 63.html.
    EXPECT_EQ(page.substr(page.size() - 3), "-63");

    // one more level, and a chain of 2,000: one error that names the first file of the chain
    for (int depth : {65, 2000}) {
        // Created while home still exists. Preprocess takes no folder, so it works in the program
        // folder set up last, which is this one until the end of the pass.
        test::TTestProgramFolder deep;
        WriteIncludeChain(deep, depth);
        // Both depths give the same text, because the run stops at the 65th file, 64.html, however
        // long the chain goes on. Unlike other nested errors, this one is not wrapped once per
        // level; 2,000 levels would make the message unreadable.
        EXPECT_EQ(TestErrorOf([] { Preprocess(); }),
                  "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Einbindungen tiefer als "
                  "64 Ebenen verschachtelt (bei \"templates/_tief/64.html\")")
            << depth;
    }
    // layouts count as well
    test::TTestProgramFolder layouts;
    // Each layout names the next one, and 69.html names a 70.html that does not exist. The limit
    // is reached before that: a.html is level 1 and 0.html level 2, so 63.html is level 65 and is
    // the one named in the message.
    for (int i = 0; i < 70; ++i)
        layouts.Write("templates/_l/" + std::to_string(i) + ".html",
                      "{TEMPLATE}templates/_l/" + std::to_string(i + 1) + ".html{/TEMPLATE}x");
    layouts.Write("templates/default/a.html", "{TEMPLATE}templates/_l/0.html{/TEMPLATE}x");
    EXPECT_EQ(TestErrorOf([] { Preprocess(); }),
              "Fehler beim Prozessieren der Datei \"templates/default/a.html\": Einbindungen tiefer als "
              "64 Ebenen verschachtelt (bei \"templates/_l/63.html\")");
}

// Whether a copy entry is a file or a folder is what the file system says; the "." rule only where
// the source is missing.
TEST(Preprocess, CopyEntriesAreFilesOrFoldersAsTheyExist) {
    // The names are chosen against the "." rule: js.lib looks like a file and is a folder, liste
    // looks like a folder and is a file. A decision by name would get both wrong.
    test::TTestProgramFolder home;
    home.Write("templates/_bib/js.lib/a.js", "a");
    home.Write("templates/_bib/js.lib/unter/b.js", "b");
    home.Write("templates/_bib/liste", "l");
    home.Write("templates/_copy.txt", "templates/_bib/js.lib=html/default/js.lib\r\n"
                                      "@templates/_bib/liste=html/abteilung/liste\r\n");
    Preprocess();
    EXPECT_EQ(home.Read("html/default/js.lib/a.js"), "a");
    EXPECT_EQ(home.Read("html/default/js.lib/unter/b.js"), "b");
    EXPECT_EQ(home.Read("html/abteilung/liste"), "l");

    // ParseCopyEntry looks into the current program folder, so these checks need the files written
    // above. The target plays no part in them; html/x does not exist.
    EXPECT_TRUE(ParseCopyEntry("templates/_bib/liste=html/x").IsFile);
    EXPECT_FALSE(ParseCopyEntry("templates/_bib/js.lib=html/x").IsFile);
    // The source is found although its case differs. If it were not, it would count as missing,
    // and the "." in JS.LIB would turn the folder into a file.
    EXPECT_FALSE(ParseCopyEntry("Templates/_BIB/JS.LIB=html/x").IsFile);
    // From here the source does not exist, so the name decides: with a "." it is a file, without
    // one, as in the next line, a folder.
    EXPECT_TRUE(ParseCopyEntry("templates/fehlt.html=html/x").IsFile);
    EXPECT_FALSE(ParseCopyEntry("templates/fehlt=html/x").IsFile);
    // Refused although the name contains a ".", because the "@" check uses what the file system
    // says as well.
    EXPECT_EQ(TestErrorOf([] { ParseCopyEntry("@templates/_bib/js.lib=html/abteilung/js.lib"); }),
              "_copy.txt: \"@\" gilt nur für Dateien, ein Ordner meldet seine Actions ohnehin für die "
              "Zielrolle an: \"@templates/_bib/js.lib=html/abteilung/js.lib\"");
}

// Relies on a.html being processed before b.html. The target of the failing page exists but is
// empty, and the pages after it are not written.
TEST(Preprocess, AFailingFileStaysEmptyAndEndsTheRun) {
    test::TTestProgramFolder home;
    home.Write("templates/default/a.html", "{INC}templates/_fehlt.html{/INC}");
    home.Write("templates/default/b.html", "b");
    EXPECT_NE(TestErrorOf([] { Preprocess(); }), "(kein Fehler)");
    EXPECT_TRUE(FileExists(home.File("html/default/a.html")));
    EXPECT_EQ(home.Read("html/default/a.html"), "");
    EXPECT_FALSE(FileExists(home.File("html/default/b.html")));
}

// Calls the producer directly, because the layout argument and the returned text are not visible
// through a whole run.
TEST(Preprocess, LayoutOverrideAndCustomFirst) {
    test::TTestProgramFolder home;
    home.Write("templates/_a.html", "A[{CONTENT}]");
    home.Write("templates/_b.html", "B[{CONTENT}]");
    home.Write("templates/p.html", "{TEMPLATE}templates/_a.html{/TEMPLATE}p");
    home.Write("templates/q.html", "q");
    home.Write("custom/_copy.txt", "templates/q.html=html/kopie/q.html\n");
    home.Write("templates/_copy.txt", "templates/p.html=html/kopie/p.html\n");
    TActionRights rights;
    TPageProducer producer(FixedSettings(), rights);
    // The third argument takes the place of the layout the page names: p.html asks for _a.html and
    // still comes out as "B[p]". A page without a layout tag is wrapped too, and an empty argument
    // leaves the page to its own tag, so q.html stays "q".
    EXPECT_EQ(producer.ProcessTemplateFile("templates/p.html", "", "templates/_b.html"), "B[p]");
    EXPECT_EQ(producer.ProcessTemplateFile("templates/q.html", "", "templates/_b.html"), "B[q]");
    EXPECT_EQ(producer.ProcessTemplateFile("templates/q.html", "", ""), "q");
    producer.ProcessCopyList(); // only custom/_copy.txt is read
    // The entry of the copy list writes the page with a line break at the end, which the text
    // returned above for the same file does not have.
    EXPECT_EQ(home.Read("html/kopie/q.html"), "q\r\n");
    EXPECT_FALSE(FileExists(home.File("html/kopie/p.html")));
}

// The templates were written for a file system that ignores case: a target that exists in other case
// is the same file, so custom still replaces the page of templates and a level keeps one folder.
TEST(Preprocess, TargetsInOtherCaseAreTheSameFiles) {
    test::TTestProgramFolder home;
    home.Write("templates/default/start.html", "t");
    home.Write("templates/default/liste.html", "l");
    // Differs from templates/default/start.html in the case of both the folder and the file name.
    // On a file system that respects case these would be two pages.
    home.Write("custom/Default/Start.html", "c");
    home.Write("templates/_copy.txt", "templates/default/liste.html=html\\Default\\kopie.html\n"
                                      "templates/default/liste.html=HTML\\DEFAULT\\KOPIE.html\n");
    Preprocess();
    // The first spelling written wins. The copy list runs first and creates Default/kopie.html;
    // its second line finds that file again. The pages of templates/default then go into the
    // existing Default, and custom's Start.html overwrites start.html without renaming it.
    EXPECT_EQ(test::ListTree(home.File("html")),
              (std::vector<std::string>{"Default/kopie.html", "Default/liste.html", "Default/start.html"}));
    EXPECT_EQ(home.Read("html/Default/start.html"), "c");
}

// The byte order mark is removed. Bytes that are not valid UTF-8 are read as Windows-1252, where
// E4 is "ä" and 80 is the euro sign. A .bin file is copied byte for byte, so its {ROLLE} stays,
// while the text files have it replaced, here by nothing.
TEST(Preprocess, TextFilesAreDecoded) {
    test::TTestProgramFolder home;
    home.Write("templates/bom.txt", "\xEF\xBB\xBF{ROLLE}ä");
    home.Write("templates/ansi.txt", "\xE4{ROLLE}\x80");
    home.Write("templates/daten.bin", "\xE4{ROLLE}");
    Preprocess();
    EXPECT_EQ(home.Read("html/bom.txt"), "ä");
    EXPECT_EQ(home.Read("html/ansi.txt"), "ä€");
    EXPECT_EQ(home.Read("html/daten.bin"), "\xE4{ROLLE}");
}

TEST(Preprocess, PresqlListsAreBuiltIn) {
    // Needed before preprocessing and not just before rendering, because PRESQL runs its query
    // while the pages are being built.
    RegisterConnectionDefinition(test::TestDatabase());
    // The table may be left from an earlier run. REPLACE sets both rows by their key, so the
    // result is the same either way.
    test::ExecScript("CREATE TABLE IF NOT EXISTS tpl_liste (ID INT PRIMARY KEY, NAME VARCHAR(20));\n"
                     "REPLACE INTO tpl_liste VALUES (1, 'Erkunden'), (2, 'Retten & Bergen');\n");
    test::TTestProgramFolder home;
    home.Write("templates/default/liste.html",
               "<select><PRESQL query=\"SELECT NAME FROM tpl_liste ORDER BY ID\"><option>%NAME%</option>"
               "</PRESQL></select><SQL query=\"SELECT 1\">%x%</SQL>");
    Preprocess();
    // Each row adds the body of the tag and a line break, and "&" in a value becomes "&amp;". The
    // SQL tag is left for the request, including its %x%.
    EXPECT_EQ(home.Read("html/default/liste.html"),
              "<select><option>Erkunden</option>\r\n<option>Retten &amp; Bergen</option>\r\n</select>"
              "<SQL query=\"SELECT 1\">%x%</SQL>");
}

// A value of a PRESQL row that lands in a request-time SQL tag is bound there, never SQL text.
TEST(Preprocess, PresqlValuesNeverBecomeSqlOfTheRequest) {
    RegisterConnectionDefinition(test::TestDatabase());
    // The table is emptied first because the counts below depend on exactly these four rows. Row 2
    // holds a quote that would end a string, row 3 the ";" that separates parameters, and row 4 a
    // bracket that would close an IN list.
    test::ExecScript(
        "CREATE TABLE IF NOT EXISTS tpl_presql (ID INT PRIMARY KEY, NAME VARCHAR(40));\n"
        "DELETE FROM tpl_presql;\n"
        "INSERT INTO tpl_presql VALUES (1, 'Alpha'), (2, 'x'' OR ''1''=''1'), (3, '5;status=9'), "
        "(4, '0) OR 1=1 OR ID IN (0');\n");
    // Out is the rendered page, or the preprocessed file where it contains a marker. A count tells
    // text from SQL: bound as text, the value of row 2 matches one row, while as part of the
    // statement its OR would match all four. Likewise row 4 gives 0 instead of 4, and "5;status=9"
    // leaves :status unset, so "leer" appears.
    struct TCase {
        const char* Template;
        const char* Out;
    } cases[] = {
        {"<PRESQL query=\"SELECT NAME FROM tpl_presql WHERE ID = 2\"><SQL query=\"SELECT COUNT(*) AS N FROM "
         "tpl_presql WHERE NAME = '%NAME%'\">%N%</SQL></PRESQL>",
         "1\r\n\r\n"},
        {"<PRESQL query=\"SELECT NAME FROM tpl_presql WHERE ID = 3\"><SQL query=\"SELECT :nummer AS N, "
         "IFNULL(:status, 'leer') AS S\" params=\"nummer=%NAME%\">%N%|%S%</SQL></PRESQL>",
         "5;status=9|leer\r\n\r\n"},
        // legitimate nesting keeps working: the value is bound as number or text
        {"<PRESQL query=\"SELECT ID FROM tpl_presql WHERE ID = 1\"><SQL query=\"SELECT NAME FROM tpl_presql "
         "WHERE ID = %ID%\">%NAME%</SQL></PRESQL>",
         "Alpha\r\n\r\n"},
        {"<PRESQL query=\"SELECT ID FROM tpl_presql WHERE ID = 1\"><SQL query=\"SELECT NAME FROM tpl_presql "
         "WHERE ID = :id AND NAME &lt;&gt; :n\" params=\"id=%ID%;n={$n}\">%NAME%</SQL></PRESQL>",
         "Alpha\r\n\r\n"},
        {"<PRESQL query=\"SELECT ID FROM tpl_presql WHERE ID = 2\"><innerPRESQL query=\"SELECT NAME FROM "
         "tpl_presql WHERE ID = %ID%\"><innerSQL query=\"SELECT COUNT(*) AS N FROM tpl_presql WHERE NAME = "
         "'%NAME%' AND ID = %ID%\">%N%</innerSQL></innerPRESQL></PRESQL>",
         "<innerSQL query=\"SELECT COUNT(*) AS N FROM tpl_presql WHERE NAME = '\x01=*\x02' AND ID = "
         "\x01=*\x02\">%N%</innerSQL>\r\n\r\n"},
        {"<SQL query=\"SELECT 1 AS X\"><PRESQL query=\"SELECT ID FROM tpl_presql WHERE ID = 2\">"
         "<innerPRESQL query=\"SELECT NAME FROM tpl_presql WHERE ID = %ID%\"><innerSQL query=\"SELECT "
         "COUNT(*) AS N FROM tpl_presql WHERE NAME = '%NAME%' AND ID = %ID%\">%N%</innerSQL></innerPRESQL>"
         "</PRESQL></SQL>",
         "1\r\n\r\n\r\n\r\n"},
        // a PRESQL tag inside the statement of a SQL tag
        {"<SQL query=\"SELECT COUNT(*) AS N FROM tpl_presql WHERE ID IN (<PRESQL query='SELECT ID FROM "
         "tpl_presql WHERE ID &lt; 3'>%ID%, </PRESQL>0)\">%N%</SQL>",
         "2\r\n"},
        {"<SQL query=\"SELECT COUNT(*) AS N FROM tpl_presql WHERE ID IN (<PRESQL query='SELECT NAME FROM "
         "tpl_presql WHERE ID = 4'>%NAME%, </PRESQL>0)\">%N%</SQL>",
         "0\r\n"},
        // a SQL tag whose name a row gives
        {"<PRESQL query=\"SELECT 'SQL' AS T, NAME FROM tpl_presql WHERE ID = 2\"><%T% query=\"SELECT "
         "COUNT(*) AS N FROM tpl_presql WHERE NAME = '%NAME%'\">%N%</%T%></PRESQL>",
         "1\r\n\r\n"},
        // outside the attributes of SQL tags a value is escaped text
        {"<PRESQL query=\"SELECT NAME FROM tpl_presql WHERE ID = 2\"><option value=\"%NAME%\">%NAME%</option>"
         "<IF value1=\"%NAME%\" value2=\"x' OR '1'='1\" operator=\"=\">=</IF></PRESQL>",
         "<option value=\"x&apos; OR &apos;1&apos;=&apos;1\">x&apos; OR &apos;1&apos;=&apos;1</option>=\r\n"},
    };
    // Each case goes through both stages, preprocessing and then a request. The line breaks in Out
    // add up over them: a PRESQL row and a SQL row each contribute one, hence "1" followed by two.
    for (const auto& c : cases) {
        test::TTestProgramFolder home;
        home.Write("templates/default/p.html", c.Template);
        Preprocess();
        TRequestInfo request;
        request.Command = "GET";
        // Used by the case with {$n}: the name is compared with "x", so 'Alpha' passes the
        // condition.
        request.Params.Add("n", "x");
        std::string out = RenderPage(home.File("html/default/p.html"), request, nullptr);
        if (std::string(c.Out).find("\x01=*") != std::string::npos) {
            // checked on the preprocessed file: both values are bound markers
            std::string file = home.Read("html/default/p.html");
            // A marker is the byte 01, "=", hexadecimal digits and the byte 02. The digits are
            // replaced by "*", so the comparison checks where the markers stand and not how a
            // value is encoded.
            std::string shape = TRegex("\x01=[0-9a-f]+\x02").ReplaceAll(file, "\x01=*\x02");
            EXPECT_EQ(shape, c.Out) << c.Template;
        } else {
            EXPECT_EQ(out, c.Out) << c.Template;
        }
    }
}

// The row values of a PRESQL list are text: no blocks of the page that includes the list, and no
// placeholders of the request.
TEST(Preprocess, PresqlValuesAreNoMarkup) {
    RegisterConnectionDefinition(test::TestDatabase());
    // Each row would do something if it were read as markup: choose another layout, set the title,
    // insert a request value or the admin level, or take a column of the SQL tag around it.
    test::ExecScript("CREATE TABLE IF NOT EXISTS tpl_markup (ID INT PRIMARY KEY, NAME VARCHAR(80));\n"
                     "DELETE FROM tpl_markup;\n"
                     "INSERT INTO tpl_markup VALUES (1, '{TEMPLATE}templates/_b.html{/TEMPLATE}'), "
                     "(2, '{TITEL}x{/TITEL}'), (3, '{$n} {ADMINRECHTE} 100%'), (4, '%X%');\n");
    test::TTestProgramFolder home;
    home.Write("templates/_a.html", "A[{TITEL}|{CONTENT}]");
    home.Write("templates/_b.html", "B[{CONTENT}]");
    // The second list sits inside a SQL tag with a column X. The row value %X% has to stay text
    // while the %X% of the template next to it becomes "v".
    home.Write("templates/_teile/liste.html",
               "<PRESQL query=\"SELECT NAME FROM tpl_markup WHERE ID < 4 ORDER BY ID\">(%NAME%)</PRESQL>"
               "<SQL query=\"SELECT 'v' AS X\"><PRESQL query=\"SELECT NAME FROM tpl_markup WHERE ID = 4\">"
               "%NAME%</PRESQL>=%X%</SQL>");
    // The page has its own layout and title, so a block from a row value would show: as a second
    // layout tag, which is an error, or as a title other than "t".
    home.Write(
        "templates/default/p.html",
        "{TEMPLATE}templates/_a.html{/TEMPLATE}{TITEL}t{/TITEL}{INC}templates/_teile/liste.html{/INC}");
    Preprocess();
    TRequestInfo request;
    request.Command = "GET";
    request.Params.Add("n", "x");
    // "{" and "%" of the values are written as character references, which the browser shows as
    // the same characters but no later pass recognises. "}" alone opens nothing and stays.
    EXPECT_EQ(RenderPage(home.File("html/default/p.html"), request, nullptr),
              "A[t|(&#123;TEMPLATE}templates/_b.html&#123;/TEMPLATE})\r\n(&#123;TITEL}x&#123;/TITEL})\r\n"
              "(&#123;$n} &#123;ADMINRECHTE} 100&#37;)\r\n&#37;X&#37;\r\n=v\r\n]");
}

// A PRESQL row value in a FILE path stays in the folder the template wrote before it.
TEST(Preprocess, PresqlValuesInFilePathsStayInTheirFolder) {
    // The second row leads from wiki/kat two levels up into keys, a folder that exists and holds a
    // file. An empty result therefore comes from the rule and not from a missing folder.
    RegisterConnectionDefinition(test::TestDatabase());
    test::TTestProgramFolder home;
    home.Write("wiki/kat/unter/a.pdf", "");
    home.Write("keys/geheim.txt", "");
    test::TTestTemplateRechte rechte;
    // A fixed token, so that listing a file does not depend on how tokens are made.
    rechte.Token = [](const std::string&) { return "T"; };
    home.Write("templates/default/p.html",
               "<PRESQL query=\"SELECT 'unter' AS NAME UNION ALL SELECT '../../keys'\"><FILE path=\"" +
                   home.File("wiki/kat") + "/%NAME%\">%FILE_CAPTION%;</FILE></PRESQL>");
    Preprocess();
    TRequestInfo request;
    request.Command = "GET";
    // Two rows, two line breaks: the first lists a.pdf, the second lists nothing and leaves just
    // its break.
    EXPECT_EQ(RenderPage(home.File("html/default/p.html"), request, nullptr), "a.pdf;\r\n\r\n");
}

// The lowest byte of the number is red and the highest blue, the reverse of CSS. 255 is 0000FF and
// gives #ff0000; 0x804020 has blue 80, green 40 and red 20 and gives #204080. Names ignore case,
// and spaces around a value are dropped.
TEST(Preprocess, Colours) {
    struct TCase {
        const char* Value;
        const char* Css;
    } cases[] = {
        {"clRed", "#ff0000"}, {"CLBLUE", "#0000ff"},   {"clMoneyGreen", "#c0dcc0"}, {"$00FF00", "#00ff00"},
        {"255", "#ff0000"},   {"0x804020", "#204080"}, {" 0 ", "#000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ColorValueToCss(c.Value), std::optional<std::string>(c.Css)) << c.Value;
    // These give no colour at all instead of a default. 16777216 is one more than FFFFFF, the
    // largest value of three bytes; the CSS notation with "#" is not accepted as input.
    for (const char* bad : {"", "rot", "#ff0000", "-16777201", "16777216", "clNone"})
        EXPECT_EQ(ColorValueToCss(bad), std::nullopt) << bad;
}

TEST(Preprocess, StatusColourStyleSheet) {
    RegisterConnectionDefinition(test::TestDatabase());
    // Emptied first, as every option with a matching name would add lines to the file. ANDERE fits
    // no pattern and is passed over; the last four names end in COLOR, but what is left of them
    // cannot be a class name.
    test::ExecScript(
        "DELETE FROM optionen;\n"
        "INSERT INTO optionen (NAME, WERT) VALUES ('STATUS1FARBE', '$00FF00'), ('STATUS2FARBE', '255'), "
        "('STATUS3FARBE', 'kaputt'), ('STATUS4FARBE', 'clRed'), ('STATUSXFARBE', 'clBlue'), "
        "('AlarmColor', '16711680'), ('EINSATZ_OFFEN_COLOR', 'clYellow'), ('ANDERE', '1'), "
        "('x{}body{COLOR', 'clRed'), ('a b.c COLOR', 'clRed'), ('Ölcolor', 'clRed'), ('COLOR', 'clRed');\n");
    test::TTestProgramFolder home;
    // Set up before the first call, so that the messages about skipped options are caught.
    test::TCapturedLog log(home);
    // The function does not create its target folder. The folder is made only after this check,
    // and the same call then succeeds.
    EXPECT_THROW(WriteStatusColorsCss(), std::runtime_error); // the folder is missing
    ForceDirectories(home.File("public/css/global"));
    WriteStatusColorsCss();
    // For AlarmColor the ending is cut off regardless of case and the rest is put in lower case:
    // "alarm". 16711680 is FF0000, the blue byte, so the colour is #0000ff. EINSATZ_OFFEN_COLOR
    // keeps its last underscore. Numbered states get a variable only, the others also the class
    // rules.
    EXPECT_EQ(
        home.Read("public/css/global/statusfarben.css"),
        ":root {\r\n"
        "  --vyx-em-state-1-color: #00ff00;\r\n"
        "  --vyx-em-state-2-color: #ff0000;\r\n"
        "  --vyx-em-state-4-color: #ff0000;\r\n"
        "  --vyx-tactical-state-alarm-color: #0000ff;\r\n"
        "  --vyx-tactical-state-einsatz_offen_-color: #ffff00;\r\n"
        "}\r\n"
        ".vyx-bg-alarm { background-color: var(--vyx-tactical-state-alarm-color); }\r\n"
        ".vyx-bg-alarm:hover { background-color: var(--vyx-tactical-state-alarm-color); filter: "
        "brightness(90%); }\r\n"
        "html[data-bs-theme=\"dark\"] .vyx-bg-alarm { color: black; }\r\n"
        ".vyx-bg-einsatz_offen_ { background-color: var(--vyx-tactical-state-einsatz_offen_-color); }\r\n"
        ".vyx-bg-einsatz_offen_:hover { background-color: var(--vyx-tactical-state-einsatz_offen_-color); "
        "filter: brightness(90%); }\r\n"
        "html[data-bs-theme=\"dark\"] .vyx-bg-einsatz_offen_ { color: black; }\r\n");
    std::string text = log.Text();
    // An invalid value costs only its own option: state 3 is missing from the file, state 4 after
    // it is there, and the log names the option and the value.
    EXPECT_NE(
        text.find(
            "FEHLER    | Statusfarbe der Option \"STATUS3FARBE\" wird übersprungen: \"kaputt\" ist kein "
            "gültiger Farbwert."),
        std::string::npos)
        << text;
    // The colour clBlue is valid here; it is the X in place of a state number that leads to
    // skipping.
    EXPECT_NE(text.find("FEHLER    | Statusfarbe der Option \"STATUSXFARBE\" wird übersprungen"),
              std::string::npos);
    // a name that gives no plain class name is skipped
    for (const char* name : {"x{}body{COLOR", "a b.c COLOR", "Ölcolor", "COLOR"})
        EXPECT_NE(text.find(std::string("FEHLER    | Statusfarbe der Option \"") + name +
                            "\" wird übersprungen: der Name ergibt keinen Klassennamen aus a-z, 0-9, \"_\" "
                            "und \"-\"."),
                  std::string::npos)
            << name << "\n"
            << text;
    // The options table is shared with other tests, so the rows are removed again.
    test::ExecScript("DELETE FROM optionen;\n");
}
