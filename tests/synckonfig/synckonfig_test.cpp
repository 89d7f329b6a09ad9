// VYXsync_Konfig against settings files in a temporary program folder and the test database: its pages
// under QT_QPA_PLATFORM=offscreen (and once more under Xvfb), every file checked byte for byte.
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "common/apischalter.h"
#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/textutil.h"
#include "support/qttest.h"
#include "support/recordingdialogs.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "tools/sync-konfig/frmeinsatz.h"
#include "tools/sync-konfig/frmmain.h"
#include "tools/sync-konfig/frmspalten.h"
#include "tools/sync-konfig/frmstammdaten.h"
#include "tools/sync-konfig/frmstart.h"

using namespace vyx;
using vyx::test::TTempDir;

namespace {

// The caller passes the whole password line, so one helper serves Passwort=... as well as
// Passwort_enc=.... All other values come from the test database. The text ends with a line break,
// so it can follow another section or be the entire file, and a test can build it again to compare
// bytes.
std::string DatabaseSection(const std::string& passwortZeile) {
    const TDatabaseOptions& o = test::TestDatabase();
    return "[Database]\r\nHostname=" + o.Hostname + "\r\nPort=" + std::to_string(o.Port) +
           "\r\nDatabase=" + o.Database + "\r\nUser=" + o.User + "\r\n" + passwortZeile +
           "\r\nCACertificate=" + o.CACertificate + "\r\n";
}

// Every column of a table as the catalogue lists them.
std::string AllColumns(const std::string& table) {
    // Declared before the query that runs on it, so it is destroyed after the query.
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = :t ORDER BY ORDINAL_POSITION");
    // Callers pass the name as the settings file spells it, such as STICHWORTE; the catalogue is
    // asked for stichworte. A name it does not know gives no rows and therefore an empty string.
    q.ParamByName("t") = LowerCase(table);
    q.Open();
    std::vector<std::string> r;
    for (; !q.Eof(); q.Next()) r.push_back(q.Field(0).AsString());
    return JoinStrings(r, ",");
}

// The columns of a table as the catalogue lists them, without date-time columns and the incident columns.
std::string SharedColumns(const std::string& table, std::initializer_list<const char*> secret = {}) {
    // Expected lists are worked out from the live catalogue instead of being typed in, so a new
    // column in the schema does not break the comparisons. The order is that of the table, which
    // the settings file has to match byte for byte.
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                    "DATABASE() AND TABLE_NAME = :t ORDER BY ORDINAL_POSITION");
    q.ParamByName("t") = LowerCase(table);
    q.Open();
    std::vector<std::string> r;
    for (; !q.Eof(); q.Next()) {
        const std::string name = q.Field(0).AsString();
        // DATA_TYPE holds the bare type name, so only datetime is left out and a timestamp column
        // stays. The three fixed names are compared exactly: EINSATZ is dropped, einsatz is kept.
        bool skip = q.Field(1).AsString() == "datetime" || name == "EINSATZNUMMER" || name == "EINSATZ" ||
                    name == "SYNC_IMPORTED";
        for (const char* s : secret) skip = skip || SameText(name, s);
        if (!skip) r.push_back(name);
    }
    return JoinStrings(r, ",");
}

// The name of the file's temporary copy is taken by a folder: every write of the settings file fails from
// now on (also for root).
void BlockWrites(const std::string& file) {
    // The process id in the name fits because the pages under test run in this same process. It
    // works once per file and test, as a second mkdir would find the folder already there. A
    // failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_EQ(::mkdir((file + ".tmp" + std::to_string(getpid())).c_str(), 0755), 0);
}

// Row order is kept, so comparing the result checks the order of the entries as well as their
// names.
std::vector<std::string> Items(QListWidget* l) {
    std::vector<std::string> r;
    for (int i = 0; i < l->count(); ++i) r.push_back(l->item(i)->text().toStdString());
    return r;
}

// Takes the first row whose text matches exactly. Without a match the selection stays as it was,
// which is why callers wrap the call in ASSERT_TRUE: the next click would otherwise act on another
// table.
bool Select(QListWidget* l, const std::string& text) {
    for (int i = 0; i < l->count(); ++i)
        if (l->item(i)->text().toStdString() == text) {
            l->setCurrentRow(i);
            return true;
        }
    return false;
}

// The caption has to match to the character, including the leading space and the & of the shortcut
// key. Callers click the result directly, so the caption must exist.
QPushButton* AddButton(Tfrmmain& main, const std::string& caption) {
    for (QPushButton* b : main.frmStammdaten->AddButtons)
        if (b->text().toStdString() == caption) return b;
    return nullptr;
}

// Built to show what saving must leave alone: a comment line, two sections the page does not edit,
// and Fotos, which is none of its sixteen keys. [Senden] lists Lagekarte before Helfer, against
// the order of the page, so a rewrite in page order would be noticed.
const char* const kApiIni = "; vom Hersteller\r\n"
                            "[Allgemein]\r\n"
                            "RueckMeldeweg=Funk\r\n"
                            "[Empfangen]\r\n"
                            "Einsaetze=0\r\n"
                            "Fotos=0\r\n"
                            "[Senden]\r\n"
                            "Lagekarte=0\r\n"
                            "Helfer=1\r\n"
                            "[Debug]\r\n"
                            "Level=1\r\n";

// Googletest builds a new fixture for each test, so every test starts with its own folder and an
// empty record of messages and questions. Tests that need other settings overwrite the files
// before they create TSyncKonfig.
class SyncKonfigProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is created, so this comes before
        // anything else.
        test::QtApp();
        // The [HTTP-Server] section in front is not edited by these pages; the byte comparisons
        // show that it survives each write.
        Dir.Write("vyxweb.ini",
                  "[HTTP-Server]\r\nPort=8443\r\n" +
                      DatabaseSection("Passwort_enc=" + DPAPIProtect(test::TestDatabase().Passwort)));
        Dir.Write("vyxapi.ini", kApiIni);
    }
    std::string Folder() const { return Dir.Path() + "/"; }

    TTempDir Dir;
    test::TRecordingDialogs Dialogs;
};

} // namespace

TEST_F(SyncKonfigProgram, StartPageSwitchesWriteAtOnce) {
    // Order matters: locals are destroyed in reverse, so the window goes first while the
    // configuration and the context it was given still exist.
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    // The text after << is evaluated only when the check fails, and then the list has a first
    // element.
    ASSERT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    EXPECT_EQ(main.windowTitle().toStdString(), "VYXsync Konfiguration");
    EXPECT_EQ(main.dockedform, (gui::TPage*)main.frmstart);
    EXPECT_EQ(main.btnGrundkonfiguration->text().toStdString(), " Grundkonfiguration");
    EXPECT_EQ(main.btnEinsatzaustausch->text().toStdString(), " Einsatzaustausch");
    EXPECT_EQ(main.btnStammdaten->text().toStdString(), " Stammdaten");
    // Counterpart to the test with the wrong password, where this timer runs and closes the
    // window.
    EXPECT_FALSE(main.closetimer->isActive());
    Tfrmstart* start = main.frmstart;
    EXPECT_EQ(start->cbEinsatzdaten->text().toStdString(), "Austausch aktiv");
    EXPECT_FALSE(start->cbEinsatzdaten->isChecked());
    EXPECT_FALSE(start->cbStammdaten->isChecked());
    test::Shot(&main, "synckonfig_start");

    // Taken from the file rather than typed in, since it contains the encrypted password. It ends
    // with a line break, so the additional \r\n expected below is the blank line in front of the
    // new [API] section.
    const std::string before = Dir.Read("vyxweb.ini");
    start->cbEinsatzdaten->click();
    EXPECT_EQ(Dir.Read("vyxweb.ini"), before + "\r\n[API]\r\nAktiv=1\r\n");
    // The section exists by now, so the key joins it directly below Aktiv=1, with no further blank
    // line or header.
    start->cbStammdaten->click();
    EXPECT_EQ(Dir.Read("vyxweb.ini"), before + "\r\n[API]\r\nAktiv=1\r\nStammDatenSync=1\r\n");
    // Switching off writes Aktiv=0 in place; the key is not removed and keeps its position above
    // StammDatenSync.
    start->cbEinsatzdaten->click();
    EXPECT_EQ(Dir.Read("vyxweb.ini"), before + "\r\n[API]\r\nAktiv=0\r\nStammDatenSync=1\r\n");
    EXPECT_TRUE(Dialogs.Errors.empty());

    // Shown again, the page reads the file.
    start->btnEinsatz->click();
    EXPECT_EQ(main.dockedform, (gui::TPage*)main.frmEinsatz);
    main.btnGrundkonfiguration->click();
    EXPECT_FALSE(start->cbEinsatzdaten->isChecked());
    EXPECT_TRUE(start->cbStammdaten->isChecked());
    start->btnStammdaten->click();
    EXPECT_EQ(main.dockedform, (gui::TPage*)main.frmStammdaten);

    // A settings file that cannot be written: the message, the switch shows the file's state, no change.
    const std::string written = Dir.Read("vyxweb.ini");
    BlockWrites(Dir.File("vyxweb.ini"));
    // The master data page is docked at this point, so the start page has to be brought back
    // first. The file says Aktiv=0, so the click tries to switch on, the write fails, and the box
    // must end up unchecked again.
    main.btnGrundkonfiguration->click();
    start->cbEinsatzdaten->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check.
    // Whatever the message adds after it is left open.
    EXPECT_EQ(
        Dialogs.Errors[0].rfind("INI-Datei " + Dir.File("vyxweb.ini") + " kann nicht geschrieben werden", 0),
        0u)
        << Dialogs.Errors[0];
    EXPECT_FALSE(start->cbEinsatzdaten->isChecked());
    EXPECT_EQ(Dir.Read("vyxweb.ini"), written);
}

// Sixteen kinds of data in two lists, one per direction, make the thirty-two keys. The test goes
// from what is shown to what is saved, then to showing the page again and to a failed write.
TEST_F(SyncKonfigProgram, IncidentDataPageWritesTheThirtyTwoKeys) {
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    main.btnEinsatzaustausch->click();
    TfrmEinsatz* page = main.frmEinsatz;
    ASSERT_EQ(main.dockedform, (gui::TPage*)page);
    ASSERT_EQ(page->clbEmpfang->count(), 16);
    ASSERT_EQ(page->clbSenden->count(), 16);
    EXPECT_EQ(page->clbEmpfang->item(0)->text().toStdString(), "Einsätze");
    EXPECT_EQ(page->clbEmpfang->item(9)->text().toStdString(),
              "Besatzungsstärken + Zuordnung zu Abschnitten");
    EXPECT_EQ(page->clbSenden->item(15)->text().toStdString(), "Lagekarte");
    EXPECT_EQ(page->btnSpeichern->text().toStdString(), "  Speichern");
    // A missing key shows the server's default (Helfer off, the rest on), so saving switches nothing off.
    std::vector<bool> empfangen = TfrmEinsatz::Zustaende(page->clbEmpfang);
    std::vector<bool> senden = TfrmEinsatz::Zustaende(page->clbSenden);
    for (size_t i = 0; i < 16; ++i) {
        const std::string key = kDatenarten[i].Key;
        // Only keys present in kApiIni differ from the default lookup: Einsaetze=0 when receiving,
        // Lagekarte=0 and Helfer=1 when sending. The other keys are missing from the file and must
        // show what ApiSchalterDefault returns.
        EXPECT_EQ(empfangen[i], key == "Einsaetze" ? false : ApiSchalterDefault("Empfangen", key)) << key;
        EXPECT_EQ(senden[i], key == "Lagekarte" ? false
                             : key == "Helfer"  ? true
                                                : ApiSchalterDefault("Senden", key))
            << key;
    }
    EXPECT_FALSE(empfangen[14]); // Helfer
    test::Shot(&main, "synckonfig_einsatz");

    // One box is switched on and two are switched off, across both lists, so a mix-up of rows or
    // of the two directions would show in the file.
    page->clbEmpfang->item(0)->setCheckState(Qt::Checked);    // Einsaetze
    page->clbEmpfang->item(13)->setCheckState(Qt::Unchecked); // Patienten
    page->clbSenden->item(3)->setCheckState(Qt::Unchecked);   // Verlauf
    page->btnSpeichern->click();
    EXPECT_TRUE(Dialogs.Errors.empty());
    // Saving this page successfully gives no message, unlike saving the columns of a table.
    EXPECT_TRUE(Dialogs.Infos.empty());
    // Keys already present keep their line and only change their value; missing ones are added at
    // the end of their section in list order, untouched defaults included. [Empfangen] had one of
    // the sixteen and gains fifteen, while [Senden] had two and gains fourteen. Fotos, the comment
    // line and the sections around them stay as they were.
    EXPECT_EQ(Dir.Read("vyxapi.ini"), "; vom Hersteller\r\n"
                                      "[Allgemein]\r\n"
                                      "RueckMeldeweg=Funk\r\n"
                                      "[Empfangen]\r\n"
                                      "Einsaetze=1\r\n"
                                      "Fotos=0\r\n"
                                      "Einsatzabschluss=1\r\n"
                                      "Rueckmeldungen=1\r\n"
                                      "Verlauf=1\r\n"
                                      "Massnahmen=1\r\n"
                                      "Abschnitte=1\r\n"
                                      "Ereignisse=1\r\n"
                                      "EMDisposition=1\r\n"
                                      "EMStatus=1\r\n"
                                      "EMBesEa=1\r\n"
                                      "EMPos=1\r\n"
                                      "Ressourcen=1\r\n"
                                      "Schaeden=1\r\n"
                                      "Patienten=0\r\n"
                                      "Helfer=0\r\n"
                                      "Lagekarte=1\r\n"
                                      "[Senden]\r\n"
                                      "Lagekarte=0\r\n"
                                      "Helfer=1\r\n"
                                      "Einsaetze=1\r\n"
                                      "Einsatzabschluss=1\r\n"
                                      "Rueckmeldungen=1\r\n"
                                      "Verlauf=0\r\n"
                                      "Massnahmen=1\r\n"
                                      "Abschnitte=1\r\n"
                                      "Ereignisse=1\r\n"
                                      "EMDisposition=1\r\n"
                                      "EMStatus=1\r\n"
                                      "EMBesEa=1\r\n"
                                      "EMPos=1\r\n"
                                      "Ressourcen=1\r\n"
                                      "Schaeden=1\r\n"
                                      "Patienten=1\r\n"
                                      "[Debug]\r\n"
                                      "Level=1\r\n");

    // Shown again, the lists are filled anew from the file.
    Dir.Write("vyxapi.ini", "[Senden]\nVerlauf=1\n");
    // The page is refilled when it is shown, so the test has to leave it and come back. A count of
    // still 16 proves that the old rows were cleared instead of being added to.
    main.btnGrundkonfiguration->click();
    main.btnEinsatzaustausch->click();
    EXPECT_EQ(page->clbEmpfang->count(), 16);
    // Verlauf was saved as 0 above and the new file says 1, so a checked box can only come from
    // reading the file again. Helfer is missing from it and falls back to off.
    EXPECT_EQ(page->clbSenden->item(3)->checkState(), Qt::Checked);
    EXPECT_EQ(page->clbEmpfang->item(14)->checkState(), Qt::Unchecked);

    // A file that cannot be written: the message and no change.
    BlockWrites(Dir.File("vyxapi.ini"));
    page->clbSenden->item(3)->setCheckState(Qt::Unchecked);
    page->btnSpeichern->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_NE(Dialogs.Errors[0].find("vyxapi.ini kann nicht geschrieben werden"), std::string::npos);
    EXPECT_EQ(Dir.Read("vyxapi.ini"), "[Senden]\nVerlauf=1\n");
}

TEST_F(SyncKonfigProgram, MasterDataPageSharesTablesWithTheirColumns) {
    // Two starting states that adding must treat differently: STICHWORTE has a short list of its
    // own, QUICKLINKS has a section with an empty one.
    Dir.Write("stammdatensync.ini", "[STICHWORTE]\r\nFelder=ID,STICHWORT\r\n[QUICKLINKS]\r\nFelder=\r\n");
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    main.btnStammdaten->click();
    TfrmStammdaten* page = main.frmStammdaten;
    ASSERT_EQ(page->AddButtons.size(), 19u);
    EXPECT_EQ(page->AddButtons[0]->text().toStdString(), " &Benutzeraccounts");
    EXPECT_EQ(page->AddButtons[18]->text().toStdString(), " Taktische Zeichen");
    EXPECT_EQ(Items(page->lbtables), (std::vector<std::string>{"STICHWORTE", "QUICKLINKS"}));

    // BENUTZER: never the password and second-factor columns.
    AddButton(main, " &Benutzeraccounts")->click();
    const std::string benutzer = SharedColumns(
        "BENUTZER", {"passwort", "RESETPASSWORD", "mfa_token", "mfa_typ", "mfa_last_step", "OIDC_KENNUNG"});
    // These three checks are aimed at the helper's result. Without them, a wrong filter in the
    // helper could agree with the same mistake in the program.
    EXPECT_NE(benutzer.find("BENUTZERNAME"), std::string::npos);
    EXPECT_EQ(benutzer.find("PASSWORT"), std::string::npos);
    EXPECT_EQ(benutzer.find("mfa_last_step"), std::string::npos);
    // Holds the complete file as it should look and is carried through the test: each step that
    // changes the file edits this string first, then compares everything.
    std::string expected =
        "[STICHWORTE]\r\nFelder=ID,STICHWORT\r\n[QUICKLINKS]\r\nFelder=\r\n\r\n[BENUTZER]\r\nFelder=" +
        benutzer + "\r\n";
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    // Units: without date-time columns and the incident columns; two tables from one button.
    AddButton(main, " Einsatzmittel")->click();
    AddButton(main, " &Funktionen")->click();
    const std::string em = SharedColumns("EINSATZMITTEL");
    // The commas around the list and the name make this a search for the whole column name. A
    // plain search for EINSATZ would also hit a longer name containing it, such as EINSATZNUMMER.
    EXPECT_EQ(("," + em + ",").find(",EINSATZ,"), std::string::npos);
    EXPECT_EQ(em.find("ZEITSTEMPEL"), std::string::npos);
    EXPECT_NE(em.find("RUFNAME"), std::string::npos);
    // (a new section is set off by a blank line)
    expected += "\r\n[EINSATZMITTEL]\r\nFelder=" + em +
                "\r\n\r\n[LF_FUNKTIONEN]\r\nFelder=" + SharedColumns("LF_FUNKTIONEN") +
                "\r\n\r\n[LF_BENUTZER_FUNKTIONEN]\r\nFelder=" + SharedColumns("LF_BENUTZER_FUNKTIONEN") +
                "\r\n";
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    // A table already shared keeps its (hand-edited) list; an empty list is filled.
    AddButton(main, " Stichworte")->click();
    AddButton(main, " Schnellzugriffe")->click();
    const std::string quicklinks = SharedColumns("QUICKLINKS");
    // Filling the empty list changes that one line where it stands; the section does not move to
    // the end. STICHWORTE was clicked too, and its line stays ID,STICHWORT.
    expected =
        ReplaceAll(expected, "[QUICKLINKS]\r\nFelder=\r\n", "[QUICKLINKS]\r\nFelder=" + quicklinks + "\r\n");
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    EXPECT_EQ(Items(page->lbtables),
              (std::vector<std::string>{"STICHWORTE", "QUICKLINKS", "BENUTZER", "EINSATZMITTEL",
                                        "LF_FUNKTIONEN", "LF_BENUTZER_FUNKTIONEN"}));
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    test::Shot(&main, "synckonfig_stammdaten");

    // Editing: a check box per column that may be shared, the shared ones checked.
    ASSERT_TRUE(Select(page->lbtables, "STICHWORTE"));
    std::vector<TSpaltenWahl> shown;
    int asked = 0;
    std::function<bool(TfrmSpalten&)> answer;
    // Stands in for the user at the column dialog: the return value is true for confirmed and
    // false for cancelled. The choices are copied before answer runs, so shown holds what the
    // dialog offered and not what the test changed. An empty answer counts as cancelled.
    page->SpaltenZeigen = [&](TfrmSpalten& d) {
        ++asked;
        shown = d.Wahl();
        return answer ? answer(d) : false;
    };
    answer = [&](TfrmSpalten& d) {
        // Shown only for the screenshot; the choice itself is made by Setze below.
        d.show();
        test::Shot(&d, "synckonfig_spalten");
        d.hide();
        EXPECT_TRUE(d.Setze("STICHWORT_KLARTEXT", true));
        return true;
    };
    page->btnBearbeiten->click();
    ASSERT_EQ(asked, 1);
    EXPECT_EQ(page->frmSpalten->windowTitle().toStdString(), "Felder bearbeiten");
    std::vector<std::string> checked, all;
    for (const TSpaltenWahl& w : shown) {
        all.push_back(w.Name);
        if (w.Freigegeben) checked.push_back(w.Name);
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"ID", "STICHWORT"}));
    EXPECT_EQ(JoinStrings(all, ","), AllColumns("STICHWORTE"));
    std::vector<std::string> now;
    // The saved list follows the order of the table's columns, not the order in which they were
    // checked, so the expected names are picked by walking through all columns.
    for (const std::string& n : all)
        if (n == "ID" || n == "STICHWORT" || n == "STICHWORT_KLARTEXT") now.push_back(n);
    // The line break in the pattern ties it to the complete list ID,STICHWORT, so a longer list
    // starting with the same names is not touched.
    expected = ReplaceAll(expected, "Felder=ID,STICHWORT\r\n", "Felder=" + JoinStrings(now, ",") + "\r\n");
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    EXPECT_EQ(Dialogs.Infos.back(), "Die freigegebenen Spalten der Tabelle STICHWORTE wurden gespeichert.");

    // BENUTZER: the list never offers a secret column.
    ASSERT_TRUE(Select(page->lbtables, "BENUTZER"));
    // Cancels the dialog, since only the columns on offer matter here; the file stays unchanged
    // for the cases that follow.
    answer = nullptr;
    page->btnBearbeiten->click();
    ASSERT_EQ(asked, 2);
    // Makes sure the loop has looked at a real list; with no columns at all, the checks for the
    // secret names would pass without testing anything.
    bool benutzername = false;
    for (const TSpaltenWahl& w : shown) {
        benutzername = benutzername || w.Name == "BENUTZERNAME";
        for (const char* secret :
             {"passwort", "RESETPASSWORD", "mfa_token", "mfa_typ", "mfa_last_step", "OIDC_KENNUNG"})
            EXPECT_FALSE(SameText(w.Name, secret)) << w.Name;
    }
    EXPECT_TRUE(benutzername);

    // Nothing checked is refused; cancelled or confirmed unchanged writes nothing and says nothing.
    struct {
        std::function<bool(TfrmSpalten&)> answer;
        std::string error;
    } refused[] = {
        {[](TfrmSpalten& d) {
             for (int i = 0; i < d.lbspalten->count(); ++i)
                 d.lbspalten->item(i)->setCheckState(Qt::Unchecked);
             return true;
         },
         "Für die Tabelle STICHWORTE ist keine Spalte angegeben. Die Felder wurden nicht geändert."},
        {[](TfrmSpalten& d) {
             d.Setze("ID", false);
             return false;
         },
         ""},
        {[](TfrmSpalten&) { return true; }, ""},
    };
    for (const auto& r : refused) {
        // Earlier steps left an info message behind, so the record is emptied to count only what
        // this case reports.
        Dialogs.Clear();
        answer = r.answer;
        ASSERT_TRUE(Select(page->lbtables, "STICHWORTE"));
        // a double-click edits too
        emit page->lbtables->itemDoubleClicked(page->lbtables->currentItem());
        EXPECT_EQ(Dialogs.Errors,
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
        EXPECT_TRUE(Dialogs.Infos.empty());
        EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    }
    // A column list written by hand is checked against the table's columns.
    for (const auto& [table, felder, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"STICHWORTE", "ID,GIBTSNICHT",
              "Die Spalte \"GIBTSNICHT\" gibt es in der Tabelle STICHWORTE nicht. Die Felder wurden nicht "
              "geändert."},
             {"BENUTZER", "ID,MFA_TOKEN",
              "Die Spalte \"MFA_TOKEN\" der Tabelle BENUTZER darf nicht freigegeben werden. Die Felder "
              "wurden nicht geändert."},
         }) {
        EXPECT_EQ(test::ErrorOf([&] { konfig.EditTable(table, felder); }), error);
        EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected);
    }

    // A table without a column list shows its columns unchecked; without a selection nothing is shown.
    Dialogs.Clear();
    Dir.Write("stammdatensync.ini", expected + "\r\n[HYDRANTEN]\r\nFelder=\r\n");
    // The file was changed behind the page's back while the page stayed open, so the list has to
    // be loaded by hand.
    page->LoadList();
    ASSERT_TRUE(Select(page->lbtables, "HYDRANTEN"));
    answer = nullptr;
    asked = 0;
    page->btnBearbeiten->click();
    ASSERT_EQ(asked, 1);
    // Keeps the loop below from passing on an empty list.
    EXPECT_FALSE(shown.empty());
    for (const TSpaltenWahl& w : shown) EXPECT_FALSE(w.Freigegeben) << w.Name;
    // Qt keeps the current row when the selection is cleared, so HYDRANTEN is still the current
    // item here. Both buttons must therefore go by the selection and do nothing, not even ask.
    page->lbtables->clearSelection();
    page->btnBearbeiten->click();
    page->btnEntfernen->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Dialogs.Questions.empty());
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected + "\r\n[HYDRANTEN]\r\nFelder=\r\n");

    // Removing asks first, then erases the selected table's section.
    ASSERT_TRUE(Select(page->lbtables, "EINSATZMITTEL"));
    // The recorded dialogs answer the question with no, and the file must stay the same; the same
    // click with yes then removes the section.
    Dialogs.Answer = false;
    page->btnEntfernen->click();
    ASSERT_EQ(Dialogs.Questions.size(), 1u);
    EXPECT_EQ(Dialogs.Questions[0], "Soll die Freigabe der Tabelle EINSATZMITTEL entfernt werden? "
                                    "Untergeordnete Systeme können ihre Daten dann nicht mehr abrufen.");
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected + "\r\n[HYDRANTEN]\r\nFelder=\r\n");
    Dialogs.Answer = true;
    page->btnEntfernen->click();
    // The pattern starts with the blank line in front of the header, so that goes together with
    // the section. One blank line remains between BENUTZER and LF_FUNKTIONEN, and not two.
    expected = ReplaceAll(expected, "\r\n[EINSATZMITTEL]\r\nFelder=" + em + "\r\n", "");
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), expected + "\r\n[HYDRANTEN]\r\nFelder=\r\n");
    EXPECT_EQ(Items(page->lbtables),
              (std::vector<std::string>{"STICHWORTE", "QUICKLINKS", "BENUTZER", "LF_FUNKTIONEN",
                                        "LF_BENUTZER_FUNKTIONEN", "HYDRANTEN"}));
}

TEST_F(SyncKonfigProgram, HandWrittenTablesReachNoStatementUnchecked) {
    // In MySQL a backtick ends a quoted name unless it is doubled. This section name contains one,
    // followed by a second statement, so quoting that merely wrapped the name would let the rest
    // run as SQL.
    Dir.Write("stammdatensync.ini", "[Gibts`; DROP TABLE benutzer; --]\r\nFelder=ID\r\n");
    TSyncKonfig konfig(Folder());
    // No window is created in this test, so the connection is opened here explicitly.
    konfig.Verbinden();
    // A table outside the buttons is not shared; a hand-written one is only quoted.
    EXPECT_EQ(test::ErrorOf([&] { konfig.AddTable2Freigabe("UHS"); }),
              "Ungültiger Aufruf: Die Tabelle UHS gehört nicht zu den Stammdaten");
    // The database's complaint about a missing table shows that the whole text was looked up as
    // one name. The count below confirms that benutzer still exists.
    std::string e = test::ErrorOf([&] { konfig.EditTable("Gibts`; DROP TABLE benutzer; --", "ID"); });
    EXPECT_NE(e.find("doesn't exist"), std::string::npos) << e;
    EXPECT_GE(
        test::CountRows("SELECT COUNT(*) AS N FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                        "AND TABLE_NAME = 'benutzer'"),
        1);
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), "[Gibts`; DROP TABLE benutzer; --]\r\nFelder=ID\r\n");
}

TEST_F(SyncKonfigProgram, ConnectionFailureEndsTheProgram) {
    // Replaces the file from SetUp before the configuration is created; everything but the
    // password is correct, so the server is reached and refuses the login.
    Dir.Write("vyxweb.ini", DatabaseSection("Passwort=falsch"));
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    // Checked only up to the server's Access denied, because the rest of its message depends on
    // user and host.
    EXPECT_EQ(Dialogs.Errors[0].rfind(
                  "Es konnte keine Verbindung zur Datenbank aufgebaut werden! Access denied", 0),
              0u)
        << Dialogs.Errors[0];
    EXPECT_EQ(main.dockedform, nullptr);
    EXPECT_TRUE(main.closetimer->isActive());
    EXPECT_EQ(main.closetimer->interval(), 500);
    // The timer fires only while events are processed, which qWaitFor does. Ten seconds is just
    // the upper limit; the wait ends as soon as the window is hidden, normally soon after the 500
    // ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !main.isVisible(); }, 10000));
    // The plain password stays where it was (this program converts nothing).
    EXPECT_EQ(Dir.Read("vyxweb.ini"), DatabaseSection("Passwort=falsch"));
}

TEST_F(SyncKonfigProgram, ForeignPasswordLeavesTheProgramOpen) {
    // Kept in a variable because the last check compares the file with exactly this text: the
    // unreadable password must not be replaced or removed.
    const std::string ini = DatabaseSection("Passwort_enc=" + test::ProtectedElsewhere("geheim"));
    Dir.Write("vyxweb.ini", ini);
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], kKennwortNichtLesbar);
    EXPECT_EQ(main.dockedform, nullptr);
    // The difference from a refused login: the message is shown, but the window stays open with no
    // page docked and the button for master data disabled.
    EXPECT_FALSE(main.closetimer->isActive());
    EXPECT_FALSE(main.btnStammdaten->isEnabled());
    EXPECT_TRUE(main.isVisible());
    EXPECT_FALSE(konfig.Verbunden());
    EXPECT_EQ(Dir.Read("vyxweb.ini"), ini);
}

// On a database of its own: a table whose columns are all left out, and a table that is missing.
TEST_F(SyncKonfigProgram, TablesWithoutSharedColumnsAndMissingTables) {
    TDatabaseOptions o = test::ScratchDatabase("sync");
    {
        // Same access as the ordinary test connection, with only the database changed. The block
        // limits this connection to the setup, before the program opens its own.
        TDBConfig c = test::TestDBConfig();
        c.Database = o.Database;
        auto conn = TDBConnection::Connect(c);
        // All columns of WACHEN fall under the exclusions, three by name and ZEIT by type, so its
        // list must come out empty. HYDRANTEN loses only ZEIT: einsatz differs in case and STAND
        // is a timestamp.
        conn->ExecDirect(
            "CREATE TABLE WACHEN (EINSATZNUMMER INT, EINSATZ INT, SYNC_IMPORTED INT, ZEIT DATETIME)");
        conn->ExecDirect("CREATE TABLE HYDRANTEN (ID INT, einsatz INT, STAND TIMESTAMP NULL, ZEIT DATETIME)");
    }
    Dir.Write("vyxweb.ini", "[Database]\nHostname=" + o.Hostname + "\nPort=" + std::to_string(o.Port) +
                                "\nDatabase=" + o.Database + "\nUser=" + o.User + "\nPasswort_enc=" +
                                DPAPIProtect(o.Passwort) + "\nCACertificate=" + o.CACertificate + "\n");
    TSyncKonfig konfig(Folder());
    TSyncContext context{konfig, Dialogs, {}};
    Tfrmmain main(context);
    main.show();
    main.btnStammdaten->click();
    ASSERT_TRUE(Dialogs.Errors.empty());
    AddButton(main, " Wachen")->click();
    // names are compared exactly; a time stamp is no date-time column
    AddButton(main, " Hydranten")->click();
    // No stammdatensync.ini existed before, so this also fixes the form of a new file: it starts
    // directly with the first header and uses plain \n, where the files with \r\n in the other
    // tests kept theirs.
    EXPECT_EQ(Dir.Read("stammdatensync.ini"), "[WACHEN]\nFelder=\n\n[HYDRANTEN]\nFelder=ID,einsatz,STAND\n");
    // a table without shared columns offers its columns unchecked; the next add fills it
    ASSERT_TRUE(Select(main.frmStammdaten->lbtables, "WACHEN"));
    std::vector<std::string> offered;
    main.frmStammdaten->SpaltenZeigen = [&](TfrmSpalten& d) {
        // Folds name and state into one string, so a single comparison covers the columns, their
        // order and that none is checked.
        for (const TSpaltenWahl& w : d.Wahl()) offered.push_back(w.Name + (w.Freigegeben ? "+" : "-"));
        return false;
    };
    main.frmStammdaten->btnBearbeiten->click();
    EXPECT_EQ(offered, (std::vector<std::string>{"EINSATZNUMMER-", "EINSATZ-", "SYNC_IMPORTED-", "ZEIT-"}));
    // The table changes while the program is connected, so the next click has to read the columns
    // anew. The database is part of the name because the table lies in the scratch database.
    test::ExecScript("ALTER TABLE `" + o.Database + "`.WACHEN ADD COLUMN NAME VARCHAR(20)");
    AddButton(main, " Wachen")->click();
    EXPECT_EQ(Dir.Read("stammdatensync.ini"),
              "[WACHEN]\nFelder=NAME\n\n[HYDRANTEN]\nFelder=ID,einsatz,STAND\n");

    // A table missing from the database: the database's error, nothing written.
    AddButton(main, " Kontakte")->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u) << Dialogs.Errors[0] << "|" << Dialogs.Errors[1];
    EXPECT_NE(Dialogs.Errors[0].find("kontakte' doesn't exist"), std::string::npos) << Dialogs.Errors[0];
    EXPECT_EQ(Dir.Read("stammdatensync.ini"),
              "[WACHEN]\nFelder=NAME\n\n[HYDRANTEN]\nFelder=ID,einsatz,STAND\n");
}
