// The symbol route: its answers, their encoding, the failures it logs and the 2025 switch of the start.

#include <gtest/gtest.h>
#include <mutex>

#include "common/base64.h"
#include "core/logging.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/session.h"
#include "lagekarte/registration.h"
#include "lagekarte/tzroute.h"
#include "lagekarte/tztext.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

// Keeps the entries instead of writing a file.
class TCaptureLog : public TLogFile {
public:
    // Returns a copy made under the lock, so a test can walk through the entries while further
    // ones are written.
    std::vector<std::pair<int, std::string>> Lines() {
        std::lock_guard<std::mutex> l(FLock);
        return FLines;
    }

protected:
    void WriteLine(int level, std::string_view text) override {
        std::lock_guard<std::mutex> l(FLock);
        FLines.emplace_back(level, std::string(text));
    }

private:
    std::mutex FLock;
    std::vector<std::pair<int, std::string>> FLines;
};

// Calls the route handler directly, without a server. The log is replaced by one in memory and the
// clock of the failure throttle by FNow, so a test can check the level and text of each entry and
// let a minute pass without waiting.
class TZRoute : public testing::Test {
protected:
    void SetUp() override {
        FLog = std::make_shared<TCaptureLog>();
        SetGlobalLogFile(FLog);
        // The lambda holds this, so TearDown has to take the clock away again before the fixture
        // is destroyed.
        SetTZFailureClock([this] { return FNow; });
    }
    void TearDown() override {
        SetGlobalLogFile(nullptr);
        SetTZFailureClock(nullptr);
    }

    // Each call starts from a fresh response, so nothing of an earlier answer can show up in the
    // next. Without a session argument the handler gets a null pointer, as for a request without
    // login.
    TResponseInfo Get(const std::string& document, TSession* session = nullptr) {
        TRequestInfo req;
        req.Command = "GET";
        req.Document = document;
        req.URI = document;
        TResponseInfo resp;
        HandleTZ(req, resp, session);
        return resp;
    }
    // The route path of a symbol text given as ISO-8859-1 bytes.
    static std::string PathOf(const std::string& latin1Text) {
        return "/VYXTZ_" + Base64Encode(latin1Text) + ".svg";
    }

    std::shared_ptr<TCaptureLog> FLog;
    // Stands still unless a test adds to it.
    std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
};

} // namespace

TEST_F(TZRoute, AnswersTheSVGInTheEncodingItDeclares) {
    // "Zugführer Böß é €" as the browser sends it: ISO-8859-1 bytes, € as a character reference
    TResponseInfo r = Get(PathOf(
        "<einheit text=\"Zugf\xFChrer B\xF6\xDF \xE9 &#x20AC;\" text_funktion=\"\xC4\xD6\xDC\xE4\"/>"));
    EXPECT_EQ(r.ResponseNo, 200);
    EXPECT_EQ(r.ContentType, "image/svg+xml");
    const std::string& svg = r.ContentText;
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // answer.
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n", 0), 0u);
    // The answer mixes two forms: the umlauts and ß come as character references, é stays the
    // single byte E9, and the reference for € passes through unchanged.
    EXPECT_NE(svg.find(">Zugf&#x00FC;hrer B&#x00f6;&#x00DF; \xE9 &#x20AC;</text>\r\n"), std::string::npos)
        << svg;
    EXPECT_NE(svg.find(">&#x00C4;&#x00D6;&#x00DC;&#x00E4;</text>"), std::string::npos);
    // nothing but ISO-8859-1 bytes: no UTF-8 sequence in the answer
    EXPECT_EQ(svg.find("\xC3"), std::string::npos);
    // "</svg>" and the line end make 8 bytes, so nothing may follow the closing tag.
    EXPECT_EQ(svg.substr(svg.size() - 8), "</svg>\r\n");
    EXPECT_TRUE(FLog->Lines().empty());
}

TEST_F(TZRoute, PrefixAndSuffixInAnyLetterCase) {
    const std::string b64 = Base64Encode("<fahrzeug text_fzg=\"LF\" fztyp=\"land\"/>");
    const std::string expected = Get("/vyxtz_" + b64 + ".svg").ContentText;
    // Makes sure that the reference is a real picture; otherwise the comparisons below would also
    // hold if every answer were empty.
    ASSERT_NE(expected.find("<svg width=\"170\" height=\"149\""), std::string::npos);
    EXPECT_EQ(Get("/VYXTZ_" + b64 + ".SVG").ContentText, expected);
    EXPECT_EQ(Get("/VyxTz_" + b64).ContentText, expected);
    // Even a doubled suffix leads to the same symbol.
    EXPECT_EQ(Get("/vyxtz_" + b64 + ".svg.Svg").ContentText, expected);
    // the same answer with and without a session
    TSession session("abc", "127.0.0.1");
    session.SetValue("userlevel", "info");
    EXPECT_EQ(Get("/vyxtz_" + b64 + ".svg", &session).ContentText, expected);
}

TEST_F(TZRoute, FailuresAnswerEmptyAndLogOnce) {
    struct TRow {
        std::string document;
        std::string log;
    };
    // Each row fails in its own way: bad Base64, a tag that is never closed, an empty text, two
    // values that are no integers and a path without a symbol. The unclosed text has 17
    // characters, and position 16 is its last one counted from 0.
    const TRow rows[] = {
        {"/vyxtz_%%%.svg", "Fehler bei GetTZ: Ungültige Base64-Daten im Taktischen Zeichen"},
        {PathOf("<einheit text=\"x\""),
         "Fehler bei GetTZ: Ungültiges Taktisches Zeichen: fehlerhaftes Start-Tag (Position 16)"},
        {PathOf(""), "Fehler bei GetTZ: Ungültiges Taktisches Zeichen: kein Element gefunden (Position 0)"},
        {PathOf("<kreis width=\"breit\"/>"), "Fehler bei GetTZ: 'breit' ist kein gültiger Integerwert"},
        {PathOf("<einheit add_offset_bottom=\"1.5\"/>"),
         "Fehler bei GetTZ: '1.5' ist kein gültiger Integerwert"},
        {"/vyxt.svg", "Fehler bei GetTZ: Kein Taktisches Zeichen im Pfad"},
    };
    size_t logged = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.document);
        TResponseInfo r = Get(row.document);
        EXPECT_EQ(r.ResponseNo, 200);
        EXPECT_EQ(r.ContentType, "image/svg+xml");
        EXPECT_EQ(r.ContentText, "");
        auto lines = FLog->Lines();
        // Exactly one new entry for each request: neither silence nor a second line for the same
        // failure.
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_EQ(lines.back().first, 3);
        EXPECT_EQ(lines.back().second, row.log);
        logged = lines.size();
        // Moves past the throttle, so that the next row is logged at level 3 again and without a
        // count of suppressed failures.
        FNow += std::chrono::minutes(1);
    }
    // without a log file the route still answers
    SetGlobalLogFile(nullptr);
    EXPECT_EQ(Get("/vyxtz_%%%.svg").ContentText, "");
}

// Anonymous requests cannot fill the log: one error line a minute, with the count of the others.
TEST_F(TZRoute, FailuresLogOneErrorLineAMinute) {
    // The clock advances 50 ms after each request, so the last of the 1000 comes at 49.95 s, still
    // within the minute of the first error line.
    for (int i = 0; i < 1000; ++i) {
        Get("/vyxtz_%%%.svg");
        FNow += std::chrono::milliseconds(50);
    }
    auto lines = FLog->Lines();
    ASSERT_EQ(lines.size(), 1000u);
    size_t errors = 0;
    for (const auto& [level, text] : lines) {
        EXPECT_TRUE(level == 3 || level == 7) << level;
        if (level == 3) ++errors;
    }
    // 1000 requests over 50 s: the first one is told as an error, the others as details
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{3, "Fehler bei GetTZ: Ungültige Base64-Daten im "
                                                        "Taktischen Zeichen"}));
    EXPECT_EQ(lines[1].first, 7);
    // a minute after the last error line the next failure is one again, with the count
    FNow += std::chrono::seconds(10);
    Get(PathOf("<kreis width=\"breit\"/>"));
    EXPECT_EQ(
        FLog->Lines().back(),
        (std::pair<int, std::string>{3, "Fehler bei GetTZ: 'breit' ist kein gültiger Integerwert (dazu 999 "
                                        "weitere fehlerhafte Symbolanfragen seit der letzten Meldung)"}));
    // The clock has not moved since the last error line, so this failure is a detail again: that
    // line began a new minute.
    Get("/vyxtz_%%%.svg");
    EXPECT_EQ(FLog->Lines().back().first, 7);
}

// The height tells the two rule sets apart: 120 under the classic rules, 100 under those of 2025.
// The switch is set after the service exists and takes effect on the next request, so the route
// must not keep an earlier value.
TEST_F(TZRoute, FollowsTheServiceSwitch) {
    const std::string path = PathOf("<befehlsstelle text=\"TEL\"/>");
    EXPECT_NE(Get(path).ContentText.find("height=\"120\""), std::string::npos); // no service: classic rules
    Tvyxwebservice service;
    EXPECT_NE(Get(path).ContentText.find("height=\"120\""), std::string::npos);
    service.bTZV2025 = true;
    EXPECT_NE(Get(path).ContentText.find("height=\"100\""), std::string::npos);
}

TEST_F(TZRoute, RegisteredInTheRouteTable) {
    Tvyxwebservice service;
    // The route table is shared by the whole process; clearing it before and after keeps the test
    // independent of routes registered elsewhere and leaves none behind that belong to this
    // service.
    ClearRoutes();
    RegisterLagekarte(service);
    const TRouteRow* row = FindRoute("tz");
    ASSERT_NE(row, nullptr);
    TRequestInfo req;
    req.Document = PathOf("<kreis/>");
    TResponseInfo resp;
    row->Handler(req, resp, nullptr);
    EXPECT_EQ(resp.ContentType, "image/svg+xml");
    EXPECT_NE(resp.ContentText.find("<circle"), std::string::npos);
    ClearRoutes();
}

// Start step 11 reads the option TZ_VERSION2025: on exactly when it is "1".
TEST(TZStart, OptionSwitchesThe2025Rules) {
    // nullptr stands for an option without a row, "ja" for a value that is present but not "1";
    // both must leave the switch off.
    for (const char* wert : std::initializer_list<const char*>{"1", "ja", nullptr}) {
        SCOPED_TRACE(wert ? wert : "(keine Option)");
        test::ExecScript("DELETE FROM optionen WHERE NAME = 'TZ_VERSION2025'");
        if (wert)
            test::ExecScript(std::string("INSERT INTO optionen (NAME, WERT) VALUES ('TZ_VERSION2025', '") +
                             wert + "')");
        test::TTestServer server;
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(server.Service().bTZV2025, wert && std::string(wert) == "1");
        // The call without a second argument takes the switch from the running service, so this
        // shows that the option reaches the drawing and not just the field.
        EXPECT_EQ(GetTZ("/VYXTZ_" + Base64Encode("<befehlsstelle/>") + ".svg").find("height=\"100\"") !=
                      std::string::npos,
                  server.Service().bTZV2025);
        server.Stop();
    }
    // Removes the row of the last round, so that later tests do not start with a leftover option.
    test::ExecScript("DELETE FROM optionen WHERE NAME = 'TZ_VERSION2025'");
}

TEST(TZStart, DatabaseWithoutOptionsKeepsTheClassicRules) {
    test::TTestServer server(test::DefaultIniFor(test::ScratchDatabase("tzleer")));
    server.Start(); // the start ends later, when the templates read the options (step 19)
    // The failed read is logged, but it neither sets the switch nor ends the start at this step.
    EXPECT_FALSE(server.Service().bTZV2025);
    EXPECT_NE(server.LogText().find("FEHLER    | Fehler beim Lesen der Option TZ_VERSION2025: "),
              std::string::npos);
    server.Stop();
}
