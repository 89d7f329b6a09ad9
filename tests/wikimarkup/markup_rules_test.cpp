// The markup rules one by one: source, expected HTML (page lookup faked, no embeds).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "common/fileutil.h"
#include "common/sysformat.h"
#include "module/wikimarkup.h"
#include "wikienv.h"

namespace vyx::test {

namespace {

// Feeds wiki sources to FormatWikiPage and compares the HTML exactly, with a faked page lookup in
// place of the database. Most rules are rows of one table, and a parameterised test runs each row
// by its index. Separate tests cover what a row cannot show: replacement limits, which pages are
// looked up, file dates, and Converttag called directly. Tests that format a page call
// WikiServer() first.
struct TCase {
    // Shown as written in failure messages and, with other characters turned into "_", used in the
    // test name.
    const char* Name;
    std::string Source;
    // Compared byte for byte, so doubled blanks, a stray carriage return or a repeated style
    // attribute are part of the expectation.
    std::string Html;
};

// Opening part of a folder button up to its label; the cases add the label and the closing tags.
// The target is absent from the faked pages and still gets no "text-warning", because folder
// buttons are not looked up.
const std::string kFolder =
    "<a href=\"/wiki/show/kat:ordner\" class=\"btn btn-secondary btn-square size mb-2 "
    "shadow\"><span class=\"icon\"><i class=\"bi bi-folder2-open\"></i></span><span "
    "class=\"text\">";
// Each list item gets a list of its own, so two items give two <ul> elements.
const std::string kLi = "<ul><li style=\"font-size: 14px\">";
const std::string kTable = "<table class=\"table border\">";

// Built once on the first call and then shared by the range, the name generator and the test body,
// which all refer to a case by its index. The index is part of the test name, so a case inserted
// in the middle renames those after it.
const std::vector<TCase>& Cases() {
    // Some results are less obvious than their names. "---" markers pair up from the left: in
    // "---a---b---c---" a and c become tables and b stays text between them, while a third marker
    // without a partner is kept. A folder label is what stands before "--", so "Ordner" without it
    // gives an empty label. An invalid image width is dropped, but the "r" before it still takes
    // effect.
    static const std::vector<TCase> cases = {
        // headings: five, four, three, two equals signs; there is no level 3
        {"h1", "=====Titel=====", "<h1>Titel</h1>"},
        {"h2", "====Titel====", "<h2>Titel</h2>"},
        {"h4", "===Titel===", "<h4>Titel</h4>"},
        {"h5", "==Titel==", "<h5>Titel</h5>"},
        {"heading on one line only", "==Titel\n==", "==Titel\n=="},
        {"carriage return inside", "==Titel\r==\r\n", "<h5>Titel\r</h5>\r\n"},
        {"paragraph", "##Absatz##", "<p style=\"font-size: 14px\">Absatz</p>"},
        {"bold", "**fett** und **mehr**", "<b>fett</b> und <b>mehr</b>"},
        {"underline", "__unter__", "<u>unter</u>"},
        {"italic", "//kursiv//", "<i>kursiv</i>"},
        {"italic between two addresses", "http://a.de und http://b.de", "http:<i>a.de und http:</i>b.de"},
        {"one address stays", "siehe http://a.de/x", "siehe http://a.de/x"},
        {"list items", "  * Eins\r\n  * Zwei", kLi + "Eins\r</li></ul>\n" + kLi + "Zwei</li></ul>"},
        // each pass replaces the first remaining match: an item holding "  * " takes the next item's text
        {"list item inside an item", "  * a  * b\n  * c", kLi + "a" + kLi + "c</li></ul>\n  * c"},
        {"quotation", ">> Zitat",
         "<figure><blockquote class=\"blockquote\"><p>Zitat</p></blockquote></figure>"},
        {"quotation saved by the editor", "&gt;&gt; Zitat", "&gt;&gt; Zitat"},
        {"line break", "Zeile\\\\\r\nweiter", "Zeile<br>\r\nweiter"},
        {"line break needs a carriage return", "Zeile\\\\\nweiter", "Zeile\\\\\nweiter"},
        // links
        {"link to an existing page", "[[kat:vorhanden|Text]]",
         "<a href=\"/wiki/show/kat:vorhanden\" >Text</a>"},
        {"link in other case", "[[KAT:Vorhanden|Text]]", "<a href=\"/wiki/show/KAT:Vorhanden\" >Text</a>"},
        {"link to a missing page", "[[kat:fehlt|Text]]",
         "<a href=\"/wiki/show/kat:fehlt\" class=\"text-warning\">Text</a>"},
        {"link without category", "[[vorhanden|Text]]", "<a href=\"/wiki/show/vorhanden\" >Text</a>"},
        {"button", "[[^kat:fehlt|Knopf]]", "<a href=\"/wiki/show/kat:fehlt\" class=\"button\">Knopf</a>"},
        {"external link", "[[ https://example.org/x |Extern]]",
         "<a href=\"https://example.org/x\"  target=\"blank\" >Extern</a>"},
        {"mail link", "[[MAILTO:a@b.de|Mail]]", "<a href=\"MAILTO:a@b.de\"  target=\"blank\" >Mail</a>"},
        {"external button", "[[^http://x.de|X]]",
         "<a href=\"http://x.de\" class=\"button\" target=\"blank\" >X</a>"},
        {"link into the application", "[[/html/kontakte/kontakt?id=3|Kontakt]]",
         "<a href=\"/html/kontakte/kontakt?id=3\" >Kontakt</a>"},
        {"double quote in the address", "[[kat:a\"b|T]]",
         "<a href=\"/wiki/show/kat:a&quot;b\" class=\"text-warning\">T</a>"},
        {"two links on a line", "[[kat:vorhanden|A]] [[kat:fehlt|B]]",
         "<a href=\"/wiki/show/kat:vorhanden\" >A</a> <a href=\"/wiki/show/kat:fehlt\" "
         "class=\"text-warning\">B</a>"},
        {"unclosed link", "[[kat:vorhanden|Text]", "[[kat:vorhanden|Text]"},
        // folder buttons
        {"folder button", "[(kat:ordner|Ordner--Beschreibung)]", kFolder + "Ordner</span></a>"},
        {"folder button without --", "[(kat:ordner|Ordner)]", kFolder + "</span></a>"},
        {"external folder button", "[(https://x.de|Web--)]",
         "<a href=\"https://x.de\" target=\"blank\"  class=\"btn btn-secondary btn-square size mb-2 "
         "shadow\"><span "
         "class=\"icon\"><i class=\"bi bi-folder2-open\"></i></span><span class=\"text\">Web</span></a>"},
        {"folder row after a heading", "==Ordner==\r\n[(kat:ordner|A--)]\r\n\r\nText",
         "<h5>Ordner</h5>\r\n<div style=\"float:left; width: 100%\">" + kFolder +
             "A</span></a></div>\r\n\r\nText"},
        // tables
        {"table with head", "---\r\n^|Kopf A^^Kopf B|^\r\n-|a||b|-\r\n---",
         kTable + "<thead><tr><th>Kopf A</th><th>Kopf "
                  "B</th></tr></thead>\r\n<tr><td>a</td><td>b</td></tr></table>"},
        {"two tables", "---a---b---c---", kTable + "a</table>b" + kTable + "c</table>"},
        {"unpaired ---", "---a---b---", kTable + "a</table>b---"},
        {"table without end", "Text ---\r\n-|a|-", "Text ---\r\n-|a|-"},
        // placeholders
        {"organisation", "{ORGANISATION} / {organisation}",
         std::string(kOrganisation) + " / " + kOrganisation},
        {"page address", "Seite {wiki}", "Seite kat:seite&amp;x"},
        // images
        {"image", "{{kat:bild.png}}",
         "<a href=\"/wiki/file/kat:bild.png \"> <img src=\"/wiki/file/kat:bild.png\"  style=\"float: "
         "left\"></a> "},
        {"image with width", "{{kat:bild.jpg|200}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  width=\"200\"  "
         "style=\"float: left\"></a> "},
        {"image floating right", "{{kat:bild.gif|r}}",
         "<a href=\"/wiki/file/kat:bild.gif \"> <img src=\"/wiki/file/kat:bild.gif\"  style=\"float: "
         "right;\"  "
         "style=\"float: left\"></a> "},
        {"image right with width", "{{kat:BILD.PNG|r300}}",
         "<a href=\"/wiki/file/kat:BILD.PNG \"> <img src=\"/wiki/file/kat:BILD.PNG\"  style=\"float: "
         "right;\"  "
         "width=\"300\"  style=\"float: left\"></a> "},
        // a width is a number, optionally with px or %; any other width is left out
        {"image with width in percent", "{{kat:bild.jpg|50%}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  width=\"50%\"  "
         "style=\"float: left\"></a> "},
        {"image right with width in px", "{{kat:bild.jpg|r120.5px}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "right;\"  width=\"120.5px\"  style=\"float: left\"></a> "},
        {"image width leaving its attribute", "{{kat:bild.jpg|1\" onclick=\"x()}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "left\"></a> "},
        {"image right, width leaving its attribute", "{{kat:bild.jpg|r1\"><script>x()</script>}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "right;\"  style=\"float: left\"></a> "},
        {"image width no number", "{{kat:bild.jpg|viel}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "left\"></a> "},
        {"image width with a unit after the number", "{{kat:bild.jpg|12em}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "left\"></a> "},
        {"image width of a point alone", "{{kat:bild.jpg|5.}}",
         "<a href=\"/wiki/file/kat:bild.jpg \"> <img src=\"/wiki/file/kat:bild.jpg\"  style=\"float: "
         "left\"></a> "},
        {"unclosed marker", "{{kat:bild.png", "{{kat:bild.png"},
        {"missing file", "{{kat:fehlt.pdf}}",
         "<a href=\"/wiki/file/kat:fehlt.pdf\" target=\"_blank\"><i class=\"bi bi-file-earmark\"></i> "
         "fehlt.pdf</a> - <i><small>01.01.1900</small></i><br>"},
        {"file out of the wiki folder", "{{kat:../../aussen.pdf}}",
         "<a href=\"/wiki/file/kat:../../aussen.pdf\" target=\"_blank\"><i class=\"bi bi-file-earmark\"></i> "
         "../../aussen.pdf</a> - <i><small>01.01.1900</small></i><br>"},
    };
    return cases;
}

// The parameter is an index into Cases(), not the case itself, so that the name generator can
// append it.
class WikiMarkupRules : public ::testing::TestWithParam<size_t> {};

} // namespace

TEST_P(WikiMarkupRules, SourceGivesHtml) {
    WikiServer();
    const TCase& c = Cases()[GetParam()];
    // Keys are category, line feed and page name in lower case; a link without category has an
    // empty first part. This is why "KAT:Vorhanden" counts as existing.
    TFakePageLookup lookup({"kat\nvorhanden", "\nvorhanden"});
    // The page address is passed in already escaped and is inserted unchanged: "&amp;" must not
    // become "&amp;amp;" in the {wiki} case.
    EXPECT_EQ(FormatWikiPage(c.Source, "kat:seite&amp;x"), c.Html) << c.Name;
}

// The upper end of the range is exclusive, so it follows the table when cases are added.
INSTANTIATE_TEST_SUITE_P(Rules, WikiMarkupRules, ::testing::Range(size_t(0), Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique: "heading on one line only" at index 4 becomes
                             // "heading_on_one_line_only_4". Without the index, names that differ
                             // only in replaced characters would collide.
                             std::string n = Cases()[info.param].Name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n + "_" + std::to_string(info.param);
                         });

// Five targets, one lookup: only a plain link to a wiki page can be marked as missing, so only
// that one needs the query. Its key arrives in lower case although the link says "Kat:E".
TEST(WikiMarkup, ButtonsAndOtherTargetsAreNotLookedUp) {
    WikiServer();
    TFakePageLookup lookup({});
    FormatWikiPage("[[^kat:a|A]] [[http://x.de|B]] [[/html/c|C]] [(kat:d|D--)] [[Kat:E|E]]", "");
    EXPECT_EQ(lookup.Calls(), std::vector<std::string>{"kat\ne"});
}

// Four links need two lookups, in order of first appearance. The remembered answer is keyed
// without regard to case, while each href keeps the spelling of its own link.
TEST(WikiMarkup, EachTargetIsLookedUpOncePerPage) {
    WikiServer();
    TFakePageLookup lookup({"kat\na"});
    std::string html = FormatWikiPage("[[kat:a|1]] [[KAT:A|2]] [[kat:b|3]] [[kat:a|4]]", "");
    EXPECT_EQ(lookup.Calls(), (std::vector<std::string>{"kat\na", "kat\nb"}));
    EXPECT_EQ(html,
              "<a href=\"/wiki/show/kat:a\" >1</a> <a href=\"/wiki/show/KAT:A\" >2</a> <a "
              "href=\"/wiki/show/kat:b\" class=\"text-warning\">3</a> <a href=\"/wiki/show/kat:a\" >4</a>");
}

// The 2500 markers exceed the limit by 499, and those must stay as plain text. Replacement runs
// from the front, so the first kept marker stands after 2001 converted pieces of 9 characters, at
// position 18009.
TEST(WikiMarkup, TagRuleStopsAfter2001Replacements) {
    WikiServer();
    std::string source;
    for (int i = 0; i < 2500; ++i) source += "**b** ";
    std::string html = FormatWikiPage(source, "");
    size_t converted = 0, kept = 0;
    for (size_t p = html.find("<b>b</b>"); p != std::string::npos; p = html.find("<b>b</b>", p + 1))
        ++converted;
    for (size_t p = html.find("**b**"); p != std::string::npos; p = html.find("**b**", p + 1)) ++kept;
    EXPECT_EQ(converted, 2001u);
    EXPECT_EQ(kept, 499u);
    // the kept markers are the last ones
    EXPECT_EQ(html.find("**b**"), 2001 * std::string("<b>b</b> ").size());
}

// Each line is a complete table, so of 2003 lines exactly the last two keep their markers.
TEST(WikiMarkup, TablesStopAfter2001) {
    WikiServer();
    std::string source;
    for (int i = 0; i < 2003; ++i) source += "---x---\n";
    std::string html = FormatWikiPage(source, "");
    size_t tables = 0;
    for (size_t p = html.find("<table"); p != std::string::npos; p = html.find("<table", p + 1)) ++tables;
    EXPECT_EQ(tables, 2001u);
    EXPECT_NE(html.find("</table>\n---x---\n---x---\n"), std::string::npos);
}

TEST(WikiMarkup, FileMarkersStopAfter1001) {
    WikiServer();
    std::string source;
    for (int i = 0; i < 1003; ++i) source += "{{k:b.png}}";
    std::string html = FormatWikiPage(source, "");
    // One marker has 11 characters, so the two beyond the limit fill the last 22. The next check
    // finds the first "{{" at that very place, which proves that all earlier markers were
    // converted.
    EXPECT_EQ(html.substr(html.size() - 22), "{{k:b.png}}{{k:b.png}}");
    EXPECT_EQ(html.find("{{"), html.size() - 22);
}

// The body repeats "-|" so often that row conversion reaches its limit. Only the end is compared:
// whatever is no longer converted must still stand before </table> instead of being cut off.
TEST(WikiMarkup, TableBodyKeepsRowsBeyondTheLimit) {
    WikiServer();
    std::string body;
    for (int i = 0; i < 100003; ++i) body += "-|";
    std::string text = "---" + body + "---";
    // Works on the text in place, so the same variable holds the result.
    ConvertTables(text);
    const std::string end = "<tr><td><tr><td>-</td></tr>|</table>";
    // Stops the test here if the text is too short, because the unsigned subtraction below would
    // wrap around and substr would throw.
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(WikiMarkup, FileLinkShowsTheDateOfTheFile) {
    WikiServer();
    // The folder and file are created with capitals, while the marker below uses lower case, so a
    // plain path comparison on a case-sensitive file system would not find them.
    const std::string dir = WikiDir() + "/Einsatzplaene";
    ASSERT_TRUE(ForceDirectories(dir));
    WikiServer().Folder().Write("wiki/Einsatzplaene/Plan A.pdf", "%PDF-1.4");
    utimbuf times{};
    // Noon keeps the file's day clear of midnight, so that a small shift in local time could not
    // change the date shown.
    times.actime = times.modtime = time_t(TimeTFromLocal(EncodeDateTime(2024, 3, 5, 12, 0, 0)));
    ASSERT_EQ(::utime((dir + "/Plan A.pdf").c_str(), &times), 0);
    // Name and address follow the spelling in the marker; only the date is taken from the file.
    const std::string link =
        "<a href=\"/wiki/file/einsatzplaene:plan a.pdf\" target=\"_blank\"><i class=\"bi "
        "bi-file-earmark\"></i> plan a.pdf</a> - <i><small>05.03.2024</small></i><br>";
    // the file is found without regard to case; options of a file marker are dropped
    EXPECT_EQ(FormatWikiPage("{{einsatzplaene:plan a.pdf}}", ""), link);
    EXPECT_EQ(FormatWikiPage("{{einsatzplaene:plan a.pdf|r200}}", ""), link);
}

// The marker itself contains no "..", and the symbolic link lies within the wiki folder, but the
// file it leads to does not. What counts is therefore where the path really ends. The date shown
// is the one a missing file gets.
TEST(WikiMarkup, FileLinkOutOfTheWikiFolderHasNoDate) {
    WikiServer();
    ASSERT_TRUE(ForceDirectories(WikiDir() + "/verweis"));
    WikiServer().Folder().Write("geheim.pdf", "geheim");
    ASSERT_EQ(::symlink(WikiServer().Folder().File("geheim.pdf").c_str(),
                        (WikiDir() + "/verweis/geheim.pdf").c_str()),
              0);
    std::string html = FormatWikiPage("{{verweis:geheim.pdf}}", "");
    EXPECT_NE(html.find("<small>01.01.1900</small>"), std::string::npos) << html;
}

// An invalid pattern does not throw to the caller; the message comes back as the result. Of the
// two opening brackets in it, the first belongs to the message and the second to the pattern
// "(offen".
TEST(WikiMarkup, ConverttagWithABadPatternGivesItsMessage) {
    std::string r = Converttag("Text", "(offen", "<b>", "</b>");
    EXPECT_EQ(r.rfind("Fehler bei Converttag ((offen): ", 0), 0u) << r;
}

TEST(WikiMarkup, ConverttagReplacesInTurn) {
    EXPECT_EQ(Converttag("[a] [b] [c]", "\\[(.)\\]", "<", ">"), "<a> <b> <c>");
    // the second replacement takes the first remaining match, which is now inside the first one
    EXPECT_EQ(Converttag("X x", "(x)", "(", ")"), "((x)) x");
}

// Emphasis can therefore hold a carriage return but cannot run across a line end, neither LF nor
// CR LF.
TEST(WikiMarkup, DotMatchesCarriageReturnButNotLineFeed) {
    EXPECT_EQ(Converttag("**a\rb**", "\\*\\*(.+?)\\*\\*", "<b>", "</b>"), "<b>a\rb</b>");
    EXPECT_EQ(Converttag("**a\nb**", "\\*\\*(.+?)\\*\\*", "<b>", "</b>"), "**a\nb**");
    // "$" matches directly before a line feed only. In "x\r\ny" the carriage return stands
    // between, so a rule for lines ended by CR LF has to allow for it.
    EXPECT_EQ(Converttag("x\r\ny", "(?m)(x)$", "[", "]"), "x\r\ny");
    EXPECT_EQ(Converttag("x\ny", "(?m)(x)$", "[", "]"), "[x]\ny");
}

TEST(WikiMarkup, ExternalLinks) {
    struct {
        const char* Text;
        bool External;
    } cases[] = {{"http://a.de", true}, {"  HTTPS://a.de", true}, {"mailto:x@y.de", true}, {"Mailto:x", true},
                 {"ftp://a.de", false}, {"/html/x", false},       {"kat:http://x", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(IsExternalLink(c.Text), c.External) << c.Text;
}

} // namespace vyx::test
