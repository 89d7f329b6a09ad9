// The small XML reader and writer of the incident documents, without a server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "austausch.h"
#include "dokumente/xmlwerte.h"

using namespace vyx;

// Cuts the document after every byte and expects a std::runtime_error with the reader's own
// message each time. An exception of another type is not caught here and fails the test.
TEST(XMLWerte, EveryPrefixOfADocumentIsRefusedAsBadInputOrRead) {
    const std::string doc = test::Golden("einsatz.xml", "");
    ASSERT_GT(doc.size(), 1000u);
    // n starts at 0, the empty text, and stops one byte short of the whole document, which is read
    // successfully after the loop.
    for (size_t n = 0; n < doc.size(); ++n) {
        try {
            ParseEinsatzXML(doc.substr(0, n));
            ADD_FAILURE() << "gelesen mit " << n << " Zeichen";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this tests for a prefix; the
            // rest of the message may vary.
            ASSERT_EQ(std::string(e.what()).rfind("Ungültiger Aufruf: Die XML-Datei", 0), 0u)
                << n << ": " << e.what();
        }
    }
    TXMLElement root = ParseEinsatzXML(doc);
    EXPECT_EQ(root.Name, "einsatzdaten");
    EXPECT_EQ(root.Children.size(), 16u);
}

// The outer white space goes, and later lines lose the indentation they share: 4 and 6 blanks
// become 0 and 2. A lone carriage return does not start a new line. Character references stay as
// written, so a blank given as &#x20; survives the trimming.
TEST(XMLWerte, ElementText) {
    struct TCase {
        std::string Text, Value;
    } cases[] = {
        {"  a  ", "a"},
        {"\r\n\t a\r\n", "a"},
        {"Zeile 1\r\n    zwei\r\n      drei", "Zeile 1\r\nzwei\r\n  drei"},
        {"eins\n\t\tzwei\n\n\t\tdrei", "eins\nzwei\n\ndrei"},
        {"eins\rzwei", "eins\rzwei"},
        {"&#x20;x&#x20;", "&#x20;x&#x20;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TXMLElement e;
        e.Text = c.Text;
        EXPECT_EQ(XMLElementText(e), c.Value) << c.Text;
    }
    // Child names are found regardless of case, and the default "d" stands in for a missing child
    // as well as for one holding only blanks.
    TXMLElement row = ParseEinsatzXML("<r><A>1</A><b> </b><c>x</c></r>");
    EXPECT_EQ(XMLChildValue(row.Children, "a", "d"), "1");
    EXPECT_EQ(XMLChildValue(row.Children, "B", "d"), "d");
    EXPECT_EQ(XMLChildValue(row.Children, "fehlt", "d"), "d");
}

TEST(XMLWerte, EscapeAndDecode) {
    struct TCase {
        // The row with control characters passes its length, 10, and splits the literal so that
        // the b is not read as another hex digit of \x1F.
        std::string Text, Escaped;
        // Number of control characters left out of the result. Tab and line feed are kept and the
        // carriage return becomes a reference, so none of these three counts.
        size_t Dropped;
    } cases[] = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;", 0},
        {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80", "M&#xFC;ller &#x20AC; &#x1F600;", 0},
        {std::string("a\x01\x0B\x0C\x1F"
                     "b\t\r\nc",
                     10),
         "ab\t&#13;\nc", 4},
        {"\xFF", "&#xFF;", 0},
    };
    for (const auto& c : cases) {
        size_t dropped = 0;
        EXPECT_EQ(EscapeXMLValue(c.Text, dropped), c.Escaped) << c.Text;
        EXPECT_EQ(dropped, c.Dropped) << c.Text;
    }
    // The two halves D83D and DE00 join to U+1F600, in hex or decimal; a half on its own becomes
    // U+FFFD. Decoding runs once, so &amp;lt; ends as &lt; and not as a bare bracket.
    EXPECT_EQ(DecodeXMLValue("&#xD83D;&#xDE00;|&#55357;&#56832;|&#xD83D;x|&#xDE00;|&#x01;|&amp;lt;|&#65;"),
              "\xF0\x9F\x98\x80|\xF0\x9F\x98\x80|\xEF\xBF\xBDx|\xEF\xBF\xBD|\x01|&lt;|A");
}

// Day and month need two digits, the day must exist in its month, and the years 1899 and 2100 are
// already out of range.
TEST(XMLWerte, DateTimesAsTheDocumentWritesThem) {
    struct TCase {
        const char* Text;
        bool IsDate;
    } cases[] = {
        {"16.12.2026 08:15:00", true},  {"29.02.2024 23:59:59", true},   {"31.02.2024 10:00:00", false},
        {"1.2.2024 10:00:00", false},   {"01.01.1899 10:00:00", false},  {"01.01.2100 10:00:00", false},
        {"16.12.2026 24:00:00", false}, {"16.12.2026  08:15:00", false}, {"16.12.2026", false},
    };
    for (const auto& c : cases) {
        TDateTime dt = 0;
        EXPECT_EQ(TryParseXMLDateTime(c.Text, dt), c.IsDate) << c.Text;
        TParam p("x");
        SetParamFromXMLValue(p, c.Text);
        // The parameter becomes a date exactly when the parser accepts the text, so a near miss
        // such as 31.02.2024 is not bent into another date.
        EXPECT_EQ(p.Value().Kind() == TValue::TKind::DateTime, c.IsDate) << c.Text;
    }
    TParam p("x");
    // An empty value means null, not an empty string; other text that is no date is decoded and
    // stored as a string.
    SetParamFromXMLValue(p, "");
    EXPECT_TRUE(p.IsNull());
    SetParamFromXMLValue(p, "a &amp; b");
    EXPECT_EQ(p.Value().S(), "a & b");
}
