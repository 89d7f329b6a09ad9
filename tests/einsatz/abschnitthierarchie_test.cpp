// The sector tree rules as tables, without a database.
#include <gtest/gtest.h>

#include <climits>

#include "einsatz/abschnitthierarchie.h"

using namespace vyx;

namespace {
// A → B → C, D beside B under A, E with child F, the command, a sector beside it, G alone.
const TAbschnittKnotenListe kBaum = {{1, -1, 0}, {2, 1, 0},   {3, 2, 0},   {4, 1, 0}, {5, -1, 0},
                                     {6, 5, 0},  {10, -1, 1}, {11, -1, 2}, {7, -1, 0}};
// A cycle of two (20 ↔ 21), a sector pointing at itself, and one alone.
const TAbschnittKnotenListe kZyklus = {{20, 21, 0}, {21, 20, 0}, {30, 30, 0}, {7, -1, 0}};

const char* const kTiefe = "Keine Berechtigung: Dieser Abschnitt passt dort nicht hinein - die maximale "
                           "Schachtelungstiefe beträgt 3 Ebenen.";
const char* const kEigenerUnterabschnitt =
    "Keine Berechtigung: Ein Abschnitt kann keinem seiner eigenen Unterabschnitte untergeordnet werden.";
const char* const kFuehrungVerschieben =
    "Keine Berechtigung: Die Einsatzleitung und Abschnitte neben der Einsatzleitung können keinem Abschnitt "
    "untergeordnet werden. Nimm dazu erst die Anzeige neben der Einsatzleitung weg.";
const char* const kFuehrungAufnehmen = "Keine Berechtigung: Die Einsatzleitung und Abschnitte neben der "
                                       "Einsatzleitung können keine Unterabschnitte aufnehmen.";
} // namespace

TEST(AbschnittHierarchie, LevelsDepthsAndAncestors) {
    struct {
        const TAbschnittKnotenListe* Liste;
        int ID, Ebene, Tiefe;
    } cases[] = {
        {&kBaum, 1, 0, 2},          {&kBaum, 2, 1, 1},          {&kBaum, 3, 2, 0},
        {&kBaum, 5, 0, 1},          {&kBaum, 99, 0, 0},         {&kZyklus, 20, INT_MAX, 1},
        {&kZyklus, 21, INT_MAX, 1}, {&kZyklus, 30, INT_MAX, 0}, {&kZyklus, 7, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(GetAbschnittEbene(*c.Liste, c.ID), c.Ebene) << c.ID;
        EXPECT_EQ(GetUnterbaumTiefe(*c.Liste, c.ID), c.Tiefe) << c.ID;
    }
    // A parent that is no open sector of the list counts as top level.
    EXPECT_EQ(GetAbschnittEbene({{8, 77, 0}}, 8), 0);
    // Creation does not limit depth: a fifth level is read as it stands.
    EXPECT_EQ(GetAbschnittEbene({{1, -1, 0}, {2, 1, 0}, {3, 2, 0}, {4, 3, 0}, {5, 4, 0}}, 5), 4);

    EXPECT_TRUE(IsVorfahr(kBaum, 1, 3));
    EXPECT_TRUE(IsVorfahr(kBaum, 2, 3));
    EXPECT_FALSE(IsVorfahr(kBaum, 3, 1));
    EXPECT_FALSE(IsVorfahr(kBaum, 3, 3));
    EXPECT_FALSE(IsVorfahr(kBaum, 1, 99));
    EXPECT_FALSE(IsVorfahr(kBaum, 5, 3));
    EXPECT_TRUE(IsVorfahr(kZyklus, 20, 21));
    EXPECT_FALSE(IsVorfahr(kZyklus, 7, 20)); // ends although the walk never leaves the cycle

    TAbschnittKnoten k;
    EXPECT_TRUE(FindAbschnittKnoten(kBaum, 10, k));
    EXPECT_EQ(k.Einsatzleitung, 1);
    EXPECT_FALSE(FindAbschnittKnoten(kBaum, 99, k));
    EXPECT_EQ(k.ID, 0);
    EXPECT_EQ(k.Parent, -1);
    EXPECT_TRUE(IsNormalerAbschnitt(0));
    EXPECT_FALSE(IsNormalerAbschnitt(2));
}

TEST(AbschnittHierarchie, FitsIntoThreeLevels) {
    struct {
        int Ebene, Tiefe;
        bool Passt;
    } cases[] = {{0, 0, true},        {0, 1, true},       {0, 2, false},  {1, 0, true},
                 {1, 1, false},       {2, 0, false},      {-1, 0, false}, {INT_MAX, 0, false},
                 {0, INT_MAX, false}, {1, INT_MAX, false}};
    for (auto& c : cases) EXPECT_EQ(PasstInMaxTiefe(c.Ebene, c.Tiefe), c.Passt) << c.Ebene << " " << c.Tiefe;
}

TEST(AbschnittHierarchie, Moves) {
    struct {
        const TAbschnittKnotenListe* Liste;
        int ID, Parent, Art;
        std::string Meldung;
    } cases[] = {
        {&kBaum, 3, 4, 0, ""},     // C under B's sibling at level 1
        {&kBaum, 3, -1, 0, ""},    // to top level
        {&kBaum, 3, 2, 0, ""},     // its own parent
        {&kBaum, 5, 3, 0, kTiefe}, // a sector with children under C
        {&kBaum, 5, 2, 0, kTiefe}, // ... under B: 1 + 1 + 1 levels below the top
        {&kBaum, 5, 7, 0, ""},     // ... under a top-level sector
        {&kBaum, 1, 3, 0, kEigenerUnterabschnitt},
        {&kBaum, 1, 2, 0, kEigenerUnterabschnitt},
        {&kBaum, 10, -1, 1, ""}, // the command to top level
        {&kBaum, 10, 1, 1, kFuehrungVerschieben},
        {&kBaum, 11, 7, 2, kFuehrungVerschieben},
        {&kBaum, 7, 10, 0, kFuehrungAufnehmen},
        {&kBaum, 7, 11, 0, kFuehrungAufnehmen},
        {&kBaum, 7, 7, 0, "Keine Berechtigung: Ein Abschnitt kann nicht sich selbst untergeordnet werden."},
        {&kBaum, 7, 99, 0, "Keine Berechtigung: Es gibt in diesem Einsatz keinen Abschnitt mit der ID 99."},
        {&kBaum, 99, 1, 0, "Keine Berechtigung: Es konnte kein Abschnitt mit der ID 99 gefunden werden."},
        {&kZyklus, 7, 20, 0, kTiefe},
        {&kZyklus, 7, 30, 0, kTiefe},
        {&kZyklus, 20, 7, 0, ""},
        {&kZyklus, 20, 21, 0, ""}, // its current parent
    };
    for (auto& c : cases)
        EXPECT_EQ(CheckAbschnittVerschieben(*c.Liste, c.ID, c.Parent, c.Art), c.Meldung)
            << c.ID << " -> " << c.Parent;
}

TEST(AbschnittHierarchie, CommandKinds) {
    const std::string kSchonEL =
        "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung festgelegt";
    const std::string kMitKindern = "Keine Berechtigung: Ein Abschnitt mit Unterabschnitten kann nicht neben "
                                    "der Einsatzleitung angezeigt werden";
    const std::string kUnter =
        "Keine Berechtigung: Ein Unterabschnitt kann nicht neben der Einsatzleitung angezeigt werden.";
    struct {
        int ID, Parent, Art;
        std::string Meldung;
    } cases[] = {
        {7, -1, 1, kSchonEL},
        {10, -1, 1, ""}, // the command itself
        {7, -1, 2, ""},
        {1, -1, 2, kMitKindern},
        {3, 2, 2, kUnter},
        {11, 2, 2, ""}, // already beside the command, whatever its parent
        {3, 2, 0, ""},
        {99, -1, 1, kSchonEL},
        {7, -1, 3, "Ungültiger Aufruf: 3 ist kein zulässiger Wert für die Einsatzleitung"},
        {7, -1, -1, "Ungültiger Aufruf: -1 ist kein zulässiger Wert für die Einsatzleitung"},
    };
    for (auto& c : cases)
        EXPECT_EQ(CheckAbschnittEinsatzleitung(kBaum, c.ID, c.Parent, c.Art), c.Meldung) << c.ID;
    // A list without a command sector (a closed one is not in the list) takes one.
    EXPECT_EQ(CheckAbschnittEinsatzleitung(kZyklus, 7, -1, 1), "");
}
