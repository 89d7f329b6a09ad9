// Sondar against vyxweb.ini in a temporary program folder and the test database: the repairs at start, the
// silent test, the dialog (offscreen and under Xvfb) and the program's exit without a window.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "common/dpapi.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "support/qttest.h"
#include "support/recordingdialogs.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "tools/db-konfig/frmmain.h"
#include "tools/db-konfig/sondar.h"

using namespace vyx;
using vyx::test::TTempDir;

namespace {

// Port and CA certificate of the test database, as the web server reads them.
std::string Verbindung() {
    const TDatabaseOptions& o = test::TestDatabase();
    return "Port=" + std::to_string(o.Port) + "\nCACertificate=" + o.CACertificate + "\n";
}

std::string Richtig() {
    const TDatabaseOptions& o = test::TestDatabase();
    return "[Database]\nHostname=" + o.Hostname + "\nDatabase=" + o.Database + "\nUser=" + o.User + "\n" +
           Verbindung();
}

// The file with the value of Passwort_enc replaced by its decrypted text in brackets.
std::string Klartext(const std::string& text) {
    std::string r;
    for (const std::string& line : SplitString(text, '\n')) {
        if (StartsStr("Passwort_enc=", line))
            r += "Passwort_enc=<" + DPAPIUnprotect(line.substr(13)) + ">\n";
        else if (!line.empty())
            r += line + "\n";
    }
    return r;
}

class SondarProgram : public ::testing::Test {
protected:
    void SetUp() override { test::QtApp(); }
    std::string Folder() const { return Dir.Path() + "/"; }
    TTempDir Dir;
    test::TRecordingDialogs Dialogs;
};

} // namespace

TEST_F(SondarProgram, RepairsAtStart) {
    struct {
        std::string ini, repaired;
    } cases[] = {
        {"[VYX-Server]\nHost=LocalHost\n[Database]\nHostname=localhost\nDatabase=C:\\Daten\\VYX.FDB\nUser="
         "ROOT\n",
         "[VYX-Server]\nHost=127.0.0.1\n[Database]\nHostname=127.0.0.1\nDatabase=VYXdb\nUser=ROOT\n"},
        // a configured user stays; an empty one becomes root
        {"[Database]\nHostname=db.local\nDatabase=vyx.fdb.alt\nUser=vyxweb\n",
         "[Database]\nHostname=db.local\nDatabase=vyx.fdb.alt\nUser=vyxweb\n"},
        {"[Database]\nUser=\n", "[Database]\nUser=root\n"},
        {"[VYX-Server]\nHost=localhost.local\n", "[VYX-Server]\nHost=localhost.local\n"},
        // a plain password moves to Passwort_enc
        {"[Database]\nPasswort=geheim\nUser=root\n", "[Database]\nUser=root\nPasswort_enc=<geheim>\n"},
        {"[Database]\nPasswort_enc=" + DPAPIProtect("neu") + "\nPasswort=alt\n",
         "[Database]\nPasswort_enc=<neu>\n"},
        {"[Database]\nPasswort=\n", "[Database]\nPasswort=\n"},
    };
    for (const auto& c : cases) {
        Dir.Write("vyxweb.ini", c.ini);
        TSondar s(Folder());
        const std::string pw = s.Reparieren();
        EXPECT_EQ(Klartext(Dir.Read("vyxweb.ini")), c.repaired) << c.ini;
        if (c.repaired.find("<geheim>") != std::string::npos) EXPECT_EQ(pw, "geheim");
    }
}

TEST_F(SondarProgram, WorkingCredentialsEndWithoutAWindow) {
    Dir.Write("vyxweb.ini", "[VYX-Server]\nHost=localhost\n" + Richtig() +
                                "Passwort=" + test::TestDatabase().Passwort + "\n");
    TSondar s(Folder());
    Tfrmmain dialog(s, Dialogs);
    EXPECT_TRUE(dialog.FormShow());
    EXPECT_TRUE(dialog.Erfolgreich());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(Dialogs.Errors.empty() && Dialogs.Infos.empty());
    EXPECT_EQ(Klartext(Dir.Read("vyxweb.ini")), "[VYX-Server]\nHost=127.0.0.1\n" + Richtig() +
                                                    "Passwort_enc=<" + test::TestDatabase().Passwort + ">\n");

    // The program itself: exit code 0 at once, the file left as it is now.
    const std::string before = Dir.Read("vyxweb.ini");
    // (no window system: a window could not even be opened)
    EXPECT_TRUE(test::RunCommand(
        "ulimit -c 0; env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 60 '" SONDAR_EXE
        "' --home '" +
        Dir.Path() + "'"));
    EXPECT_EQ(Dir.Read("vyxweb.ini"), before);
    // With failing credentials it needs its window, which cannot open here.
    Dir.Write("vyxweb.ini", Richtig() + "Passwort_enc=" + DPAPIProtect("falsch") + "\n");
    EXPECT_FALSE(test::RunCommand(
        "ulimit -c 0; env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 60 '" SONDAR_EXE
        "' --home '" +
        Dir.Path() + "'"));
}

TEST_F(SondarProgram, WrongPasswordShowsTheDialogSavesAndTestsAgain) {
    Dir.Write("vyxweb.ini", Richtig() + "Passwort_enc=" + DPAPIProtect("falsch") + "\n");
    TSondar s(Folder());
    Tfrmmain dialog(s, Dialogs);
    EXPECT_FALSE(dialog.FormShow());
    EXPECT_TRUE(Dialogs.Errors.empty()); // silent at start
    const TDatabaseOptions& o = test::TestDatabase();
    EXPECT_EQ(dialog.host->text().toStdString(), o.Hostname);
    EXPECT_EQ(dialog.datenbank->text().toStdString(), o.Database);
    EXPECT_EQ(dialog.user->text().toStdString(), o.User);
    EXPECT_EQ(dialog.pw->text().toStdString(), "");
    EXPECT_EQ(dialog.pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.pw->placeholderText().toStdString(), "Geben Sie das Passwort an");
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Datenbankverbindung prüfen");
    EXPECT_EQ(dialog.btnnext->text().toStdString(), "&Bestätigen");
    dialog.show();
    test::Shot(&dialog, "sondar_dialog");

    // Another wrong password (with an umlaut): saved, tested, the message, the dialog stays.
    test::TypeText(dialog.pw, QStringLiteral("nochfälsch"));
    dialog.btnnext->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0].rfind(
                  "Bitte überprüfen Sie die Zugangsdaten. Eine Anmeldung am Datenbankserver war "
                  "nicht erfolgreich.\nAccess denied",
                  0),
              0u)
        << Dialogs.Errors[0];
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.Erfolgreich());
    EXPECT_EQ(Klartext(Dir.Read("vyxweb.ini")), Richtig() + "Passwort_enc=<nochfälsch>\n");

    // The right one: saved, the success message, the dialog closes.
    dialog.pw->clear();
    test::TypeText(dialog.pw, QString::fromStdString(o.Passwort));
    dialog.btnnext->click();
    EXPECT_EQ(Dialogs.Infos, std::vector<std::string>{"Konfiguration erfolgreich angepasst!"});
    EXPECT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_TRUE(dialog.Erfolgreich());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Klartext(Dir.Read("vyxweb.ini")), Richtig() + "Passwort_enc=<" + o.Passwort + ">\n");

    // The next start finds working credentials.
    TSondar again(Folder());
    Tfrmmain next(again, Dialogs);
    EXPECT_TRUE(next.FormShow());
}

TEST_F(SondarProgram, BadInputChangesNothing) {
    const std::string ini = Richtig() + "Passwort_enc=" + DPAPIProtect("falsch") + "\n";
    Dir.Write("vyxweb.ini", ini);
    TSondar s(Folder());
    Tfrmmain dialog(s, Dialogs);
    ASSERT_FALSE(dialog.FormShow());
    struct {
        const char *host, *datenbank;
        std::string error;
    } cases[] = {
        {"", "VYXdb", "Bitte geben Sie den Host des Datenbankservers an."},
        {"  ", "VYXdb", "Bitte geben Sie den Host des Datenbankservers an."},
        {"127.0.0.1", "", "Bitte geben Sie den Namen der Datenbank an."},
    };
    for (const auto& c : cases) {
        Dialogs.Clear();
        dialog.host->setText(QString::fromUtf8(c.host));
        dialog.datenbank->setText(QString::fromUtf8(c.datenbank));
        dialog.pw->setText(QStringLiteral("x"));
        EXPECT_FALSE(dialog.btnnextClick());
        EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{c.error});
        EXPECT_EQ(Dir.Read("vyxweb.ini"), ini);
    }

    // A file that cannot be written (its temporary file's name is taken by a folder): the message, no
    // change.
    Dialogs.Clear();
    const std::string tmp = Dir.File("vyxweb.ini.tmp" + std::to_string(getpid()));
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    dialog.host->setText(QStringLiteral("127.0.0.1"));
    dialog.datenbank->setText(QStringLiteral("VYXdb"));
    EXPECT_FALSE(dialog.btnnextClick());
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_NE(Dialogs.Errors[0].find("vyxweb.ini kann nicht geschrieben werden"), std::string::npos)
        << Dialogs.Errors[0];
    EXPECT_EQ(Dir.Read("vyxweb.ini"), ini);
    ASSERT_EQ(::rmdir(tmp.c_str()), 0);

    // A bad port or a CA file that is not there: the message, no change.
    for (const auto& [port, caFile, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"kein", test::TestDatabase().CACertificate,
              "Der Port \"kein\" ist ungültig: bitte geben Sie eine Zahl von 1 bis 65535 an."},
             {"70000", "", "Der Port \"70000\" ist ungültig: bitte geben Sie eine Zahl von 1 bis 65535 an."},
             {"3306", Dir.File("fehlt.pem"),
              "Das CA-Zertifikat " + Dir.File("fehlt.pem") + " gibt es nicht."},
         }) {
        Dialogs.Clear();
        dialog.port->setText(QString::fromStdString(port));
        dialog.ca->setText(QString::fromStdString(caFile));
        EXPECT_FALSE(dialog.btnnextClick());
        EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{error});
        EXPECT_EQ(Dir.Read("vyxweb.ini"), ini);
    }
    dialog.port->setText(QString::number(test::TestDatabase().Port));
    dialog.ca->setText(QString::fromStdString(test::TestDatabase().CACertificate));

    // An empty user becomes root; an empty password is stored empty and tested without one.
    Dialogs.Clear();
    dialog.user->clear();
    dialog.pw->clear();
    EXPECT_FALSE(dialog.btnnextClick());
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(
        Dialogs.Errors[0].rfind("Bitte überprüfen Sie die Zugangsdaten. Eine Anmeldung am Datenbankserver "
                                "war nicht erfolgreich.\n",
                                0),
        0u)
        << Dialogs.Errors[0];
    EXPECT_EQ(Dir.Read("vyxweb.ini"), "[Database]\nHostname=127.0.0.1\nDatabase=VYXdb\nUser=root\n" +
                                          Verbindung() + "Passwort_enc=\n");
}

TEST_F(SondarProgram, ForeignPasswordShowsTheErrorAndKeepsTheFirstTexts) {
    const std::string foreign = test::ProtectedElsewhere("fremd");
    Dir.Write("vyxweb.ini",
              "[Database]\nHostname=LOCALHOST\nDatabase=x.FDB\nUser=vyx\nPasswort_enc=" + foreign + "\n");
    TSondar s(Folder());
    Tfrmmain dialog(s, Dialogs);
    EXPECT_FALSE(dialog.FormShow());
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(Dialogs.Errors[0], kKennwortNichtLesbar);
    EXPECT_EQ(dialog.host->text().toStdString(), "127.0.0.1");
    EXPECT_EQ(dialog.datenbank->text().toStdString(), "VYXdb");
    EXPECT_EQ(dialog.user->text().toStdString(), "root");
    // the repairs before the password are written; the foreign value stays until it is replaced
    EXPECT_EQ(Dir.Read("vyxweb.ini"),
              "[Database]\nHostname=127.0.0.1\nDatabase=VYXdb\nUser=vyx\nPasswort_enc=" + foreign + "\n");

    // Saving replaces the stored password (and a working one ends the dialog).
    const TDatabaseOptions& o = test::TestDatabase();
    dialog.host->setText(QString::fromStdString(o.Hostname));
    dialog.datenbank->setText(QString::fromStdString(o.Database));
    dialog.user->setText(QString::fromStdString(o.User));
    dialog.pw->setText(QString::fromStdString(o.Passwort));
    // the dialog offers the port and the CA file too
    EXPECT_EQ(dialog.port->text().toStdString(), "3306");
    EXPECT_EQ(dialog.ca->text().toStdString(), "");
    dialog.port->setText(QString::number(o.Port));
    dialog.ca->setText(QString::fromStdString(o.CACertificate));
    EXPECT_TRUE(dialog.btnnextClick());
    EXPECT_EQ(Klartext(Dir.Read("vyxweb.ini")), "[Database]\nHostname=" + o.Hostname +
                                                    "\nDatabase=" + o.Database + "\nUser=" + o.User +
                                                    "\nPasswort_enc=<" + o.Passwort + ">\n" + Verbindung());
}

TEST_F(SondarProgram, TheDialogSaysWhyTheStartFailedAndFixesPortAndCertificate) {
    const TDatabaseOptions& o = test::TestDatabase();
    ASSERT_TRUE(
        test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=fremd -keyout '" +
                         Dir.File("fremd.key") + "' -out '" + Dir.File("fremde-ca.pem") + "' 2>/dev/null"));
    struct {
        std::string port, ca, reason; // the reason's beginning after the dialog's first line
    } cases[] = {
        // nothing listens on port 1
        {"1", o.CACertificate, "Can't connect"},
        // the server's certificate is not signed by this CA
        {std::to_string(o.Port), Dir.File("fremde-ca.pem"), ""},
    };
    for (const auto& c : cases) {
        Dialogs.Clear();
        Dir.Write("vyxweb.ini", "[Database]\nHostname=" + o.Hostname + "\nDatabase=" + o.Database +
                                    "\nUser=" + o.User + "\nPort=" + c.port + "\nCACertificate=" + c.ca +
                                    "\nPasswort_enc=" + DPAPIProtect(o.Passwort) + "\n");
        TSondar s(Folder());
        Tfrmmain dialog(s, Dialogs);
        EXPECT_FALSE(dialog.FormShow());
        EXPECT_TRUE(Dialogs.Errors.empty()); // no box at start
        dialog.show();
        ASSERT_TRUE(dialog.lblGrund->isVisible());
        const std::string grund = dialog.lblGrund->text().toStdString();
        const std::string first = "Die Anmeldung mit den gespeicherten Zugangsdaten ist fehlgeschlagen:\n";
        ASSERT_EQ(grund.rfind(first, 0), 0u) << grund;
        EXPECT_GT(grund.size(), first.size());
        if (!c.reason.empty()) EXPECT_NE(grund.find(c.reason), std::string::npos) << grund;
        EXPECT_EQ(dialog.port->text().toStdString(), c.port);
        EXPECT_EQ(dialog.ca->text().toStdString(), c.ca);
        EXPECT_EQ(dialog.ca->cursorPosition(), 0); // a long path shows its beginning
        test::Shot(&dialog, "sondar_grund_" + c.port);
        // Corrected in the dialog: the certificate chosen with the file chooser, saved, and the login works.
        dialog.port->setText(QString::number(o.Port));
        Dialogs.NextFile = o.CACertificate;
        dialog.btnca->click();
        EXPECT_EQ(dialog.ca->text().toStdString(), o.CACertificate);
        dialog.pw->setText(QString::fromStdString(o.Passwort));
        EXPECT_TRUE(dialog.btnnextClick()) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors[0]);
        TIniFile ini(Dir.File("vyxweb.ini"));
        EXPECT_EQ(ini.ReadInteger("Database", "Port", 0), o.Port);
        EXPECT_EQ(ini.ReadString("Database", "CACertificate", ""), o.CACertificate);
    }
}
