#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/processrunner.h"
#include "common/textutil.h"
#include "common/vyxserverkonfig.h"
#include "konfigtestutil.h"
#include "support/fakesystemctl.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "vyxkonfig/backup.h"
#include "vyxkonfig/logfiles.h"
#include "vyxkonfig/overview.h"
#include "vyxkonfig/schnittstellen.h"
#include "vyxkonfig/serverkonfigpage.h"
#include "vyxkonfig/services.h"
#include "vyxkonfig/webkonfig.h"

using namespace vyx;
using vyx::test::ErrorOf;
using vyx::test::TTempDir;

namespace {
// Encrypts text under a different machine key by pointing VYX_MACHINE_KEY at another key file
// while DPAPIProtect runs, then restores the former path. The result is a blob that the key of
// this test run cannot open. The environment belongs to the whole process, so no other thread may
// use the key meanwhile.
std::string ForeignProtected(const std::string& text) {
    TTempDir dir;
    // Copied into a string before setenv, which may invalidate the storage getenv points to. The
    // variable must already be set, since a std::string cannot be built from a null pointer.
    std::string own = std::getenv("VYX_MACHINE_KEY");
    setenv("VYX_MACHINE_KEY", dir.File("other.key").c_str(), 1);
    std::string blob = DPAPIProtect(text);
    setenv("VYX_MACHINE_KEY", own.c_str(), 1);
    return blob;
}

// Sets access and modification time to now minus ageSeconds. AT_SYMLINK_NOFOLLOW changes a link
// itself and leaves its target alone, so a link can be aged separately. A failing ASSERT_EQ
// returns only from this helper; the calling test goes on.
void SetAge(const std::string& path, time_t now, time_t ageSeconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = now - ageSeconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}
} // namespace

// --- services ----------------------------------------------------------------------

TEST(Services, ParseShowAndFolders) {
    // Blank lines separate the units. The blocks cover a program path with a space, a working
    // directory with a leading minus, a unit in a transitional state and one that systemd does not
    // know.
    std::string out =
        "Id=VYXSrv.service\nLoadState=loaded\nActiveState=active\nWorkingDirectory=\n"
        "ExecStart={ path=/opt/vyx server/VYXServer ; argv[]=/opt/vyx server/VYXServer -x ; "
        "ignore_errors=no }\n\n"
        "Id=vyxwebservice.service\nLoadState=loaded\nActiveState=activating\n"
        "WorkingDirectory=-/srv/vyxweb\nExecStart={ path=/usr/bin/vyxweb ; argv[]=/usr/bin/vyxweb }\n\n"
        "Id=vyxguardian.service\nLoadState=not-found\nActiveState=inactive\nWorkingDirectory=\n"
        "ExecStart=\n";
    // lomidsvc is asked for but has no block in the text. It must read as unknown, just like
    // vyxguardian, whose block says not-found.
    auto s = ParseSystemctlShow(out, {"VYXSrv", "vyxwebservice", "vyxguardian", "lomidsvc"});
    EXPECT_EQ(s["VYXSrv"].State, SERVICE_RUNNING);
    // The path ends at the " ; argv[]" separator and not at the first space, which would give only
    // "/opt/vyx".
    EXPECT_EQ(s["VYXSrv"].BinaryPath, "/opt/vyx server/VYXServer");
    EXPECT_EQ(s["vyxwebservice"].State, SERVICE_STOPPED); // pending counts as not running
    // systemd puts "-" before a working directory that is allowed to be missing. It is a flag and
    // no part of the path, so "-/srv/vyxweb" becomes "/srv/vyxweb".
    EXPECT_EQ(s["vyxwebservice"].WorkingDirectory, "/srv/vyxweb");
    EXPECT_EQ(s["vyxguardian"].State, SERVICE_UNKNOWN);
    EXPECT_EQ(s["lomidsvc"].State, SERVICE_UNKNOWN);

    test::TFakeSystemctl fake;
    fake.UseOnPath();
    TServiceControl services;
    // The working directory wins over the program path: the second row gives /srv/vyx/ and not
    // /elsewhere/. Without one, the folder is the program path up to its last slash. The result
    // ends in exactly one slash whether or not the input had one, and an opening quote is dropped
    // even when no closing quote follows.
    struct {
        std::string workingDirectory;
        std::string exec;
        std::string folder;
    } cases[] = {
        {"/srv/vyx", "", "/srv/vyx/"},
        {"/srv/vyx/", "/elsewhere/prog", "/srv/vyx/"},
        {"", "/opt/VYX Server/VYXServer", "/opt/VYX Server/"},
        {"", "\"/opt/VYX Server/VYXServer", "/opt/VYX Server/"},
    };
    for (const auto& c : cases) {
        // The first row has no program of its own and gets /x/VYXSrv, so a result of /x/ would
        // show that the working directory was ignored.
        fake.Install("VYXSrv", false, c.workingDirectory, c.exec.empty() ? "/x/VYXSrv" : c.exec);
        EXPECT_EQ(services.ServiceGetBinaryFolder("VYXSrv"), c.folder) << c.exec;
    }
    EXPECT_EQ(services.ServiceGetBinaryFolder("lomidsvc"), "");
    EXPECT_EQ(services.ServiceGetBinaryPath("lomidsvc"), "");
}

// StartWithWatchdog and StopWithWatchdog both act on vyxguardian before the named service. The
// test then takes the watchdog away, and after that makes systemctl itself fail, to show that
// neither case is mistaken for success or for a stopped service.
TEST(Services, StartStopWatchdogFirst) {
    test::TFakeSystemctl fake;
    fake.UseOnPath();
    fake.Install("vyxguardian", false, "/opt/guard");
    fake.Install("vyxwebservice", false, "/opt/web");
    TServiceControl services;
    EXPECT_TRUE(services.ServiceIsInstalled("vyxwebservice"));
    EXPECT_FALSE(services.ServiceIsRunning("vyxwebservice"));
    EXPECT_FALSE(services.ServiceIsInstalled("VYXSrv"));
    fake.ClearCalls();
    services.StartWithWatchdog("vyxwebservice");
    std::vector<std::string> calls = fake.Calls();
    // An ASSERT, because the lines below index into the list. The two commands stand at 0 and 2
    // with one further call between them. With --no-block systemctl only queues the job, so its
    // success alone does not say that the unit has reached the new state.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "start --no-block vyxguardian.service");
    EXPECT_EQ(calls[2], "start --no-block vyxwebservice.service");
    EXPECT_TRUE(services.ServiceIsRunning("vyxwebservice"));
    EXPECT_TRUE(services.ServiceIsRunning("vyxguardian"));
    fake.ClearCalls();
    services.StopWithWatchdog("vyxwebservice");
    calls = fake.Calls();
    EXPECT_EQ(calls[0], "stop --no-block vyxguardian.service");
    EXPECT_EQ(calls[2], "stop --no-block vyxwebservice.service");
    EXPECT_EQ(services.ServiceGetState("vyxwebservice"), SERVICE_STOPPED);

    // Without a watchdog the service is still started.
    fake.Remove("vyxguardian");
    // Starting the missing watchdog on its own reports false, yet StartWithWatchdog returns an
    // empty text and goes on to the service, which was stopped just before.
    EXPECT_FALSE(services.ServiceStartByName("vyxguardian"));
    EXPECT_EQ(services.StartWithWatchdog("vyxwebservice"), "");
    EXPECT_TRUE(services.ServiceIsRunning("vyxwebservice"));

    // A failing systemctl: false, and its exit code and error output are kept.
    fake.SetFailing(true);
    // The simulated failure hits commands but not queries, so the state can still be read
    // afterwards and shows the service running. LastError is put together from the subcommand, the
    // exit code and the error output.
    EXPECT_FALSE(services.ServiceStopByName("vyxwebservice"));
    EXPECT_EQ(services.LastError(),
              "systemctl stop: Exit-Code 4: Failed to stop vyxwebservice.service: Access denied");
    EXPECT_TRUE(services.ServiceIsRunning("vyxwebservice"));
    // If systemctl cannot be launched at all, the state is unknown and not stopped, and LastError
    // tells the reason.
    TServiceControl missing("/nicht/vorhanden/systemctl");
    EXPECT_EQ(missing.ServiceGetState("vyxwebservice"), SERVICE_UNKNOWN);
    EXPECT_NE(missing.LastError().find("systemctl konnte nicht gestartet werden"), std::string::npos);
}

// ShowServices hands its error back inside the TServiceQuery and never touches LastError here, so
// a query made on behalf of another thread cannot replace the message of the last action. Its
// optional callback ends a query that is still waiting.
TEST(Services, AQueryForAnotherThreadLeavesLastErrorAndCanBeEnded) {
    test::TFakeSystemctl fake;
    fake.Install("VYXSrv", true, "/opt/srv");
    TServiceControl services(fake.Program());
    EXPECT_FALSE(services.ServiceStopByName("lomidsvc"));
    // The failed stop puts a message in place first. With an empty LastError the comparisons below
    // would still pass if ShowServices cleared it.
    const std::string before = services.LastError();
    ASSERT_FALSE(before.empty());
    TServiceQuery q = services.ShowServices({"VYXSrv", "lomidsvc"});
    EXPECT_EQ(q.Error, "");
    EXPECT_EQ(q.Status["VYXSrv"].State, SERVICE_RUNNING);
    EXPECT_EQ(q.Status["VYXSrv"].WorkingDirectory, "/opt/srv");
    EXPECT_EQ(q.Status["lomidsvc"].State, SERVICE_UNKNOWN);
    EXPECT_EQ(services.LastError(), before);
    fake.SetShowFailing(true);
    q = services.ShowServices({"VYXSrv"});
    // rfind with position 0 looks only at the very beginning, so this is a prefix test; the rest
    // of the error text may vary. The same form is used throughout these tests.
    EXPECT_EQ(q.Error.rfind("systemctl show: Exit-Code 1: System has not been booted", 0), 0u) << q.Error;
    EXPECT_EQ(q.Status["VYXSrv"].State, SERVICE_UNKNOWN);
    EXPECT_EQ(services.LastError(), before);

    // Ended while systemd has not answered: every state unknown, and why.
    fake.SetShowFailing(false);
    // The delay keeps the show from answering while the callback asks for an end from its first
    // call. A ShowServices that waited for the answer would raise ShowsEnded above endedBefore.
    fake.SetShowDelay(20000);
    const int endedBefore = fake.ShowsEnded();
    q = services.ShowServices({"VYXSrv"}, [] { return true; });
    EXPECT_EQ(q.Error, "systemctl show wurde abgebrochen.");
    EXPECT_EQ(q.Status["VYXSrv"].State, SERVICE_UNKNOWN);
    // the show was not waited for: it never came to its end (on a busy machine it may have been ended
    // before it could note its start)
    EXPECT_EQ(fake.ShowsEnded(), endedBefore);
    EXPECT_LE(fake.ShowsRunning(), 1);
}

// Rows are created by the first refresh that finds an installed unit; later refreshes only update
// their status. Their order is the overview's own: the units are installed here as vyxbmaservice,
// vyxguardian, VYXSrv but listed as VYXSrv, vyxguardian, vyxbmaservice.
TEST(Services, OverviewRowsAndOrder) {
    test::TFakeSystemctl fake;
    fake.UseOnPath();
    TServiceControl services;
    TServiceOverview overview(services);
    overview.Refresh();
    EXPECT_TRUE(overview.Rows().empty());
    fake.Install("vyxbmaservice", true, "/opt/bma");
    fake.Install("vyxguardian", true, "/opt/guard");
    fake.Install("VYXSrv", false, "/opt/srv");
    fake.ClearCalls();
    overview.Refresh();                 // an empty list is filled again at each refresh
    EXPECT_EQ(fake.Calls().size(), 1u); // one show for the ten units
    // VYXBMASQLServer is not installed, yet it is named in the query: the whole set of known units
    // goes into one call, and rows come only from those found.
    EXPECT_NE(fake.Calls()[0].find("VYXBMASQLServer.service"), std::string::npos);
    ASSERT_EQ(overview.Rows().size(), 3u);
    EXPECT_EQ(overview.Rows()[0].Name, "VYXSrv");
    EXPECT_EQ(overview.Rows()[0].Anzeige, "VYX-Server");
    EXPECT_EQ(overview.Rows()[0].Status, "Beendet.");
    EXPECT_EQ(overview.Rows()[1].Anzeige, "VYXguardian - Dienstüberwachnung");
    EXPECT_EQ(overview.Rows()[1].Status, "Gestartet.");
    EXPECT_EQ(overview.Rows()[2].Anzeige, "VYX BMA-Server");
    // Once filled, rows stay: a new service shows at the next program start, a removed one as stopped.
    fake.Install("lomidsvc", true, "/opt/kez");
    fake.Remove("vyxbmaservice");
    overview.Refresh();
    ASSERT_EQ(overview.Rows().size(), 3u);
    EXPECT_EQ(overview.Rows()[2].Status, "Beendet.");

    // Installed again so that the row kept for it has a unit behind it when StopAll and StartAll
    // run.
    fake.Install("vyxbmaservice", true, "/opt/bma");
    fake.ClearCalls();
    overview.StopAll();
    std::vector<std::string> stops;
    // Queries are left out of the list, because only the order of the commands matters here.
    for (const std::string& c : fake.Calls())
        if (StartsStr("stop", c)) stops.push_back(c);
    // The watchdog moves to the front although it is the second row; the others keep row order.
    // lomidsvc is installed and running but got no row, so no stop is sent to it.
    EXPECT_EQ(stops, (std::vector<std::string>{"stop --no-block vyxguardian.service",
                                               "stop --no-block VYXSrv.service",
                                               "stop --no-block vyxbmaservice.service"}));
    fake.ClearCalls();
    overview.StartAll();
    std::vector<std::string> starts;
    for (const std::string& c : fake.Calls())
        if (StartsStr("start", c)) starts.push_back(c);
    // Starting follows plain row order, so here the watchdog comes after VYXSrv, unlike in
    // StartWithWatchdog.
    EXPECT_EQ(starts, (std::vector<std::string>{"start --no-block VYXSrv.service",
                                                "start --no-block vyxguardian.service",
                                                "start --no-block vyxbmaservice.service"}));
}

// --- web server settings -----------------------------------------------------------

TEST(WebKonfig, LoadMigrateAndSave) {
    TTempDir dir;
    // The file has a clear password but neither a [VYX-Server] section nor an SSL key, so a single
    // load shows both the migration and the defaults.
    dir.Write("vyxweb.ini", "; Kopf\n[Database]\nHostname=db\nDatabase=VYXdb\nUser=vyx\nPasswort=klar\n"
                            "[HTTP-Server]\nPort=8443\nWorkers=8\n");
    TVyxwebKonfig k;
    k.SetFolder(dir.Path() + "/");
    // Loading already writes to the file: the clear Passwort is replaced by an encrypted
    // Passwort_enc without any call of Speichern. An empty result means there is nothing to tell
    // the user.
    EXPECT_EQ(k.Laden(), "");
    EXPECT_EQ(k.Felder().Passwort, "klar");
    EXPECT_EQ(k.Felder().HTTPPort, "8443");
    EXPECT_EQ(k.Felder().VYXHost, "127.0.0.1");
    EXPECT_EQ(k.Felder().VYXPort, "2200");
    EXPECT_FALSE(k.Felder().SSL); // a missing key is off, as for the web server
    // This object stays in use across the saves below and has to see what k writes to the same
    // file.
    TIniFile ini(dir.File("vyxweb.ini"));
    EXPECT_FALSE(ini.ValueExists("Database", "Passwort"));
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", "")), "klar");

    TVyxwebFelder f = k.Felder();
    f.VYXPort = "70000";
    // Kept to prove that both refused saves leave the file byte for byte as it was. All fields
    // must be checked before the first write, or a bad port would leave a half-updated file.
    std::string before = dir.Read("vyxweb.ini");
    EXPECT_EQ(ErrorOf([&] { k.Speichern(f); }), "Der Wert \"70000\" für den Port des VYX-Servers ist kein "
                                                "gültiger Port (eine Zahl von 1 bis 65535).");
    // The first port is made valid again so that the next refusal can only come from the web
    // server's port. Ports are texts in the fields, so "abc" gets as far as the check.
    f.VYXPort = "2201";
    f.HTTPPort = "abc";
    EXPECT_EQ(
        ErrorOf([&] { k.Speichern(f); }),
        "Der Wert \"abc\" für den Port des Webservers ist kein gültiger Port (eine Zahl von 1 bis 65535).");
    EXPECT_EQ(dir.Read("vyxweb.ini"), before);

    f.HTTPPort = "443";
    f.Passwort = "neu ä";
    // The returned text is a notice and not a failure: the save has gone through, as the values
    // read back below show. Errors are thrown instead.
    EXPECT_EQ(k.Speichern(f),
              "Achtung: Für Ihre Installation von VYXweb ist keine SSL-Verschlüsselung aktiv!");
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", "")), "neu ä");
    EXPECT_EQ(ini.ReadString("VYX-Server", "Port", ""), "2201");
    EXPECT_EQ(ini.ReadString("HTTP-Server", "SSL", ""), "0");
    // Workers was not changed through the fields, and the comment line at the top belongs to no
    // key. Both must survive, so saving has to change single keys and not write the file anew.
    EXPECT_EQ(ini.ReadString("HTTP-Server", "Workers", ""), "8");
    EXPECT_EQ(dir.Read("vyxweb.ini").rfind("; Kopf\n", 0), 0u);
    f.SSL = true;
    EXPECT_EQ(k.Speichern(f), "");
    // Clearing a readable password removes both keys.
    f.Passwort.clear();
    k.Speichern(f);
    EXPECT_FALSE(ini.ValueExists("Database", "Passwort_enc"));
    EXPECT_FALSE(ini.ValueExists("Database", "Passwort"));
}

// A password encrypted under another key cannot be shown but must not be lost. Laden reports it
// and leaves the field empty, and saving that empty field keeps the blob. After a readable
// password the same empty field removes the keys, so the meaning of an empty field depends on how
// the load went.
TEST(WebKonfig, ForeignPasswordStaysUntilReplaced) {
    TTempDir dir;
    std::string foreign = ForeignProtected("fremd");
    dir.Write("vyxweb.ini", "[Database]\nPasswort_enc=" + foreign + "\n[HTTP-Server]\nSSL-Proxy=1\n");
    TVyxwebKonfig k;
    k.SetFolder(dir.Path() + "/");
    std::string msg = k.Laden();
    EXPECT_EQ(
        msg.rfind(std::string("Das gespeicherte Datenbankpasswort konnte nicht entschlüsselt werden:\n") +
                      kKennwortNichtLesbar,
                  0),
        0u)
        << msg;
    EXPECT_EQ(msg.find("Crypt"), std::string::npos);
    EXPECT_NE(msg.find("\n\nEs bleibt unverändert, bis Sie ein neues Passwort eintragen und speichern."),
              std::string::npos);
    EXPECT_EQ(k.Felder().Passwort, "");
    TVyxwebFelder f = k.Felder();
    EXPECT_EQ(k.Speichern(f), ""); // TLS through the proxy: no warning
    TIniFile ini(dir.File("vyxweb.ini"));
    EXPECT_EQ(ini.ReadString("Database", "Passwort_enc", ""), foreign);
    f.Passwort = "neu";
    k.Speichern(f);
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", "")), "neu");

    // A missing file: the defaults, and saving creates it.
    TTempDir empty;
    TVyxwebKonfig n;
    n.SetFolder(empty.Path() + "/");
    EXPECT_EQ(n.Laden(), "");
    EXPECT_EQ(n.Felder().DBHost, "127.0.0.1");
    EXPECT_EQ(n.Felder().DBName, "VYXdb");
    EXPECT_EQ(n.Felder().User, "root");
    EXPECT_EQ(n.Felder().HTTPPort, "443");
    n.Speichern(n.Felder());
    EXPECT_TRUE(FileExists(empty.File("vyxweb.ini")));
    // Root can read a file whatever its mode, so the check makes sense only for other users. A
    // file that exists but cannot be read must raise an error; only a missing one gives the
    // defaults.
    if (geteuid() != 0) {
        ::chmod(empty.File("vyxweb.ini").c_str(), 0);
        EXPECT_NE(ErrorOf([&] { n.Laden(); }), "");
    }
}

// --- incident server settings page ---------------------------------------------------

TEST(ServerKonfigSeite, LoadShowsVersionAndSaves) {
    TTempDir dir;
    // The [Proxy] section is there to show that a save leaves settings outside this page alone.
    dir.Write("VYXServer.ini", "; Kopf\n" + test::ServerIniForTestDB("[Proxy]\nPasswort=pp\n"));
    TServerKonfigSeite s;
    s.SetFileName(dir.File("VYXServer.ini"));
    // Saving needs a successful load first. Otherwise the default values of an untouched
    // TServerFelder would replace a working configuration.
    EXPECT_EQ(ErrorOf([&] { s.Speichern(TServerFelder{}); }),
              "Die Einstellungen wurden nicht geladen und werden daher nicht gespeichert.");
    s.Laden();
    EXPECT_EQ(s.DBFehler(), "");
    EXPECT_EQ(s.DBVersion(), "2026.01.01");
    EXPECT_EQ(s.Felder().ServerPort, 2200);
    EXPECT_EQ(s.Felder().User, test::TestDatabase().User);
    EXPECT_EQ(s.Felder().Passwort, test::TestDatabase().Passwort);

    TServerFelder f = s.Felder();
    f.ServerPort = 70000;
    std::string before = dir.Read("VYXServer.ini");
    EXPECT_EQ(ErrorOf([&] { s.Speichern(f); }),
              "Der Server-Port 70000 ist ungültig (erlaubt sind 1 bis 65535).");
    EXPECT_EQ(dir.Read("VYXServer.ini"), before);
    f.ServerPort = 2300;
    f.LogLevel = 7;
    // Emptied to show the contrast with the web settings: here the encrypted key stays in the file
    // with an empty value.
    f.Passwort.clear();
    s.Speichern(f);
    TIniFile ini(dir.File("VYXServer.ini"));
    EXPECT_EQ(ini.ReadInteger("Server", "Port", 0), 2300);
    EXPECT_EQ(ini.ReadInteger("Logging", "Level", 0), 7);
    EXPECT_TRUE(ini.ValueExists("Datenbank", "Password_enc"));
    // The default "x" tells a key that is present but empty from one that is absent, which would
    // read as "x".
    EXPECT_EQ(ini.ReadString("Datenbank", "Password_enc", "x"), "");
    EXPECT_FALSE(ini.ValueExists("Datenbank", "Password"));
    EXPECT_EQ(ini.ReadString("Proxy", "Passwort", ""), "pp");

    // A wrong password: the fields are filled, the version keeps its text, the message is given.
    dir.Write("falsch.ini",
              "[Datenbank]\nHostname=127.0.0.1\nPort=" + std::to_string(test::TestDatabase().Port) +
                  "\nUsername=vyxweb\nPassword=falsch\n");
    s.SetFileName(dir.File("falsch.ini"));
    // A refused database login is not a failed load: Laden returns normally, fills the fields and
    // leaves the reason in DBFehler. The version shown is still that of the previous load with
    // this object.
    s.Laden();
    EXPECT_EQ(s.DBFehler().rfind("Fehler beim Verbindungsversuch zur Datenbank: ", 0), 0u) << s.DBFehler();
    EXPECT_EQ(s.DBVersion(), "2026.01.01");
    EXPECT_EQ(s.Felder().Passwort, "falsch");

    // A failed load refuses saving.
    dir.Write("level.ini", "[Logging]\nLevel=12\n");
    s.SetFileName(dir.File("level.ini"));
    // An invalid value in the file, unlike a failed login, makes Laden throw. The message names
    // the file, the key, the value 12 and the permitted range of 0 to 9.
    EXPECT_EQ(ErrorOf([&] { s.Laden(); }), "Wert für Log-Level ausserhalb des erlaubten Bereichs: Datei " +
                                               dir.File("level.ini") +
                                               ", Schlüssel [Logging] Level, Wert 12 (erlaubt sind 0 bis 9)");
    EXPECT_FALSE(s.Geladen());
    // f still holds valid values from before, port 2300 and level 7, so the refusal can only come
    // from the failed load and not from checking the fields.
    EXPECT_NE(ErrorOf([&] { s.Speichern(f); }), "");
    EXPECT_EQ(dir.Read("level.ini"), "[Logging]\nLevel=12\n");
}

// --- backup and restore ----------------------------------------------------------------

TEST(Backup, DumpAndRestoreThePrivateDatabase) {
    // IF NOT EXISTS together with DELETE lets the test run again on a database that still has the
    // table. The umlaut shows whether text keeps its character set through dump and restore.
    test::ExecScript("CREATE TABLE IF NOT EXISTS t_sicherung (ID INT PRIMARY KEY, TEXT VARCHAR(20));"
                     "DELETE FROM t_sicherung; INSERT INTO t_sicherung VALUES (1, 'Übung'), (2, 'zwei')");
    TTempDir dir;
    dir.Write("VYXServer.ini", test::ServerIniForTestDB());
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    // the runner's temporary files go to a folder of this test's own, apart from those of other tests
    // running at the same time
    TTempDir tmp("tmp");
    // Taken from TempDirectory and not from the environment, so there is a path to put back even
    // if TMPDIR was not set.
    const std::string oldTmp = TempDirectory();
    ::setenv("TMPDIR", tmp.Path().c_str(), 1);
    // A destructor does the resetting because a failing ASSERT returns from the test at once. It
    // is declared after tmp and therefore runs before tmp is destroyed, so TMPDIR does not go on
    // naming that folder.
    struct TRestoreTmp {
        std::string Old;
        ~TRestoreTmp() { ::setenv("TMPDIR", Old.c_str(), 1); }
    } restoreTmp{oldTmp};
    TBackupRunner runner;
    int idles = 0;
    // Idle has to be called at least once while a backup runs, so the runner may not simply block
    // until the tool has finished.
    runner.Idle = [&] { ++idles; };
    TBackupErgebnis e = runner.BackupDatabase(dir.File("sicherung.sql"), k.VYXDatenbank);
    ASSERT_TRUE(e.Erfolg) << e.Meldung;
    EXPECT_GT(idles, 0);
    // The names are read from the dump's own text. A restore compares them with the configured
    // database and refuses a dump that belongs to another one.
    EXPECT_EQ(TBackupRunner::DumpDatabases(dir.File("sicherung.sql")),
              std::vector<std::string>{test::TestDatabase().Database});
    // no defaults file stays behind
    for (const TDirEntry& entry : ListDirectory(TempDirectory()))
        EXPECT_FALSE(StartsStr("vyxkonfig-", entry.Name)) << entry.Name;

    // The table is dropped so that its row can only come back from the dump; the count of 0
    // confirms that it is gone.
    test::ExecScript("DROP TABLE t_sicherung");
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM information_schema.tables WHERE TABLE_NAME='t_sicherung' "
                        "AND TABLE_SCHEMA=DATABASE()"),
        0);
    e = runner.RestoreDatabase(dir.File("sicherung.sql"), k.VYXDatenbank);
    ASSERT_TRUE(e.Erfolg) << e.Meldung;
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM t_sicherung WHERE TEXT='Übung'"), 1);

    // A dump of another database is refused.
    dir.Write("fremd.sql", "CREATE DATABASE `andere`;\nUSE `andere`;\nDROP TABLE IF EXISTS t_sicherung;\n");
    e = runner.RestoreDatabase(dir.File("fremd.sql"), k.VYXDatenbank);
    // Ausgefuehrt says whether anything was run at all, which a false Erfolg alone would not tell.
    // The two rows counted below show that the table is untouched.
    EXPECT_FALSE(e.Ausgefuehrt);
    EXPECT_EQ(e.Meldung, "Die Datensicherung gehört zur Datenbank \"andere\", nicht zu \"" +
                             test::TestDatabase().Database + "\"; sie wird nicht eingespielt.");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM t_sicherung"), 2);

    // Without a password nothing runs; with a wrong one the tool's exit code and message are shown and no
    // file is overwritten.
    TVYXDatabaseConnectionInfo ohne = k.VYXDatenbank;
    ohne.Password.clear();
    EXPECT_EQ(runner.BackupDatabase(dir.File("x.sql"), ohne).Meldung,
              "Ohne Passwort für den Benutzeraccount ist leider kein Backup über diesen Weg möglich.");
    EXPECT_EQ(runner.RestoreDatabase(dir.File("sicherung.sql"), ohne).Meldung,
              "Ohne Passwort für den Benutzeraccount ist leider kein Restore über diesen Weg möglich.");
    TVYXDatabaseConnectionInfo falsch = k.VYXDatenbank;
    // A space, both kinds of quotes and a hash sign are characters that need care in an option
    // file. "Access denied" shows that the tool got past reading its options and reached the
    // server.
    falsch.Password = "falsch \"'#";
    dir.Write("alt.sql", "alt");
    e = runner.BackupDatabase(dir.File("alt.sql"), falsch);
    EXPECT_FALSE(e.Erfolg);
    EXPECT_EQ(e.Meldung.rfind("Die Datensicherung ist fehlgeschlagen (Exit-Code 2):\n", 0), 0u) << e.Meldung;
    EXPECT_NE(e.Meldung.find("Access denied"), std::string::npos) << e.Meldung;
    // The existing file keeps its content, so the output may not go straight into the target; it
    // may replace the target only after the tool has succeeded.
    EXPECT_EQ(dir.Read("alt.sql"), "alt");
    e = runner.RestoreDatabase(dir.File("sicherung.sql"), falsch);
    EXPECT_EQ(e.Meldung.rfind("Das Einspielen der Datensicherung ist fehlgeschlagen (Exit-Code 1):\n", 0), 0u)
        << e.Meldung;
    // A tool that cannot be launched has no exit code, so the message differs from that of a tool
    // that ran and failed.
    runner.DumpProgram = "/nicht/da/mariadb-dump";
    e = runner.BackupDatabase(dir.File("alt.sql"), k.VYXDatenbank);
    EXPECT_EQ(e.Meldung.rfind("Die Datensicherung konnte nicht gestartet werden: ", 0), 0u) << e.Meldung;
}

// Covers two risks of a restore: triggers that name an account this one may not act for, and a
// dump that fails partway. ProbeDatabase names a second database that must be gone after a
// restore, whether it succeeded or broke off.
TEST(Backup, ADefinerOfAnotherAccountRestoresAndAFailingDumpChangesNothing) {
    test::ExecScript("CREATE TABLE IF NOT EXISTS t_def (ID INT PRIMARY KEY, N INT);"
                     "DELETE FROM t_def; INSERT INTO t_def VALUES (1, 1)");
    test::ExecScript("DROP TRIGGER IF EXISTS t_def_bu");
    // The trigger adds 100 at each update, which makes the origin of a value visible: an inserted
    // 1 stays 1, while SET N = 5 stores 105. CREATE TRIGGER fails if the name exists, hence the
    // DROP before it.
    test::ExecScript("CREATE TRIGGER t_def_bu BEFORE UPDATE ON t_def FOR EACH ROW SET NEW.N = NEW.N + 100");
    TTempDir dir;
    // With the CA file the tools verify the server.
    dir.Write("VYXServer.ini",
              test::ServerIniForTestDB("CACertificate=" + test::TestDatabase().CACertificate + "\n"));
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    ASSERT_EQ(k.VYXDatenbank.CACertificate, test::TestDatabase().CACertificate);
    TBackupRunner runner;
    TBackupErgebnis e = runner.BackupDatabase(dir.File("sicherung.sql"), k.VYXDatenbank);
    ASSERT_TRUE(e.Erfolg) << e.Meldung;
    std::string dump = dir.Read("sicherung.sql");
    // The trigger must be in the dump without its DEFINER clause. Creating an object in the name
    // of another account needs extra privileges; without the clause it belongs to the account that
    // restores it.
    EXPECT_EQ(dump.find("DEFINER="), std::string::npos);
    EXPECT_NE(dump.find("t_def_bu"), std::string::npos);

    // A dump written elsewhere names an account this one may not act for.
    std::string fremd =
        ReplaceAll(dump, "/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER",
                   "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER");
    // ReplaceAll leaves the text as it is when the pattern does not occur. If the dump tool wrote
    // the trigger line differently, the test would otherwise pass without a foreign definer in the
    // dump.
    ASSERT_NE(fremd, dump);
    dir.Write("fremd.sql", fremd);
    test::ExecScript("UPDATE t_def SET N = 5");
    e = runner.RestoreDatabase(dir.File("fremd.sql"), k.VYXDatenbank);
    ASSERT_TRUE(e.Erfolg) << e.Meldung;
    // The live row held 105 before the restore, so 1 proves that the dump's row has replaced it.
    EXPECT_EQ(test::CountRows("SELECT N FROM t_def WHERE ID = 1"), 1);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                              "DATABASE() AND TRIGGER_NAME = 't_def_bu'"),
              1);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                              TBackupRunner::ProbeDatabase(test::TestDatabase().Database) + "'"),
              0);

    // A dump that breaks off leaves the live database as it was.
    test::ExecScript("UPDATE t_def SET N = 5");
    // The changed row carries 7 and the broken statement comes last. A restore run straight into
    // the live database would leave 7 behind before failing; the 105 checked below is the value
    // from the UPDATE above.
    dir.Write("kaputt.sql",
              ReplaceAll(dump, "INSERT INTO `t_def` VALUES (1,1)", "INSERT INTO `t_def` VALUES (1,7)") +
                  "\nDAS IST KEIN SQL;\n");
    e = runner.RestoreDatabase(dir.File("kaputt.sql"), k.VYXDatenbank);
    EXPECT_FALSE(e.Erfolg);
    EXPECT_NE(e.Meldung.find("Die Datenbank \"" + test::TestDatabase().Database + "\" ist unverändert."),
              std::string::npos)
        << e.Meldung;
    EXPECT_EQ(test::CountRows("SELECT N FROM t_def WHERE ID = 1"), 105);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                              TBackupRunner::ProbeDatabase(test::TestDatabase().Database) + "'"),
              0);
}

// The row inserted by writer stays uncommitted on a connection of its own while the dump runs.
// InnoDB can give the dump a consistent view without waiting for that transaction, which is why
// the engine is named explicitly.
TEST(Backup, ADumpDoesNotWaitForAnOpenWriteAndCanBeCancelled) {
    test::ExecScript("CREATE TABLE IF NOT EXISTS t_schreiber (ID INT PRIMARY KEY) ENGINE=InnoDB;"
                     "DELETE FROM t_schreiber");
    auto writer = test::TestConnection();
    writer->StartTransaction();
    writer->ExecDirect("INSERT INTO t_schreiber VALUES (1)");
    TTempDir dir;
    dir.Write("VYXServer.ini", test::ServerIniForTestDB());
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    TBackupRunner runner;
    uint64_t written = 0;
    runner.Progress = [&](uint64_t n) { written = n; };
    // A dump that waits for the writer would never end: the guard turns that into a failure.
    auto start = std::chrono::steady_clock::now();
    runner.Cancel = [&] { return std::chrono::steady_clock::now() - start > std::chrono::minutes(3); };
    TBackupErgebnis e = runner.BackupDatabase(dir.File("sicherung.sql"), k.VYXDatenbank);
    // Rolled back before the ASSERT can leave the test, so the transaction is over by then
    // whatever the backup returned.
    writer->Rollback();
    ASSERT_TRUE(e.Erfolg) << e.Meldung;
    EXPECT_GT(written, 0u);

    // Cancel now says yes from its first call, so the backup has to stop, report this as no
    // success and leave no file behind.
    runner.Cancel = [] { return true; };
    e = runner.BackupDatabase(dir.File("abgebrochen.sql"), k.VYXDatenbank);
    EXPECT_FALSE(e.Erfolg);
    EXPECT_EQ(e.Meldung, "Die Datensicherung wurde abgebrochen; es wurde keine Datei geschrieben.");
    EXPECT_FALSE(FileExists(dir.File("abgebrochen.sql")));
    // Comparing the beginning of the name also catches a partly written file left beside the
    // target under a longer name.
    for (const TDirEntry& entry : ListDirectory(dir.Path()))
        EXPECT_FALSE(StartsStr("abgebrochen", entry.Name));
}

// --- interface definitions ---------------------------------------------------------------

TEST(Schnittstellen, DefinitionsAndConfigurationMode) {
    test::TruncateTables({"schnittstelle_def", "schnittstelle_route"});
    TTempDir dir;
    dir.Write("VYXServer.ini", test::ServerIniForTestDB());
    TSchnittstellenDB db;
    // A missing file raises an error and leaves the object unconnected; the same object can
    // connect afterwards.
    EXPECT_NE(ErrorOf([&] { db.Verbinden(dir.File("fehlt.ini")); }), "");
    EXPECT_FALSE(db.Verbunden());
    db.Verbinden(dir.File("VYXServer.ini"));
    ASSERT_TRUE(db.Verbunden());
    EXPECT_TRUE(db.Liste().empty());

    int a = db.Einfuegen("IVENA", "/opt/ivena", false);
    int b = db.Einfuegen("Leitstelle", "/opt/lst", true);
    std::vector<TSchnittstelle> list = db.Liste();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, a);
    EXPECT_EQ(list[0].Starttyp, "0");
    EXPECT_EQ(list[1].Starttyp, "1");
    EXPECT_EQ(test::CountRows("SELECT TYP AS N FROM schnittstelle_def WHERE ID=" + std::to_string(a)), 0);
    EXPECT_EQ(db.Laden(a).Konfig, "");

    // The text is stored only if the argument before it is true, and its line ends are stored as
    // CRLF. The call with false further down changes description, path and start type but keeps
    // the text from here.
    db.Aendern(a, "IVENA 2", "/opt/ivena2", true, true, "eins\nzwei\n");
    EXPECT_EQ(db.Laden(a).Konfig, "eins\r\nzwei\r\n");
    // saving what was loaded does not grow the text
    db.Aendern(a, "IVENA 2", "/opt/ivena2", true, true, ReplaceAll(db.Laden(a).Konfig, "\r\n", "\n"));
    EXPECT_EQ(db.Laden(a).Konfig, "eins\r\nzwei\r\n");
    db.Aendern(a, "IVENA 3", "/opt/ivena3", false, false, "wird nicht geschrieben");
    TSchnittstelle s = db.Laden(a);
    EXPECT_EQ(s.Beschreibung, "IVENA 3");
    EXPECT_EQ(s.Starttyp, "0");
    EXPECT_EQ(s.Konfig, "eins\r\nzwei\r\n");
    db.SetzeAktiv(a, true);
    EXPECT_EQ(db.Laden(a).Starttyp, "1");
    // 251 characters are one more than permitted; the text is refused with an error and not cut to
    // fit.
    EXPECT_EQ(ErrorOf([&] { db.Einfuegen(std::string(251, 'x'), "/opt/x", false); }),
              "Ungültiger Aufruf: Text zu lang für BESCHREIBUNG (höchstens 250 Zeichen)");

    test::ExecScript("INSERT INTO schnittstelle_route (SCHNITTSTELLEID, BESCHREIBUNG) VALUES (" +
                     std::to_string(b) + ", 'r1'), (" + std::to_string(b) + ", 'r2'), (" + std::to_string(a) +
                     ", 'r3')");
    // Deleting a definition also deletes its routes: r1 and r2 belong to b and go, while r3
    // belongs to a and is the one row left.
    db.Loeschen(b);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM schnittstelle_route"), 1);
    EXPECT_EQ(db.Liste().size(), 1u);

    // The configuration mode: the fake program records its arguments.
    dir.Write("schnittstelle.sh",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
    std::string program = dir.File("schnittstelle.sh");
    // The file as written has no execute permission. Mode 0757 adds it but also lets others write,
    // since the last digit 7 is 4 + 2 + 1; 0755 drops that write bit and is accepted.
    EXPECT_EQ(PruefeSchnittstellenProgramm(program),
              "Das Schnittstellenprogramm " + program + " ist nicht ausführbar.");
    ::chmod(program.c_str(), 0757);
    EXPECT_EQ(PruefeSchnittstellenProgramm(program),
              "Das Schnittstellenprogramm " + program +
                  " ist für alle Benutzer beschreibbar und wird nicht gestartet.");
    ::chmod(program.c_str(), 0755);
    EXPECT_EQ(PruefeSchnittstellenProgramm(program), "");
    EXPECT_EQ(PruefeSchnittstellenProgramm(dir.File("fehlt")),
              "Das Schnittstellenprogramm " + dir.File("fehlt") + " wurde nicht gefunden.");
    s = db.Laden(a);
    // Only this local copy points to the recording script; the row in the database keeps
    // /opt/ivena3.
    s.Dateiname = program;
    std::vector<std::string> args = db.KonfigArgumente(s);
    ASSERT_TRUE(StartDetachedProcess(args));
    // The detached program runs on its own, so its output has to be polled for. The shell creates
    // the file before printf writes to it, which means that a readable file may still be
    // incomplete.
    std::string recorded;
    for (int i = 0; i < 200 && !ReadFileBytes(program + ".args", recorded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 100 && SplitString(recorded, '\n').size() < 11; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ReadFileBytes(program + ".args", recorded);
    }
    const TDatabaseOptions& o = test::TestDatabase();
    // The script records only its arguments, one per line, so the program path at the front of
    // args is not in the text. User, password and database come from the loaded ini file, the
    // number from the definition.
    EXPECT_EQ(recorded, "/konfig\n-user\n" + o.User + "\n-pass\n" + o.Passwort + "\n-VYXdb\n" + o.Database +
                            "\n-id\n" + std::to_string(a) + "\n");
}

// Every line gets a CRLF, including a last one without an end: "a" becomes "a\r\n". Text that
// already has CRLF stays the same, so converting twice changes nothing. Empty text stays empty,
// and a lone "\n" counts as one empty line.
TEST(Schnittstellen, KonfigLineEnds) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"a", "a\r\n"},
                 {"a\nb", "a\r\nb\r\n"},
                 {"a\r\nb\r\n", "a\r\nb\r\n"},
                 {"a\n\nb\n", "a\r\n\r\nb\r\n"},
                 {"\n", "\r\n"}};
    for (const auto& c : cases) EXPECT_EQ(KonfigMitZeilenenden(c.in), c.out) << c.in;
}

// --- log files -------------------------------------------------------------------------

TEST(LogFiles, ListAndDeleteOld) {
    TTempDir dir;
    time_t now = time(nullptr);
    dir.Write("Logfiles/b.log", "b");
    dir.Write("Logfiles/A.log", "a");
    dir.Write("Logfiles/sub/x.log", "x");
    // sub/x.log is not expected: the list holds only files directly in the folder, as bare names.
    EXPECT_EQ(ListLogFiles(dir.File("Logfiles")), (std::vector<std::string>{"A.log", "b.log"}));
    EXPECT_NE(ErrorOf([&] { ListLogFiles(dir.File("fehlt")); }).find("Das Verzeichnis"), std::string::npos);

    const time_t day = 86400;
    // Only files exactly one folder below Log_Archiv may be deleted. direkt.log lies one level too
    // high and tief/alt.log one too deep, so both stay although they are 40 days old.
    dir.Write("Log_Archiv/direkt.log", "d");
    dir.Write("Log_Archiv/2026-01/alt.log", "a");
    dir.Write("Log_Archiv/2026-01/ohnepunkt", "a");
    dir.Write("Log_Archiv/2026-01/neu.log", "n");
    dir.Write("Log_Archiv/2026-01/tief/alt.log", "t");
    dir.Write("ziel/fremd.log", "f");
    SetAge(dir.File("Log_Archiv/direkt.log"), now, 40 * day);
    // The limit is 30 days: 60 seconds beyond it is old enough to go, while neu.log at 29 days
    // stays. All ages are counted from the same now that is passed to the deletion, so the time
    // the test takes does not matter.
    SetAge(dir.File("Log_Archiv/2026-01/alt.log"), now, 30 * day + 60);
    SetAge(dir.File("Log_Archiv/2026-01/ohnepunkt"), now, 31 * day);
    SetAge(dir.File("Log_Archiv/2026-01/neu.log"), now, 29 * day);
    SetAge(dir.File("Log_Archiv/2026-01/tief/alt.log"), now, 40 * day);
    SetAge(dir.File("ziel/fremd.log"), now, 40 * day);
    // Links are neither followed nor deleted: a linked file and a linked folder.
    ASSERT_EQ(::symlink(dir.File("ziel/fremd.log").c_str(), dir.File("Log_Archiv/2026-01/link.log").c_str()),
              0);
    ASSERT_EQ(::symlink(dir.File("ziel").c_str(), dir.File("Log_Archiv/verlinkt").c_str()), 0);
    // The link itself is made 40 days old; otherwise it might survive merely for being new.
    SetAge(dir.File("Log_Archiv/2026-01/link.log"), now, 40 * day);

    // The two are alt.log and ohnepunkt; a name without a dot counts as a file like the others.
    EXPECT_EQ(DeleteOldArchivedLogs(dir.File("Log_Archiv"), now), 2);
    EXPECT_FALSE(FileExists(dir.File("Log_Archiv/2026-01/alt.log")));
    EXPECT_FALSE(FileExists(dir.File("Log_Archiv/2026-01/ohnepunkt")));
    EXPECT_TRUE(FileExists(dir.File("Log_Archiv/2026-01/neu.log")));
    EXPECT_TRUE(FileExists(dir.File("Log_Archiv/2026-01/tief/alt.log")));
    EXPECT_TRUE(FileExists(dir.File("Log_Archiv/direkt.log")));
    EXPECT_TRUE(FileExists(dir.File("ziel/fremd.log")));
    struct stat st;
    // lstat asks about the link itself, whereas stat would follow it and report on the target.
    EXPECT_EQ(::lstat(dir.File("Log_Archiv/2026-01/link.log").c_str(), &st), 0);

    // A mask other than every file.
    SetAge(dir.File("Log_Archiv/2026-01/neu.log"), now, 31 * day);
    dir.Write("Log_Archiv/2026-01/alt.txt", "t");
    SetAge(dir.File("Log_Archiv/2026-01/alt.txt"), now, 31 * day);
    // neu.log is now 31 days old as well, so only the mask keeps it from being deleted.
    EXPECT_EQ(DeleteFilesOlderThan(30, dir.File("Log_Archiv/2026-01"), "*.txt", now), 1);
    EXPECT_TRUE(FileExists(dir.File("Log_Archiv/2026-01/neu.log")));
    TTempDir leer;
    ForceDirectories(leer.File("Log_Archiv"));
    // An archive without folders is a normal case and gives 0, whereas a missing archive folder
    // raises an error.
    EXPECT_EQ(DeleteOldArchivedLogs(leer.File("Log_Archiv"), now), 0);
    EXPECT_NE(ErrorOf([&] { DeleteOldArchivedLogs(leer.File("fehlt"), now); }), "");
}
