/*
 * Decides whether a sector may be moved or given a command kind, using nothing but the list handed
 * in. The move check looks up both sectors, rules out a target inside the moved subtree, then
 * passes the target's level and the subtree's depth to PasstInMaxTiefe. The walks up and down each
 * have a stop for cycles of parents, so a damaged tree cannot hang a check.
 */
#include "einsatz/abschnitthierarchie.h"

#include <cstdint>

namespace vyx {

bool FindAbschnittKnoten(const TAbschnittKnotenListe& liste, int id, TAbschnittKnoten& knoten) {
    for (const auto& k : liste)
        if (k.ID == id) {
            knoten = k;
            return true;
        }
    knoten = TAbschnittKnoten{0, -1, 0};
    return false;
}

bool IsNormalerAbschnitt(int einsatzleitung) {
    return einsatzleitung == 0;
}

// A parent outside the list, such as a closed sector, ends the climb just as -1 does. With 5 at
// the top and 7 below it, 5 gives 0 and 7 gives 1.
int GetAbschnittEbene(const TAbschnittKnotenListe& liste, int id) {
    TAbschnittKnoten k;
    if (!FindAbschnittKnoten(liste, id, k)) return 0;
    size_t schritte = 0;
    TAbschnittKnoten p;
    while (k.Parent != -1 && FindAbschnittKnoten(liste, k.Parent, p)) {
        // A chain without a cycle has fewer steps than the list has nodes, so more steps than
        // nodes prove a cycle.
        if (++schritte > liste.size()) return kAbschnittEbeneZyklus;
        k = p;
    }
    return static_cast<int>(schritte);
}

// Goes down from the sector layer by layer and counts the layers found below it. With 2 and 3
// under 1, and 4 under 3, the layers after {1} are {2, 3} and {4}, which gives 2.
int GetUnterbaumTiefe(const TAbschnittKnotenListe& liste, int id) {
    std::vector<bool> markiert(liste.size(), false);
    std::vector<int> schicht;
    for (size_t i = 0; i < liste.size(); ++i)
        if (liste[i].ID == id) {
            markiert[i] = true;
            schicht.push_back(liste[i].ID);
        }
    int tiefe = 0;
    while (true) {
        std::vector<int> naechste;
        for (size_t i = 0; i < liste.size(); ++i) {
            // A node enters a layer only once; without the mark a cycle of parents would keep the
            // loop running.
            if (markiert[i]) continue;
            for (int p : schicht)
                if (liste[i].Parent == p) {
                    markiert[i] = true;
                    naechste.push_back(liste[i].ID);
                    break;
                }
        }
        if (naechste.empty()) return tiefe;
        ++tiefe;
        schicht = std::move(naechste);
    }
}

bool IsVorfahr(const TAbschnittKnotenListe& liste, int a, int b) {
    if (a == b) return false;
    TAbschnittKnoten k;
    if (!FindAbschnittKnoten(liste, b, k)) return false;
    for (size_t schritt = 0; schritt <= liste.size(); ++schritt) {
        if (k.Parent == a) return true;
        TAbschnittKnoten p;
        if (!FindAbschnittKnoten(liste, k.Parent, p)) return false;
        k = p;
    }
    return false;
}

// The moved sector lands on ebeneParent + 1 and its deepest descendant tiefeUnterbaum further
// down. Levels count from 0, so 2 is the last one: level 0 with depth 1 gives 2 and fits, level 1
// with depth 1 gives 3 and does not. The first test also turns away kAbschnittEbeneZyklus.
bool PasstInMaxTiefe(int ebeneParent, int tiefeUnterbaum) {
    if (ebeneParent != 0 && ebeneParent != 1) return false;
    return int64_t(ebeneParent) + int64_t(tiefeUnterbaum) + 1 <= kAbschnittMaxEbenen - 1;
}

std::string CheckAbschnittVerschieben(const TAbschnittKnotenListe& liste, int id, int neuerParent,
                                      int einsatzleitung) {
    TAbschnittKnoten k;
    if (!FindAbschnittKnoten(liste, id, k))
        return "Keine Berechtigung: Es konnte kein Abschnitt mit der ID " + std::to_string(id) +
               " gefunden werden.";
    // An unchanged parent passes before the other rules, so a sector that already sits too deep
    // can still be saved in place.
    if (neuerParent == -1 || neuerParent == k.Parent) return "";
    if (!IsNormalerAbschnitt(einsatzleitung))
        return "Keine Berechtigung: Die Einsatzleitung und Abschnitte neben der Einsatzleitung können keinem "
               "Abschnitt untergeordnet werden. Nimm dazu erst die Anzeige neben der Einsatzleitung weg.";
    if (neuerParent == id)
        return "Keine Berechtigung: Ein Abschnitt kann nicht sich selbst untergeordnet werden.";
    TAbschnittKnoten p;
    if (!FindAbschnittKnoten(liste, neuerParent, p))
        return "Keine Berechtigung: Es gibt in diesem Einsatz keinen Abschnitt mit der ID " +
               std::to_string(neuerParent) + ".";
    if (IsVorfahr(liste, id, neuerParent))
        return "Keine Berechtigung: Ein Abschnitt kann keinem seiner eigenen Unterabschnitte untergeordnet "
               "werden.";
    if (!IsNormalerAbschnitt(p.Einsatzleitung))
        return "Keine Berechtigung: Die Einsatzleitung und Abschnitte neben der Einsatzleitung können keine "
               "Unterabschnitte aufnehmen.";
    if (PasstInMaxTiefe(GetAbschnittEbene(liste, neuerParent), GetUnterbaumTiefe(liste, id))) return "";
    return "Keine Berechtigung: Dieser Abschnitt passt dort nicht hinein - die maximale Schachtelungstiefe "
           "beträgt " +
           std::to_string(kAbschnittMaxEbenen) + " Ebenen.";
}

// Judges the parent passed by the caller, not the stored k.Parent. An id missing from the list
// counts as a normal top-level sector instead of being refused.
std::string CheckAbschnittEinsatzleitung(const TAbschnittKnotenListe& liste, int id, int parent,
                                         int einsatzleitung) {
    if (einsatzleitung < 0 || einsatzleitung > 2)
        return "Ungültiger Aufruf: " + std::to_string(einsatzleitung) +
               " ist kein zulässiger Wert für die Einsatzleitung";
    TAbschnittKnoten k;
    if (!FindAbschnittKnoten(liste, id, k)) k = TAbschnittKnoten{id, -1, 0};
    if (einsatzleitung == 1) {
        for (const auto& n : liste)
            if (n.ID != id && n.Einsatzleitung == 1)
                return "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung "
                       "festgelegt";
    } else if (einsatzleitung == 2) {
        for (const auto& n : liste)
            if (n.Parent == id)
                return "Keine Berechtigung: Ein Abschnitt mit Unterabschnitten kann nicht neben der "
                       "Einsatzleitung "
                       "angezeigt werden";
        TAbschnittKnoten p;
        if (k.Einsatzleitung != 2 && FindAbschnittKnoten(liste, parent, p))
            return "Keine Berechtigung: Ein Unterabschnitt kann nicht neben der Einsatzleitung angezeigt "
                   "werden.";
    }
    return "";
}

} // namespace vyx
