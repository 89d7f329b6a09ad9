/*
 * Builds the navigation menu of a logged-in session. MenueFuer filters the fixed entry list by
 * account values, admin level and a trial of the page check itself, so the menu follows the same
 * rules as opening a page. MenueHTML renders the result through BuildMenueHTML and keeps it for up
 * to a second in gMenues, guarded by gMenueLock, because each build runs those checks for many
 * entries.
 */
#include "core/pages/menue.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/requestfiles.h"
#include "core/session.h"

namespace vyx {

namespace {
// The page route's own resolution and checks, for a GET of that page.
bool DarfOeffnen(TSession* session, const std::string& seite) {
    try {
        // Nothing is sent: the request is made up to run the check for this session.
        // CheckedPageFile reports a refusal by throwing, so reaching the next line means yes and
        // any standard exception means no.
        TRequestInfo request;
        request.Command = "GET";
        request.Document = "/html/" + seite;
        request.URI = request.Document;
        CheckedPageFile(request, session);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int AdminRechte(TSession* session) {
    try {
        // A failed lookup counts as level 0, which hides the entries that ask for admin rights
        // instead of breaking the whole page.
        return access::SessionAdminRechte(session);
    } catch (const std::exception&) {
        return 0;
    }
}
} // namespace

std::vector<TMenuePunkt> MenueFuer(TSession* session) {
    std::vector<TMenuePunkt> r;
    if (!session || GetLoginState(session) <= 0) return r;
    const TLoginContext login = session->Context();
    const bool eigenesKennwort = login.OwnPassword == "1";
    int adminRechte = -1; // looked up for the first entry that asks for it
    for (const TMenuePunkt& p : MenuePunkte()) {
        if (p.Gruppe == "Konto") {
            if (!eigenesKennwort) continue;
            if (p.Seite == "2fa_password" && (SameText(login.Userlevel, "info") || login.MfaTyp == "1"))
                continue;
        }
        if (p.AdminRechte > 0) {
            // Login states other than 1 get level 0 without a lookup. The -1 start value marks
            // "not asked yet", so the lookup runs at most once per menu.
            if (adminRechte < 0) adminRechte = GetLoginState(session) == 1 ? AdminRechte(session) : 0;
            if (adminRechte < p.AdminRechte) continue;
        }
        if (!DarfOeffnen(session, p.Seite)) continue;
        // An entry with a relative link must pass the check for the link's page as well, without
        // its query: "liste?typ=2" is tested as "liste". Links that begin with "/" are not tested
        // here.
        if (!p.Link.empty() && p.Link[0] != '/' && !DarfOeffnen(session, p.Link.substr(0, p.Link.find('?'))))
            continue;
        r.push_back(p);
    }
    return r;
}

namespace {
std::string BuildMenueHTML(TSession* session, const std::string& aktuell);

// The menus made in the last second: the menu depends only on the login state, the user level, the two
// account values it looks at, the user (for the admin level), the page shown and the served pages.
struct TMenueEntry {
    std::chrono::steady_clock::time_point Made;
    uint64_t Generation = 0;
    std::string HTML;
};
std::mutex gMenueLock;
std::unordered_map<std::string, TMenueEntry> gMenues;
} // namespace

std::string MenueHTML(TSession* session, const std::string& aktuell) {
    if (!session || GetLoginState(session) <= 0) return std::string();
    const std::string& P = ProgramFolder();
    std::string key = P;
    const TLoginContext login = session->Context();
    for (const std::string& part :
         {std::to_string(GetLoginState(session)), login.Userlevel, login.OwnPassword, login.MfaTyp,
          login.Benutzer, login.UhsLogin, aktuell}) {
        // The zero byte keeps neighbouring parts apart; without it "ab" and "c" would give the
        // same key as "a" and "bc". A value the menu comes to depend on must join this list, or
        // one user's menu could be shown to another.
        key += '\0';
        key += part;
    }
    // Read before the build, so if the pages change while the menu is made, the stored entry
    // carries the old number and is not used again.
    const uint64_t generation = CheckedPageFilesGeneration();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> l(gMenueLock);
        auto it = gMenues.find(key);
        if (it != gMenues.end() && it->second.Generation == generation &&
            now - it->second.Made < std::chrono::seconds(1))
            return it->second.HTML;
    }
    // Built without the lock, so slow checks don't hold up other sessions. Two requests may build
    // the same menu at once; the later one simply overwrites the entry.
    std::string html = BuildMenueHTML(session, aktuell);
    std::lock_guard<std::mutex> l(gMenueLock);
    if (gMenues.size() > 1024) gMenues.clear();
    gMenues[key] = TMenueEntry{now, generation, html};
    return html;
}

namespace {
std::string BuildMenueHTML(TSession* session, const std::string& aktuell) {
    std::vector<TMenuePunkt> punkte = MenueFuer(session);
    if (punkte.empty()) return std::string();
    std::string aktuelleSeite = aktuell;
    // Brings the path to the form of Seite: "/html/start.html" becomes "start".
    if (StartsText("/html/", aktuelleSeite)) aktuelleSeite.erase(0, 6);
    if (EndsText(".html", aktuelleSeite)) aktuelleSeite.resize(aktuelleSeite.size() - 5);
    std::string html =
        "<nav class=\"menue\" id=\"menue\" aria-label=\"Hauptmenü\"><ul class=\"menue-gruppen\">";
    std::string gruppe;
    int nummer = 0;
    for (size_t i = 0; i < punkte.size(); ++i) {
        const TMenuePunkt& p = punkte[i];
        // A group opens when the name changes, so entries of one group must stand together in the
        // list; a split group would appear twice.
        if (p.Gruppe != gruppe) {
            if (!gruppe.empty()) html += "</ul></details></li>";
            gruppe = p.Gruppe;
            ++nummer;
            html += "<li class=\"menue-gruppe\"><details><summary id=\"menue-gruppe-" +
                    std::to_string(nummer) + "\">" + HTMLEscape(gruppe) +
                    "</summary><ul class=\"menue-punkte\" aria-labelledby=\"menue-gruppe-" +
                    std::to_string(nummer) + "\">";
        }
        const bool hier = SameText(p.Seite, aktuelleSeite);
        const std::string ziel =
            p.Link.empty() ? "/html/" + p.Seite : (p.Link[0] == '/' ? p.Link : "/html/" + p.Link);
        html += "<li><a class=\"menue-punkt\" href=\"" + HTMLEscape(ziel) + "\"" +
                (hier ? " aria-current=\"page\"" : "") + ">" + HTMLEscape(p.Text) + "</a></li>";
    }
    // Closes the last group. One is open here because an empty list returned early.
    html += "</ul></details></li></ul></nav>";
    return html;
}

} // namespace

} // namespace vyx
