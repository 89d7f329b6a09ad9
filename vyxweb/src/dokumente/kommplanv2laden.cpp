// The communication plan's loading: the incident's open sectors, its command and dispatch centre as boxes.
#include "dokumente/kommplanv2.h"

#include <algorithm>
#include <stdexcept>

#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "lagekarte/tzgen.h"

namespace vyx {

namespace {

// Loads one incident's open sectors as boxes and links them into a tree under a single root, the
// incident command. Laden empties the old state, reads the sector rows, picks or makes the root,
// adds the dispatch box and the units, and hangs the remaining boxes under their parents last.
// Units and parents are found through FLookup, so the rows must be in before either step; a child
// can precede its parent in the name order. FNodes owns the boxes, the other members point into
// it. An empty id, "-1" and "0" mean no parent.
bool IsNoParent(const std::string& id) {
    return id.empty() || id == "-1" || id == "0";
}

const char* const kELSymbol =
    "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJFTCIgZm9udHNpemU9IjY1Ii8+";
const char* const kLstSymbol =
    "<stelledach iconbig=\"stelledach_oben\" text_person=\"LtS\" fgcolor=\"#000000\" bgcolor=\"#ffff00\" "
    "fontsize=\"80\">";

std::string Field(TQuery& q, const char* name) {
    TField& f = q.FieldByName(name);
    return f.IsNull() ? std::string() : f.AsString();
}

} // namespace

// --- loading ----------------------------------------------------------------------------------------------

TKPNode* TKommPlanV2::AddNode() {
    // The box sits behind a unique_ptr, so its address stays valid while FNodes grows; FLookup,
    // FNebenEL and Kinder keep plain pointers to it.
    FNodes.push_back(std::make_unique<TKPNode>());
    return FNodes.back().get();
}

bool TKommPlanV2::Laden(const std::string& einsatz, const std::string& zeile2) {
    // The plain pointers must go together with the boxes, or a second load would leave them
    // dangling.
    FNodes.clear();
    FLookup.clear();
    FNebenEL.clear();
    FRoot = FLst = nullptr;
    FLstName.clear();
    FLstKanal.clear();
    FHeader.clear();
    const std::string nr = Trim(einsatz);
    if (nr.empty()) return false;

    {
        TQuery q(*FDB, "SELECT ORT, ORTSTEIL, STICHWORT_KLARTEXT FROM EINSAETZE WHERE EINSATZNUMMER = :E");
        q.ParamByName("E").SetString(nr);
        q.Open();
        // The keyword is cut to 25 first so that a long one leaves room for the place: 25 + 3 + 40
        // + 1 + 20 makes 89, cut to 75.
        if (!q.Eof())
            FHeader = Utf8Copy(Utf8Copy(Field(q, "STICHWORT_KLARTEXT"), 25) + " - " + Field(q, "ORT") + " " +
                                   Field(q, "ORTSTEIL"),
                               75);
    }
    if (!Trim(zeile2).empty()) FHeader = zeile2;

    {
        // The name order decides the order of siblings and side commands from left to right, and
        // which of several command rows becomes the root.
        TQuery q(*FDB,
                 "SELECT ID, PARENT, BEZEICHNUNG, RUFNAME, KANAL, TELEFON, EAL, TAKTZEICHEN, EINSATZLEITUNG, "
                 "LST_NAME, LST_KANAL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :E AND CLOSE_TIME IS NULL "
                 "ORDER BY BEZEICHNUNG");
        q.ParamByName("E").SetString(nr);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            TKPNode* n = AddNode();
            n->ID = Field(q, "ID");
            n->ParentID = Trim(Field(q, "PARENT"));
            n->Bezeichnung = Field(q, "BEZEICHNUNG");
            n->Rufname = Field(q, "RUFNAME");
            n->Kanal = Field(q, "KANAL");
            n->Telefon = Field(q, "TELEFON");
            n->Leiter = Field(q, "EAL");
            n->Taktzeichen = Field(q, "TAKTZEICHEN");
            // A symbol that cannot be drawn takes no room beside the name.
            if (!Trim(n->Taktzeichen).empty() && !TZLesbar(n->Taktzeichen, FTZV2025)) {
                LogError("Kommunikationsplan: Das taktische Zeichen des Abschnitts \"" + n->Bezeichnung +
                         "\" ist nicht lesbar: " + Utf8Copy(n->Taktzeichen, 200));
                // If this row becomes the root, the blank is filled with kELSymbol below.
                n->Taktzeichen.clear();
            }
            const std::string el = Trim(Field(q, "EINSATZLEITUNG"));
            n->IstEL = el == "1";
            // A "2" row with a parent is not a side command; it stays an ordinary box in the tree.
            if (el == "2" && IsNoParent(n->ParentID)) {
                n->NebenEL = true;
                FNebenEL.push_back(n);
            }
            FLookup.emplace(n->ID, n);
            // The first "1" row wins and alone supplies the dispatch fields; later ones are hung
            // into the tree like other sectors.
            if (n->IstEL && !FRoot) {
                FRoot = n;
                n->Bezeichnung = "Einsatzleitung";
                FLstName = Field(q, "LST_NAME");
                FLstKanal = Field(q, "LST_KANAL");
            }
        }
    }
    if (FNodes.empty()) return false;
    if (!FRoot) {
        // This made-up root has no ID and is not in FLookup; boxes reach it as the default parent.
        FRoot = AddNode();
        FRoot->Bezeichnung = "Einsatzleitung";
        FRoot->IstEL = true;
    }
    if (Trim(FRoot->Taktzeichen).empty()) FRoot->Taktzeichen = kELSymbol;
    if (!Trim(FLstName).empty()) {
        FLst = AddNode();
        // Keeps the box out of the tree loop below. It is not in FNebenEL either, so Layout places
        // it separately.
        FLst->NebenEL = true;
        FLst->Bezeichnung = "Leitstelle";
        FLst->Leiter = FLstName;
        FLst->Kanal = FLstKanal;
        FLst->Taktzeichen = kLstSymbol;
    }

    if (ZeigeEinsatzmittel) {
        std::map<TKPNode*, int> counts;
        TQuery q(*FDB,
                 "SELECT RUFNAME, ABSCHNITT FROM EINSATZMITTEL WHERE EINSATZNUMMER = :E AND ABSCHNITT IS NOT "
                 "NULL ORDER BY RUFNAME");
        q.ParamByName("E").SetString(nr);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            const std::string a = Trim(Field(q, "ABSCHNITT"));
            if (a.empty() || a == "-1") continue;
            auto it = FLookup.find(a);
            if (it == FLookup.end()) continue;
            it->second->EMittel.push_back(Trim(Field(q, "RUFNAME")));
        }
        TQuery t(
            *FDB,
            "SELECT ABSCHNITT, CASE WHEN TRIM(COALESCE(TYP, '')) = '' THEN 'ohne Typ' ELSE TRIM(TYP) END "
            "AS EMTYP, COUNT(*) AS ANZAHL FROM EINSATZMITTEL WHERE EINSATZNUMMER = :E AND ABSCHNITT IS "
            "NOT NULL GROUP BY ABSCHNITT, EMTYP ORDER BY ABSCHNITT, ANZAHL DESC, EMTYP");
        t.ParamByName("E").SetString(nr);
        t.Open();
        for (; !t.Eof(); t.Next()) {
            auto it = FLookup.find(Trim(Field(t, "ABSCHNITT")));
            if (it == FLookup.end()) continue;
            TKPNode* n = it->second;
            // The size is tested on a box's first type row only, because the list is short after
            // the clear. With 12 units, 8 of type A and 4 of type B, the first row replaces the
            // names by "8x A" and the second appends "4x B".
            if (!n->EMNachTyp) {
                if (n->EMittel.size() <= 10) continue;
                n->EMNachTyp = true;
                n->EMittel.clear();
            }
            n->EMittel.push_back(Field(t, "ANZAHL") + "x " + Field(t, "EMTYP"));
        }
    }

    // The tree: every box but the root and the side boxes hangs under its parent.
    for (auto& up : FNodes) {
        TKPNode* n = up.get();
        if (n == FRoot || n->NebenEL) continue;
        // The root stays the parent when the named one is unknown, the box itself, a side command
        // or a descendant of the box.
        TKPNode* parent = FRoot;
        if (!IsNoParent(n->ParentID)) {
            auto it = FLookup.find(n->ParentID);
            TKPNode* p = it == FLookup.end() ? nullptr : it->second;
            if (p && p != n && !p->NebenEL) {
                bool loops = false;
                TKPNode* cur = p;
                // Walks up from the wanted parent; meeting n means a ring. If A and B name each
                // other, both end under the root. The step limit ends the walk in a ring that n is
                // not part of.
                for (size_t step = 0; step < FNodes.size(); ++step) {
                    if (cur == n) {
                        loops = true;
                        break;
                    }
                    if (IsNoParent(cur->ParentID)) break;
                    auto c = FLookup.find(cur->ParentID);
                    if (c == FLookup.end()) break;
                    cur = c->second;
                }
                if (cur == n) loops = true;
                if (!loops) parent = p;
            }
        }
        parent->Kinder.push_back(n);
    }
    FSlots = 0;
    FMaxEbene = 0;
    LayoutSlots(FRoot, 0, 0);
    // Layout divides by FSlots.
    FSlots = std::max(FSlots, 1);
    // A command box alone, or with just the dispatch centre, does not count as a plan.
    return !FRoot->Kinder.empty() || !FNebenEL.empty();
}

} // namespace vyx
