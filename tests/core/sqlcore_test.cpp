#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "common/logfile.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "support/capturedlog.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
class SqlCoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::ExecScript(
            "CREATE TABLE IF NOT EXISTS t_felder (ID INT AUTO_INCREMENT PRIMARY KEY, I INT, F DOUBLE, "
            "S VARCHAR(10), Z DATETIME NULL, D DATE NULL, T TIME NULL, B TINYINT(1), G BIGINT, "
            "M TEXT, ZUSATZ1 VARCHAR(50))");
        RegisterConnectionDefinition(test::TestDatabase());
    }
    static void TearDownTestSuite() { DeactivateConnectionManager(); }
    void SetUp() override { test::TruncateTables({"t_felder", "optionen"}); }
};

// A row of t_felder in Append state.
struct TRow {
    TDBConnectionHandle Conn = GetDBConnection();
    TQuery Q{*Conn, "SELECT * FROM t_felder WHERE ID = -1"};
    TRow() {
        Q.Open();
        Q.Append();
    }
};
} // namespace

TEST_F(SqlCoreTest, SetFieldFromStringConversions) {
    struct {
        const char* field;
        const char* text;
        bool clear;
        const char* want; // AsString afterwards; "NULL" for a NULL field
    } cases[] = {
        {"I", "12", false, "12"},
        {"I", "12a", false, "0"},
        {"I", "", false, "0"},
        {"I", "", true, "NULL"},
        {"F", "1,5", false, "1,5"},
        {"F", "1.5", false, "1,5"},
        {"F", "7.1", false, "7,1"},
        {"S", "fünfzehn Zeichen", false, "fünfzehn Z"},
        {"Z", "2026-03-01 14:30", false, "01.03.2026 14:30:00"},
        {"Z", "01.03.2026 14:30", false, "01.03.2026 14:30:00"},
        {"Z", "", false, "NULL"},
        {"D", "2026-03-01", false, "01.03.2026"},
        {"D", "01.03.2026", false, "01.03.2026"},
        {"T", "14:30:15", false, "14:30:15"},
        {"B", "TRUE", false, "True"},
        {"B", "0", false, "False"},
        {"B", "on", false, "False"},
        {"G", "9007199254740993", false, "9007199254740993"},
        {"M", "Zeile\r\nZwei", false, "Zeile\r\nZwei"},
    };
    for (auto& c : cases) {
        TRow r;
        SetFieldFromString(c.text, r.Q, c.field, c.clear);
        TField& f = r.Q.FieldByName(c.field);
        EXPECT_EQ(f.IsNull() ? std::string("NULL") : f.AsString(), c.want) << c.field << " <- " << c.text;
    }
    TRow r;
    EXPECT_THROW(SetFieldFromString("kein Datum", r.Q, "Z", false), std::runtime_error);
    EXPECT_THROW(SetFieldFromString("", r.Q, "D", false), std::runtime_error);
    EXPECT_THROW(SetFieldFromString("25:99", r.Q, "T", false), std::runtime_error);
    EXPECT_THROW(SetFieldFromString("1", r.Q, "NICHTDA", false), std::runtime_error);
}

TEST_F(SqlCoreTest, UnreadableNumbersAreLoggedForIntegerAndDecimalFields) {
    test::TTestProgramFolder home;
    test::TCapturedLog log(home);
    for (const char* field : {"I", "F"}) {
        TRow r;
        SetFieldFromString("12a", r.Q, field, false);
        EXPECT_EQ(r.Q.FieldByName(field).AsString(), "0");
        EXPECT_NE(log.Text().find(std::string("Debug     | Zahl \"12a\" für Feld ") + field +
                                  " ist im Zahlenformat nicht lesbar, 0 wird verwendet."),
                  std::string::npos)
            << field;
    }
    TRow r;
    SetFieldFromString("", r.Q, "I", false); // empty is no number to read: no line
    EXPECT_EQ(log.Text().find("Zahl \"\""), std::string::npos);
}

TEST(JSONUnixTime, AnUnreadableValueRaises) {
    EXPECT_EQ(FormatDbDateTime(GetJSONUnixTime("{\"t\": \"1772366400\"}", "t")), "2026-03-01 12:00:00");
    for (const char* bad : {"{\"t\": \"gestern\"}", "{\"t\": 17.5}", "{\"t\": \"12a\"}"}) {
        try {
            GetJSONUnixTime(bad, "t");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("Ungültiger Aufruf: JSON-Wert \"t\" ist keine Unix-Zeit: ", 0),
                0u)
                << e.what();
        }
    }
}

TEST_F(SqlCoreTest, SetFieldFromParamAndPost) {
    TRequestInfo req;
    req.Params.Add("i", "42");
    req.Params.Add("S", "");
    req.Params.Add("z", "2026-03-01 14:30");
    TRow r;
    EXPECT_FALSE(SetFieldFromParam(req, r.Q, "F", true)); // no parameter: field left alone
    EXPECT_TRUE(r.Q.FieldByName("F").IsNull());
    EXPECT_TRUE(SetFieldFromParam(req, r.Q, "I", false));
    SetFieldFromParam(req, r.Q, "S", true);
    EXPECT_TRUE(r.Q.FieldByName("S").IsNull());
    bool changed = false;
    SetFieldFromParamChanged(changed, req, r.Q, "Z", false);
    EXPECT_TRUE(changed);
    r.Q.Post();
    TQuery q(*r.Conn, "SELECT I, Z FROM t_felder");
    q.Open();
    EXPECT_EQ(q.FieldByName("I").AsInteger(), 42);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", q.FieldByName("Z").AsDateTime()), "2026-03-01 14:30");
}

TEST_F(SqlCoreTest, BindRequestParamsAndGetOption) {
    ExecSQLOnce("INSERT INTO optionen (NAME, WERT) VALUES ('TZ_VERSION2025', '1')");
    EXPECT_EQ(GetOption("TZ_VERSION2025", "0"), "1");
    EXPECT_EQ(GetOption("tz_version2025", "0"), "1");
    EXPECT_EQ(GetOption("FEHLT", "vorgabe"), "vorgabe");
    EXPECT_TRUE(TryExecSQL("UPDATE optionen SET WERT='2' WHERE NAME='TZ_VERSION2025'"));
    EXPECT_EQ(GetOption("TZ_VERSION2025", "0"), "2");
    EXPECT_FALSE(TryExecSQL("UPDATE gibtsnicht SET x=1"));

    TRequestInfo req;
    req.Params.Add("name", "TZ_VERSION2025");
    req.Params.Add("andere", "x");
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT WERT FROM optionen WHERE NAME = :NAME");
    BindRequestParams(req, q);
    q.Open();
    EXPECT_EQ(q.FieldByName("WERT").AsString(), "2");
}

TEST_F(SqlCoreTest, RefusesAtNinetyConnections) {
    std::vector<TDBConnectionHandle> held;
    for (int i = 0; i < 89; ++i) held.push_back(GetDBConnection());
    held.push_back(GetDBConnection()); // the 90th: 89 were alive
    try {
        GetDBConnection();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Datenbankverbindungen erschöpft (90/90). Anfrage abgelehnt.");
    }
    held.pop_back();
    EXPECT_NO_THROW(GetDBConnection());
}

TEST(SqlCoreNoManager, InactiveManager) {
    DeactivateConnectionManager();
    try {
        GetDBConnection();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FDManager ist nicht aktiv!");
    }
}

TEST(RequestParams, ByNameAndLists) {
    TNameValueList p;
    p.Add("a", "1");
    p.Add("A", "2");
    p.Add("ids[]", "1");
    p.Add("x", "");
    p.Add("IDS[]", "3");
    EXPECT_EQ(GetRequestParam("a", p), "1");
    EXPECT_EQ(GetRequestParam("ids[]", p), "1\r\n3\r\n");
    EXPECT_EQ(GetRequestParam("fehlt", p), "");
    std::string v;
    EXPECT_FALSE(TryGetRequestParam("x", p, v));
    EXPECT_TRUE(TryGetRequestParam("A", p, v));
    EXPECT_EQ(v, "1");
}

TEST_F(SqlCoreTest, CustomFields) {
    test::TTestProgramFolder home;
    home.Write("CustomFields.ini", "[action/einsatz/saveeinsatz]\nZUSATZ1=feld1\nS=fehlt\n");
    TRequestInfo req;
    req.Document = "/action/einsatz/saveeinsatz";
    req.Params.Add("FELD1", "Wert aus dem Formular");
    TRow r;
    r.Q.FieldByName("S").SetString("bleibt");
    ApplyCustomFields(req, r.Q, "");
    EXPECT_EQ(r.Q.FieldByName("ZUSATZ1").AsString(), "Wert aus dem Formular");
    EXPECT_EQ(r.Q.FieldByName("S").AsString(), "bleibt");
    try {
        ApplyCustomFields(req, r.Q, "anderer/endpoint");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Keine Zuordnungen für den Endpoint \"anderer/endpoint\" gefunden.");
    }
    test::TCapturedLog log(home);
    EXPECT_FALSE(TryApplyCustomFields(req, r.Q, "anderer/endpoint"));
    EXPECT_EQ(log.Text().find("Zusatzfelder"), std::string::npos); // no mapping: nothing to say
    home.Write("CustomFields.ini", "[action/einsatz/saveeinsatz]\nNICHTDA=feld1\n");
    EXPECT_FALSE(TryApplyCustomFields(req, r.Q, ""));
    EXPECT_NE(log.Text().find("FEHLER    | Zusatzfelder konnten nicht übernommen werden: "),
              std::string::npos)
        << log.Text();
}

// Request texts against their columns: VARCHAR counts characters, TEXT bytes (65,535), both by table and
// column and by the field of an open query.
TEST_F(SqlCoreTest, ParamLengthsOfTextAndVarcharColumns) {
    const std::string umlaut = "\xc3\xa4"; // two bytes, one character
    std::string zehnUmlaute, textBytes(65535, 'm'), zuLang(65536, 'm'), umlautText;
    for (int i = 0; i < 10; ++i) zehnUmlaute += umlaut;
    for (int i = 0; i < 32768; ++i) umlautText += umlaut; // 32,768 characters, 65,536 bytes
    struct {
        const char* Column;
        std::string Value;
        bool Refused;
    } cases[] = {
        {"S", zehnUmlaute, false}, {"S", zehnUmlaute + "x", true}, {"M", textBytes, false},
        {"M", zuLang, true},       {"M", umlautText, true},        {"I", zuLang, false},
    };
    TRow row;
    for (const auto& c : cases) {
        TRequestInfo request;
        request.Params.Add("wert", c.Value);
        const std::string limit = std::string(c.Column) == "S" ? "10" : "65535";
        for (int byField = 0; byField < 2; ++byField) {
            try {
                if (byField)
                    CheckParamLaenge(request, "wert", row.Q, c.Column);
                else
                    CheckParamLaenge(request, "wert", "t_felder", c.Column);
                EXPECT_FALSE(c.Refused) << c.Column << " " << c.Value.size() << " " << byField;
            } catch (const std::exception& e) {
                EXPECT_TRUE(c.Refused) << c.Column << " " << c.Value.size() << " " << byField;
                EXPECT_EQ(std::string(e.what()),
                          "Ungültiger Aufruf: Text zu lang für wert (höchstens " + limit + " Zeichen)");
            }
        }
    }
    EXPECT_EQ(SpaltenLaenge("t_felder", "S"), 10u);
    EXPECT_EQ(SpaltenLaenge("t_felder", "M"), 0u);
}
