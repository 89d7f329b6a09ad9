/*
 * Pins down how JSON text is written, read and exchanged with database rows. Escaping and the pair
 * functions build text piece by piece, the lookup functions fetch values by path and mostly answer
 * missing or broken input with a neutral value, and the row functions convert between a TQuery and
 * JSON in both directions. Many expectations hold exact strings, so even a changed blank after a
 * colon shows up. The row test needs the test database; the others work on literals alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonhelper.h"
#include "support/testdb.h"

using namespace vyx;

TEST(JSONHelper, Escaping) {
    EXPECT_EQ(JSONEscape("</script>"), "\\u003c/script\\u003e");
    EXPECT_EQ(JSONEscape("a\"b\\c\n\r\t\b\f"), "a\\\"b\\\\c\\n\\r\\t\\b\\f");
    EXPECT_EQ(JSONEscape(std::string("\x01\x1f", 2)), "\\u0001\\u001f");
    // The length is passed explicitly and covers x, 0x02, y and 0x7F. JSON demands escapes only
    // below 0x20, so 0x7F may stay in the text.
    EXPECT_TRUE(nlohmann::json::accept("\"" + JSONEscape(std::string("x\x02y\x7f", 4)) + "\""));
    // Reading back also decodes HTML entities and the escaped slash.
    EXPECT_EQ(JSONUnescape("&lt;\\/script&gt;"), "</script>");
    EXPECT_EQ(JSONUnescape("\\\\n"), "\\n"); // one pass: a backslash followed by n
    EXPECT_EQ(JSONUnescape("a\\nb\\u00e4"), "a\nbä");
    // These texts break when escapes are resolved in several passes: in C:\temp\n.txt the "\n"
    // belongs to a path and must not turn into a line break.
    for (std::string s : {"C:\\temp\\n.txt", "Zeile1\nZeile2 \"zitiert\" <b>", "/\\/"})
        EXPECT_EQ(JSONUnescape(JSONEscape(s)), s);
}

// Text is read as UTF-8: whole sequences pass, a byte outside one becomes U+FFFD, so the answer stays
// valid JSON.
TEST(JSONHelper, EscapingReadsUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct {
        std::string In, Out;
    } cases[] = {
        {"Straße €1 😀", "Straße €1 😀"},
        {"a\xC3", "a" + fffd},                           // cut sequence at the end
        {"\xC3(x", fffd + "(x"},                         // lead byte before a non-continuation
        {"\xE2\x82<", fffd + fffd + "\\u003c"},          // cut three-byte sequence before "<"
        {"\x80\xBF", fffd + fffd},                       // lone continuation bytes
        {"\xC0\xAF/", fffd + fffd + "/"},                // overlong "/" is no slash
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"ok\xFF\"", "ok" + fffd + "\\\""},
    };
    for (auto& c : cases) {
        // Replacement goes byte by byte, not once per broken sequence: E2 82 before "<" gives two
        // U+FFFD, and the "<" is still read as its own character and escaped.
        EXPECT_EQ(JSONEscape(c.In), c.Out);
        EXPECT_TRUE(nlohmann::json::accept("\"" + JSONEscape(c.In) + "\"")) << c.Out;
    }
}

TEST(JSONHelper, Pairs) {
    EXPECT_EQ(JSONPairString("a", "x\"y"), "\"a\": \"x\\\"y\"");
    EXPECT_EQ(JSONPairInteger("n", -5), "\"n\": -5");
    EXPECT_EQ(JSONPairFloat("f", 1.5), "\"f\": 1.5");
    // The number is written in its short form, without the trailing digits of its binary value.
    EXPECT_EQ(JSONPairFloat("f", 8.6821), "\"f\": 8.6821");
    // The date is taken as UTC: 1772366400 is 2026-03-01 12:00:00 without any zone offset.
    EXPECT_EQ(JSONPairUnixTime("t", EncodeDateTime(2026, 3, 1, 12, 0, 0)), "\"t\": 1772366400");
}

TEST(JSONHelper, ChangeNotification) {
    // The key of the third argument depends on the first two: ID here, Enr for a new incident,
    // Rufname otherwise. Empty values are left out, and the status "3" is dropped in this case
    // although it was given.
    EXPECT_EQ(ChangeNotificationJSON("EINSATZ", "PAT", "17", "", "3"),
              "{\"Typ\": \"EINSATZ\",\"Art\": \"PAT\",\"ID\": \"17\"}");
    EXPECT_EQ(ChangeNotificationJSON("EINSATZ", "NEW", "4711", "API_Master", ""),
              "{\"Typ\": \"EINSATZ\",\"Art\": \"NEW\",\"Enr\": \"4711\",\"Benutzer\": \"API_Master\"}");
    EXPECT_EQ(
        ChangeNotificationJSON("EM", "STATUS", "Florian 1", "meier", "3"),
        "{\"Typ\": \"EM\",\"Art\": \"STATUS\",\"Rufname\": \"Florian 1\",\"Benutzer\": \"meier\",\"Status\": "
        "\"3\"}");
    // The type is compared with regard to case, so "einsatz" misses the incident branch and the
    // number lands under Rufname.
    EXPECT_EQ(ChangeNotificationJSON("einsatz", "PAT", "1", "", ""),
              "{\"Typ\": \"einsatz\",\"Art\": \"PAT\",\"Rufname\": \"1\"}");
}

TEST(JSONHelper, GetJSONValueByPath) {
    // Dots separate the steps of the path, and a number is a zero-based index into an array.
    EXPECT_EQ(GetJSONValue("{\"a\": {\"b\": [10, 20]}}", "a.b.1"), "20");
    EXPECT_EQ(GetJSONValue("{\"a\": {\"b\": [10, 20]}}", "a.c"), "");
    EXPECT_EQ(GetJSONValue("{\"x\": null}", "x"), "");
    EXPECT_EQ(GetJSONValue("{\"p\": \"C:\\\\temp\\/x\"}", "p"), "C:\\temp/x");
    // A path that goes on past a plain value stops there and returns that value.
    EXPECT_EQ(GetJSONValue("{\"a\": {\"b\": \"v\"}}", "a.b.c"), "v");
    // Escaped quotes and line breaks stay escaped in the result, while the path value above had
    // its doubled backslash and \/ resolved.
    EXPECT_EQ(GetJSONValue("{\"s\": \"sag \\\"hallo\\\"\\n\"}", "s"), "sag \\\"hallo\\\"\\n");
    // An object is returned as compact JSON, without the blanks of the source.
    EXPECT_EQ(GetJSONValue("{ \"o\" : { \"k\" : 1 } }", "o"), "{\"k\":1}");
    EXPECT_EQ(GetJSONValue("kein json", "a"), "");
    EXPECT_EQ(GetJSONInteger("{\"n\": \"12\"}", "n"), 12);
    EXPECT_EQ(GetJSONInteger("{\"n\": \"x\"}", "n"), 0);
    EXPECT_DOUBLE_EQ(GetJSONFloat("{\"lng\": 8.6821}", "lng"), 8.6821);
    EXPECT_EQ(GetJSONArrayCount("{\"a\": [1,2,3]}", "a"), 3);
    EXPECT_EQ(GetJSONArrayCount("{\"a\": 1}", "a"), 0);
    EXPECT_EQ(FormatDbDateTime(GetJSONUnixTime("{\"t\": 1772366400}", "t")), "2026-03-01 12:00:00");
}

TEST(JSONHelper, FindJSONTextAndInteger) {
    auto j = nlohmann::json::parse(
        R"({"a": {"b": [{"c": 5}, {"c": "sieben"}]}, "l": ["x", 2, true], "s": "t\"x"})");
    // This lookup works on a parsed document and writes indexes in brackets, unlike the dotted
    // numbers of GetJSONValue.
    EXPECT_EQ(FindJSONText(&j, "a.b[1].c"), "sieben");
    EXPECT_EQ(FindJSONText(&j, "l"), "x, 2, true");
    EXPECT_EQ(FindJSONText(&j, "s"), "t\"x");
    EXPECT_EQ(FindJSONText(&j, "fehlt"), "");
    EXPECT_EQ(FindJSONText(nullptr, "a"), "");
    EXPECT_EQ(FindJSONInteger(&j, "a.b[0].c"), 5);
    // Text that is no number gives -1 here, whereas GetJSONInteger answers 0.
    EXPECT_EQ(FindJSONInteger(&j, "a.b[1].c"), -1);
}

TEST(JSONHelper, SplitToList) {
    // A separator at the end yields one more, empty item, so there are four. An empty text yields
    // no item at all.
    auto p = SplitToList("EINSATZ|UPDATE|4711|", '|');
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[3], "");
    EXPECT_TRUE(SplitToList("", '|').empty());
    // Inside quotes the separator is plain text and a doubled quote stands for one. Blanks in
    // unquoted items are kept, both within and in front.
    auto q = SplitToList("\"a|b\"\"c\"|d e| x", '|');
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], "a|b\"c");
    EXPECT_EQ(q[1], "d e");
    EXPECT_EQ(q[2], " x");
}

TEST(JSONHelper, RowsFromTheDatabase) {
    // The table survives between runs, so it is emptied first. DELETE does not reset the
    // numbering, which is why the expected ID is read from the row. The value for G is 2^53 + 1,
    // which a double cannot hold: a detour through floating point would give ...992.
    test::ExecScript(
        "CREATE TABLE IF NOT EXISTS t_json (ID INT AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(20), "
        "F DOUBLE, Z DATETIME, G BIGINT, K SMALLINT, B TINYINT(1), D DECIMAL(6,2), N INT);"
        "DELETE FROM t_json;"
        "INSERT INTO t_json (NAME, F, Z, G, K, B, D) VALUES ('a<b', 1.5, '2026-03-01 12:00:00', "
        "9007199254740993, 7, 1, 3.25);"
        "INSERT INTO t_json (NAME) VALUES (NULL);");
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT NAME, F, Z, G, K, B, D, N, ID FROM t_json ORDER BY ID");
    q.Open();
    std::string id = q.FieldByName("ID").AsString();
    // N is NULL and is missing from the text, while the object form further down carries it as
    // null. Z is a Unix time here but a German date text in the object, and B is 1 here but true
    // there.
    EXPECT_EQ(QueryRowToJSON(q),
              "{\"NAME\": \"a\\u003cb\",\"F\": 1.5,\"Z\": 1772366400,\"G\": 9007199254740993,"
              "\"K\": 7,\"B\": 1,\"D\": 3.25,\"ID\": " +
                  id + "}");
    auto o = QueryRowToJSONObject(q);
    EXPECT_EQ(o["G"].get<int64_t>(), 9007199254740993LL);
    EXPECT_EQ(o["ID"].get<int64_t>(), std::stoll(id));
    EXPECT_EQ(o["B"], true);
    EXPECT_DOUBLE_EQ(o["D"].get<double>(), 3.25);
    EXPECT_EQ(o["Z"], "01.03.2026 12:00:00");
    EXPECT_TRUE(o["N"].is_null());
    q.Next();
    TQuery q2(*conn, "SELECT NAME, N FROM t_json WHERE NAME IS NULL");
    q2.Open();
    // A row in which every field is NULL gives an empty text, not "{}".
    EXPECT_EQ(QueryRowToJSON(q2), "");

    // Only the field names of q matter here. FREMD fits none of them and is dropped, and the Unix
    // time under Z becomes a database date.
    auto list = JSONArrayToDictList(R"([{"NAME": "x\\ny", "Z": 1772366400, "FREMD": 1, "AME": "teil"}])", q);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["NAME"], "x\\ny"); // the parser's text, not unescaped once more
    EXPECT_EQ(list[0]["Z"], "2026-03-01 12:00:00");
    EXPECT_EQ(list[0].count("FREMD"), 0u);
    EXPECT_EQ(list[0]["AME"], "teil"); // a part of a field name counts
    EXPECT_THROW(JSONArrayToDictList("{}", q), std::exception);
    EXPECT_THROW(JSONArrayToDictList(R"([{"NAME": 1, "NAME": 2}])", q), std::exception);
    // Names that differ only in case count as the same key, so this is refused like the exact
    // duplicate before it.
    EXPECT_THROW(JSONArrayToDictList(R"([{"NAME": 1, "name": 2}])", q), std::exception);
    // Lower-case names are matched to the columns and come back in the column's spelling.
    auto lower = JSONArrayToDictList(R"([{"name": "&lt;b&gt;", "z": 1772366400}])", q);
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(lower[0]["NAME"], "<b>"); // entities a peer sends are decoded once
    EXPECT_EQ(lower[0]["Z"], "2026-03-01 12:00:00");
}

TEST(JSONHelper, DeeplyNestedTextIsRefusedNotFollowed) {
    // A hostile body of nested arrays must not exhaust the stack of the request thread.
    const size_t depth = 2000000;
    std::string deep = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    // Two million levels are treated like unreadable JSON: empty text and a count of 0, whether
    // the path stops at "a" or goes deeper.
    EXPECT_EQ(GetJSONValue(deep, "a"), "");
    EXPECT_EQ(GetJSONValue(deep, "a.0.0"), "");
    EXPECT_EQ(GetJSONArrayCount(deep, "a"), 0);
    // ordinary nesting still reads
    std::string fine = "{\"a\": " + std::string(100, '[') + "7" + std::string(100, ']') + "}";
    // With 100 levels the text is parsed normally. The count is 1 because the outermost array
    // holds a single element, the next array.
    EXPECT_EQ(GetJSONArrayCount(fine, "a"), 1);
}
