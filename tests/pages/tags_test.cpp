// Tag finders and the IF and FILE passes.
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "core/pages/templatetags.h"
#include "pages/templatetest.h"
#include "support/testenv.h"
#include "testrechte.h"

using namespace vyx;

// Checks how tags and blocks are found in page text and how the IF and FILE passes rewrite it. The
// finders return matches with name, content, position and decoded attributes, while both passes
// change the string they are given, so each test runs a pass on a copy or a fresh text and
// compares the whole result. FILE tests mostly share a fixture that supplies a link token
// function, a folder on disk and the log; its objects have to exist before the pass runs.
// Table-driven tests print the input on failure.
TEST(TemplateTags, FindsTagsWithoutCaseAndOnlyWholeNames) {
    std::string text = "a <if value1=\"1\">x</IF> b <IFRAME src='y'></IFRAME> <IF value1='>'>z</if>";
    auto tags = FindHTMLTags(text, "IF");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].Name, "if");
    EXPECT_EQ(tags[0].Content, "x");
    EXPECT_EQ(tags[0].HTML, "<if value1=\"1\">x</IF>");
    EXPECT_EQ(tags[0].Attribute("value1"), "1");
    // ">" inside a quoted value does not end the opening tag
    EXPECT_EQ(tags[1].Attribute("VALUE1"), ">");
    EXPECT_EQ(tags[1].Content, "z");
    // Pos is an offset into the searched text and HTML the exact stretch from there, so cutting
    // that length at Pos has to give the tag back.
    EXPECT_EQ(text.substr(tags[1].Pos, tags[1].HTML.size()), tags[1].HTML);
}

TEST(TemplateTags, InnerTextIsTheShortestAndAttributesAreDecoded) {
    std::string text =
        "<SQL query=\"a &amp; b &quot;c&quot; &#228;&#x00FC; &euro; &bogus;\" params=x>1</SQL>2</SQL>";
    // The content ends at the first closing tag, so "2</SQL>" stays outside and starts no second
    // match. Decimal &#228; and hexadecimal &#x00FC; both become UTF-8 letters, and the unknown
    // &bogus; is kept as written.
    auto tags = FindHTMLTags(text, "SQL");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Content, "1");
    EXPECT_EQ(tags[0].Attribute("query"), "a & b \"c\" äü € &bogus;");
    EXPECT_FALSE(tags[0].HasAttribute("params")); // without quotes an attribute is not seen
}

TEST(TemplateTags, SameAttributeTwiceIsAnError) {
    // Attribute names are compared without case, so value1 and VALUE1 collide although their
    // values and quotes differ.
    EXPECT_THROW(FindHTMLTags("<IF value1=\"1\" VALUE1='2'>x</IF>", "IF"), std::runtime_error);
}

TEST(TemplateTags, FindTextMatchesEveryCaseAtEveryOffset) {
    // Against a plain byte-by-byte search, over texts longer than a block of sixteen bytes, with the
    // needle at every place, in either case, beside bytes that differ from a letter only in bit 5.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); };
    // Reference search for the comparison below. The bound i + what.size() <= text.size() keeps it
    // inside the text, and a start past the end gives npos without reading anything.
    auto plain = [&](std::string_view text, std::string_view what, size_t from) -> size_t {
        if (what.empty()) return from <= text.size() ? from : std::string::npos;
        for (size_t i = from; i + what.size() <= text.size(); ++i) {
            size_t k = 0;
            while (k < what.size() && fold(text[i + k]) == fold(what[k])) ++k;
            if (k == what.size()) return i;
        }
        return std::string::npos;
    };
    // Pairs such as @ and ` (0x40, 0x60), [ and { (0x5B, 0x7B) or 0xC4 and 0xE4 differ only in bit
    // 5, just like a letter and its capital. A search that folds by setting that bit on every byte
    // would report false matches here.
    const std::string noise = "abc\x49\x69\x09)i@`[{innerIf IF <ä>\xC4\xE4 0123456789xyz~";
    // The fixed seed gives the same texts on every run, so a failure can be repeated. The
    // arithmetic is unsigned and wraps without undefined behaviour.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (const char* what : {"if", "innerif", "INNERIF", "sql", "<", "{#", "ä", "@i", "`", "x"}) {
        for (int round = 0; round < 200; ++round) {
            std::string text;
            // Lengths run from 0 to 69, so the empty text, texts shorter than one block and texts
            // of several blocks with a remainder all occur.
            size_t length = next() % 70;
            for (size_t i = 0; i < length; ++i) text += noise[next() % noise.size()];
            // Rounds without an insertion leave any match to the noise, which also exercises the
            // not-found result. The modulus size + 1 allows a needle at the very end and avoids a
            // division by zero for an empty text.
            if (next() % 2) {
                std::string w = what;
                // Only a to z are turned into capitals; the bytes of "ä" and signs like "{#" stay
                // as they are, otherwise the inserted word would no longer equal the needle.
                for (char& c : w)
                    if (next() % 2) c = fold(c) == c && c >= 'a' && c <= 'z' ? char(c - 32) : c;
                text.insert(next() % (text.size() + 1), w);
            }
            // 17 starts just beyond the first sixteen bytes. The last two starts leave nothing to
            // search, and size() + 1 checks that the remaining length does not wrap around below
            // zero.
            for (size_t from : {size_t(0), size_t(1), size_t(17), text.size(), text.size() + 1})
                ASSERT_EQ(FindText(text, what, from), plain(text, what, from))
                    << what << " in \"" << text << "\" from " << from;
        }
    }
    // The run of 40 i's gives a false start at each byte before the real match, and the mixed-case
    // word lies beyond two full blocks. The text around it has to survive unchanged.
    EXPECT_EQ(ReplaceText(std::string(40, 'i') + "InNeRiF" + std::string(40, 'f'), "innerif", "if"),
              std::string(40, 'i') + "if" + std::string(40, 'f'));
}

TEST(TemplateTags, FindsBlocks) {
    // The second argument is a pattern for the name. {x}{/y} is no block because the closing name
    // differs, while {/titel} closes {TITEL} since case is ignored.
    auto blocks = FindCustomTags("{TITEL}Lage{/titel} {INC}a{/INC}{x}{/y}", "\\w+");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].Name, "TITEL");
    EXPECT_EQ(blocks[0].Content, "Lage");
    EXPECT_EQ(blocks[0].HTML, "{TITEL}Lage{/titel}");
    EXPECT_EQ(blocks[1].Name, "INC");
    // The pattern has to cover the whole name, so ACTION does not match inside NOACTION.
    EXPECT_EQ(FindCustomTags("{NOACTION}a{/NOACTION}", "ACTION").size(), 0u);
}

// Order operators compare numbers: 3 gt 12 is false, though as text "3" would come after "12".
// Equality compares text with case, so "a" and "A" differ. In the nested row the outer tag leaves
// its content, the first innerif is false and drops b, the second leaves d, and the innerinnerif
// is resolved a pass later and leaves e, which gives acde.
TEST(TemplateTags, IfPass) {
    struct TCase {
        const char* In;
        const char* Out;
    } cases[] = {
        {"<IF value1=\"3\" value2=\"12\" operator=\"gt\">x</IF>", ""},
        {"<IF value1=\"3\" value2=\"12\" operator=\"lt\">x</IF>", "x"},
        {"<IF value1=\"3\" value2=\"12\" operator=\"=\">x</IF>", ""},
        {"<IF value1=\"a\" value2=\"a\" operator=\"eq\">x</IF>", "x"},
        {"<IF value1=\"a\" value2=\"A\" operator=\"eq\">x</IF>", ""},
        {"<IF value1=\"a\" value2=\"A\" operator=\"!=\">x</IF>", "x"},
        {"<IF value1=\"a\" value2=\"a\" operator=\"neq\">x</IF>", ""},
        {"<IF value1=\"12\" value2=\"12\" operator=\"ge\">x</IF>", "x"},
        {"<IF value1=\"12\" value2=\"12\" operator=\"le\">x</IF>", "x"},
        {"<IF value1=\"-1\" value2=\"0\" operator=\"le\">x</IF>", "x"},
        {"<IF value1=\"a&amp;b\" value2=\"a&b\" operator=\"=\">x</IF>", "x"},
        // two tags with the same text: each replaces the first remaining occurrence
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\">x</IF>-<IF value1=\"1\" value2=\"1\" "
         "operator=\"=\">x</IF>",
         "x-x"},
        // nesting through innerif, and one level more
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\">a<innerif value1=\"1\" value2=\"2\" "
         "operator=\"=\">b</innerif>c"
         "<innerif value1=\"2\" value2=\"2\" operator=\"=\">d<innerinnerif value1=\"1\" value2=\"1\" "
         "operator=\"=\">e</innerinnerif></innerif></IF>",
         "acde"},
        // capitals only: the inner tag stays unprocessed
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\">a<INNERIF value1=\"1\" value2=\"2\" "
         "operator=\"=\">b</INNERIF></IF>",
         "a<INNERIF value1=\"1\" value2=\"2\" operator=\"=\">b</INNERIF>"},
        {"<IFRAME></IFRAME>", "<IFRAME></IFRAME>"},
    };
    for (const auto& c : cases) {
        std::string text = c.In;
        ProcessIfTags(text);
        EXPECT_EQ(text, c.Out) << c.In;
    }
}

// Order operators reject both text and numbers too large for 32 bits, such as 99999999999, with
// the same message. Operator names are case-sensitive, so EQ is unknown although eq works.
TEST(TemplateTags, IfPassErrors) {
    struct TCase {
        const char* In;
        const char* Message;
    } cases[] = {
        {"<IF value1=\"1\" operator=\"=\">x</IF>",
         "Ungültiger Aufruf: IF-Tag hat nicht alle erforderlichen Attribute"},
        {"<IF value1=\"abc\" value2=\"1\" operator=\"ge\">x</IF>",
         "Ungültiger Aufruf: Ungültige Werte für Vergleichsoperator. Values müssen Zahlen sein"},
        {"<IF value1=\"1\" value2=\"99999999999\" operator=\"lt\">x</IF>",
         "Ungültiger Aufruf: Ungültige Werte für Vergleichsoperator. Values müssen Zahlen sein"},
        {"<IF value1=\"1\" value2=\"1\" operator=\"EQ\">x</IF>", "Ungültiger Aufruf: Unbekannter Operator"},
    };
    for (const auto& c : cases) {
        std::string text = c.In;
        try {
            ProcessIfTags(text);
            // Without this line a case that throws nothing would skip the catch block and pass
            // unnoticed.
            ADD_FAILURE() << "keine Ausnahme: " << c.In;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
}

// Base for tests that need files, link tokens and the log. ProcessFileTags receives only the text,
// yet its links carry the token from Rechte, so that object has to be alive during the call.
class FileTags : public ::testing::Test {
protected:
    void SetUp() override {
        // The token repeats the path in readable form, so the expected links show exactly which
        // file was passed on.
        Rechte.Token = [](const std::string& path) { return "T[" + path + "]"; };
    }
    test::TTestTemplateRechte Rechte;
    test::TTestProgramFolder Home;
    // Log is built from Home and therefore has to be declared after it; members are constructed in
    // this order and destroyed in reverse.
    test::TCapturedLog Log{Home};
};

// PDF files come before text files, so b.pdf and report.PDF precede a.txt, and the mask ignores
// case. The bitmap, the file with a leading dot and the file in the subfolder are left out.
TEST_F(FileTags, FolderListsFilesByMaskOrder) {
    Home.Write("dok/report.PDF", "");
    Home.Write("dok/b.pdf", "");
    Home.Write("dok/a.txt", "");
    Home.Write("dok/bild.bmp", "");
    Home.Write("dok/.versteckt.pdf", "");
    Home.Write("dok/unter/c.pdf", "");
    std::string d = Home.File("dok");
    // The content between the tags is repeated once per file, and placeholders are recognised in
    // either case.
    std::string text =
        "<ul><FILE path=\"" + d + "\"><li><a href=\"%file_link%\">%FILE_CAPTION%</a></li></FILE></ul>";
    ProcessFileTags(text);
    EXPECT_EQ(text, "<ul><li><a href=\"/file/T[" + d + "/b.pdf]\">b.pdf</a></li>" + "<li><a href=\"/file/T[" +
                        d + "/report.PDF]\">report.PDF</a></li>" + "<li><a href=\"/file/T[" + d +
                        "/a.txt]\">a.txt</a></li></ul>");
}

// Four tags yield two pieces of output: a single file and a URL are shown, while a missing path
// and an empty folder vanish with their content. The file name is escaped for the page, so &
// becomes &amp; in the caption.
TEST_F(FileTags, FileUrlMissingAndEmptyFolder) {
    Home.Write("dok/ein & zwei.pdf", "");
    ForceDirectories(Home.File("leer"));
    std::string text = "<FILE path=\"" + Home.File("dok/ein & zwei.pdf") +
                       "\">[%FILE_CAPTION%]</FILE>"
                       "<FILE path=\"https://wiki.example/a b\">(%FILE_LINK%|%FILE_CAPTION%)</FILE>"
                       "<FILE path=\"" +
                       Home.File("fehlt") +
                       "\">nie</FILE>"
                       "<FILE path=\"" +
                       Home.File("leer") + "\">nie</FILE>";
    ProcessFileTags(text);
    EXPECT_EQ(text, "[ein &amp; zwei.pdf](https://wiki.example/a b|https://wiki.example/a b)");
    std::string log = Log.Text();
    EXPECT_NE(
        log.find("Der Filelink \"" + Home.File("fehlt") +
                 "\" ist nicht vorhanden / enthält keine Dateien und wird daher nicht angezeigt. Bei "
                 "Verwendung des Marnel kann dieser Logeintrag erscheinen, wenn für Wiki-Kategorien keine "
                 "Dateien hinterlegt sind und hat dann keinen Fehlerwert."),
        std::string::npos)
        << log;
    // An existing but empty folder disappears without a log entry, unlike the missing path above.
    EXPECT_EQ(log.find(Home.File("leer")), std::string::npos);
}

TEST_F(FileTags, PathIsRequired) {
    std::string text = "<FILE>x</FILE>";
    // A FILE tag without a path is an error that stops the pass, not an entry that is silently
    // dropped.
    EXPECT_THROW(ProcessFileTags(text), std::runtime_error);
}

// What counts is where the path ends up, not how it is spelled: kat/../kat stays below wiki and is
// listed, while kat/../../geheim resolves to the sibling folder and is not. A URL lies outside the
// folder too, although the same kind of path is accepted when no vyx-filebase is given.
TEST_F(FileTags, PathThatLeavesItsFolderListsNothing) {
    Home.Write("wiki/kat/a.pdf", "");
    Home.Write("geheim/b.pdf", "");
    std::string base = Home.File("wiki") + "/";
    struct TCase {
        std::string Path;
        bool Lists;
    } cases[] = {
        {base + "kat", true},         {base + "kat/../kat", true},
        {base + "../geheim", false},  {base + "kat/../../geheim", false},
        {Home.File("geheim"), false}, {"https://x/y", false},
    };
    for (const auto& c : cases) {
        // The semicolon after the caption makes the output non-empty as soon as one file is
        // listed, which is what the check below relies on.
        std::string text =
            "<FILE vyx-filebase=\"" + base + "\" path=\"" + c.Path + "\">%FILE_CAPTION%;</FILE>";
        ProcessFileTags(text);
        EXPECT_EQ(!text.empty(), c.Lists) << c.Path << " -> " << text;
    }
    // a path made entirely of a value has no folder: nothing is listed
    std::string text = "<FILE vyx-filebase=\"\" path=\"" + base + "kat\">x</FILE>";
    ProcessFileTags(text);
    EXPECT_EQ(text, "");
    // The log covers all refusals in this test, so this proves that the message was written, not
    // which path caused it.
    EXPECT_NE(Log.Text().find("liegt außerhalb des Ordners"), std::string::npos);
}

TEST(TemplateTags, LargePagesAndUnclosedTags) {
    std::string rows;
    for (int i = 0; i < 100000; ++i)
        rows += "<tr><td>Zeile " + std::to_string(i) + "</td><td>{x}</td></tr>\n";
    // Opening and closing tag lie about 4 MB apart, so the match has to cope with content of that
    // size, including the {x} signs in it.
    std::string text = "<IF value1=\"1\" value2=\"1\" operator=\"=\">" + rows + "</IF>";
    ProcessIfTags(text);
    EXPECT_EQ(text, rows);
    std::string unclosed = "<IF value1=\"1\" value2=\"2\" operator=\"=\">weg</IF>";
    // None of these 5000 openings has a closing tag after it. Scanning to the end for each one
    // would mean billions of steps over roughly 1.1 MB, which would show as a very long run. Only
    // the closed tag at the front counts.
    for (int i = 0; i < 5000; ++i) unclosed += "<if value1=\"1\">" + std::string(200, 'y') + "{TITEL}";
    EXPECT_EQ(FindHTMLTags(unclosed, "IF").size(), 1u);
    EXPECT_EQ(FindCustomTags(unclosed, "\\w+").size(), 0u);
}

// A URL entry is page text: its link and caption are escaped, and only the usual schemes are listed.
TEST_F(FileTags, UrlEntriesAreEscapedAndLimitedToKnownSchemes) {
    // The attribute is decoded first and escaped again on output, so &quot; comes back as &quot;
    // and cannot end the href. Schemes are matched without case and have to start at the first
    // character; a leading blank is enough for refusal. An empty Out means the whole element is
    // gone, not just its link.
    struct TCase {
        const char* Path; // as written in the attribute
        const char* Out;
    } cases[] = {
        {"https://wiki.example/x&quot; onmouseover=&quot;alert(1)",
         "<a href=\"https://wiki.example/x&quot; onmouseover=&quot;alert(1)\">https://wiki.example/x&quot; "
         "onmouseover=&quot;alert(1)</a>"},
        {"https://wiki.example/&lt;img src=x onerror=alert(1)&gt;",
         "<a href=\"https://wiki.example/&lt;img src=x onerror=alert(1)&gt;\">https://wiki.example/&lt;img "
         "src=x onerror=alert(1)&gt;</a>"},
        {"https://wiki.example/?a=1&amp;b=2",
         "<a href=\"https://wiki.example/?a=1&amp;b=2\">https://wiki.example/?a=1&amp;b=2</a>"},
        {"http://a/b", "<a href=\"http://a/b\">http://a/b</a>"},
        {"HTTPS://a/b", "<a href=\"HTTPS://a/b\">HTTPS://a/b</a>"},
        {"ftp://a/b", "<a href=\"ftp://a/b\">ftp://a/b</a>"},
        {"file://server/freigabe/a.pdf",
         "<a href=\"file://server/freigabe/a.pdf\">file://server/freigabe/a.pdf</a>"},
        {"javascript://%0aalert(1)", ""},
        {"JavaScript://x", ""},
        {"data://text/html,x", ""},
        {" https://a/b", ""},
        {"x https://a/b", ""},
    };
    for (const auto& c : cases) {
        std::string text =
            std::string("<FILE path=\"") + c.Path + "\"><a href=\"%FILE_LINK%\">%FILE_CAPTION%</a></FILE>";
        ProcessFileTags(text);
        EXPECT_EQ(text, c.Out) << c.Path;
    }
    // The log shows the refused address, so the editor of a page can find the entry that is
    // missing.
    EXPECT_NE(Log.Text().find("Der Filelink \"javascript://%0aalert(1)\" ist keine erlaubte Adresse (http, "
                              "https, ftp, file) und wird nicht angezeigt."),
              std::string::npos)
        << Log.Text();
    // the caption of the link is not searched again
    std::string text = "<FILE path=\"https://a/%FILE_CAPTION%\">%FILE_LINK%|%FILE_CAPTION%</FILE>";
    ProcessFileTags(text);
    EXPECT_EQ(text, "https://a/%FILE_CAPTION%|https://a/%FILE_CAPTION%");
}

// "innerif" outside tags is plain text: it is neither rewritten nor a reason for another pass.
TEST(TemplateTags, InnerIfOutsideTagsStaysText) {
    // The last two rows have no outer IF: an innerif tag alone is enough for another pass,
    // innerinnerif takes two, and a blank after "<" does not matter.
    struct TCase {
        std::string In;
        std::string Out;
    } cases[] = {
        {"innerinnerif", "innerinnerif"},
        {"&lt;innerif value1=\"1\"&gt;", "&lt;innerif value1=\"1\"&gt;"},
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\">innerif</IF>", "innerif"},
        // with a nested tag every "innerif" loses one "inner" per pass, as before
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\"><innerif value1=\"1\" value2=\"1\" "
         "operator=\"=\">x</innerif> innerinnerif</IF>",
         "x innerif"},
        {"<innerif value1=\"1\" value2=\"1\" operator=\"=\">x</innerif>", "x"},
        {"< innerinnerif value1=\"1\" value2=\"1\" operator=\"=\">x</innerinnerif>", "x"},
    };
    for (const auto& c : cases) {
        std::string text = c.In;
        ProcessIfTags(text);
        EXPECT_EQ(text, c.Out) << c.In;
    }
    std::string many;
    // The word is about 60,000 characters long. Removing one "inner" per pass would take 12,000
    // passes over it, so plain text has to be left alone from the start.
    for (int i = 0; i < 12000; ++i) many += "inner";
    many += "if";
    std::string text = "<p>" + many + "</p>";
    ProcessIfTags(text);
    EXPECT_EQ(text, "<p>" + many + "</p>");
}

// Many tags on a large page are replaced in one pass (each in its place, equal tags included).
TEST(TemplateTags, ManyTagsOnALargePage) {
    std::string page, want;
    // Only rows with i % 3 == 1 keep their cell; for 0 and 2 the tag becomes empty. With just
    // three different tag texts among 40,000 tags, a replacement put in the wrong place would
    // shift cells between rows.
    for (int i = 0; i < 40000; ++i) {
        std::string v = std::to_string(i % 3);
        page += "<tr><td>" + std::to_string(i) + "</td><IF value1=\"" + v +
                "\" value2=\"1\" operator=\"=\"><td>eins</td></IF></tr>\n";
        want += "<tr><td>" + std::to_string(i) + "</td>" + (i % 3 == 1 ? "<td>eins</td>" : "") + "</tr>\n";
    }
    std::string text = page;
    ProcessIfTags(text);
    EXPECT_EQ(text, want);

    test::TTestTemplateRechte rechte;
    // This test has no fixture and needs its own rights object. URL entries link to the address
    // itself, so the constant "T" does not appear in the expected text.
    rechte.Token = [](const std::string& path) { return "T"; };
    std::string files, filesWant;
    for (int i = 0; i < 20000; ++i) {
        // The two tag texts alternate, so each one occurs 10,000 times and every occurrence has to
        // be filled in its own list item.
        files += "<li><FILE path=\"https://a/" + std::to_string(i % 2) + "\">%FILE_LINK%</FILE></li>";
        filesWant += "<li>https://a/" + std::to_string(i % 2) + "</li>";
    }
    ProcessFileTags(files);
    EXPECT_EQ(files, filesWant);
}
