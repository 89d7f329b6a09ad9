/*
 * Drives the configuration program's main window and pages against a fake systemctl, a temporary
 * folder tree and the test database, and checks both what the user sees and what lands in the ini
 * files. The fixture writes ini and log files; a test then installs the services it needs, builds
 * a Tfrmmain from the fixture's Context and works it through navigation, field setters and clicks.
 * Message boxes, questions and file choices end up in the recording Dialogs object, so its Answer,
 * NextFile and Inputs must be set before the action that asks. Services have to be installed
 * before the window is built, because the navigation entries follow from them. Two tests without
 * the fixture cover the German Qt texts and the file dialog.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/gui/dateidialog.h"
#include "common/gui/screenshot.h"
#include "common/gui/translation.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "konfigtestutil.h"
#include "support/fakesystemctl.h"
#include "support/qttest.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "vyxkonfig/frmbackup.h"
#include "vyxkonfig/frmlogfile.h"
#include "vyxkonfig/frmmain.h"
#include "vyxkonfig/frmschnittstellen.h"
#include "vyxkonfig/frmserverkonfig.h"
#include "vyxkonfig/frmstart.h"
#include "vyxkonfig/frmvyxwebkonfig.h"

using namespace vyx;
using vyx::test::TTempDir;

namespace {

// Qt needs a QApplication before the first widget is constructed, which is why SetUp calls this
// ahead of everything else.
QApplication& App() {
    return test::QtApp();
}

using test::TypeText;

// The prefix keeps this program's pictures apart from others saved under the same short name.
void Shot(QWidget* w, const std::string& name) {
    gui::SaveScreenshot(w, "vyxkonfig_" + name);
}

// findChildren searches the whole tree below w and does not look at visibility, so texts of hidden
// labels and buttons are returned too. Button texts come back raw, with leading blanks and the "&"
// of the shortcut still in them.
std::vector<std::string> Texts(QWidget* w) {
    std::vector<std::string> r;
    for (QLabel* l : w->findChildren<QLabel*>()) r.push_back(l->text().toStdString());
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) r.push_back(b->text().toStdString());
    return r;
}

// Compares whole strings, so a caller must give a button's text with its blanks and "&", as in "
// &Speichern + Übernehmen".
bool HasText(QWidget* w, const std::string& text) {
    for (const std::string& t : Texts(w))
        if (t == text) return true;
    return false;
}

// A program installation: fake services with their folders, VYXServer.ini and vyxweb.ini.
class KonfigProgram : public ::testing::Test {
protected:
    // Runs before each fixture test. It puts the fake systemctl on the PATH and lays out the
    // folders, but installs no service: that is left to the test, which may overwrite an ini file
    // first and then call InstallBoth.
    void SetUp() override {
        App();
        Fake.UseOnPath();
        Root.Write("server/VYXServer.ini", test::ServerIniForTestDB());
        // The password is written in clear under "Passwort" on purpose:
        // WebPageLoadsTypesAndSavesOnLeave checks that this key is gone once the page has been
        // opened.
        Root.Write("web/vyxweb.ini",
                   "[Database]\nHostname=db.local\nDatabase=VYXdb\nUser=vyx\nPasswort=geheim\n"
                   "[HTTP-Server]\nPort=8443\nSSL=1\n");
        // Three log files with mixed capitals: the log page tests count on exactly three entries
        // and on their order regardless of case. The archived file lies in another folder and must
        // not be counted among them.
        Root.Write("server/Logfiles/VYXServer.log", "x");
        Root.Write("server/Logfiles/IVENA.log", "x");
        Root.Write("server/Logfiles/alarm.log", "x");
        Root.Write("server/Log_Archiv/2026/alt.log", "x");
    }
    // Installs three services in fact, with the web service as the one that is stopped. Tests rely
    // on this mix: a server that can be stopped, a web service that can be started, and a running
    // vyxguardian that is asked to stop first.
    void InstallBoth() {
        Fake.Install("VYXSrv", true, Root.File("server"));
        Fake.Install("vyxwebservice", false, Root.File("web"));
        Fake.Install("vyxguardian", true, Root.File("guard"));
    }
    test::TFakeSystemctl Fake;
    TTempDir Root;
    // Collects what the program would show or ask, and gives the prepared replies. No real box
    // opens, so a click that leads to a question returns without anybody answering it.
    test::TRecordingDialogs Dialogs;
    TServiceControl Services;
    // Initialised from Services and Dialogs, which must therefore stay declared above it: members
    // are constructed in the order of their declaration and destroyed in reverse.
    TKonfigContext Context{Services, Dialogs};
};

} // namespace

// Goes through the four combinations of installed services and builds a new window for each,
// comparing the navigation, the header buttons and the log menu with what is installed. The part
// after the loop covers a server folder without its ini file.
TEST_F(KonfigProgram, NavigationFollowsInstalledServices) {
    struct {
        bool web, server;
        std::vector<std::string> items;
    } cases[] = {
        {false, false, {"Übersicht"}},
        {true, false, {"Übersicht", "VYXweb", "Backup / Restore"}},
        {false, true, {"Übersicht", "VYX-Server", "Schnittstellen", "Logfiles", "Backup / Restore"}},
        {true, true, {"Übersicht", "VYX-Server", "Schnittstellen", "Logfiles", "VYXweb", "Backup / Restore"}},
    };
    // The fixture lives through the whole loop, so both services are removed first; otherwise the
    // second case's web service would still be there in the third.
    for (const auto& c : cases) {
        Fake.Remove("VYXSrv");
        Fake.Remove("vyxwebservice");
        if (c.web) Fake.Install("vyxwebservice", true, Root.File("web"));
        if (c.server) Fake.Install("VYXSrv", false, Root.File("server"));
        Tfrmmain main(Context);
        main.show();
        EXPECT_EQ(main.NavigationItems(), c.items);
        EXPECT_EQ(main.dockedform, (gui::TPage*)main.frmstart);
        // One of the pair is visible exactly when the service is installed, whatever its state.
        // This matters here because the server is installed stopped and the web service running.
        EXPECT_EQ(main.btn_server_start->isVisibleTo(&main) || main.btn_server_stop->isVisibleTo(&main),
                  c.server);
        EXPECT_EQ(main.btn_vyxweb_start->isVisibleTo(&main) || main.btn_vyxweb_stop->isVisibleTo(&main),
                  c.web);
        if (c.web) {
            EXPECT_TRUE(main.btn_vyxweb_stop->isVisibleTo(&main));
            EXPECT_FALSE(main.btn_vyxweb_start->isVisibleTo(&main));
        }
        // The menu's entries are shown or hidden by this call, so it has to come before their
        // visibility is read. Entry 0 follows the server and entry 1 the web service; entry 2
        // stays hidden in these four cases.
        main.PrepareLogMenu();
        QList<QAction*> logs = main.popmenu->actions();
        EXPECT_EQ(logs[0]->isVisible(), c.server);
        EXPECT_EQ(logs[1]->isVisible(), c.web);
        EXPECT_FALSE(logs[2]->isVisible());
        Shot(&main, std::string("main_") + (c.web ? "web" : "") + (c.server ? "server" : ""));
        main.close();
    }
    // In the cases above the server's folder held a VYXServer.ini, so nothing may have been
    // reported yet. It also makes the count of exactly one warning below meaningful.
    EXPECT_TRUE(Dialogs.Warnings.empty());
    // A missing VYXServer.ini is reported at the start.
    Root.Write("leer/x", "");
    // The folder exists because a file was just written into it, but it has no VYXServer.ini. Note
    // that the expected message ends the folder with a slash which the path given here lacks.
    Fake.Install("VYXSrv", false, Root.File("leer"));
    Tfrmmain main(Context);
    main.show();
    ASSERT_EQ(Dialogs.Warnings.size(), 1u);
    EXPECT_EQ(Dialogs.Warnings[0],
              "Achtung die Ini-Datei für den VYX-Server (VYXServer.ini) ist im Verzeichnis \"" +
                  Root.File("leer") + "/\" nicht vorhanden.");
}

// Follows one window through the service list, the one second refresh, the list's context menu,
// the header buttons and finally a systemctl that refuses, each step building on the service
// states the previous one left behind.
TEST_F(KonfigProgram, OverviewRefreshAndWatchdogFirst) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    Tfrmstart* start = main.frmstart;
    ASSERT_EQ(start->liste->topLevelItemCount(), 3);
    EXPECT_EQ(start->liste->headerItem()->text(0).toStdString(), "Dienstname");
    EXPECT_EQ(start->liste->headerItem()->text(1).toStdString(), "Dienstbezeichnung");
    EXPECT_EQ(start->liste->headerItem()->text(2).toStdString(), "Status");
    // Row 0 is VYXSrv, row 1 vyxwebservice and row 2 vyxguardian. The tests address rows by these
    // numbers, so a change in the list's order breaks them.
    EXPECT_EQ(start->liste->topLevelItem(0)->text(2).toStdString(), "Gestartet.");
    EXPECT_EQ(start->liste->topLevelItem(1)->text(1).toStdString(), "VYXweb - Dienst");
    EXPECT_EQ(start->liste->topLevelItem(1)->text(2).toStdString(), "Beendet.");
    EXPECT_TRUE(start->statustimer->isActive());
    EXPECT_EQ(start->statustimer->interval(), 1000);
    EXPECT_TRUE(main.btn_vyxweb_start->isVisibleTo(&main));
    EXPECT_TRUE(main.btn_server_stop->isVisibleTo(&main));
    EXPECT_TRUE(HasText(start, "Installierte Dienste"));
    EXPECT_TRUE(HasText(start, "  Alle starten"));
    Shot(&main, "uebersicht");

    // The state changes outside; the timer's next tick shows it.
    Fake.Install("vyxwebservice", true, Root.File("web"));
    Fake.ClearCalls();
    // One interval of 1000 ms plus 300 ms for the query and its answer to come through the event
    // loop. A plain sleep would not do, since the timer needs running events.
    QTest::qWait(1300);
    EXPECT_GE(Fake.Calls().size(), 1u);
    EXPECT_EQ(start->liste->topLevelItem(1)->text(2).toStdString(), "Gestartet.");
    EXPECT_TRUE(main.btn_vyxweb_stop->isVisibleTo(&main));
    EXPECT_FALSE(main.btn_vyxweb_start->isVisibleTo(&main));

    // Context menu: a running service offers "Beenden", which goes to the watchdog first.
    start->liste->setCurrentItem(start->liste->topLevelItem(1));
    start->PreparePopup();
    QList<QAction*> actions = start->PopupMenu1->actions();
    // For a running service entry 0 is disabled and entry 2, the one that ends it, is enabled. The
    // state comes from the current row, so the row must be selected before PreparePopup is called.
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[2]->isEnabled());
    // a query of the timer answers first: its call is not one of the menu's
    ASSERT_TRUE(QTest::qWaitFor([&] { return !start->AbfrageLaeuft(); }, 10000));
    // Cleared only after the timer's query has ended, so that the positions checked below count
    // from the first call made by the menu entry.
    Fake.ClearCalls();
    actions[2]->trigger();
    std::vector<std::string> calls = Fake.Calls();
    // The two stop requests are expected at positions 0 and 2. The call between them is
    // deliberately not compared, but it shifts the second stop, hence the minimum of three.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "stop --no-block vyxguardian.service");
    EXPECT_EQ(calls[2], "stop --no-block vyxwebservice.service");
    // Read straight after trigger() without waiting: the menu action includes the refresh of the
    // list.
    EXPECT_EQ(start->liste->topLevelItem(1)->text(2).toStdString(), "Beendet.");
    // The header button of the incident server.
    Fake.ClearCalls();
    main.btn_server_stop->click();
    EXPECT_EQ(Fake.Calls()[0], "stop --no-block vyxguardian.service");
    EXPECT_TRUE(main.btn_server_start->isVisibleTo(&main));
    EXPECT_TRUE(Dialogs.Errors.empty());
    // A failing systemctl: its exit code and error output in the error box.
    Fake.SetFailing(true);
    // The box joins three parts: what was attempted, the systemctl command with its exit code, and
    // the text systemctl wrote to its error output. The server was stopped just above, so the
    // start button is the visible one.
    main.btn_server_start->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0],
              "Der Dienst VYXSrv konnte nicht gestartet werden: systemctl start: Exit-Code 4: "
              "Failed to start VYXSrv.service: Access denied");
    // Three services are installed, yet the click adds a single error box, taking the count from 1
    // to 2, and it names vyxguardian, the first service to be stopped.
    main.frmstart->findChild<QPushButton*>(QStringLiteral("AlleBeenden"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 2u);
    EXPECT_NE(Dialogs.Errors[1].find("Der Dienst vyxguardian konnte nicht beendet werden"),
              std::string::npos);
    main.close();
}

// Checks with a delayed systemctl that the window keeps handling events during a query, that a
// refresh requested meanwhile is answered with current data, and that queries never overlap.
TEST_F(KonfigProgram, ASlowSystemdKeepsTheWindowGoingAndIsAskedOnceAtATime) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    Tfrmstart* start = main.frmstart;
    ASSERT_EQ(start->liste->topLevelItemCount(), 3);
    // Looks the row up anew on each call rather than keeping an item, so it stays right even if a
    // refresh rebuilds the list.
    auto status = [&](int row) { return start->liste->topLevelItem(row)->text(2).toStdString(); };
    ASSERT_EQ(status(1), "Beendet.");

    // systemd answers after 2 s; the web service was started outside. The timer's query runs while the
    // window goes on with its events, and its answer shows when it comes.
    Fake.SetShowDelay(2000);
    // The delay is set before the state changes, so a query started after the change takes 2 s.
    // With the order reversed a quick query could show "Gestartet." before the probe below has
    // looked.
    Fake.Install("vyxwebservice", true, Root.File("web"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Fake.ShowsRunning() == 1; }, 5000));
    // The first flag says that the probe ran, the second what it saw. They are checked apart so
    // that a failure tells a blocked event loop from a list updated too early.
    bool lief = false, offen = false;
    // 50 ms is well inside the 2000 ms delay, so the probe runs while the answer is still
    // outstanding and must see both the running query and the old state.
    QTimer::singleShot(50, start, [&] {
        lief = true;
        offen = start->AbfrageLaeuft() && status(1) == "Beendet.";
        Shot(&main, "systemd-antwortet-langsam");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return lief; }, 10000));
    EXPECT_TRUE(offen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(1) == "Gestartet."; }, 10000));
    EXPECT_TRUE(main.btn_vyxweb_stop->isVisibleTo(&main));
    // A slow answer is not a failure, so the error label must remain hidden.
    EXPECT_FALSE(start->lblFehler->isVisibleTo(&main));
    QCoreApplication::processEvents(); // the header's layout after its buttons changed
    Shot(&main, "systemd-hat-geantwortet");

    // A refresh asked for while the timer's query runs waits for one more query after it, the window's
    // events going on meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Fake.ShowsRunning() == 1; }, 5000));
    // Clearing while a query is in flight makes the count below cover just what is called from
    // here on: the one further query that the refresh needs.
    Fake.ClearCalls();
    Fake.Install("VYXSrv", false, Root.File("server"));
    bool gewartet = false;
    QTimer::singleShot(50, start, [&] { gewartet = true; });
    // Returns only when a query begun after the request has answered. That is why the new state
    // can be checked at once, and why the timer set 50 ms ahead has fired although the test itself
    // does not wait in between.
    start->makeservicestatus();
    EXPECT_TRUE(gewartet);
    EXPECT_EQ(status(0), "Beendet.");
    EXPECT_TRUE(main.btn_server_start->isVisibleTo(&main));
    ASSERT_EQ(Fake.Calls().size(), 1u);
    // rfind with start position 0 can only match at the beginning, so the result 0 means "starts
    // with"; the same idiom is used throughout these tests.
    EXPECT_EQ(Fake.Calls()[0].rfind("show ", 0), 0u);

    // A header button's requests and the refresh after them run while the window goes on.
    Fake.SetShowDelay(500);
    bool geklickt = false;
    QTimer::singleShot(50, start, [&] { geklickt = true; });
    // The click comes back after the stop requests and the following refresh are through, with
    // events handled meanwhile. With a delay of 500 ms the probe at 50 ms falls inside that span.
    main.btn_vyxweb_stop->click();
    EXPECT_TRUE(geklickt);
    EXPECT_EQ(status(1), "Beendet.");
    EXPECT_TRUE(main.btn_vyxweb_start->isVisibleTo(&main));
    // Reading Errors[0] in the message does no harm when the list is empty: googletest evaluates
    // the streamed part only if the check has failed, and then there is an entry.
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    // Never two queries at once.
    EXPECT_EQ(Fake.MostShowsAtOnce(), 1);
    main.close();
}

// Two pages and one menu entry need a service's folder, which takes a query to systemd. Each is
// triggered with a 500 ms delay, and a timer set to 50 ms shows whether events were handled before
// the action returned.
TEST_F(KonfigProgram, PagesAndLogsAskASlowSystemdForTheirFolderWhileTheWindowGoesOn) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    Fake.SetShowDelay(500);
    struct {
        const char* what;
        // The actions return nothing because ASSERT_TRUE contains a bare return. A failure there
        // leaves only the lambda; the loop goes on with the next case.
        std::function<void()> action;
    } cases[] = {
        {"Logfiles", [&] { ASSERT_TRUE(main.SelectNavigation("Logfiles")); }},
        {"Backup / Restore", [&] { ASSERT_TRUE(main.SelectNavigation("Backup / Restore")); }},
        {"Log-Files: VYX-Server", [&] { main.popmenu->actions()[0]->trigger(); }},
    };
    for (const auto& c : cases) {
        bool lief = false;
        QTimer::singleShot(50, &main, [&] { lief = true; });
        c.action();
        EXPECT_TRUE(lief) << c.what;
    }
    EXPECT_EQ(main.frmlogfile->lb_logs->count(), 3);
    // The label must already name the database account once the page is open, so the slow folder
    // query was finished and its result used, not skipped.
    EXPECT_EQ(main.frmbackup->KontoLabel()->text().toStdString().rfind("Datenbank \"", 0), 0u);
    ASSERT_FALSE(Dialogs.Opened.empty());
    // The menu entry opens the server's current log in the folder that systemctl reported.
    EXPECT_EQ(Dialogs.Opened.back(), Root.File("server") + "/Logfiles/VYXServer.log");
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    main.close();
}

// Destroys the window while a query is running and makes sure that neither the systemctl process
// nor its late answer outlives it in a harmful way.
TEST_F(KonfigProgram, AWindowClosedWhileSystemdIsAskedEndsTheQuery) {
    InstallBoth();
    {
        Tfrmmain main(Context);
        main.show();
        // 20 s is twice the 10 s allowed for the thread pool below. If the pool is idle in time,
        // the query must have been cut short and not merely waited for.
        Fake.SetShowDelay(20000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Fake.ShowsRunning() == 1; }, 5000));
        main.close();
    }
    // systemctl is ended long before it would answer; the answer goes nowhere.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    // Delivers whatever the ended query may still have queued. An answer aimed at the destroyed
    // window would show itself here and not in some later test.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(Fake.ShowsRunning(), 1); // it never got to its end
}

// Covers the web page's whole life: loading, moving the clear password away, typing special
// characters, refusing to leave with a bad port, saving on leaving, and the question when the
// program is closed.
TEST_F(KonfigProgram, WebPageLoadsTypesAndSavesOnLeave) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("VYXweb"));
    Tfrmvyxwebkonfig* page = main.frmvyxwebkonfig;
    EXPECT_EQ(main.dockedform, (gui::TPage*)page);
    EXPECT_EQ(page->db_host->text().toStdString(), "db.local");
    EXPECT_EQ(page->passwort->text().toStdString(), "geheim");
    EXPECT_EQ(page->passwort->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(page->ssl->isChecked());
    EXPECT_TRUE(HasText(page, "SSL-Verschlüsselung verwenden"));
    EXPECT_TRUE(HasText(page, "  &Speichern + Übernehmen"));
    TIniFile ini(Root.File("web/vyxweb.ini"));
    // Nothing has been saved by the user at this point. Opening the page alone is enough to remove
    // the clear password from the file.
    EXPECT_FALSE(ini.ValueExists("Database", "Passwort"));
    Shot(&main, "vyxweb");

    page->passwort->clear();
    // Sent as keystrokes, not with setText, so that the path from the keyboard is covered too:
    // umlauts, "ß" and "&" must arrive unchanged.
    TypeText(page->passwort, QStringLiteral("Grüße&ß"));
    EXPECT_EQ(page->passwort->text(), QStringLiteral("Grüße&ß"));
    page->port->setText(QStringLiteral("kein Port"));
    // a bad port keeps the page and writes nothing
    std::string before = Root.Read("web/vyxweb.ini");
    // Passes if the call reports failure, and also if it reports success but the page stayed. What
    // counts is the second check, that the web page is still docked.
    EXPECT_FALSE(main.SelectNavigation("Logfiles") && main.dockedform != page);
    EXPECT_EQ(main.dockedform, (gui::TPage*)page);
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_NE(Dialogs.Errors[0].find("kein gültiger Port"), std::string::npos);
    EXPECT_EQ(Root.Read("web/vyxweb.ini"), before);
    // With a valid number the same navigation succeeds and saves without asking. This field
    // belongs to the key Port in [VYX-Server], not to the ports of the database or the HTTP
    // server.
    page->port->setText(QStringLiteral("2201"));
    ASSERT_TRUE(main.SelectNavigation("Logfiles"));
    EXPECT_EQ(main.dockedform, (gui::TPage*)main.frmlogfile);
    // The object was opened before the save, so the check relies on it reading the file's present
    // content. The password is compared after decryption, since the file holds it only under
    // "Passwort_enc".
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", "")), "Grüße&ß");
    EXPECT_EQ(ini.ReadString("VYX-Server", "Port", ""), "2201");

    // Closing the program with changes asks.
    ASSERT_TRUE(main.SelectNavigation("VYXweb"));
    // Unlike a change of page, closing the program asks first. Answer is set to yes, so the
    // changed host name must be in the file afterwards.
    page->db_host->setText(QStringLiteral("anders"));
    Dialogs.Answer = true;
    main.close();
    ASSERT_FALSE(Dialogs.Questions.empty());
    EXPECT_EQ(Dialogs.Questions.back(), "Änderungen speichern?");
    EXPECT_EQ(ini.ReadString("Database", "Hostname", ""), "anders");
}

// Loads the page from a working ini file, saves changed values, then replaces the file with an
// invalid one to see that neither the fields nor the file are damaged.
TEST_F(KonfigProgram, ServerPageShowsVersionAndSaves) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("VYX-Server"));
    Tfrmserverkonfig* page = main.frmserverkonfig;
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    // Comes from the database, so it also proves that the account in VYXServer.ini was read and
    // the connection made.
    EXPECT_EQ(page->lbldbversion->text().toStdString(), "2026.01.01");
    EXPECT_EQ(page->txtServerPort->value(), 2200);
    EXPECT_EQ(page->cmbLogfileLevel->currentText().toStdString(), "5 - Notice");
    EXPECT_EQ(page->cmbLogfileLevel->itemText(0).toStdString(), "0 - Ermergency");
    EXPECT_EQ(page->txtBenutzername->text().toStdString(), test::TestDatabase().User);
    EXPECT_TRUE(HasText(page, "Server-Port:"));
    EXPECT_TRUE(HasText(page, "DNS-Name/IP-Adresse:"));
    Shot(&main, "vyxserver");
    page->txtServerPort->setValue(2301);
    // The position in the list is the level itself: entry 7 is written as Level=7, just as level 5
    // showed "5 - Notice".
    page->cmbLogfileLevel->setCurrentIndex(7);
    page->findChild<QPushButton*>(QStringLiteral("speichern"))->click();
    TIniFile ini(Root.File("server/VYXServer.ini"));
    EXPECT_EQ(ini.ReadInteger("Server", "Port", 0), 2301);
    EXPECT_EQ(ini.ReadInteger("Logging", "Level", 0), 7);
    // The page writes the password in protected form, so it can only be compared after decryption.
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Datenbank", "Password_enc", "")), test::TestDatabase().Passwort);

    // A broken file: the error box, the fields keep their values, saving refuses.
    Root.Write("server/VYXServer.ini", "[Logging]\nLevel=11\n");
    // Reloads from the file. Level 11 lies outside 0 to 9, so loading fails as a whole and the
    // port typed before, 2301, stays in its field.
    page->findChild<QPushButton*>(QStringLiteral("verwerfen"))->click();
    ASSERT_FALSE(Dialogs.Errors.empty());
    EXPECT_EQ(Dialogs.Errors.back(), "Wert für Log-Level ausserhalb des erlaubten Bereichs: Datei " +
                                         Root.File("server/VYXServer.ini") +
                                         ", Schlüssel [Logging] Level, Wert 11 (erlaubt sind 0 bis 9)");
    EXPECT_EQ(page->txtServerPort->value(), 2301);
    // After the failed load, saving must not write the old field values over the file: it is
    // compared byte for byte with what was put there.
    page->findChild<QPushButton*>(QStringLiteral("speichern"))->click();
    EXPECT_EQ(Root.Read("server/VYXServer.ini"), "[Logging]\nLevel=11\n");
    main.close();
}

// Takes one interface from creation through editing, activating and configuring to deletion,
// calling the page's and the dialog's methods directly so that no modal dialog blocks the test.
TEST_F(KonfigProgram, InterfacePageAndDialog) {
    // The page lists what is in the database, which other tests share. Without emptying the tables
    // the row counts of 0 and 1 below would not hold.
    test::TruncateTables({"schnittstelle_def", "schnittstelle_route"});
    InstallBoth();
    // The dialog accepts only an existing program file, so a small script stands ready. It is
    // replaced later by one that records its arguments.
    Root.Write("prog/schnittstelle", "#!/bin/sh\nexit 0\n");
    ::chmod(Root.File("prog/schnittstelle").c_str(), 0755);
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("Schnittstellen"));
    Tfrmschnittstellenv2* page = main.frmschnittstellenv2;
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    EXPECT_EQ(page->grid->rowCount(), 0);
    // nothing happens on an empty list
    page->Loeschen();
    page->Grunddaten();
    page->Konfigurieren();
    // The absence of questions shows that the three methods gave up for want of a selected row,
    // before getting as far as asking.
    EXPECT_TRUE(Dialogs.Questions.empty());

    TfrmSchnittstelle& dialog = page->Dialog();
    // -1 prepares a new entry: it gets a default description and no configuration button, which
    // appears once the entry has an ID of its own.
    dialog.Vorbereiten(-1);
    EXPECT_EQ(dialog.txtBeschreibung->text().toStdString(), "Neue Schnittstelle");
    EXPECT_FALSE(dialog.btnKonfig->isVisibleTo(&dialog));
    dialog.txtBeschreibung->clear();
    EXPECT_FALSE(dialog.PruefeSpeichern());
    EXPECT_EQ(Dialogs.Errors.back(), "Bitte geben Sie eine Beschreibung ein.");
    TypeText(dialog.txtBeschreibung, QStringLiteral("Alarmierung Übung"));
    dialog.txtDateiSchnittstelle->setText(QString::fromStdString(Root.File("prog/fehlt")));
    EXPECT_FALSE(dialog.PruefeSpeichern());
    EXPECT_EQ(Dialogs.Errors.back(), "Bitte geben Sie eine gültige Schnittstellendatei an.");
    dialog.txtDateiSchnittstelle->setText(QString::fromStdString(Root.File("prog/schnittstelle")));
    // Checking and writing are separate steps: PruefeSpeichern validates the fields, Uebernehmen
    // writes them. The two refused attempts above therefore left nothing in the database.
    ASSERT_TRUE(dialog.PruefeSpeichern());
    dialog.Uebernehmen();
    EXPECT_EQ(Dialogs.Infos.back(),
              "Bitte beachten Sie, dass später der VYX-Server neu gestartet werden muss, damit "
              "die Schnittstelle aktiv ist.");
    // The grid is read again from the database here; the dialog was used on its own and the test
    // does not expect the row before this call.
    page->Aktualisieren();
    ASSERT_EQ(page->grid->rowCount(), 1);
    EXPECT_EQ(page->grid->item(0, 2)->text(), QStringLiteral("Alarmierung Übung"));
    int id = page->CurrentID();
    ASSERT_GT(id, 0);

    dialog.Vorbereiten(id);
    EXPECT_TRUE(dialog.btnKonfig->isVisibleTo(&dialog));
    // Filling the fields from the database must not count as a change by the user; setting the
    // memo's text a few lines further does.
    EXPECT_FALSE(dialog.bChanged);
    dialog.btnKonfig->click();
    EXPECT_TRUE(dialog.konfigpanel->isVisibleTo(&dialog));
    dialog.konfigmemo->setPlainText(QStringLiteral("Zeile 1\nZeile 2"));
    EXPECT_TRUE(dialog.bChanged);
    dialog.Uebernehmen();
    // Lines are stored with CR LF and each one is terminated, the last included: "Zeile 1\nZeile
    // 2" becomes "Zeile 1\r\nZeile 2\r\n".
    EXPECT_EQ(page->Db().Laden(id).Konfig, "Zeile 1\r\nZeile 2\r\n");
    Shot(&dialog, "schnittstelle");

    page->Aktivieren(true);
    EXPECT_EQ(page->Db().Laden(id).Starttyp, "1");
    EXPECT_EQ(Dialogs.Infos.back(),
              "Bitte beachten Sie, dass Ihre Änderung erst nach einem Neustart des VYX-Server aktiv wird.");
    Shot(&main, "schnittstellen");

    // Answered No first, so that the question's text can be checked while the simple script is
    // still in place.
    Dialogs.Answer = false;
    page->Konfigurieren();
    EXPECT_EQ(Dialogs.Questions.back(), "Soll das Schnittstellenprogramm\n" +
                                            Root.File("prog/schnittstelle") +
                                            "\nim Konfigurationsmodus gestartet werden?");
    // Confirmed: the program runs with the configuration mode's arguments.
    Root.Write("prog/schnittstelle",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
    ::chmod(Root.File("prog/schnittstelle").c_str(), 0755);
    // The replacement script writes one argument per line into a file named after itself with
    // ".args" added, so blanks inside an argument would not split it.
    Dialogs.Answer = true;
    page->Konfigurieren();
    std::string recorded;
    // The program runs as a process of its own and writes its file in its own time, so the file is
    // read again and again, for at most 300 rounds of 10 ms.
    for (int i = 0; i < 300 && SplitString(recorded, '\n').size() < 11; ++i) {
        QTest::qWait(10);
        ReadFileBytes(Root.File("prog/schnittstelle.args"), recorded);
    }
    // Options and values are separate arguments in this fixed order, and the password is handed
    // over decrypted. The ID is the database ID of the selected row.
    EXPECT_EQ(recorded, "/konfig\n-user\n" + test::TestDatabase().User + "\n-pass\n" +
                            test::TestDatabase().Passwort + "\n-VYXdb\n" + test::TestDatabase().Database +
                            "\n-id\n" + std::to_string(id) + "\n");
    // Answer is still yes from the step before, so the deletion is carried out, and the grid must
    // be empty without a further call to Aktualisieren.
    page->Loeschen();
    EXPECT_EQ(Dialogs.Questions.back(), "Möchten sie die ausgewählte Schnittstelle wirklich löschen?");
    EXPECT_EQ(page->grid->rowCount(), 0);
    main.close();
}

// Uses both pages in one window: opening logs and the archive on the first, then a backup, a
// declined restore and a failing restore on the second.
TEST_F(KonfigProgram, LogAndBackupPages) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("Logfiles"));
    Tfrmlogfile* logs = main.frmlogfile;
    ASSERT_EQ(logs->lb_logs->count(), 3);
    // sorted without regard to case
    EXPECT_EQ(logs->lb_logs->item(0)->text().toStdString(), "alarm.log");
    // Plain byte order would put "IVENA.log" first, since capitals come before small letters in
    // ASCII.
    EXPECT_EQ(logs->lb_logs->item(1)->text().toStdString(), "IVENA.log");
    logs->OpenSelected(); // nothing selected: nothing opened
    EXPECT_TRUE(Dialogs.Opened.empty());
    logs->lb_logs->setCurrentRow(2);
    logs->OpenSelected();
    EXPECT_EQ(Dialogs.Opened.back(), Root.File("server") + "/Logfiles/VYXServer.log");
    logs->OpenArchive();
    EXPECT_EQ(Dialogs.Opened.back(), Root.File("server") + "/Log_Archiv/");
    // With No as the answer only the wording of the question is checked; the log files are left as
    // they are.
    Dialogs.Answer = false;
    logs->DeleteOld();
    EXPECT_EQ(Dialogs.Questions.back(), "Alle Logfiles älter 30 Tage löschen?");
    Shot(&main, "logfiles");

    ASSERT_TRUE(main.SelectNavigation("Backup / Restore"));
    Tfrmbackup* backup = main.frmbackup;
    EXPECT_TRUE(HasText(backup, "Backup der Datenbank erstellen"));
    EXPECT_TRUE(HasText(backup, "Beenden Sie zunächst sämtliche Anwendungen und Dienste von VYX."));
    Shot(&main, "backup");
    // Stands for the user's choice in the file dialog and must be set before the click that opens
    // it.
    Dialogs.NextFile = Root.File("sicherung.sql");
    backup->BackupClick();
    // If no success message came, the error box usually explains why. back() on an empty vector is
    // undefined, hence the test for empty() in the message.
    ASSERT_FALSE(Dialogs.Infos.empty()) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors.back());
    EXPECT_TRUE(FileExists(Root.File("sicherung.sql")));
    Dialogs.Answer = false;
    // The backup above has already left a message, so the declined restore is judged by the count
    // staying the same, not by an empty list.
    size_t infos = Dialogs.Infos.size();
    backup->RestoreClick();
    EXPECT_EQ(Dialogs.Infos.size(), infos); // answered No: nothing happens
    // a dump the client refuses: the failure is shown, and the hint on the update tool follows all the same
    Root.Write("kaputt.sql", "DAS IST KEIN SQL;\n");
    Dialogs.NextFile = Root.File("kaputt.sql");
    Dialogs.Answer = true;
    // Counted before the click for the same reason: earlier steps may have left errors, and
    // exactly one more is expected.
    size_t errors = Dialogs.Errors.size();
    backup->RestoreClick();
    EXPECT_EQ(Dialogs.Errors.size(), errors + 1);
    ASSERT_FALSE(Dialogs.Infos.empty());
    EXPECT_EQ(Dialogs.Infos.back(),
              "Bitte beachten Sie, dass nach dem Einspielen eines Backups einer älteren Version im Anschluss "
              "noch die Anwendung \"Tessvarn.exe\" aus dem Verzeichnis des VYX-Servers starten müssen.");
    backup->InfoClick();
    // The page takes the address from the Context, so it follows whatever is configured there.
    EXPECT_EQ(Dialogs.Opened.back(), Context.BackupHilfeURL);
    main.close();
}

// Without the VYXSrv service the backup page has to take its account from vyxweb.ini. The label
// shows which account was chosen before anything is written.
TEST_F(KonfigProgram, AWebOnlyInstallationBacksUpWithTheWebServersAccount) {
    const TDatabaseOptions& o = test::TestDatabase();
    std::string port = std::to_string(o.Port);
    // Replaces the fixture's made-up account with the test database's real one, because this
    // backup is actually carried out.
    Root.Write("web/vyxweb.ini", "[Database]\nHostname=" + o.Hostname + "\nPort=" + port + "\nDatabase=" +
                                     o.Database + "\nUser=" + o.User + "\nPasswort=" + o.Passwort +
                                     "\nCACertificate=" + o.CACertificate + "\n");
    Fake.Install("vyxwebservice", true, Root.File("web"));
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("Backup / Restore"));
    Tfrmbackup* backup = main.frmbackup;
    // Host and port are shown as "host:port", followed by the user. The password does not appear.
    EXPECT_EQ(backup->KontoLabel()->text().toStdString(), "Datenbank \"" + o.Database + "\" auf " +
                                                              o.Hostname + ":" + port + ", Benutzer \"" +
                                                              o.User + "\"");
    Dialogs.NextFile = Root.File("web.sql");
    backup->BackupClick();
    ASSERT_FALSE(Dialogs.Infos.empty()) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors.back());
    EXPECT_TRUE(FileExists(Root.File("web.sql")));
    EXPECT_EQ(backup->StatusLabel()->text().toStdString(),
              "Die Datensicherung wurde in " + Root.File("web.sql") + " geschrieben.");
    Shot(&main, "backup-web");
    main.close();
}

TEST(QtTexts, StandardButtonsAndDialogsSpeakGerman) {
    // A translator is installed on the application object, so that has to exist first.
    App();
    ASSERT_TRUE(gui::InstallGermanQtTranslation());
    // Qt looks up the texts of standard buttons in the context "QPlatformTheme". The "&" of the
    // shortcut has to survive the translation, as "&Yes" to "&Ja" shows.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Abbrechen");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(), "&Ja");
}

// Starts with a systemctl that cannot answer at all and checks that the program says so without
// hiding pages; then systemctl recovers and the stopping of all services is tested.
TEST_F(KonfigProgram, AFailingSystemctlIsShownAndCutsNothing) {
    InstallBoth();
    Fake.SetShowFailing(true);
    // Command, exit code and both lines of the error output. The same text is expected at the end
    // of four different messages, so none of them may shorten it to its first line.
    const std::string failure =
        "systemctl show: Exit-Code 1: System has not been booted with systemd as init "
        "system (PID 1). Can't operate.\nFailed to connect to bus: Host is down";
    Tfrmmain main(Context);
    main.show();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], "Die Dienste dieses Rechners konnten nicht abgefragt werden:\n" + failure);
    // An unknown state is not the same as "not installed": the full navigation is offered.
    EXPECT_EQ(main.NavigationItems(), (std::vector<std::string>{"Übersicht", "VYX-Server", "Schnittstellen",
                                                                "Logfiles", "VYXweb", "Backup / Restore"}));
    EXPECT_TRUE(Dialogs.Warnings.empty()); // no VYXServer.ini looked for in an unknown folder
    Tfrmstart* start = main.frmstart;
    EXPECT_TRUE(start->lblFehler->isVisibleTo(&main));
    EXPECT_EQ(start->lblFehler->text().toStdString(),
              "Die Dienste konnten nicht abgefragt werden: " + failure);
    // With no known state the header offers start, not stop, for both services.
    EXPECT_TRUE(main.btn_server_start->isVisibleTo(&main));
    EXPECT_TRUE(main.btn_vyxweb_start->isVisibleTo(&main));
    Shot(&main, "systemctl-fehlt");

    Dialogs.Clear();
    // Without a list of services there is nothing to start, so one box gives the reason instead of
    // one failure per service.
    start->findChild<QPushButton*>(QStringLiteral("AlleStarten"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], "Die Dienste sind nicht bekannt und werden nicht gestartet:\n" + failure);
    // A page that needs a service's folder says why it cannot find its file.
    Dialogs.Clear();
    ASSERT_TRUE(main.SelectNavigation("VYX-Server"));
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], "Der Programmordner des Dienstes VYXSrv ist nicht bekannt: " + failure);
    // Goes back to the overview so that the refresh below acts on the page whose label is checked.
    ASSERT_TRUE(main.SelectNavigation("Übersicht"));

    // systemd answers again: the next refresh lists the services and hides the failure.
    Fake.SetShowFailing(false);
    // Called directly, so the test need not wait for the timer's next tick.
    start->makeservicestatus();
    EXPECT_FALSE(start->lblFehler->isVisibleTo(&main));
    ASSERT_EQ(start->liste->topLevelItemCount(), 3);

    // "Alle beenden" names the services in the order it stops them and asks first.
    Dialogs.Clear();
    Fake.ClearCalls();
    Dialogs.Answer = false;
    start->findChild<QPushButton*>(QStringLiteral("AlleBeenden"))->click();
    ASSERT_EQ(Dialogs.Questions.size(), 1u);
    // The order here differs from the list on the page: vyxguardian stands in the last row but is
    // stopped first, then the server, then the web service.
    EXPECT_EQ(Dialogs.Questions[0], "Sollen diese Dienste beendet werden (in dieser Reihenfolge)?\n\n"
                                    "VYXguardian - Dienstüberwachnung (vyxguardian)\nVYX-Server (VYXSrv)\n"
                                    "VYXweb - Dienst (vyxwebservice)");
    // The timer may add queries at any moment, so the calls are not expected to be empty, just
    // free of stop requests.
    for (const std::string& c : Fake.Calls()) EXPECT_EQ(c.rfind("stop", 0), std::string::npos) << c;
    Dialogs.Answer = true;
    start->findChild<QPushButton*>(QStringLiteral("AlleBeenden"))->click();
    std::vector<std::string> stops;
    // Filtered for the same reason: queries mixed in between would upset a comparison of the full
    // list, while the order of the stops is kept.
    for (const std::string& c : Fake.Calls())
        if (c.rfind("stop", 0) == 0) stops.push_back(c);
    EXPECT_EQ(stops, (std::vector<std::string>{"stop --no-block vyxguardian.service",
                                               "stop --no-block VYXSrv.service",
                                               "stop --no-block vyxwebservice.service"}));
    EXPECT_TRUE(Dialogs.Errors.empty());
    main.close();
}

// Starts with a password that cannot be decrypted here and follows the repair: the other fields
// still load, the stored value survives a save, the connection test uses unsaved input, and a
// final save replaces the password.
TEST_F(KonfigProgram, ServerPageRepairsAForeignPasswordAndTestsTheConnection) {
    const TDatabaseOptions& o = test::TestDatabase();
    const std::string foreign = test::ProtectedElsewhere("fremd");
    Root.Write("server/VYXServer.ini",
               "[Server]\nPort=2200\n[Logging]\nLevel=5\n[Datenbank]\nHostname=" + o.Hostname +
                   "\nPort=" + std::to_string(o.Port) + "\nDBName=" + o.Database + "\nUsername=" + o.User +
                   "\nPassword_enc=" + foreign + "\n; fremde Zeile\n");
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("VYX-Server"));
    Tfrmserverkonfig* page = main.frmserverkonfig;
    // A password that cannot be read costs one message and an empty field. The checks below make
    // sure that it does not stop the rest of the page from loading.
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], kKennwortNichtLesbar);
    EXPECT_EQ(page->txtBenutzername->text().toStdString(), o.User);
    EXPECT_EQ(page->txtDatenbankServer->text().toStdString(), o.Hostname);
    EXPECT_EQ(page->txtDatenbankPort->value(), o.Port);
    EXPECT_EQ(page->txtPasswort->text().toStdString(), "");
    EXPECT_TRUE(page->lblCAWarnung->isVisibleTo(page));
    EXPECT_EQ(page->lblCAWarnung->text().toStdString(), CAWarnung(""));
    Shot(&main, "vyxserver-fremdes-kennwort");

    // Saving without a password keeps the stored one.
    page->findChild<QPushButton*>(QStringLiteral("speichern"))->click();
    TIniFile ini(Root.File("server/VYXServer.ini"));
    // The empty field must not be taken for a new, empty password; the protected text has to be
    // the very same as before.
    EXPECT_EQ(ini.ReadString("Datenbank", "Password_enc", ""), foreign);

    // "Verbindung testen" takes what the fields say.
    page->txtPasswort->setText(QString::fromStdString(o.Passwort));
    page->txtCACertificate->setText(QString::fromStdString(o.CACertificate));
    // The warning follows the text in the field at once, without saving.
    EXPECT_FALSE(page->lblCAWarnung->isVisibleTo(page));
    Dialogs.Clear();
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Infos.size(), 1u) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors[0]);
    EXPECT_EQ(Dialogs.Infos[0],
              "Die Verbindung zur Datenbank ist in Ordnung (Datenbank-Version 2026.01.01).");
    // A connection to port 1 is expected to fail. Only the start of the message is compared, since
    // the rest comes from the database client and the system.
    page->txtDatenbankPort->setValue(1);
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0].rfind("Die Verbindung zur Datenbank ist fehlgeschlagen: ", 0), 0u);
    // The server's certificate is checked against the CA file: another CA refuses the connection.
    page->txtDatenbankPort->setValue(o.Port);
    // Creates a self-signed certificate that has nothing to do with the test server. The openssl
    // program has to be available; without it the test stops here.
    ASSERT_TRUE(
        test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=fremd -keyout '" +
                         Root.File("fremd.key") + "' -out '" + Root.File("fremde-ca.pem") + "' 2>/dev/null"));
    page->txtCACertificate->setText(QString::fromStdString(Root.File("fremde-ca.pem")));
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 2u);
    // Takes the refused certificate's error off again, leaving the one from port 1. The next
    // failure is then entry 1 once more, which is where it is looked for.
    Dialogs.Errors.pop_back();
    page->txtCACertificate->setText(QString::fromStdString(Root.File("fehlt.pem")));
    EXPECT_EQ(page->lblCAWarnung->text().toStdString(),
              "Achtung: Das CA-Zertifikat " + Root.File("fehlt.pem") + " gibt es nicht.");
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 2u);
    EXPECT_NE(Dialogs.Errors[1].find("CA-Zertifikat für Server-Verifikation nicht gefunden"),
              std::string::npos)
        << Dialogs.Errors[1];

    // Saving the typed password, the port and the CA file; the line nobody owns stays.
    page->txtCACertificate->setText(QString::fromStdString(o.CACertificate));
    page->findChild<QPushButton*>(QStringLiteral("speichern"))->click();
    // Only now does the stored password change, because this time the field was filled.
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Datenbank", "Password_enc", "")), o.Passwort);
    EXPECT_EQ(ini.ReadInteger("Datenbank", "Port", 0), o.Port);
    EXPECT_EQ(ini.ReadString("Datenbank", "CACertificate", ""), o.CACertificate);
    // Looked up in the raw text, since reading keys would not reveal whether a comment line had
    // been lost.
    EXPECT_NE(Root.Read("server/VYXServer.ini").find("; fremde Zeile\n"), std::string::npos);
    Dialogs.Clear();
    // Reloads from the saved file, so the version can appear only if the repaired password works
    // on its own, without what was typed.
    page->findChild<QPushButton*>(QStringLiteral("verwerfen"))->click();
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    EXPECT_EQ(page->lbldbversion->text().toStdString(), "2026.01.01");
    Shot(&main, "vyxserver-port-ca");
    main.close();
}

// The same repair for vyxweb.ini, and in addition the proof that merely visiting the page does not
// touch the file.
TEST_F(KonfigProgram, WebPageRepairsAForeignPasswordAndLeavesAnUnchangedFileAlone) {
    const TDatabaseOptions& o = test::TestDatabase();
    const std::string port = std::to_string(o.Port);
    // Written with CR LF and a leading comment line so that the check near the end can tell
    // whether a save preserved both.
    Root.Write("web/vyxweb.ini", "; Kopf\r\n[Database]\r\nHostname=" + o.Hostname + "\r\nPort=" + port +
                                     "\r\nDatabase=" + o.Database + "\r\nUser=" + o.User +
                                     "\r\nPasswort_enc=" + test::ProtectedElsewhere("fremd") +
                                     "\r\n[HTTP-Server]\r\nPort=8443\r\nSSL=1\r\n");
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("VYXweb"));
    Tfrmvyxwebkonfig* page = main.frmvyxwebkonfig;
    // Opening the page reports the unreadable password once and promises that it stays until a new
    // one is entered; the steps below hold the program to that.
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], std::string("Das gespeicherte Datenbankpasswort konnte nicht entschlüsselt "
                                             "werden:\n") +
                                     kKennwortNichtLesbar +
                                     "\n\nEs bleibt unverändert, bis Sie ein neues Passwort eintragen und "
                                     "speichern.");
    EXPECT_EQ(page->db_port->text().toStdString(), port);
    EXPECT_TRUE(page->lblCAWarnung->isVisibleTo(page));
    Shot(&main, "vyxweb-fremdes-kennwort");

    // Leaving the unchanged page writes nothing, and no lock file stays.
    struct stat before {};
    // The inode is remembered along with the text: a save that replaced the file by a new one with
    // identical content would go unnoticed in a comparison of the text alone.
    ASSERT_EQ(::stat(Root.File("web/vyxweb.ini").c_str(), &before), 0);
    std::string text = Root.Read("web/vyxweb.ini");
    ASSERT_TRUE(main.SelectNavigation("Logfiles"));
    struct stat after {};
    ASSERT_EQ(::stat(Root.File("web/vyxweb.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Root.Read("web/vyxweb.ini"), text);

    // The new password, the port and the CA file are tested and saved.
    ASSERT_TRUE(main.SelectNavigation("VYXweb"));
    Dialogs.Clear();
    page->passwort->setText(QString::fromStdString(o.Passwort));
    page->db_ca->setText(QString::fromStdString(o.CACertificate));
    EXPECT_FALSE(page->lblCAWarnung->isVisibleTo(page));
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Infos.size(), 1u) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors[0]);
    // The field is free text, so the range has to be checked by the program: 99999 is above 65535
    // and the message names both the value and the limits.
    page->db_port->setText(QStringLiteral("99999"));
    page->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0],
              "Die Verbindung zur Datenbank ist fehlgeschlagen: Der Wert \"99999\" für den "
              "Port der Datenbank ist kein gültiger Port (eine Zahl von 1 bis 65535).");
    // The valid port must be back before leaving, because the page refuses to be left with a bad
    // one.
    page->db_port->setText(QString::fromStdString(port));
    ASSERT_TRUE(main.SelectNavigation("Logfiles"));
    TIniFile ini(Root.File("web/vyxweb.ini"));
    // Leaving the page did the saving; no button was pressed for it.
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", "")), o.Passwort);
    EXPECT_EQ(ini.ReadString("Database", "CACertificate", ""), o.CACertificate);
    EXPECT_EQ(ini.ReadString("Database", "Port", ""), port);
    EXPECT_EQ(Root.Read("web/vyxweb.ini").rfind("; Kopf\r\n", 0), 0u);
    // The lock files of both ini files must be gone after reading and saving; a leftover is named
    // in the failure message.
    for (const char* f : {"web/vyxweb.ini.lock", "server/VYXServer.ini.lock"})
        EXPECT_FALSE(FileExists(Root.File(f))) << f;
    main.close();
}

// Checks that icons exist and differ, that the default help addresses point to installed
// documentation whose headings really exist, and that vyxkonfig.ini can replace an address.
TEST_F(KonfigProgram, IconsAndHelpAddresses) {
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    EXPECT_EQ(main.windowTitle().toStdString(), "VYX Konfiguration");
    for (int i = 0; i < main.lb1->count(); ++i) EXPECT_FALSE(main.lb1->item(i)->icon().isNull()) << i;
    // start and stop of one service look different
    EXPECT_NE(main.btn_vyxweb_start->icon().pixmap(20, 20).toImage(),
              main.btn_vyxweb_stop->icon().pixmap(20, 20).toImage());
    EXPECT_NE(main.btn_server_start->toolTip(), main.btn_server_stop->toolTip());

    // The help addresses default to the installed documentation's sections on the program, not to the
    // source tree the program was built from.
    const std::string installed = "/share/doc/vyxweb/desktop.md";
    // Pairs each default address with its anchor. The address has to be a local file URL, end in
    // the installed document plus the anchor, and not contain the source folder.
    for (const auto& [url, anchor] :
         {std::pair{TKonfigContext::StandardHilfeURL(), std::string("#the-configuration-program-vyxkonfig")},
          std::pair{TKonfigContext::StandardBackupHilfeURL(), std::string("#backup-and-restore")}}) {
        EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
        EXPECT_TRUE(url.ends_with(installed + anchor)) << url;
        EXPECT_EQ(url.find(test::SourceDir()), std::string::npos) << url;
    }
    const std::string docs = test::SourceDir() + "/docs/desktop.md";
    std::string text;
    ASSERT_TRUE(ReadFileBytes(docs, text));
    // An anchor is derived from its heading: "The configuration program `vyxkonfig`" in small
    // letters, with hyphens for blanks and no backticks, gives
    // "the-configuration-program-vyxkonfig". Rewording the heading in the document would break the
    // link, which this catches. The line breaks around it demand the full line.
    EXPECT_NE(text.find("\n## The configuration program `vyxkonfig`\n"), std::string::npos);
    EXPECT_NE(text.find("\n### Backup and restore\n"), std::string::npos);
    main.btn_hilfe->click();
    ASSERT_FALSE(Dialogs.Opened.empty());
    EXPECT_EQ(Dialogs.Opened.back(), TKonfigContext::StandardHilfeURL());
    // vyxkonfig.ini names others.
    Root.Write("vyxkonfig.ini", "[Hilfe]\nAdresse=https://hilfe.example/vyxkonfig\n");
    Context.LadeHilfeAdressen(Root.File("vyxkonfig.ini"));
    // The file names only the general address, so the one for backups must keep its default.
    EXPECT_EQ(Context.BackupHilfeURL, TKonfigContext::StandardBackupHilfeURL());
    // The window was built before the file was loaded, so the button must take the address from
    // the Context at the moment of the click.
    main.btn_hilfe->click();
    EXPECT_EQ(Dialogs.Opened.back(), "https://hilfe.example/vyxkonfig");
    Shot(&main, "symbole");
    main.close();
}

namespace {
// The test user's other connections to the test database are ended by the server.
int KillOtherConnections() {
    // A connection of its own, excluded by CONNECTION_ID(), so that it does not end itself half
    // way through the list.
    auto conn = test::TestConnection();
    // CURRENT_USER() has the form user@host while the process list keeps the user alone, so
    // "vyx@localhost" is cut to "vyx".
    TQuery q(*conn, "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND DB = "
                    "DATABASE() AND USER = SUBSTRING_INDEX(CURRENT_USER(), '@', 1)");
    q.Open();
    // The IDs are read to the end before the first KILL, because the query and the KILL statements
    // share one connection.
    std::vector<int64_t> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.Field(0).AsInteger());
    for (int64_t id : ids) conn->ExecDirect("KILL CONNECTION " + std::to_string(id));
    return int(ids.size());
}

// A TCP port that accepts one connection, says nothing and closes it after a while.
class TStummerServer {
public:
    // Binds to port 0 on the loopback address, which lets the system pick a free port, and asks
    // for the number with getsockname. Listening starts before the thread does, so a client can
    // connect as soon as the constructor has returned.
    TStummerServer() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FSocket, 4);
        socklen_t len = sizeof a;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        // The client gets its TCP connection but no greeting, so it waits until the socket is
        // closed after 800 ms. accept returns a negative value on failure, and then there is
        // nothing to close.
        FThread = std::thread([this] {
            int c = ::accept(FSocket, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            if (c >= 0) ::close(c);
        });
    }
    // The order matters: shutdown wakes a thread still blocked in accept when no client ever came,
    // join waits for it, and only then is the descriptor released. Destroying a thread that was
    // not joined would end the process.
    ~TStummerServer() {
        ::shutdown(FSocket, SHUT_RDWR);
        FThread.join();
        ::close(FSocket);
    }
    // In host byte order, ready for use in a port field.
    int Port = 0;

private:
    int FSocket = -1;
    std::thread FThread;
};
} // namespace

// Two troubles with the database in one window: a connection that the server has ended, and a
// server that accepts but never speaks.
TEST_F(KonfigProgram, ADroppedConnectionIsMadeAnewAndTheWindowKeepsDrawingWhileItWaits) {
    test::TruncateTables({"schnittstelle_def", "schnittstelle_route"});
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    ASSERT_TRUE(main.SelectNavigation("Schnittstellen"));
    Tfrmschnittstellenv2* page = main.frmschnittstellenv2;
    ASSERT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    page->Db().Einfuegen("Nach dem Neustart", "/bin/true", false);
    // The server ends the page's connection (as a restart does); the next action works.
    page->Db().Datenbank().PruefenNachLeerlauf = std::chrono::milliseconds(0);
    // At least one, because other connections of the test user may be open as well. Zero would
    // mean that the page had none and the next step proved nothing.
    ASSERT_GE(KillOtherConnections(), 1);
    // The first use after the kill. It has to connect again by itself and show the row without an
    // error box.
    page->Aktualisieren();
    ASSERT_EQ(page->grid->rowCount(), 1);
    EXPECT_EQ(page->grid->item(0, 2)->text().toStdString(), "Nach dem Neustart");
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];

    // A database that does not answer: the window goes on with its events while the test waits.
    ASSERT_TRUE(main.SelectNavigation("VYXweb"));
    Tfrmvyxwebkonfig* web = main.frmvyxwebkonfig;
    TStummerServer stumm;
    web->db_host->setText(QStringLiteral("127.0.0.1"));
    web->db_port->setText(QString::number(stumm.Port));
    bool gezeichnet = false;
    // Fires 50 ms into the click's wait of about 800 ms, and takes a picture to show that the
    // window can still draw then.
    QTimer::singleShot(50, web, [&] {
        gezeichnet = true;
        Shot(&main, "verbindung-wartet");
    });
    Dialogs.Clear();
    // The click returns only after the connection attempt has failed, so the flag and the error
    // can be checked directly.
    web->findChild<QPushButton*>(QStringLiteral("testen"))->click();
    EXPECT_TRUE(gezeichnet);
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0].rfind("Die Verbindung zur Datenbank ist fehlgeschlagen: ", 0), 0u)
        << Dialogs.Errors[0];
    // Without this the changed host and port would count as unsaved changes when the window
    // closes.
    web->Laden(); // nothing typed stays
    main.close();
}

// Opens pages that need the database while its password is unreadable, and answers the request for
// it in three ways: cancelled, confirmed empty, and given correctly.
TEST_F(KonfigProgram, BackupAndInterfacePagesAskForAPasswordWrittenElsewhere) {
    test::TruncateTables({"schnittstelle_def", "schnittstelle_route"});
    const TDatabaseOptions& o = test::TestDatabase();
    const std::string foreign = test::ProtectedElsewhere("fremd");
    Root.Write("server/VYXServer.ini", "[Datenbank]\nHostname=" + o.Hostname +
                                           "\nPort=" + std::to_string(o.Port) + "\nDBName=" + o.Database +
                                           "\nUsername=" + o.User + "\nPassword_enc=" + foreign + "\n");
    InstallBoth();
    Tfrmmain main(Context);
    main.show();
    // Cancelled: the reason in German, nothing written.
    ASSERT_TRUE(main.SelectNavigation("Schnittstellen"));
    // No reply was prepared in Inputs, which counts as cancelling. Opening the page is enough to
    // be asked.
    ASSERT_EQ(Dialogs.InputsAsked.size(), 1u);
    EXPECT_EQ(Dialogs.InputsAsked[0], std::string("Kennwort der Datenbank|") + kKennwortNichtLesbar + "|***");
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], kKennwortNichtLesbar);
    TIniFile ini(Root.File("server/VYXServer.ini"));
    EXPECT_EQ(ini.ReadString("Datenbank", "Password_enc", ""), foreign);
    // OK on an empty box: like cancelling, the stored password stays.
    Dialogs.Clear();
    // One prepared reply that is empty, as opposed to no reply at all in the step before.
    Dialogs.Inputs = {std::string()};
    ASSERT_TRUE(main.SelectNavigation("Backup / Restore"));
    ASSERT_EQ(Dialogs.InputsAsked.size(), 1u);
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], kKennwortNichtLesbar);
    EXPECT_EQ(TIniFile(Root.File("server/VYXServer.ini")).ReadString("Datenbank", "Password_enc", ""),
              foreign);
    // Leaves the backup page so that selecting it again opens it anew and asks once more.
    ASSERT_TRUE(main.SelectNavigation("Übersicht"));
    // Given: saved, and the backup works with it.
    Dialogs.Clear();
    Dialogs.Inputs = {o.Passwort};
    ASSERT_TRUE(main.SelectNavigation("Backup / Restore"));
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    // The given password is stored straight away, without a save button, and replaces the
    // unreadable one.
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Datenbank", "Password_enc", "")), o.Passwort);
    Dialogs.NextFile = Root.File("nachher.sql");
    main.frmbackup->BackupClick();
    ASSERT_FALSE(Dialogs.Infos.empty()) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors.back());
    EXPECT_TRUE(FileExists(Root.File("nachher.sql")));
    // The interface page connects now without asking.
    Dialogs.Clear();
    ASSERT_TRUE(main.SelectNavigation("Schnittstellen"));
    // No reply is prepared, so a renewed request would be recorded here and end in an error. The
    // password saved from the backup page serves this page too.
    EXPECT_TRUE(Dialogs.InputsAsked.empty());
    EXPECT_TRUE(Dialogs.Errors.empty()) << Dialogs.Errors[0];
    EXPECT_TRUE(main.frmschnittstellenv2->Db().Verbunden());
    main.close();
}

// The file dialog shows dates in German form and columns wide enough for what they hold.
TEST(KonfigFileDialog, GermanDatesAndWideColumns) {
    test::QtApp();
    gui::InstallGermanQtTranslation();
    test::TTempDir dir;
    // A name far longer than a default column, so that the width check below has something to fail
    // on.
    dir.Write("datensicherung_mit_einem_langen_namen_vom_fruehjahr.sql", "-- leer\n");
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 126, 2 and 5 mean 5 March 2026, shown as
    // "05.03.2026 14:07".
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    // Lets mktime find out whether daylight saving time applies. It works in local time, as the
    // dialog's display does, so the expected text holds in other time zones too.
    t.tm_isdst = -1;
    struct utimbuf times {
        mktime(&t), mktime(&t)
    };
    ASSERT_EQ(utime(dir.File("datensicherung_mit_einem_langen_namen_vom_fruehjahr.sql").c_str(), &times), 0);
    auto d = gui::ErzeugeDateiDialog(nullptr, QStringLiteral("Datensicherung wiederherstellen"),
                                     QString::fromStdString(dir.Path()),
                                     QStringLiteral("SQL-Datei (*.sql);;Alle Dateien (*)"), false);
    d->show();
    auto* tree = d->findChild<QTreeView*>();
    ASSERT_NE(tree, nullptr);
    QAbstractItemModel* m = tree->model();
    // The file list is filled in the background, so the row is waited for. The folder holds one
    // file, hence exactly one row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m->rowCount(tree->rootIndex()) == 1; }, 5000));
    QModelIndex name = m->index(0, 0, tree->rootIndex());
    EXPECT_EQ(name.data().toString().toStdString(),
              "datensicherung_mit_einem_langen_namen_vom_fruehjahr.sql");
    // Column 3 holds the date of the last change, set above to a fixed time.
    EXPECT_EQ(m->index(0, 3, tree->rootIndex()).data().toString().toStdString(), "05.03.2026 14:07");
    // Gives the view a moment to fit its columns to the rows that have just arrived.
    QTest::qWait(50);
    const QFontMetrics fm(tree->font());
    EXPECT_GE(tree->header()->sectionSize(0), fm.horizontalAdvance(name.data().toString()));
    // Column 0 was compared above with the full file name. Hidden columns are passed over, as
    // their width says nothing.
    for (int c = 1; c < tree->header()->count(); ++c) {
        if (tree->header()->isSectionHidden(c)) continue;
        EXPECT_GE(tree->header()->sectionSize(c),
                  fm.horizontalAdvance(m->index(0, c, tree->rootIndex()).data().toString()))
            << c;
    }
    test::Shot(d.get(), "dateidialog");
    d->close();
}
