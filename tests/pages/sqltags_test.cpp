// SQL tags against the test database: rows, escaping, parameters, nesting, errors, and the values of the
// request, the session and outer rows that must never become SQL text.
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "core/pages/pagerender.h"
#include "core/pages/sqltags.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "pages/templatetest.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// The static flag limits the script to one run per process. IF NOT EXISTS with the two DELETEs
// gives the same rows even when the tables are left from an earlier run. The rows have roles: 1
// holds a less-than sign, line breaks, a date and an amount, 2 an apostrophe and NULLs, and 3 a
// name that reads like an SQL condition. InjectionAttempts counts exactly these three rows at its
// end, so a new row here changes that test.
void CreateTables() {
    static bool done = false;
    if (done) return;
    done = true;
    test::ExecScript("CREATE TABLE IF NOT EXISTS tpl_einheit (ID INT NOT NULL PRIMARY KEY, NAME VARCHAR(50), "
                     "TEXT TEXT, NOBR_TEXT TEXT, DATUM DATETIME, BETRAG DECIMAL(10,2), ANZAHL INT);\n"
                     "CREATE TABLE IF NOT EXISTS tpl_person (ID INT NOT NULL PRIMARY KEY, EINHEIT_ID INT, "
                     "NAME VARCHAR(50));\n"
                     "DELETE FROM tpl_einheit;\n"
                     "DELETE FROM tpl_person;\n"
                     "INSERT INTO tpl_einheit VALUES (1, 'Alpha', 'a < b\\n\\nc', 'x\\ny', "
                     "'2026-03-04 05:06:07', 12.5, NULL), (2, 'Bravo', 'Tom''s', NULL, NULL, NULL, 7), "
                     "(3, 'Zulu'' OR ''1''=''1', NULL, NULL, NULL, NULL, NULL);\n"
                     "INSERT INTO tpl_person VALUES (1, 1, 'Anna'), (2, 1, 'Ben'), (3, 2, 'Cem');\n");
}

// The tests reach the code in two ways: Expand runs only the SQL tags over a string, while Render
// sends a page file through the whole rendering, which is needed as soon as request or session
// values take part.
class SqlTags : public ::testing::Test {
protected:
    // Runs once before the first test of this suite. SqlTagEscaping is a suite of its own without
    // this fixture, because it only calls a function on strings and needs no database.
    static void SetUpTestSuite() {
        CreateTables();
        RegisterConnectionDefinition(test::TestDatabase());
    }
    // Takes the text by value because ExpandSqlTags rewrites it in place, and the changed copy is
    // the result.
    std::string Expand(std::string text, std::string_view tag = "SQL") {
        auto conn = GetDBConnection();
        ExpandSqlTags(text, *conn, tag);
        return text;
    }
    // A page rendered with request parameters and a session.
    std::string Render(const std::string& page, std::vector<TNameValue> params, TSession* session = nullptr) {
        // Each call overwrites the same file, so a test can render many pages one after the other
        // from a single folder.
        Home.Write("html/seite.html", page);
        return test::RenderGet(Home.File("html/seite.html"), params, session);
    }
    test::TTestProgramFolder Home;
};
} // namespace

// Two line feeds in a row make one <br> and a single one left over makes another, so three give
// two. A carriage return stays in front of the <br>. A NOBR field, or a call with LineBreaks off,
// keeps its line feeds but is still part of the same escaping.
TEST(SqlTagEscaping, FieldValues) {
    struct TCase {
        const char* Value;
        const char* Field;
        bool LineBreaks;
        const char* Out;
    } cases[] = {
        {"a < b", "X", true, "a &lt; b"},
        {"Tom's", "X", true, "Tom&apos;s"},
        {"\"A&B\" >", "X", true, "&quot;A&amp;B&quot; &gt;"},
        {"x\n\ny", "TEXT", true, "x<br>y"},
        {"x\r\ny", "TEXT", true, "x\r<br>y"},
        {"x\n\n\ny", "TEXT", true, "x<br><br>y"},
        {"x\n\ny", "NOBR_TEXT", true, "x\n\ny"},
        {"x\ny", "nobr_text", true, "x<br>y"},
        {"x\ny", "TEXT", false, "x\ny"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTMLEscapeFieldValue(c.Value, c.Field, c.LineBreaks), c.Out) << c.Value;
}

// The comparison is case-sensitive and looks only at the start of the name: NOBRX counts without
// an underscore, nobr_bemerkung and X_NOBR do not.
TEST_F(SqlTags, ANoBreakFieldIsNamedByItsPrefixAsWritten) {
    const std::pair<const char*, bool> cases[] = {
        {"NOBR_BEMERKUNG", true}, {"NOBR", true},    {"NOBRX", true}, {"nobr_bemerkung", false},
        {"BEMERKUNG", false},     {"X_NOBR", false}, {"", false},
    };
    for (const auto& [name, noBreak] : cases) EXPECT_EQ(IsNoBreakField(name), noBreak) << name;
}

// A semicolon ends a value only if a parameter name of the query follows it. With :status in the
// query, "bezeichnung=A;B;status=2" gives "A;B" and 2; without it the whole rest "A;B;status=2" is
// the value. An empty value binds NULL, a part without a name is skipped, and names match in any
// case. Entities are decoded once, so &amp;quot; becomes &quot; and not a quotation mark. Blanks
// around a number are dropped, but a value that stays text keeps them, as " -012" shows.
TEST_F(SqlTags, BindParamsFromText) {
    struct TCase {
        const char* SQL;
        const char* Params;
        std::vector<std::pair<const char*, TValue>> Expected;
    } cases[] = {
        {"SELECT :rufname, :status",
         "rufname=0815;status=3",
         {{"rufname", TValue::Text("0815")}, {"status", TValue::Int(3)}}},
        {"SELECT :bezeichnung, :status",
         "bezeichnung=A;B;status=2",
         {{"bezeichnung", TValue::Text("A;B")}, {"status", TValue::Int(2)}}},
        {"SELECT :bezeichnung", "bezeichnung=A;B;status=2", {{"bezeichnung", TValue::Text("A;B;status=2")}}},
        {"SELECT :nummer", "nummer=", {{"nummer", TValue::Null()}}},
        {"SELECT :nummer", "=x;nummer=5", {{"nummer", TValue::Int(5)}}},
        {"SELECT :nummer, :text",
         "nummer= 5 ;text=&lt;b&gt; &amp;quot;",
         {{"nummer", TValue::Int(5)}, {"text", TValue::Text("<b> &quot;")}}},
        // a number with a leading zero is text; a single zero is a number
        {"SELECT :nummer, :a, :b, :c",
         "nummer=01234;a=0;b= -012;c=10",
         {{"nummer", TValue::Text("01234")},
          {"a", TValue::Int(0)},
          {"b", TValue::Text(" -012")},
          {"c", TValue::Int(10)}}},
        {"SELECT :HausNummer, :x",
         "hausnummer=12;X=12a",
         {{"HausNummer", TValue::Text("12")}, {"x", TValue::Text("12a")}}},
    };
    auto conn = GetDBConnection();
    for (const auto& c : cases) {
        TQuery q(*conn, c.SQL);
        BindParamsFromText(c.Params, q);
        for (const auto& [name, value] : c.Expected) {
            // The lookup uses the spelling of the SQL text, so HausNummer is found although the
            // parameter text wrote hausnummer.
            TParam* p = q.FindParam(name);
            ASSERT_NE(p, nullptr) << name;
            EXPECT_TRUE(p->Value() == value) << c.Params << ": " << name << " = " << p->AsString();
        }
    }
    // An unknown name at the start has no value before it that it could belong to, so it is an
    // error. An unknown name further back is taken as part of the preceding value instead.
    TQuery q(*conn, "SELECT :a");
    EXPECT_THROW(BindParamsFromText("b=1", q), std::runtime_error);
}

// Field names match in any case, as %id% shows. NULL becomes an empty string, the date and the
// decimal 12.5 appear in German notation (12,50), and each row ends with a CRLF while the text
// around the tag stays as it is.
TEST_F(SqlTags, RowsFieldsAndFormats) {
    std::string out =
        Expand("<ul><SQL query=\"SELECT ID, NAME, TEXT, NOBR_TEXT, DATUM, BETRAG, ANZAHL FROM tpl_einheit "
               "WHERE ID IN (1,2) ORDER BY ID\"><li id=\"e%id%\">%NAME%|%TEXT%|%NOBR_TEXT%|%DATUM%|"
               "%BETRAG%|%ANZAHL%</li></SQL></ul>");
    EXPECT_EQ(out, "<ul><li id=\"e1\">Alpha|a &lt; b<br>c|x\ny|04.03.2026 05:06:07|12,50|</li>\r\n"
                   "<li id=\"e2\">Bravo|Tom&apos;s||||7</li>\r\n</ul>");
}

// A value inside a tag (the value of a one-line input) shows its line breaks as blanks, not as "<br>".
TEST_F(SqlTags, LineBreaksInsideATagAreBlanks) {
    // USING utf8mb4 makes CHAR() return text instead of a binary string. V is x, CR, LF, y, CR, z:
    // inside the attribute the CRLF pair becomes one blank and the lone CR another, giving "x y
    // z". The same field in the paragraph keeps both CRs and turns only the LF into <br>.
    EXPECT_EQ(
        Expand("<SQL query=\"SELECT TEXT, CONCAT('x', CHAR(13 USING utf8mb4), CHAR(10 USING utf8mb4), 'y', "
               "CHAR(13 USING utf8mb4), 'z') AS V FROM tpl_einheit WHERE ID = 1\"><input value=\"%TEXT%\" "
               "title='%V%'><p>%TEXT%|%V%</p></SQL>"),
        "<input value=\"a &lt; b c\" title='x y z'><p>a &lt; b<br>c|x\r<br>y\rz</p>\r\n");
    // a NOBR field keeps them: the page's script puts it into a multi-line field
    EXPECT_EQ(Expand("<SQL query=\"SELECT CONCAT('x', CHAR(10 USING utf8mb4), 'y') AS NOBR_V\"><i "
                     "data-v=\"%NOBR_V%\"></i></SQL>"),
              "<i data-v=\"x\ny\"></i>\r\n");
}

TEST_F(SqlTags, EmptyResultRemovesTheTagAndEqualTagsExpandInTurn) {
    // Without rows not even a line end is left, so "a" and "b" meet directly.
    EXPECT_EQ(Expand("a<SQL query=\"SELECT NAME FROM tpl_einheit WHERE ID = 99\">%NAME%</SQL>b"), "ab");
    std::string tag =
        "<sql query=\"SELECT NAME FROM tpl_einheit WHERE ID = :id\" params=\"id=2\">%NAME%</sql>";
    // Both tags are the same string, yet each must be replaced at its own position and leave the
    // dash between them. The lower-case tag name is accepted too.
    EXPECT_EQ(Expand(tag + "-" + tag), "Bravo\r\n-Bravo\r\n");
    // Expanding PRESQL must leave SQL tags alone, since their queries belong to a later pass.
    EXPECT_EQ(
        Expand("<PRESQL query=\"SELECT 'x' AS V\">%V%</PRESQL><SQL query=\"SELECT 1\">y</SQL>", "PRESQL"),
        "x\r\n<SQL query=\"SELECT 1\">y</SQL>");
}

// A row template is filled in one pass: a stored value that looks like a field is text.
TEST_F(SqlTags, FieldsAreFilledInOnePass) {
    // Replacing field after field would turn the "%B%" that came from A into "wert". One pass over
    // the template leaves it as it is, and also keeps %x% and %%, which name no field of the row.
    EXPECT_EQ(Expand("<SQL query=\"SELECT '%B%' AS A, 'wert' AS B, '%a%' AS C\">%A%|%b%|%C%|%x%|%%</SQL>"),
              "%B%|wert|%a%|%x%|%%\r\n");
    // also in the attributes of a nested tag and at preprocessing
    EXPECT_EQ(Expand("<SQL query=\"SELECT '%B%' AS A, 7 AS B\"><innerSQL query=\"SELECT :v AS V\" "
                     "params=\"v=%A%\">%V%/%B%</innerSQL></SQL>"),
              "%B%/7\r\n\r\n");
    // At preprocessing the percent signs of a value are written as &#37;, so the result holds no
    // %B% that a later expansion could take for a field.
    std::string text = "<PRESQL query=\"SELECT '%B%' AS A, 'wert' AS B\">%A%|%B%</PRESQL>";
    auto conn = GetDBConnection();
    ExpandPresqlTags(text, *conn);
    EXPECT_EQ(text, "&#37;B&#37;|wert\r\n");
}

// Values of outer rows bound in an inner query keep a leading zero.
TEST_F(SqlTags, LeadingZeroValuesBindAsText) {
    // N goes into the inner query both through params and directly in the statement. As a number
    // it would come back as 1234, so both ways have to bind text.
    EXPECT_EQ(Expand("<SQL query=\"SELECT '01234' AS N\"><innerSQL query=\"SELECT CONCAT(:n, '') AS V, "
                     "%N% AS W\" params=\"n=%N%\">%V%,%W%</innerSQL></SQL>"),
              "01234,01234\r\n\r\n");
}

TEST_F(SqlTags, NestedTagsUseTheOuterRow) {
    // Fields of every outer level are visible in the innermost query. The person's ID is renamed
    // to PID so that %ID% still means the unit there. For Ben, PID is 2 and ID is 1, so Anna and
    // Ben are counted and N is 2; for Cem in unit 2 it is 1. Each level adds a CRLF after its own
    // row, which explains the stacked line ends.
    std::string out = Expand(
        "<SQL query=\"SELECT ID, NAME FROM tpl_einheit WHERE ID < 3 ORDER BY ID\">%NAME%:"
        "<innerSQL query=\"SELECT NAME AS PNAME, ID AS PID FROM tpl_person WHERE EINHEIT_ID = :e ORDER BY "
        "ID\" "
        "params=\"e=%ID%\">%PNAME%(<innerinnerSQL query=\"SELECT COUNT(*) AS N FROM tpl_person WHERE ID <= "
        "%PID% AND EINHEIT_ID = %ID%\">%N%</innerinnerSQL>)</innerSQL></SQL>");
    EXPECT_EQ(out, "Alpha:Anna(1\r\n)\r\nBen(2\r\n)\r\n\r\nBravo:Cem(1\r\n)\r\n\r\n");
}

TEST_F(SqlTags, Errors) {
    // ADD_FAILURE only records the failure and does not throw, so it cannot end up in the catch
    // block. It marks the case where Expand returned normally.
    try {
        Expand("<SQL params=\"a=1\">x</SQL>");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ungültiger Aufruf: SQL Abfrage hat kein query Attribut");
    }
    try {
        Expand("<SQL query=\"SELECT FROM\">x</SQL>");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        // Only the beginning is compared, because the text inside the bracket comes from the
        // database. rfind with position 0 can match nowhere but at the start.
        EXPECT_EQ(
            std::string(e.what()).rfind("Ungültiger Aufruf mit fehlerhafter SQL Abfrage: SELECT FROM [", 0),
            0u)
            << e.what();
    }
    // a parameter the query does not have is the data layer's error, not wrapped
    try {
        Expand("<SQL query=\"SELECT 1\" params=\"x=1\">x</SQL>");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("Ungültiger Aufruf"), std::string::npos) << e.what();
    }
}

// Add stores a value and returns a marker that stands for it in the SQL text. BindMarkersInSQL
// then scans the statement and replaces each marker according to where it stands.
TEST_F(SqlTags, MarkersBecomeParameters) {
    TSqlTagValues v;
    std::string a = v.Add("7"), b = v.Add("x&apos;y"), c = v.Add("drop");
    std::vector<std::pair<std::string, TValue>> binds;
    // Each occurrence gets its own parameter, so a and three times b give vyxwert_1 to vyxwert_4.
    // A literal with more text becomes a CONCAT of its pieces, one that is only a marker becomes
    // the bare parameter. Neither '' nor \' ends a literal. Markers in comments are dropped
    // without a bind, which is why "drop" is missing from the list.
    std::string sql =
        BindMarkersInSQL("SELECT * FROM t WHERE a=" + a + " AND b LIKE '%" + b + "%' AND c = 'it''s " +
                             "\\' " + b + "' AND d = \"" + b + "\" -- " + c + "\n/* " + c + " */",
                         v, binds);
    EXPECT_EQ(sql, "SELECT * FROM t WHERE a= :vyxwert_1  AND b LIKE  CONCAT('%', :vyxwert_2, '%')  AND c =  "
                   "CONCAT('it''s \\' ', :vyxwert_3)  AND d =  :vyxwert_4  -- \n/*  */");
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_TRUE(binds[0].second == TValue::Int(7));
    EXPECT_TRUE(binds[1].second == TValue::Text("x'y"));
    EXPECT_TRUE(binds[2].second == TValue::Text("x'y"));
    EXPECT_EQ(v.Resolve("[" + a + "]"), "[7]");
    binds.clear();
    // Backticks enclose an identifier, and SQL cannot bind a parameter there, so the marker is
    // refused.
    EXPECT_THROW(BindMarkersInSQL("SELECT `" + a + "` FROM t", v, binds), std::runtime_error);
}

// Values of the request, the session and outer rows reach the statement only as bound values.
TEST_F(SqlTags, InjectionAttempts) {
    auto session = std::make_shared<TSession>("s1", "127.0.0.1");
    // The expected output shows whether a value was bound. "0 OR 1=1" is bound as text, which
    // MySQL compares with ID as 0, and no row has ID 0; as SQL text it would list all three rows.
    // LIMIT works because "1" is bound as a number. The marker imitation is written as two string
    // pieces, since a C++ hex escape would otherwise swallow the following 0.
    struct TCase {
        const char* Page;
        const char* Param;
        const char* Value;
        const char* Out;
    } cases[] = {
        // quoted value: the literal is the whole value
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME = '{$name}'\">%NAME%;</SQL>", "name", "Alpha",
         "Alpha;\r\n"},
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME = '{$name}'\">%NAME%;</SQL>", "name",
         "x' OR '1'='1", ""},
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME = '{ $Name }' ORDER BY ID\">%NAME%;</SQL>",
         "name", "Zulu' OR '1'='1", "Zulu&apos; OR &apos;1&apos;=&apos;1;\r\n"},
        // inside a literal with more text
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME LIKE '%{$such}%'\">%NAME%;</SQL>", "such",
         "lph", "Alpha;\r\n"},
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME LIKE '%{$such}%'\">%NAME%;</SQL>", "such",
         "x' OR 'a'='a", ""},
        // unquoted value: a number is bound as number, anything else as text
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE ID = {$nr}\">%NAME%;</SQL>", "nr", "2",
         "Bravo;\r\n"},
        {"<SQL query=\"SELECT NAME FROM tpl_einheit WHERE ID = {$nr} ORDER BY ID\">%NAME%;</SQL>", "nr",
         "0 OR 1=1", ""},
        {"<SQL query=\"SELECT COUNT(*) AS N FROM tpl_einheit WHERE ID = {$nr}\">%N%</SQL>", "nr",
         "0; DELETE FROM tpl_einheit", "0\r\n"},
        {"<SQL query=\"SELECT NAME FROM tpl_einheit ORDER BY ID LIMIT {$n}\">%NAME%;</SQL>", "n", "1",
         "Alpha;\r\n"},
        // params: a value cannot add parameters of its own
        {"<SQL query=\"SELECT :nummer AS N, :status AS S\" params=\"nummer={$nr};status=1\">%N%|%S%</SQL>",
         "nr", "5;status=9", "5;status=9|1\r\n"},
        {"<SQL query=\"SELECT :nummer AS N, IFNULL(:status, 'leer') AS S\" "
         "params=\"nummer={$nr}\">%N%|%S%</SQL>",
         "nr", "5;status=9", "5;status=9|leer\r\n"},
        // a value in the row template is page text (sanitised), not SQL
        {"<SQL query=\"SELECT 1 AS X\">{$wert}</SQL>", "wert", "<b>'", "b&apos;\r\n"},
        // a value that imitates a marker stays a value
        {"<SQL query=\"SELECT '{$wert}' AS X\">%X%</SQL>", "wert",
         "\x01"
         "0\x02",
         "\x01"
         "0\x02\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Render(c.Page, {{c.Param, c.Value}}, session.get()), c.Out) << c.Page << " / " << c.Value;

    // session values
    session->SetValue("funktion", "x' OR '1'='1");
    // The whole session value is compared with NAME, so no unit matches. Spliced into the literal,
    // it would make the condition true for every row.
    EXPECT_EQ(Render("<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME = '{#funktion}'\">%NAME%;</SQL>",
                     {}, session.get()),
              "");
    session->SetValue("funktion", "Bravo");
    EXPECT_EQ(Render("<SQL query=\"SELECT NAME FROM tpl_einheit WHERE NAME = :f\" "
                     "params=\"f={#funktion}\">%NAME%;</SQL>",
                     {}, session.get()),
              "Bravo;\r\n");

    // an outer row's value in a nested statement
    EXPECT_EQ(
        Expand(
            "<SQL query=\"SELECT NAME FROM tpl_einheit WHERE ID = 3\">"
            "<innerSQL query=\"SELECT COUNT(*) AS N FROM tpl_einheit WHERE NAME = '%NAME%'\">%N%</innerSQL>"
            "</SQL>"),
        "1\r\n\r\n");
    // The unit in the previous check is named Zulu' OR '1'='1; the inner count of 1 shows that the
    // name was compared as a whole, because as SQL it would count 3. Here the outer value stands
    // without quotes and is bound as the number 2.
    EXPECT_EQ(
        Expand("<SQL query=\"SELECT ID FROM tpl_einheit WHERE ID = 2\">"
               "<innerSQL query=\"SELECT NAME FROM tpl_einheit WHERE ID = %ID%\">%NAME%</innerSQL></SQL>"),
        "Bravo\r\n\r\n");

    // a value cannot name a column
    EXPECT_THROW(Render("<SQL query=\"SELECT `{$col}` FROM tpl_einheit\">x</SQL>", {{"col", "NAME"}}),
                 std::runtime_error);

    // nothing was deleted on the way
    auto conn = GetDBConnection();
    // The case with "0; DELETE FROM tpl_einheit" expects a count of 0, which an emptied table
    // would give as well. Only this count of the three inserted rows tells the two apart.
    TQuery q(*conn, "SELECT COUNT(*) AS N FROM tpl_einheit");
    q.Open();
    EXPECT_EQ(q.FieldByName("N").AsInteger(), 3);
}
