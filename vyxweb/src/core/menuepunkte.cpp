/*
 * Keeps menu entries in a map keyed by page and hands out copies in the sequence of a fixed list,
 * so the order of registration does not matter. One mutex guards the map while entries are
 * registered, listed or cleared.
 */
#include "core/menuepunkte.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vyx {

namespace {
std::mutex gLock;
std::map<std::string, TMenuePunkt> gPunkte; // by page
} // namespace

const std::vector<std::string>& MenueOrdnung() {
    static const std::vector<std::string> ordnung = {
        "einsatz/einsatzliste",
        "einsatz/geschlossen",
        "einsatz/neu",
        "abschnittsverwaltung/abschnittsverwaltung",
        "einsatz/checklisten",
        "manv/manveinsatz",
        "unwetter/unwettereinsaetze",
        "drohnen/drohnen",
        "lage/lagen",
        "lage/nachrichten",
        "lage/erinnerungen",
        "lage/lagebild",
        "lage/kurzlage",
        "map/map",
        "dashboards/dashboards",
        "uhs/uebersicht",
        "helferregistrierung/helferregistrierung",
        "helfereinsatz/helfereinsatz",
        "wachbuch/wachbuch",
        "wacheinteilung/wacheinteilung",
        "ereignisse/ereignisse",
        "wiki/wiki",
        "verwaltung/sitzungen",
        "verwaltung/einstellungen",
        "kennwort",
        "2fa_password",
    };
    return ordnung;
}

void RegisterMenuePunkt(TMenuePunkt punkt) {
    bool bekannt = false;
    for (const std::string& seite : MenueOrdnung()) bekannt = bekannt || seite == punkt.Seite;
    // MenuePunkte finds entries only by walking the list, so an entry for an unlisted page would
    // be stored but never appear in the menu.
    if (!bekannt) throw std::logic_error("Menüpunkt ohne Platz in der Ordnung: " + punkt.Seite);
    std::lock_guard<std::mutex> l(gLock);
    // A second entry for the same page replaces the first. std::move is only a cast here: the
    // entry is emptied inside the assignment, after punkt.Seite has served as the key.
    gPunkte[punkt.Seite] = std::move(punkt);
}

std::vector<TMenuePunkt> MenuePunkte() {
    std::vector<TMenuePunkt> r;
    std::lock_guard<std::mutex> l(gLock);
    for (const std::string& seite : MenueOrdnung()) {
        auto it = gPunkte.find(seite);
        if (it != gPunkte.end()) r.push_back(it->second);
    }
    return r;
}

void ClearMenuePunkte() {
    std::lock_guard<std::mutex> l(gLock);
    gPunkte.clear();
}

} // namespace vyx
