// Settings per user level (route and action) and the short situation report.
#include <gtest/gtest.h>

#include "common/textutil.h"
#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Each test starts with an empty settings table, whatever ran before it. The sessions are not
// reset, so a test that changes one has to put it back.
class UserSettings : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables({"vyxweb_userlevel_settings"});
    }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    static THttpResult Lesen(const std::string& modul, const std::string& key,
                             const std::string& who = "admin") {
        // Encoding carries characters such as a blank, "/" or "ü" through the query, so that the
        // route's own check gets to see them.
        return Env().Get("/json/usersettings?modul=" + URLEncode(modul) + "&key=" + URLEncode(key), who);
    }
};

TEST_F(UserSettings, SavedPerUserLevelAndRead) {
    auto r = Lesen("karte", "zoom");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    // A setting that does not exist is answered with status 200 and a JSON null, not with an error
    // or an empty string.
    EXPECT_EQ(r.Body, "{\"value\":null}");
    auto s = Env().Post("usersettings/save", {{"modul", "karte"}, {"key", "zoom"}, {"value", "a\"b/ü"}});
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.Body, "{\"success\":true}");
    // Of the special characters only the double quote is escaped in the JSON; "/" and "ü" come
    // back as they were sent.
    EXPECT_EQ(Lesen("karte", "zoom").Body, "{\"value\":\"a\\\"b/ü\"}");
    // Saved again: one row, the new value; another level reads its own.
    Env().Post("usersettings/save", {{"modul", "karte"}, {"key", "zoom"}, {"value", "12"}}, "vier");
    // "vier" saved the value and "drei" reads it, because both have the level "default": the level
    // is the key, not the user.
    EXPECT_EQ(Lesen("karte", "zoom", "drei").Body, "{\"value\":\"12\"}");
    EXPECT_EQ(Lesen("karte", "zoom", "nord").Body, "{\"value\":null}");
    // Two saves by two users of one level leave a count of 1, so the second save replaced the
    // first row.
    EXPECT_EQ(Wert("SELECT CONCAT(COUNT(*), '/', MAX(USERLEVEL)) FROM vyxweb_userlevel_settings"),
              "1/default");
    // A session without user level counts as "default".
    Env().SetSessionValue("vier", "userlevel", "");
    EXPECT_EQ(Lesen("karte", "zoom", "vier").Body, "{\"value\":\"12\"}");
    // The session of "vier" is shared by the whole binary, so its level is put back for the tests
    // that follow.
    Env().SetSessionValue("vier", "userlevel", "default");
    // An empty value deletes; deleting what is not there succeeds.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            Env().Post("usersettings/save", {{"modul", "karte"}, {"key", "zoom"}, {"value", ""}}).Status,
            200);
    EXPECT_EQ(Lesen("karte", "zoom").Body, "{\"value\":null}");
}

// Covers a read without login, a wrong request method, a save without admin rights, and the limits
// on the names of module and key.
TEST_F(UserSettings, Refusals) {
    // The empty user name sends no cookie; the refusal is JSON here, not an error page.
    auto ohne = Lesen("karte", "zoom", "");
    EXPECT_EQ(ohne.Status, 403);
    EXPECT_EQ(ohne.Body, "{\"error\":\"not authenticated\"}");
    THttpClient http(Env().Base());
    auto post = http.Post("/json/usersettings?modul=a&key=b", "", "application/x-www-form-urlencoded",
                          {"Cookie: vyxweb-Session=" + Env().Cookie("admin")});
    EXPECT_EQ(post.Status, 400);
    EXPECT_EQ(ErrorPageText(post), "Ungültiger Aufruf: Falsche Request Methode");
    // "null" has the user level "default", so the refusal rests on the admin level 0 and not on
    // the level's rights.
    auto keinAdmin =
        Env().Post("usersettings/save", {{"modul", "karte"}, {"key", "zoom"}, {"value", "1"}}, "null");
    EXPECT_EQ(keinAdmin.Status, 403);
    EXPECT_EQ(ErrorPageText(keinAdmin),
              "Keine Berechtigung: Adminrechte erforderlich, um Userlevel-Settings zu speichern");
    // The lengths come in pairs on both sides of each limit: 40 and 41 characters for "modul", 60
    // and 61 for "key". The last case shows letters, digits, ".", "-" and "_" accepted in both
    // names.
    struct {
        std::string Modul, Key;
        const char* Fehler; // "" accepted
    } cases[] = {
        {std::string(40, 'm'), "k", ""},
        {std::string(41, 'm'), "k", "Parameter \"modul\" zu lang (max 40 Zeichen)"},
        {"m", std::string(60, 'k'), ""},
        {"m", std::string(61, 'k'), "Parameter \"key\" zu lang (max 60 Zeichen)"},
        {"", "k", "Parameter \"modul\" fehlt"},
        {"m", "", "Parameter \"key\" fehlt"},
        {"m", "a b", "Parameter \"key\" enthält ungültiges Zeichen"},
        {"m", "a/b", "Parameter \"key\" enthält ungültiges Zeichen"},
        {"m", "grün", "Parameter \"key\" enthält ungültiges Zeichen"},
        {"m.-_9Z", "A.b-c_0", ""},
    };
    for (auto& c : cases) {
        auto r = Env().Post("usersettings/save", {{"modul", c.Modul}, {"key", c.Key}, {"value", "1"}});
        // Reads with the same names right after the save: an accepted pair must give the value
        // back, and a refused one must meet the same message on the read route.
        auto g = Lesen(c.Modul, c.Key);
        if (std::string(c.Fehler).empty()) {
            EXPECT_EQ(r.Status, 200) << c.Modul << " " << c.Key;
            EXPECT_EQ(g.Body, "{\"value\":\"1\"}");
        } else {
            EXPECT_EQ(r.Status, 500) << c.Fehler;
            EXPECT_EQ(ErrorPageText(r), c.Fehler);
            EXPECT_EQ(ErrorPageText(g), c.Fehler);
        }
    }
    // Three cases have an empty Fehler, and each wrote a row of its own; neither the refused cases
    // nor the attempt by "null" left one.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM vyxweb_userlevel_settings"), "3");
}

// The table is emptied before each test, so a count of rows covers only what that test saved.
class Kurzlage : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables({"kurzlage"});
    }
    static TModulEnv& Env() { return TModulEnv::Get(); }
};

TEST_F(Kurzlage, StoredAndAnnounced) {
    // 5998 characters and one above U+FFFF (two UTF-16 code units): 6000 code units.
    std::string text = std::string(5000, 'a') + std::string(998, 'a') + "\xF0\x9D\x84\x9E";
    // Swaps one single-byte "a" for the two-byte "ä". The count of characters stays the same while
    // the bytes grow to 6003, so a limit counted in bytes would refuse this text.
    text.replace(0, 1, "ä");
    ASSERT_EQ(Utf8Length(text), 5999u);
    // Gespeichert is the colour expected in the table: blanks around it are dropped, case is
    // ignored, and an empty or unknown colour such as "blau" becomes NORMAL.
    struct {
        std::string Inhalt;
        const char* Farbe;
        const char* Gespeichert;
    } cases[] = {
        {"Lage ruhig", " warning ", "WARNING"},
        {"", "", "NORMAL"},
        {"x", "blau", "NORMAL"},
        {"y", "Error", "ERROR"},
        {text, "success", "SUCCESS"},
    };
    for (auto& c : cases) {
        // Saving needs no admin level, as "null" has 0, and each save sends exactly one telegram,
        // even with an empty text.
        EXPECT_EQ(Env().PostTelegrams("kurzlage/savekurzlage", {{"inhalt", c.Inhalt}, {"farbtyp", c.Farbe}},
                                      "null"),
                  std::vector<std::string>{"UPDATE|KURZLAGE"});
        // The highest ID is the row just saved. CHAR_LENGTH counts characters, as Utf8Length does,
        // so both give 5999 for the long text.
        EXPECT_EQ(Wert("SELECT CONCAT(FARBTYP, '/', BENUTZER, '/', CHAR_LENGTH(INHALT)) FROM kurzlage ORDER "
                       "BY ID DESC "
                       "LIMIT 1"),
                  std::string(c.Gespeichert) + "/null/" + std::to_string(Utf8Length(c.Inhalt)));
    }
    // PostTelegrams expects a status below 400, so this refused save goes through Post and the
    // recorder is cleared by hand.
    Env().Telegramme().Clear();
    // One more "b" makes 6000 characters but 6001 UTF-16 code units. The refusal shows that the
    // limit counts code units.
    auto r = Env().Post("kurzlage/savekurzlage", {{"inhalt", text + "b"}, {"farbtyp", "NORMAL"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(ErrorPageText(r), "Die Kurzlage ist zu lang (maximal 6000 Zeichen).");
    EXPECT_EQ(Env().Telegramme().Count(), 0u);
    // Each of the five accepted saves added a row instead of replacing the last one; the refused
    // text added none.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM kurzlage"), "5");
}

} // namespace
