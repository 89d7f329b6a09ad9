// The communication plans: the model and layout of version 2 on computed geometry (fixed-advance text
// measure), its PDF through /report/kommplanv2, and the multi-page plan of version 1.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "dokumente/kommplan.h"
#include "dokumente/kommplanv2.h"
#include "support/einsatzenv.h"
#include "support/pdftext.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {

// Every character as wide as half the point size; lines twice the point size high.
class TFixedMeasure : public TKPTextMeasure {
public:
    // Multiplies before the integer division, so rounding happens once for the whole text: "Alpha"
    // at size 11 is 5 * 11 / 2 = 27, not 5 * 5 = 25. The third argument is ignored, so the pinned
    // geometry below does not depend on it.
    int TextWidth(const std::string& text, int sizePt, bool) override {
        return int(Utf8Length(text)) * sizePt / 2;
    }
    int LineHeight(int sizePt, bool) override { return 2 * sizePt; }
};

// Inserts one sector and returns its ID, which later calls pass on as parent. The parent and
// leitung arguments are spliced into the statement as SQL text, which is why they are strings and
// default to "NULL"; the other values are bound. In these tests leitung "1" marks the row that
// becomes the root of the plan, and "2" marks a side command.
int AddSector(int einsatz, const std::string& name, const std::string& parent = "NULL",
              const std::string& leitung = "NULL", const std::string& kanal = "",
              const std::string& lst = "") {
    auto conn = TestConnection();
    TQuery q(*conn,
             "INSERT INTO einsatzabschnitte (EINSATZNUMMER, BEZEICHNUNG, PARENT, EINSATZLEITUNG, KANAL, "
             "LST_NAME, RUFNAME) VALUES (:E, :B, " +
                 parent + ", " + leitung + ", :K, :L, :R) RETURNING ID");
    q.ParamByName("E").SetInteger(einsatz);
    q.ParamByName("B").SetString(name);
    q.ParamByName("K").SetString(kanal);
    q.ParamByName("L").SetString(lst);
    q.ParamByName("R").SetString("");
    // Open instead of a plain execute, because RETURNING makes the INSERT deliver a row holding
    // the new ID.
    q.Open();
    return q.Field(0).AsInteger();
}

// The values go into the script as literals, so a call sign or type must not contain a single
// quote. An empty typ is stored as NULL, which the plan later counts as "ohne Typ".
void AddUnit(int einsatz, const std::string& rufname, int abschnitt, const std::string& typ) {
    ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER, ABSCHNITT, TYP) VALUES ('" + rufname +
               "', " + std::to_string(einsatz) + ", '" + std::to_string(abschnitt) + "', " +
               (typ.empty() ? std::string("NULL") : "'" + typ + "'") + ");");
}

// Returns the first node with this name, or null. The plan keeps ownership, so the pointer is good
// only as long as the plan's nodes live. Most callers dereference the result directly, so the name
// must exist and be unique within the test.
TKPNode* Node(TKommPlanV2& plan, const std::string& name) {
    for (auto& n : plan.FNodes)
        if (n->Bezeichnung == name) return n.get();
    return nullptr;
}

// The order of the members matters: Conn is initialised first because Plan takes its raw pointer,
// and it is destroyed last, so the connection outlives the plan that uses it.
struct TPlan {
    std::unique_ptr<TDBConnection> Conn = TestConnection();
    TKommPlanV2 Plan{Conn.get(), false};
};

} // namespace

TEST(KommPlanV2, LayoutOfASmallTree) {
    TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    const int el = AddSector(e, "EL", "NULL", "1");
    AddSector(e, "A", std::to_string(el));
    // B has no parent at all, A names the command row. Both must end up as children of the root,
    // which gives the two slots and the single level below it.
    AddSector(e, "B");
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    TFixedMeasure m;
    // 1122 x 794 is A4 landscape at 96 units per inch: 841.89 pt * 96 / 72 is about 1122, and
    // 595.28 pt gives about 794.
    p.Plan.Layout(m, 1122, 794);
    auto& k = p.Plan;
    EXPECT_EQ(k.FSlots, 2);
    EXPECT_EQ(k.FMaxEbene, 1);
    EXPECT_EQ(k.FRoot->Bezeichnung, "Einsatzleitung");
    // The leaves sit at positions 0 and 1 and the root halfway between them.
    EXPECT_DOUBLE_EQ(k.FRoot->XPos, 0.5);
    // The tree is centred: two slots of 263 make 526, which leaves 298 on either side of the 1122
    // wide page. A box's centre is FTreeLeft + (XPos + 0.5) * FSlotW, so 429.5 for A, 561 for the
    // root and 692.5 for B.
    EXPECT_DOUBLE_EQ(k.FSlotW, 263);
    EXPECT_EQ(k.FTreeLeft, 298);
    // Of the 263 in a slot, 48 stay free beside the box. Between A and B only 47 appear (538 to
    // 585), because their two centres round in opposite directions.
    EXPECT_EQ(k.FBoxW, 215);
    EXPECT_DOUBLE_EQ(k.FScale, 1);
    EXPECT_EQ(k.FGapY, 130);
    EXPECT_EQ(k.FRowH, (std::vector<int>{62, 46}));
    // The second row starts below the first one and the gap: 158 + 62 + 130 = 350.
    EXPECT_EQ(k.FRowTop, (std::vector<int>{158, 350}));
    // centres 429.5 and 692.5 go to the even neighbours
    const TKPRect a = Node(k, "A")->BoxRect, b = Node(k, "B")->BoxRect, r = k.FRoot->BoxRect;
    EXPECT_EQ((std::vector<int>{a.Left, a.Top, a.Right, a.Bottom}), (std::vector<int>{323, 350, 538, 396}));
    EXPECT_EQ((std::vector<int>{b.Left, b.Top, b.Right, b.Bottom}), (std::vector<int>{585, 350, 800, 396}));
    EXPECT_EQ((std::vector<int>{r.Left, r.Top, r.Right, r.Bottom}), (std::vector<int>{454, 158, 669, 220}));
    // Without units the head is the whole box, so both values equal the row heights above.
    EXPECT_EQ(k.FRoot->HKopf, 62);
    EXPECT_EQ(Node(k, "A")->HKopf, 46);
}

// Builds one incident holding each kind of odd parent reference and checks where every sector
// lands. Only T and U form an ordinary parent and child, as the contrast to the broken ones.
TEST(KommPlanV2, ParentRule) {
    TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1");
    const int x = AddSector(e, "X");
    const int y = AddSector(e, "Y", std::to_string(x));
    // The loop can only be closed afterwards: Y needs the ID of X when it is inserted, so X gets Y
    // as its parent in a second step.
    ExecScript("UPDATE einsatzabschnitte SET PARENT = " + std::to_string(y) +
               " WHERE ID = " + std::to_string(x) + ";");
    // S is a side command and therefore no node of the tree. Its child C names an existing row,
    // yet has nothing to hang under there.
    const int s = AddSector(e, "S", "-1", "2");
    AddSector(e, "C", std::to_string(s));
    AddSector(e, "Z", "999999");
    const int self = AddSector(e, "Selbst");
    ExecScript("UPDATE einsatzabschnitte SET PARENT = ID WHERE ID = " + std::to_string(self) + ";");
    const int t = AddSector(e, "T");
    AddSector(e, "U", std::to_string(t));
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), "Zweite Zeile"));
    auto& k = p.Plan;
    EXPECT_EQ(k.FHeader, "Zweite Zeile");
    // The expected order is by name and not by insertion: C was inserted after X and Y, but comes
    // first.
    std::vector<std::string> underRoot;
    for (auto* c : k.FRoot->Kinder) underRoot.push_back(c->Bezeichnung);
    // the loop X <-> Y, the side command's child, an unknown parent and a box naming itself hang under the
    // root
    EXPECT_EQ(underRoot, (std::vector<std::string>{"C", "Selbst", "T", "X", "Y", "Z"}));
    ASSERT_EQ(k.FNebenEL.size(), 1u);
    EXPECT_EQ(k.FNebenEL[0]->Bezeichnung, "S");
    ASSERT_EQ(Node(k, "T")->Kinder.size(), 1u);
    EXPECT_EQ(Node(k, "U")->Ebene, 2);
    // Slots are counted by leaves: C, Selbst, U, X, Y and Z. T takes none of its own, since it
    // stands above its only child U.
    EXPECT_EQ(k.FSlots, 6);
}

// Laden reports false in three cases: an incident without sectors, one that has only its command,
// and a blank incident number. This is why the other tests add at least one ordinary sector before
// they ask for a layout.
TEST(KommPlanV2, NothingToDraw) {
    TEinsatzEnv::Get();
    TPlan p;
    const int empty = TEinsatzEnv::NewEinsatz();
    EXPECT_FALSE(p.Plan.Laden(std::to_string(empty), ""));
    const int onlyEL = TEinsatzEnv::NewEinsatz();
    AddSector(onlyEL, "EL", "NULL", "1");
    EXPECT_FALSE(p.Plan.Laden(std::to_string(onlyEL), ""));
    EXPECT_FALSE(p.Plan.Laden("  ", ""));
}

// A stored sector symbol that is no symbol text takes no room beside the name, and the log names it.
TEST(KommPlanV2, AnUnreadableSymbolLeavesNoGap) {
    auto& env = TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    const int el = AddSector(e, "EL", "NULL", "1");
    const int a = AddSector(e, "Abschnitt Nord", std::to_string(el));
    ExecScript("UPDATE einsatzabschnitte SET TAKTZEICHEN = 'VYXTZ_%%kein Zeichen%%' WHERE ID = " +
               std::to_string(a));
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    TFixedMeasure m;
    p.Plan.Layout(m, 1122, 794);
    TKPNode* nord = Node(p.Plan, "Abschnitt Nord");
    // Stops the test here if the sector is missing, since the next lines dereference the node.
    ASSERT_NE(nord, nullptr);
    // Has to come after Layout, because the width of the box that is passed in is only computed
    // there.
    EXPECT_EQ(p.Plan.SymbolWidth(*nord, nord->BoxRect.Width()), 0);
    EXPECT_NE(
        env.Server().LogText().find("Kommunikationsplan: Das taktische Zeichen des Abschnitts \"Abschnitt "
                                    "Nord\" ist nicht lesbar: VYXTZ_%%kein Zeichen%%"),
        std::string::npos);
    // the root keeps its readable symbol
    EXPECT_GT(p.Plan.SymbolWidth(*p.Plan.FRoot, p.Plan.FRoot->BoxRect.Width()), 0);
}

// Fixes the border between the two ways of listing units: ten are still listed one by one, eleven
// are summed up by type.
TEST(KommPlanV2, UnitsByCallSignOrByType) {
    TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1", "", "ILS Mitte");
    const int zehn = AddSector(e, "Zehn");
    const int elf = AddSector(e, "Elf");
    // Starting at 10 keeps every number at two digits, so sorting as text and sorting by number
    // agree. The incident number at the end keeps the call signs apart from those of other
    // incidents.
    for (int i = 0; i < 10; ++i)
        AddUnit(e, "Z " + std::to_string(10 + i) + "-" + std::to_string(e), zehn, "LF");
    // Six units of type LF and five without a type, which must come out as "6x LF" and "5x ohne
    // Typ".
    for (int i = 0; i < 11; ++i)
        AddUnit(e, "E " + std::to_string(10 + i) + "-" + std::to_string(e), elf, i < 6 ? "LF" : "");
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    auto* z = Node(p.Plan, "Zehn");
    auto* l = Node(p.Plan, "Elf");
    EXPECT_FALSE(z->EMNachTyp);
    ASSERT_EQ(z->EMittel.size(), 10u);
    EXPECT_EQ(z->EMittel[0], "Z 10-" + std::to_string(e));
    EXPECT_TRUE(l->EMNachTyp);
    EXPECT_EQ(l->EMittel, (std::vector<std::string>{"6x LF", "5x ohne Typ"}));
    // FLst comes from the LST_NAME stored with the command row; it is asserted first because the
    // next line dereferences it.
    ASSERT_NE(p.Plan.FLst, nullptr);
    EXPECT_EQ(p.Plan.FLst->Leiter, "ILS Mitte");
    // without units the bands stay empty
    TPlan q;
    // Must be set before Laden, because the unit lists are filled while loading.
    q.Plan.ZeigeEinsatzmittel = false;
    ASSERT_TRUE(q.Plan.Laden(std::to_string(e), ""));
    EXPECT_TRUE(Node(q.Plan, "Elf")->EMittel.empty());
}

// Forty leaves on a page 1122 wide would get about 28 each. The box width stops at 44 instead of
// following that down, and the scale stops at 0.35, well above the ratio of 44 to the 215 of the
// small tree.
TEST(KommPlanV2, ManyLeavesShrinkToTheFloor) {
    TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1");
    // Numbers from 100 on have three digits each, so the order by name is the order of creation.
    for (int i = 0; i < 40; ++i) AddSector(e, "Abschnitt " + std::to_string(100 + i));
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    TFixedMeasure m;
    p.Plan.Layout(m, 1122, 794);
    EXPECT_EQ(p.Plan.FSlots, 40);
    EXPECT_EQ(p.Plan.FBoxW, 44);
    EXPECT_DOUBLE_EQ(p.Plan.FScale, 0.35);
}

TEST(KommPlanV2, SideCommandsThatDoNotFitAreLeftOut) {
    TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1");
    // The ordinary sector is needed for Laden to succeed; a command with side commands alone is
    // not what is tested here.
    AddSector(e, "A");
    for (int i = 0; i < 13; ++i) AddSector(e, "Neben " + std::to_string(10 + i), "NULL", "2");
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    TFixedMeasure m;
    p.Plan.Layout(m, 1122, 794);
    int placed = 0;
    // A side command that found no room stays in FNebenEL with an empty rectangle, so counting the
    // filled ones gives the number drawn.
    for (auto* s : p.Plan.FNebenEL) placed += s->BoxRect.Empty() ? 0 : 1;
    // Only the range is pinned, not the number: some must fit and some must not, whatever the
    // exact widths are.
    EXPECT_GT(placed, 0);
    EXPECT_LT(placed, 13);
    // placed in load order, side by side right of the command box
    for (int i = 0; i < placed; ++i) {
        EXPECT_FALSE(p.Plan.FNebenEL[i]->BoxRect.Empty());
        EXPECT_GE(p.Plan.FNebenEL[i]->BoxRect.Left, p.Plan.FRoot->BoxRect.Right + p.Plan.ColumnGap());
    }
    EXPECT_NE(TEinsatzEnv::Get().Server().LogText().find("Nebeneinsatzleitungen passen nicht auf die Seite"),
              std::string::npos);
}

// Calls the text helpers directly with the fixed measure, so each limit can be worked out by hand:
// at size 10 a character is 5 wide, at size 11 it is 5.5, rounded down over the whole text.
TEST(KommPlanV2, TextRules) {
    TFixedMeasure m;
    int dropped = 0;
    // every word alone is 5 or 4 characters of 5.5 units: two lines stay, the third word goes
    EXPECT_EQ(TKommPlanV2::WrapText(m, "  Alpha   Beta Gamma ", 30, 2, 11, true, &dropped),
              (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(dropped, 1);
    // Blank text gives no line at all, not one empty line. The counter for dropped words may be
    // left out.
    EXPECT_TRUE(TKommPlanV2::WrapText(m, "   ", 30, 2, 11, true).empty());
    // The whole text is 8 * 10 / 2 = 40 wide and fits into 100, so it stays on one line although
    // two are allowed.
    EXPECT_EQ(TKommPlanV2::WrapText(m, "ab cd ef", 100, 2, 10, false),
              (std::vector<std::string>{"ab cd ef"}));
    // 25 has room for five characters, and the dot takes one of them, which leaves four letters.
    EXPECT_EQ(TKommPlanV2::ShortenText(m, "Abcdefgh", 25, 10, false), "Abcd.");
    // Exactly as wide as the limit, 8 * 5 = 40, still counts as fitting.
    EXPECT_EQ(TKommPlanV2::ShortenText(m, "Abcdefgh", 40, 10, false), "Abcdefgh");
    // A width of 0 means no limit; the text comes back whole.
    EXPECT_EQ(TKommPlanV2::ShortenText(m, "Abcdefgh", 0, 10, false), "Abcdefgh");
    // At least one letter is kept before the dot, even though "A." is 10 wide and only 1 is
    // allowed.
    EXPECT_EQ(TKommPlanV2::ShortenText(m, "Ab", 1, 10, false), "A.");
}

TEST(KommPlanV2, FormatsAndSwitches) {
    const std::pair<std::string, TKommPlanFormat> formats[] = {
        {"a4", TKommPlanFormat::kpfA4}, {" A3 ", TKommPlanFormat::kpfA3}, {"A2", TKommPlanFormat::kpfA2}};
    // Case and surrounding blanks do not matter for the format.
    for (const auto& [text, f] : formats) {
        TKommPlanFormat got;
        EXPECT_TRUE(ParseKommPlanFormat(text, got)) << text;
        EXPECT_EQ(got, f) << text;
    }
    // Starts with A2 so that the A4 found afterwards proves that a failed parse overwrites the
    // output with the fallback.
    TKommPlanFormat got = TKommPlanFormat::kpfA2;
    EXPECT_FALSE(ParseKommPlanFormat("a5", got));
    EXPECT_EQ(got, TKommPlanFormat::kpfA4);
    // Up to five sectors fit the small sheet, the sixth switches to A3. The route test below sees
    // the same border.
    EXPECT_EQ(DefaultKommPlanFormat(5), TKommPlanFormat::kpfA4);
    EXPECT_EQ(DefaultKommPlanFormat(6), TKommPlanFormat::kpfA3);
    const std::pair<std::string, bool> bools[] = {{"1", true},         {"True", true},   {" ja ", true},
                                                  {"0", false},        {"FALSE", false}, {"nein", false},
                                                  {"vielleicht", true}};
    // The default passed in is true, so the false rows show that the text is really read, while
    // "vielleicht" shows that an unknown word yields the default.
    for (const auto& [text, b] : bools) EXPECT_EQ(ParseBoolParam(text, true), b) << text;
}

// Compares the drawn PDF with a layout computed here a second time from the same database rows,
// then checks the parameters for units and paper format.
TEST(KommPlanV2, PdfThroughTheRoute) {
    auto& env = TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    const int el = AddSector(e, "EL", "NULL", "1", "Kanal EL");
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(AddSector(e, "Bereich" + std::to_string(i), std::to_string(el)));
    AddUnit(e, "Florian 1-" + std::to_string(e), ids[0], "LF");
    auto r = env.Get("/report/kommplanv2?einsatznummer=" + std::to_string(e), env.Meier());
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 200);
    if (const char* dir = std::getenv("VYX_TEST_PDFS"))
        WriteFileBytes(std::string(dir) + "/kommplanv2.pdf", r.Body);
    auto pages = PdfPages(r.Body);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].Width, 841.89, 0.5); // A4 landscape: five sectors besides the command
    EXPECT_NEAR(pages[0].Height, 595.28, 0.5);
    // every box's name lies inside its box
    TPlan p;
    ASSERT_TRUE(p.Plan.Laden(std::to_string(e), ""));
    auto measure = NewPangoTextMeasure();
    // Uses the Pango measure instead of the fixed one, so that box sizes follow real text widths.
    // The height is 793 because 595.28 / 0.75 = 793.7 is cut off.
    p.Plan.Layout(*measure, 1122, 793);
    auto words = PdfWords(r.Body);
    for (int i = 0; i < 5; ++i) {
        const std::string name = "Bereich" + std::to_string(i);
        const TKPRect box = Node(p.Plan, name)->BoxRect;
        auto w = std::find_if(words.begin(), words.end(), [&](const TPdfWord& w) { return w.Text == name; });
        ASSERT_NE(w, words.end()) << name;
        // The layout counts 96 units per inch and the PDF 72 points, hence the factor 0.75; a box
        // edge at 400 stands at 300 pt. One point of tolerance absorbs the rounding.
        EXPECT_GE(w->XMin, box.Left * 0.75 - 1) << name;
        EXPECT_LE(w->XMax, box.Right * 0.75 + 1) << name;
        EXPECT_GE(w->YMin, box.Top * 0.75 - 1) << name;
        EXPECT_LE(w->YMax, box.Bottom * 0.75 + 1) << name;
    }
    const std::string text = PdfText(r.Body);
    for (const char* t :
         {"Kommunikationsplan", "Einsatzleitung", "<Kanal EL>", "Einsatzmittel", "Seite 1 / 1", "Stand: "})
        EXPECT_NE(text.find(t), std::string::npos) << t;
    // With the units switched off, their heading must vanish as well, not just the entries.
    auto hidden =
        env.Get("/report/kommplanv2?einsatzmittel=nein&einsatznummer=" + std::to_string(e), env.Meier());
    ASSERT_EQ(hidden.Status, 200);
    EXPECT_EQ(PdfText(hidden.Body).find("Einsatzmittel"), std::string::npos);
    // a sixth sector: A3; "a2" in capitals: A2; an unknown format follows the count
    AddSector(e, "Bereich5", std::to_string(el));
    // Each entry pairs an addition to the query with the expected page size in points. The first
    // and third rely on the six sectors, while "a4" shows that an explicit format wins over the
    // count.
    const std::pair<std::string, std::pair<double, double>> sizes[] = {{"", {1190.55, 841.89}},
                                                                       {"&format=A2", {1684, 1191}},
                                                                       {"&format=a5", {1190.55, 841.89}},
                                                                       {"&format=a4", {841.89, 595.28}}};
    for (const auto& [q, size] : sizes) {
        auto s = env.Get("/report/kommplanv2?einsatznummer=" + std::to_string(e) + q, env.Meier());
        ASSERT_EQ(s.Status, 200) << q;
        auto pg = PdfPages(s.Body);
        ASSERT_EQ(pg.size(), 1u) << q;
        EXPECT_NEAR(pg[0].Width, size.first, 1) << q;
        EXPECT_NEAR(pg[0].Height, size.second, 1) << q;
    }
}

// Three refusals with different answers: 400 for a number that is none, 404 as plain text for an
// incident without sectors, and 403 for a request without a login cookie.
TEST(KommPlanV2, RouteRefusals) {
    auto& env = TEinsatzEnv::Get();
    auto bad = env.Get("/report/kommplanv2?einsatznummer=abc", env.Meier());
    EXPECT_EQ(bad.Status, 400);
    EXPECT_NE(bad.Body.find("Ungültiger Aufruf: Einsatznummer nicht korrekt"), std::string::npos);
    const int e = TEinsatzEnv::NewEinsatz();
    auto none = env.Get("/report/kommplanv2?einsatznummer=" + std::to_string(e), env.Meier());
    EXPECT_EQ(none.Status, 404);
    EXPECT_EQ(none.Body, "Keine Abschnitte aktiv!");
    EXPECT_EQ(none.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(env.Get("/report/kommplanv2?einsatznummer=1", "").Status, 403);
}

// Each number in the input is the count of children of one section. A page has five slots, and a
// section needs as many as it has children, but at least one.
TEST(KommPlanV1, PageFilling) {
    auto sizes = [](const std::vector<std::vector<TKommPlanSlot>>& pages) {
        std::vector<size_t> n;
        for (auto& p : pages) n.push_back(p.size());
        return n;
    };
    EXPECT_EQ(sizes(KommPlanPages(std::vector<int>(11, 0))), (std::vector<size_t>{5, 5, 1}));
    const std::vector<int> two{0, 2};
    auto pages = KommPlanPages(two);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].size(), 2u);
    EXPECT_EQ(pages[0][1].Slot, 1);
    // The five slots lie 200 apart, at 160, 360, 560, 760 and 960, so the first slot gives 160.
    EXPECT_EQ(KommPlanSectionX(0, two, 0), 160);
    // the last section of a page sits at 960; its two children end in slot 4 (760 and 960)
    EXPECT_EQ(KommPlanSectionX(1, two, 1), 960);
    // a single section below the command box
    EXPECT_EQ(KommPlanSectionX(0, std::vector<int>{3}, 0), 560);
    // a section with six children fills a page alone
    EXPECT_EQ(sizes(KommPlanPages(std::vector<int>{0, 6, 0})), (std::vector<size_t>{1, 1, 1}));
}

// Twelve sections and three side commands must fill three pages, each with its own footer and the
// name of the control centre.
TEST(KommPlanV1, PdfOverSeveralPages) {
    auto& env = TEinsatzEnv::Get();
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1", "Kanal 1", "Leitstelle Nord");
    AddSector(e, "Neben 1", "NULL", "2");
    AddSector(e, "Neben 2", "NULL", "2");
    AddSector(e, "Neben 3", "NULL", "2");
    for (int i = 0; i < 11; ++i) AddSector(e, "Abschnitt " + std::string(1, char('A' + i)));
    // This name has 25 characters. It is printed as its first 22 and a dot, so the number at the
    // end disappears.
    AddSector(e, "Ein Abschnittsname mit 23", "NULL");
    auto r = env.Get("/report/kommplan?einsatznummer=" + std::to_string(e), env.Meier());
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 200);
    if (const char* dir = std::getenv("VYX_TEST_PDFS"))
        WriteFileBytes(std::string(dir) + "/kommplan.pdf", r.Body);
    auto pages = PdfPages(r.Body);
    ASSERT_EQ(pages.size(), 3u); // twelve sections: five, five, two
    auto texts = PdfPageTexts(r.Body);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NEAR(pages[i].Width, 841.89, 0.5);
        EXPECT_NE(texts[i].find("Seite " + std::to_string(i + 1) + " / 3"), std::string::npos) << i;
        EXPECT_NE(texts[i].find("Leitstelle Nord"), std::string::npos) << i;
        EXPECT_EQ(texts[i].find("Neben 3"), std::string::npos) << i; // a third side command is not drawn
    }
    EXPECT_NE(PdfText(r.Body).find("Ein Abschnittsname mit."), std::string::npos);
}

// Answers differently from /report/kommplanv2: a text that is no number and a number without an
// incident share status 500 and one message, and an incident with only its command gets status 200
// with an explanation as the body.
TEST(KommPlanV1, Refusals) {
    auto& env = TEinsatzEnv::Get();
    for (const char* nr : {"abc", "999999"}) {
        auto r = env.Get(std::string("/report/kommplan?einsatznummer=") + nr, env.Meier());
        EXPECT_EQ(r.Status, 500) << nr;
        EXPECT_NE(r.Body.find("Ungültige Einsatznummer"), std::string::npos) << nr;
    }
    const int e = TEinsatzEnv::NewEinsatz();
    AddSector(e, "EL", "NULL", "1");
    auto r = env.Get("/report/kommplan?einsatznummer=" + std::to_string(e), env.Meier());
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "Es wurden noch keine Abschnitte angelegt. Aus diesem Grund konnte kein "
                      "Kommunikationsverzeichnis erstellt werden.");
}

} // namespace vyx::test
