#pragma once
// The rules that keep the sector tree of an incident valid when a sector is moved or gets a command
// kind. Pure functions on a list of the incident's open sectors; a non-empty result is the refusal.

#include <string>
#include <vector>

namespace vyx {

struct TAbschnittKnoten {
    int ID = 0;
    int Parent = -1;        // -1: top level
    int Einsatzleitung = 0; // 0 normal, 1 incident command, 2 shown beside the command
};
using TAbschnittKnotenListe = std::vector<TAbschnittKnoten>;

// The level of a sector caught in a cycle of parents.
inline constexpr int kAbschnittEbeneZyklus = 2147483647;
// Moves keep the tree within this many levels.
inline constexpr int kAbschnittMaxEbenen = 3;

// The first node with that id; when absent false and the node (0, -1, 0).
bool FindAbschnittKnoten(const TAbschnittKnotenListe& liste, int id, TAbschnittKnoten& knoten);
bool IsNormalerAbschnitt(int einsatzleitung);
// 0 for an id not in the list; else the steps up through parents in the list (a cycle gives
// kAbschnittEbeneZyklus).
int GetAbschnittEbene(const TAbschnittKnotenListe& liste, int id);
// The number of levels of descendants below the sector (0 without children).
int GetUnterbaumTiefe(const TAbschnittKnotenListe& liste, int id);
// True when a is a proper ancestor of b.
bool IsVorfahr(const TAbschnittKnotenListe& liste, int a, int b);
bool PasstInMaxTiefe(int ebeneParent, int tiefeUnterbaum);

std::string CheckAbschnittVerschieben(const TAbschnittKnotenListe& liste, int id, int neuerParent,
                                      int einsatzleitung);
std::string CheckAbschnittEinsatzleitung(const TAbschnittKnotenListe& liste, int id, int parent,
                                         int einsatzleitung);

} // namespace vyx
