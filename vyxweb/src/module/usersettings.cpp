// Settings per user level, module and key: read by every logged-in user, written by users with admin
// rights, always for the session's own user level.
#include <stdexcept>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/jsonhelper.h"
#include "core/menuepunkte.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "module/modulintern.h"

namespace vyx {

namespace {
// Names the group whose settings are read or written. Both handlers take it from the session and
// not from the request, so a user cannot address another level; an empty level shares the settings
// kept under "default".
std::string UserLevel(const TSession* session) {
    std::string level = LoginContext(session).Userlevel;
    return level.empty() ? "default" : level;
}

// Refuses an empty text, then one that is too long, then characters other than ASCII letters,
// digits, hyphen, dot and underscore. "karte.zoom_2" passes, "karte zoom" does not.
void ValidateSettingParam(const char* name, const std::string& value, size_t maxLength) {
    if (value.empty()) throw std::runtime_error(std::string("Parameter \"") + name + "\" fehlt");
    if (Utf16Length(value) > maxLength)
        throw std::runtime_error(std::string("Parameter \"") + name + "\" zu lang (max " +
                                 std::to_string(maxLength) + " Zeichen)");
    // Goes through the bytes as unsigned char. Each byte of a UTF-8 umlaut lies above the ASCII
    // range, so such letters are refused.
    for (unsigned char c : value) {
        bool ok = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                  (c >= 'a' && c <= 'z');
        if (!ok)
            throw std::runtime_error(std::string("Parameter \"") + name + "\" enthält ungültiges Zeichen");
    }
}

// The return value tells whether a row exists, so a stored empty text can be told from a missing
// setting. Without a row, value is left as it was.
bool GetUserLevelSetting(TDBConnection& conn, const std::string& level, const std::string& modul,
                         const std::string& key, std::string& value) {
    TQuery q(
        conn,
        "SELECT SETTING_VALUE FROM vyxweb_userlevel_settings WHERE USERLEVEL = :ul AND MODUL = :modul AND "
        "SETTING_KEY = :sk");
    q.ParamByName("ul").SetString(level);
    q.ParamByName("modul").SetString(modul);
    q.ParamByName("sk").SetString(key);
    q.Open();
    if (q.Eof()) return false;
    value = q.FieldByName("SETTING_VALUE").AsString();
    return true;
}

void SetUserLevelSetting(TDBConnection& conn, const std::string& level, const std::string& modul,
                         const std::string& key, const std::string& value) {
    // Insert and update are one statement, so no prior look-up is needed. It replaces the old
    // value only if a unique key covers user level, module and key; without such a key each save
    // would add a row.
    TQuery q(
        conn,
        "INSERT INTO vyxweb_userlevel_settings (USERLEVEL, MODUL, SETTING_KEY, SETTING_VALUE) VALUES (:ul, "
        ":modul, :sk, :sv) ON DUPLICATE KEY UPDATE SETTING_VALUE = VALUES(SETTING_VALUE)");
    q.ParamByName("ul").SetString(level);
    q.ParamByName("modul").SetString(modul);
    q.ParamByName("sk").SetString(key);
    q.ParamByName("sv").SetString(value);
    q.ExecSQL();
}

void DeleteUserLevelSetting(TDBConnection& conn, const std::string& level, const std::string& modul,
                            const std::string& key) {
    // A setting that does not exist is no error: the statement then deletes nothing, and the save
    // still reports success.
    TQuery q(
        conn,
        "DELETE FROM vyxweb_userlevel_settings WHERE USERLEVEL = :ul AND MODUL = :modul AND SETTING_KEY = "
        ":sk");
    q.ParamByName("ul").SetString(level);
    q.ParamByName("modul").SetString(modul);
    q.ParamByName("sk").SetString(key);
    q.ExecSQL();
}

void UserSettingsGet(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "GET"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    // A missing login is answered here with status 403 and a JSON body, while a wrong method or an
    // invalid parameter leaves the handler as an exception.
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        response.ContentType = "application/json";
        response.CharSet = "utf-8";
        response.ContentText = "{\"error\":\"not authenticated\"}";
        return;
    }
    std::string modul = ModulParam(request, "modul"), key = ModulParam(request, "key");
    ValidateSettingParam("modul", modul, 40);
    ValidateSettingParam("key", key, 60);
    auto conn = GetDBConnection();
    std::string value;
    bool found = GetUserLevelSetting(*conn, UserLevel(session), modul, key, value);
    // A missing setting gives a JSON null without quotes, so the caller can tell it from an empty
    // text. The value is escaped because saving does not limit its characters.
    AnswerJSON(response, found ? "{\"value\":\"" + JSONEscape(value) + "\"}" : "{\"value\":null}");
}

void UserSettingsSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string benutzer = LoginContext(session).Benutzer;
    // Comes before the parameters are read, so a user without admin rights learns nothing about
    // their validity.
    if (GetAdminRechte(benutzer) <= 0)
        Refuse("Keine Berechtigung: Adminrechte erforderlich, um Userlevel-Settings zu speichern");
    std::string modul = ModulParam(request, "modul"), key = ModulParam(request, "key"),
                value = ModulParam(request, "value");
    ValidateSettingParam("modul", modul, 40);
    ValidateSettingParam("key", key, 60);
    auto conn = GetDBConnection();
    // An empty value means deletion, which is why it is not put through ValidateSettingParam. A
    // later read then answers null and the caller can fall back to its own default.
    if (value.empty())
        DeleteUserLevelSetting(*conn, UserLevel(session), modul, key);
    else
        SetUserLevelSetting(*conn, UserLevel(session), modul, key, value);
    AnswerJSON(response, "{\"success\":true}");
}
} // namespace

void RegisterUserSettings() {
    RegisterMenuePunkt({"Verwaltung", "Einstellungen der Benutzerstufe", "verwaltung/einstellungen", "", 1});

    // Reading is a route of its own under a path prefix and writing is an action; the handler
    // checks the request method itself.
    RegisterRoute({"usersettings", PathStarts("/json/usersettings"), UserSettingsGet});
    RegisterAction("usersettings/save", UserSettingsSave);
}

} // namespace vyx
