#include "core/pages/menue.h"

#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/requestfiles.h"
#include "core/session.h"

namespace vyx {

const std::vector<TMenuePunkt>& MenuePunkte() {
    static const std::vector<TMenuePunkt> punkte = {
        {"Einsätze", "Offene Einsätze", "einsatz/einsatzliste", ""},
        {"Einsätze", "Geschlossene Einsätze", "einsatz/geschlossen", ""},
        {"Einsätze", "Neuer Einsatz", "einsatz/neu", ""},
        {"Einsätze", "Abschnittsverwaltung", "abschnittsverwaltung/abschnittsverwaltung", ""},
        {"Einsätze", "Checklisten", "einsatz/checklisten", "einsatz/auswahl?ziel=checklisten"},
        {"Einsätze", "MANV", "manv/manveinsatz", "einsatz/auswahl?ziel=manv"},
        {"Einsätze", "Unwetter", "unwetter/unwettereinsaetze", ""},
        {"Einsätze", "Drohnen", "drohnen/drohnen", "einsatz/auswahl?ziel=drohnen"},
        {"Lage", "Lagen", "lage/lagen", ""},
        {"Lage", "Nachrichten", "lage/nachrichten", ""},
        {"Lage", "Erinnerungen", "lage/erinnerungen", ""},
        {"Lage", "Lagebild", "lage/lagebild", ""},
        {"Lage", "Kurzlage", "lage/kurzlage", ""},
        {"Lage", "Karte", "map/map", ""},
        {"Lage", "Dashboards", "dashboards/dashboards", ""},
        {"Dienst", "Stationen (UHS)", "uhs/uebersicht", ""},
        {"Dienst", "Helferregistrierung", "helferregistrierung/helferregistrierung", ""},
        {"Dienst", "Helfer im Einsatz", "helfereinsatz/helfereinsatz", "einsatz/auswahl?ziel=helfer"},
        {"Dienst", "Wachbuch", "wachbuch/wachbuch", ""},
        {"Dienst", "Wacheinteilung", "wacheinteilung/wacheinteilung", ""},
        {"Dienst", "Ereignisse", "ereignisse/ereignisse", ""},
        {"Wissen", "Wiki", "wiki/wiki", ""},
        {"Konto", "Kennwort ändern", "kennwort", ""},
        {"Konto", "Zweiter Faktor", "2fa_password", ""},
    };
    return punkte;
}

namespace {
// The page route's own resolution and checks, for a GET of that page.
bool DarfOeffnen(TSession* session, const std::string& seite) {
    try {
        TRequestInfo request;
        request.Command = "GET";
        request.Document = "/html/" + seite;
        request.URI = request.Document;
        std::string file = ResolveDocumentPath(request, session);
        if (file.empty() || !FileExists(file)) return false;
        access::CheckAbteilungRequest(session, request);
        CheckFileAccess(session, file);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

std::vector<TMenuePunkt> MenueFuer(TSession* session) {
    std::vector<TMenuePunkt> r;
    if (!session || GetLoginState(session) <= 0) return r;
    const bool eigenesKennwort = session->Value("ownpassword") == "1";
    for (const TMenuePunkt& p : MenuePunkte()) {
        if (p.Gruppe == "Konto") {
            if (!eigenesKennwort) continue;
            if (p.Seite == "2fa_password" &&
                (SameText(session->Value("userlevel"), "info") || session->Value("mfa_typ") == "1"))
                continue;
        }
        if (!DarfOeffnen(session, p.Seite)) continue;
        if (!p.Link.empty() && !DarfOeffnen(session, p.Link.substr(0, p.Link.find('?')))) continue;
        r.push_back(p);
    }
    return r;
}

std::string MenueHTML(TSession* session, const std::string& aktuell) {
    std::vector<TMenuePunkt> punkte = MenueFuer(session);
    if (punkte.empty()) return std::string();
    std::string aktuelleSeite = aktuell;
    if (StartsText("/html/", aktuelleSeite)) aktuelleSeite.erase(0, 6);
    if (EndsText(".html", aktuelleSeite)) aktuelleSeite.resize(aktuelleSeite.size() - 5);
    std::string html = "<nav class=\"menue\" id=\"menue\" aria-label=\"Hauptmenü\"><ul class=\"menue-gruppen\">";
    std::string gruppe;
    int nummer = 0;
    for (size_t i = 0; i < punkte.size(); ++i) {
        const TMenuePunkt& p = punkte[i];
        if (p.Gruppe != gruppe) {
            if (!gruppe.empty()) html += "</ul></details></li>";
            gruppe = p.Gruppe;
            ++nummer;
            html += "<li class=\"menue-gruppe\"><details><summary id=\"menue-gruppe-" + std::to_string(nummer) +
                    "\">" + HTMLEscape(gruppe) + "</summary><ul class=\"menue-punkte\" aria-labelledby=\"menue-gruppe-" +
                    std::to_string(nummer) + "\">";
        }
        const bool hier = SameText(p.Seite, aktuelleSeite);
        const std::string ziel = p.Link.empty() ? p.Seite : p.Link;
        html += "<li><a class=\"menue-punkt\" href=\"/html/" + HTMLEscape(ziel) + "\"" +
                (hier ? " aria-current=\"page\"" : "") + ">" + HTMLEscape(p.Text) + "</a></li>";
    }
    html += "</ul></details></li></ul></nav>";
    return html;
}

} // namespace vyx
