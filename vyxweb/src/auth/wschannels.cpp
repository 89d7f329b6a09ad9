/*
 * Works out which WebSocket channels a session may follow and logs each grant.
 * GetWebSocketChannels starts with what a logged-in user gets at any level, then branches on the
 * user level: fixed channels for "default" and "abschnitt", a database query for "abteilung", and
 * a look at the level's own HTML pages for the rest. Nothing is kept between calls, so a changed
 * level or a closed incident shows only when the list is built again.
 */
#include "auth/wschannels.h"

#include <stdexcept>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {
void Granted(const std::string& benutzer, const std::string& channel, const std::string& suffix = "") {
    TryWriteLog("Benutzer " + benutzer + " hat Zugriff auf den Channel \"" + channel + "\"" + suffix, 7);
}

// A page of a level of its own, found without regard to case; the tested path is logged.
bool LevelPageExists(const std::string& userlevel, const std::string& page, const char* what) {
    std::string rel = "html/" + userlevel + "/" + page;
    TryWriteLog(std::string("Überprüfe, ob ") + what + "-HTML-Datei existiert: " + ResolveAppPath(rel), 7);
    // The level name becomes a folder in the path, so it must pass the name check before the
    // search is tried.
    return IsValidUserlevelName(userlevel) && !FindAppPath(rel).empty();
}
} // namespace

std::vector<std::string> GetWebSocketChannels(const TSession* session, const std::string& einsatznummer) {
    // Must stay first: the lines below read the session through its pointer.
    if (!IsLoggedIn(GetLoginState(session))) throw std::runtime_error("Ungültige Session");
    const std::string benutzer = session->Context().Benutzer, userlevel = session->Context().Userlevel;
    std::vector<std::string> channels{"einsatzmittel/status"};
    Granted(benutzer, "einsatzmittel/status");
    if (!benutzer.empty()) {
        channels.push_back("llm/user/" + benutzer);
        Granted(benutzer, "llm/user/" + benutzer);
    }
    auto add = [&](const std::string& channel, const std::string& suffix = "") {
        channels.push_back(channel);
        Granted(benutzer, channel, suffix);
    };
    // Station logins follow the patients of the stations (admissions, moves, discharges).
    if (SameText(userlevel, "uhs") || SameText(userlevel, "betreuung")) add("uhs/patienten");
    // Separate from the station test above, so a "uhs" or "betreuung" login also runs through this
    // chain and ends in the last branch, like a custom level.
    if (SameText(userlevel, "default")) {
        add("einsatz/*");
        add("vyx-telegramme");
    } else if (SameText(userlevel, "abteilung")) {
        add("vyx-telegramme");
        const std::string abteilung = session->Context().Abteilung;
        if (!abteilung.empty()) {
            int enr = 0;
            // With "17" the query is narrowed to incident 17, which must still be open and
            // released to the department; an empty text leaves the filter out and gives all open
            // incidents released to it.
            bool one = StrictParamToInt(einsatznummer, enr);
            auto conn = GetDBConnection();
            TQuery q(*conn,
                     std::string("SELECT f.einsatznummer FROM einsatz_freigabe f inner join einsaetze e on "
                                 "e.einsatznummer=f.einsatznummer WHERE e.ende is null AND f.benutzerrolle = "
                                 ":rolle") +
                         (one ? " AND e.einsatznummer=:enr" : ""));
            q.ParamByName("rolle").SetString(abteilung);
            // Bound only when the SQL text above contains :enr.
            if (one) q.ParamByName("enr").SetInteger(enr);
            q.Open();
            for (; !q.Eof(); q.Next()) add("einsatz/" + q.FieldByName("einsatznummer").AsString());
        }
    } else if (SameText(userlevel, "abschnitt")) {
        add("vyx-telegramme");
        TryWriteLog(
            "Userlevel \"abschnitt\" hat aktuell keine weiteren Berechtigungen für WebSocket-Channels.", 7);
    } else {
        TryWriteLog("Benutzer " + benutzer + " hat die Custom-Userlevel \"" + userlevel + "\"", 7);
        TryWriteLog("Custom-Userlevel wird auf ELW und Map Rechte überprüft.", 7);
        if (LevelPageExists(userlevel, "einsatz/elw.html", "ELW"))
            add("einsatz/*", " (ELW-HTML-Datei gefunden)");
        if (LevelPageExists(userlevel, "map/map.html", "MAP"))
            add("vyx-telegramme", " (MAP-HTML-Datei gefunden)");
        else
            TryWriteLog("Benutzer " + benutzer + " hat keine Berechtigung für WebSocket-Channels", 7);
    }
    return channels;
}

} // namespace vyx
