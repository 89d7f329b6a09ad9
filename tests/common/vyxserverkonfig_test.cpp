/*
 * Checks that the server settings survive the way between an INI file and the configuration object
 * in both directions. The load tests write a small file into a temporary directory, load it and
 * compare the fields, and several then read the file again, because loading can rewrite it: a
 * clear database password is replaced by an encrypted entry. A load that fails must leave object
 * and file as they were. Saving replaces the known keys and keeps foreign lines. The file name has
 * to be set before loading, or before saving without an explicit path.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/dpapi.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/netinfo.h"
#include "common/textutil.h"
#include "common/vyxserverkonfig.h"
#include "support/foreignprotected.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using vyx::test::ErrorOf;
using vyx::test::ForeignProtected;
using vyx::test::TTempDir;

namespace {

// Ports, timeouts and log levels differ from the defaults, for example 2300 against 2200 and 131
// against 130, so a key that is not read shows up. The comments, the key Fremd and the section
// Anderes are unknown to the configuration and must outlast a rewrite.
const char* kFull = "; Einstellungen des Einsatzservers\n"
                    "[Server]\n"
                    "Port=2300\n"
                    "TimeoutAnmeldung=31\n"
                    "TimeLebenszeichen=61\n"
                    "TimeoutConnection=131\n"
                    "DNSresolve=1\n"
                    "Fremd=bleibt\n"
                    "\n"
                    "[Pfade]\n"
                    "Temp=/srv/vyx/tmp/\n"
                    "Log=/srv/vyx/log/\n"
                    "[Logging]\n"
                    "Level=7\n"
                    "AAOServer=3\n"
                    "; Dispatcher folgt Level\n"
                    "Dispatcher=-1\n"
                    "[Datenbank]\n"
                    "Hostname=DB.Example\n"
                    "Port=3307\n"
                    "DBName=VYXdb2\n"
                    "Username=vyx\n"
                    "Password=klar&<geheim>\n"
                    "[Proxy]\n"
                    "Server=proxy.local\n"
                    "Port=8080\n"
                    "User=pu\n"
                    "Passwort=pp\n"
                    "[Schnittstellen]\n"
                    "SendeVersuche=4\n"
                    "TimeoutDispatcher=61\n"
                    "EnableAlarmAnalog=1\n"
                    "EnableAlarmPOCSAG=0\n"
                    "EnableAlarmTETRA=2\n"
                    "EnableStatusquittungFMS=1\n"
                    "EnableStatusquittungTETRA=0\n"
                    "[Anderes]\n"
                    "Schluessel=Wert\n";

} // namespace

TEST(VYXServerKonfig, LoadsEveryKeyAndMigratesThePassword) {
    TTempDir dir;
    dir.Write("VYXServer.ini", kFull);
    // The constructor with a file name loads at once, including the password migration checked
    // further down.
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    EXPECT_EQ(k.TCPServer, (TKonfigTCPServer{2300, 31, 61, 131, true}));
    // The application folder is not a setting: it comes from ApplicationFolder(), not from the
    // section Pfade.
    EXPECT_EQ(k.Pfade.Application, TVYXServerKonfig::ApplicationFolder());
    EXPECT_EQ(k.Pfade.Temp, "/srv/vyx/tmp/");
    EXPECT_EQ(k.Pfade.Logging, "/srv/vyx/log/");
    // Dispatcher=-1 means "as Level" and is resolved on loading, so the object holds 7 and not -1.
    // AAOServer=3 stands on its own.
    EXPECT_EQ(k.Logging, (TKonfigLogging{7, 3, 7}));
    // The host name is lowered on loading (DB.Example becomes db.example), while the database name
    // keeps its case.
    EXPECT_EQ(k.VYXDatenbank.ServerName, "db.example");
    EXPECT_EQ(k.VYXDatenbank.ServerPort, 3307);
    EXPECT_EQ(k.VYXDatenbank.DatabaseName, "VYXdb2");
    EXPECT_EQ(k.VYXDatenbank.Username, "vyx");
    EXPECT_EQ(k.VYXDatenbank.Password, "klar&<geheim>");
    // No key in the file supplies this field or DBVersionMin, so both must come out as false and
    // empty.
    EXPECT_FALSE(k.VYXDatenbank.SSLConnection);
    EXPECT_EQ(k.VYXDatenbank.DBVersionMin, "");
    EXPECT_EQ(k.ProxyServer, (TKonfigProxyServer{"proxy.local", 8080, "pu", "pp"}));
    // EnableAlarmTETRA=2 is loaded as true, so the switches are not limited to 0 and 1.
    EXPECT_EQ(k.Schnittstellen, (TKonfigSchnittstellen{4, 61, true, false, true, true, false}));

    // The clear password became Password_enc; every other line stayed.
    TIniFile ini(dir.File("VYXServer.ini"));
    EXPECT_FALSE(ini.ValueExists("Datenbank", "Password"));
    // The entry is decrypted rather than compared with a fixed text, which would tie the test to
    // one encrypted form.
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Datenbank", "Password_enc", "")), "klar&<geheim>");
    std::string text = dir.Read("VYXServer.ini");
    // The expected file is the original with one line exchanged, so the comparison also proves
    // that the new key takes the place of the old one and that order, comments and blank lines
    // stay.
    std::string expected =
        ReplaceAll(kFull, "Password=klar&<geheim>\n",
                   "Password_enc=" + ini.ReadString("Datenbank", "Password_enc", "") + "\n");
    EXPECT_EQ(text, expected);
}

// Separates two kinds of defaults: an object that never loaded a file has database port 0, while
// loading a file without that key gives 3306.
TEST(VYXServerKonfig, Defaults) {
    TVYXServerKonfig empty;
    EXPECT_EQ(empty.TCPServer, TKonfigTCPServer{});
    EXPECT_EQ(empty.VYXDatenbank.ServerPort, 0);
    EXPECT_EQ(empty.Dateiname, "");
    EXPECT_EQ(ErrorOf([&] { empty.LadeEinstellungen(); }), "Konfigurationsdatei nicht angegeben.");
    EXPECT_EQ(ErrorOf([&] { empty.SpeicherEinstellungen(); }), "Konfigurationsdatei nicht angegeben.");

    TTempDir dir;
    // A missing file is an error and does not lead to a configuration made of defaults.
    EXPECT_EQ(ErrorOf([&] { TVYXServerKonfig k(dir.File("fehlt.ini")); }),
              "Konfigurationsdatei " + dir.File("fehlt.ini") + " konnte nicht gefunden werden.");
    // A value that is not a number counts like a missing key: Port=abc gives 2200. Everything else
    // is absent and must take its default.
    dir.Write("VYXServer.ini", "[Server]\nPort=abc\n");
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    EXPECT_EQ(k.TCPServer, (TKonfigTCPServer{2200, 30, 60, 130, false}));
    std::string app = TVYXServerKonfig::ApplicationFolder();
    // The folder names are appended directly, so ApplicationFolder() has to end with a separator.
    EXPECT_EQ(k.Pfade.Temp, app + "tmp/");
    EXPECT_EQ(k.Pfade.Logging, app + "log/");
    EXPECT_EQ(k.Logging, (TKonfigLogging{5, 5, 5}));
    EXPECT_EQ(k.VYXDatenbank.ServerName, "127.0.0.1");
    EXPECT_EQ(k.VYXDatenbank.ServerPort, 3306);
    EXPECT_EQ(k.VYXDatenbank.DatabaseName, "VYXdb");
    EXPECT_EQ(k.VYXDatenbank.Username, "root");
    EXPECT_EQ(k.VYXDatenbank.Password, "");
    EXPECT_EQ(k.ProxyServer, (TKonfigProxyServer{"", 80, "", ""}));
    EXPECT_EQ(k.Schnittstellen, (TKonfigSchnittstellen{3, 60, false, false, false, false, false}));
    // Loading does not write defaults back or correct the bad port. With no password to migrate
    // the file is left untouched.
    EXPECT_EQ(dir.Read("VYXServer.ini"), "[Server]\nPort=abc\n");
}

TEST(VYXServerKonfig, HostNames) {
    // Asked at run time, so that the two cases built from it hold on whichever machine runs the
    // test.
    std::string computer = ComputerName();
    struct {
        std::string hostname;
        std::string loaded;
    } cases[] = {
        {"LOCALHOST", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {UpperCase(computer), "127.0.0.1"},
        {LowerCase(computer), "127.0.0.1"},
        {"DB-Server.Example", "db-server.example"},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        TTempDir dir;
        dir.Write("VYXServer.ini", "[Datenbank]\nHostname=" + c.hostname + "\n");
        TVYXServerKonfig k(dir.File("VYXServer.ini"));
        EXPECT_EQ(k.VYXDatenbank.ServerName, c.loaded) << c.hostname;
    }
}

// Levels run from 0 to 9. For AAOServer and Dispatcher a value of -1 or a missing key means "as
// Level": Level=7 alone gives 7, 7, 7. A number outside the range is an error, but text that is no
// number falls back to the default 5, which the other two then follow.
TEST(VYXServerKonfig, LogLevels) {
    struct {
        const char* logging;
        TKonfigLogging loaded;
        std::string message;
        std::string keyValue; // the key and value the range error names
    } cases[] = {
        {"Level=7\n", {7, 7, 7}, ""},
        {"Level=7\nAAOServer=-1\nDispatcher=3\n", {7, 7, 3}, ""},
        {"Level=0\nAAOServer=9\n", {0, 9, 0}, ""},
        {"Level=10\n", {}, "Wert für Log-Level ausserhalb des erlaubten Bereichs", "Level, Wert 10"},
        {"Level=-2\n", {}, "Wert für Log-Level ausserhalb des erlaubten Bereichs", "Level, Wert -2"},
        {"Level=5\nAAOServer=10\n",
         {},
         "Wert für Log-Level AAOServer ausserhalb des erlaubten Bereichs",
         "AAOServer, Wert 10"},
        {"Level=5\nAAOServer=-2\n",
         {},
         "Wert für Log-Level AAOServer ausserhalb des erlaubten Bereichs",
         "AAOServer, Wert -2"},
        {"Level=5\nDispatcher=12\n",
         {},
         "Wert für Log-Level Dispatcher ausserhalb des erlaubten Bereichs",
         "Dispatcher, Wert 12"},
        {"Level=abc\n", {5, 5, 5}, ""},
    };
    for (const auto& c : cases) {
        TTempDir dir;
        // The clear password stands here so that a rejected level can be checked against the
        // migration, which would otherwise rewrite this line.
        std::string text =
            "[Server]\nPort=2222\n[Logging]\n" + std::string(c.logging) + "[Datenbank]\nPassword=klar\n";
        dir.Write("VYXServer.ini", text);
        dir.Write("alt.ini", "[Server]\nPort=1111\n[Logging]\nLevel=1\n");
        // The object first gets a valid state with port 1111 and level 1. If a failing load had
        // already taken over port 2222, the comparison with the copy would reveal it.
        TVYXServerKonfig k(dir.File("alt.ini"));
        TVYXServerKonfig before = k;
        // Setting the name does not load anything yet; that happens in LadeEinstellungen.
        k.Dateiname = dir.File("VYXServer.ini");
        std::string msg = ErrorOf([&] { k.LadeEinstellungen(); });
        if (c.message.empty())
            EXPECT_EQ(msg, "") << c.logging;
        else
            EXPECT_EQ(msg, c.message + ": Datei " + dir.File("VYXServer.ini") + ", Schlüssel [Logging] " +
                               c.keyValue + " (erlaubt sind 0 bis 9)")
                << c.logging;
        if (c.message.empty()) {
            EXPECT_EQ(k.Logging, c.loaded) << c.logging;
        } else {
            // neither the object nor the file changed
            EXPECT_EQ(k.TCPServer, before.TCPServer);
            EXPECT_EQ(k.Logging, before.Logging);
            // Password=klar must still be in clear, so the levels have to be checked before the
            // migration writes to the file.
            EXPECT_EQ(dir.Read("VYXServer.ini"), text);
        }
    }
    // A level equal to Level is written back as -1.
    TTempDir dir;
    // An explicit 7 beside Level=7 is not kept as a fixed value. Once saved as -1 it follows later
    // changes of Level, whereas Dispatcher=3 stays independent.
    dir.Write("VYXServer.ini", "[Logging]\nLevel=7\nAAOServer=7\nDispatcher=3\n");
    TVYXServerKonfig k(dir.File("VYXServer.ini"));
    k.SpeicherEinstellungen();
    TIniFile ini(dir.File("VYXServer.ini"));
    EXPECT_EQ(ini.ReadString("Logging", "AAOServer", ""), "-1");
    EXPECT_EQ(ini.ReadString("Logging", "Dispatcher", ""), "3");
}

// A filled Password_enc wins over Password, and an empty one counts as missing. Encrypt_Password=0
// keeps the clear entry. If the encrypted entry cannot be read, loading fails even when a clear
// password stands beside it, and the file is not touched.
TEST(VYXServerKonfig, PasswordMigration) {
    std::string neu = DPAPIProtect("neu");
    std::string damaged = neu;
    // Exchanges one character, with the condition making sure that it really differs from the old
    // one. The third place from the end lies before any Base64 padding, which takes up two
    // characters at most.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    struct {
        std::string lines;  // section Datenbank
        std::string loaded; // password, or the error's beginning
        bool fails;
        bool clearAfter;      // Password still present
        std::string encAfter; // the password under Password_enc afterwards ("-": no key)
        bool unchanged;       // file as it was
    } cases[] = {
        {"Password=alt\n", "alt", false, false, "alt", false},
        {"Password=alt\nEncrypt_Password=0\n", "alt", false, true, "-", true},
        {"Password=alt\nEncrypt_Password=1\n", "alt", false, false, "alt", false},
        {"Password=alt\nPassword_enc=" + neu + "\n", "neu", false, false, "neu", false},
        {"Password_enc=" + neu + "\n", "neu", false, false, "neu", true},
        {"Password=alt\nPassword_enc=\n", "alt", false, false, "alt", false},
        {"Password_enc=\n", "", false, false, "", true},
        {"Password=\n", "", false, true, "-", true},
        {"", "", false, false, "-", true},
        {"Password=alt\nPassword_enc=" + ForeignProtected("fremd") + "\n", kKennwortNichtLesbar, true, true,
         "?", true},
        {"Password_enc=" + damaged + "\n", kKennwortNichtLesbar, true, false, "?", true},
        {"Password=alt\nPassword_enc=!!keinbase64!!\n", kKennwortNichtLesbar, true, true, "?", true},
    };
    for (const auto& c : cases) {
        TTempDir dir;
        // The proxy section has a clear password too, to show that only the database password is
        // migrated.
        std::string text = "; Kommentar\n[Datenbank]\nUsername=vyx\n" + c.lines + "[Proxy]\nPasswort=klar\n";
        dir.Write("VYXServer.ini", text);
        // Name and load are separate steps here because a constructor that throws would leave no
        // object whose fields could be examined.
        TVYXServerKonfig k;
        k.Dateiname = dir.File("VYXServer.ini");
        std::string msg = ErrorOf([&] { k.LadeEinstellungen(); });
        if (c.fails) {
            // Position 0 means that the message begins with the expected text; whatever follows it
            // is left open.
            EXPECT_EQ(msg.rfind(c.loaded, 0), 0u) << c.lines << ": " << msg;
            EXPECT_EQ(k.VYXDatenbank.Password, "");
            // The user name is readable in the file, yet it must not arrive: the database settings
            // are not taken over in part when the password fails.
            EXPECT_EQ(k.VYXDatenbank.Username, "");
        } else {
            EXPECT_EQ(msg, "") << c.lines;
            EXPECT_EQ(k.VYXDatenbank.Password, c.loaded) << c.lines;
        }
        TIniFile ini(dir.File("VYXServer.ini"));
        // For unchanged rows the byte comparison says everything, so clearAfter and encAfter are
        // not read. That is why some rows can carry "?" there.
        if (c.unchanged) {
            EXPECT_EQ(dir.Read("VYXServer.ini"), text) << c.lines;
        } else {
            EXPECT_EQ(ini.ValueExists("Datenbank", "Password"), c.clearAfter) << c.lines;
            if (c.encAfter == "-")
                EXPECT_FALSE(ini.ValueExists("Datenbank", "Password_enc")) << c.lines;
            else
                EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Datenbank", "Password_enc", "")), c.encAfter)
                    << c.lines;
            // the proxy password stays in clear
            EXPECT_EQ(ini.ReadString("Proxy", "Passwort", ""), "klar");
            EXPECT_NE(dir.Read("VYXServer.ini").find("; Kommentar\n"), std::string::npos);
        }
    }
}

// Saves an object built in memory, checks the layout of the new file, loads it again and finally
// saves over a file with foreign content.
TEST(VYXServerKonfig, SaveRoundTrip) {
    TVYXServerKonfig k;
    k.TCPServer = {2201, 1, 2, 3, true};
    k.Pfade.Temp = "/var/tmp/vyx/";
    k.Pfade.Logging = "/var/log/vyx/";
    // AAOServer equals Level and is therefore written as -1; the reload has to turn it back into
    // 6.
    k.Logging = {6, 6, 2};
    k.VYXDatenbank.ServerName = "DB.Example";
    k.VYXDatenbank.ServerPort = 3310;
    k.VYXDatenbank.DatabaseName = "VYXdb";
    k.VYXDatenbank.Username = "vyx";
    // An umlaut and markup characters must come through encryption, file and decryption unchanged.
    k.VYXDatenbank.Password = "Pässwort&<>";
    k.ProxyServer = {"proxy", 3128, "u", "p"};
    k.Schnittstellen = {5, 70, true, true, false, true, true};
    TTempDir dir;
    // The path is passed directly, so no Dateiname is needed, and the file does not have to exist.
    k.SpeicherEinstellungen(dir.File("VYXServer.ini"));

    TIniFile ini(dir.File("VYXServer.ini"));
    // The names are compared as a list, so a key that is missing, added or out of order fails the
    // test.
    const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
        {"Server", {"Port", "TimeoutAnmeldung", "TimeLebenszeichen", "TimeoutConnection", "DNSresolve"}},
        {"Pfade", {"Temp", "Log"}},
        {"Logging", {"Level", "AAOServer", "Dispatcher"}},
        {"Datenbank", {"Hostname", "Port", "DBName", "Username", "Password_enc"}},
        {"Proxy", {"Server", "Port", "User", "Passwort"}},
        {"Schnittstellen",
         {"SendeVersuche", "TimeoutDispatcher", "EnableAlarmAnalog", "EnableAlarmPOCSAG", "EnableAlarmTETRA",
          "EnableStatusquittungFMS", "EnableStatusquittungTETRA"}},
    };
    for (const auto& [section, names] : keys) EXPECT_EQ(ini.ReadSection(section), names) << section;
    EXPECT_FALSE(ini.ValueExists("Datenbank", "Password"));
    EXPECT_EQ(ini.ReadString("Logging", "AAOServer", ""), "-1");

    TVYXServerKonfig back(dir.File("VYXServer.ini"));
    EXPECT_EQ(back.TCPServer, k.TCPServer);
    EXPECT_EQ(back.Pfade.Temp, k.Pfade.Temp);
    EXPECT_EQ(back.Pfade.Logging, k.Pfade.Logging);
    // Compared with the function instead of k, because no key in the file carries this path.
    EXPECT_EQ(back.Pfade.Application, TVYXServerKonfig::ApplicationFolder());
    EXPECT_EQ(back.Logging, k.Logging);
    // The copy lets all connection fields be compared at once. Only the host name is adjusted,
    // since saving does not return it in its original case after a reload.
    TVYXDatabaseConnectionInfo expected = k.VYXDatenbank;
    expected.ServerName = "db.example";
    EXPECT_EQ(back.VYXDatenbank, expected);
    EXPECT_EQ(back.ProxyServer, k.ProxyServer);
    EXPECT_EQ(back.Schnittstellen, k.Schnittstellen);

    // Saving over a file keeps the lines it does not own.
    dir.Write("alt.ini", "; Kopf\n[Server]\nPort=1\nEigen=x\n[Datenbank]\nPassword=alt\n[Zusatz]\nA=B\n");
    k.SpeicherEinstellungen(dir.File("alt.ini"));
    std::string text = dir.Read("alt.ini");
    // Port is replaced where it stood, directly before Eigen=x. The keys this section lacked must
    // come after the foreign line.
    EXPECT_EQ(text.rfind("; Kopf\n[Server]\nPort=2201\nEigen=x\n", 0), 0u) << text;
    EXPECT_NE(text.find("[Zusatz]\nA=B\n"), std::string::npos) << text;
    // The search text matches neither "Password_enc=" nor the proxy's "Passwort=", so it finds
    // only a leftover clear entry.
    EXPECT_EQ(text.find("Password="), std::string::npos) << text;
}

// Server and port are handed over in all cases, but the login only when user and password are both
// filled. Otherwise basic authentication is off and the client's former login stays.
TEST(KonfigProxyServer, Assign) {
    struct {
        TKonfigProxyServer proxy;
        bool basic;
    } cases[] = {
        {{"proxy", 3128, "u", "p"}, true},
        {{"proxy", 3128, "u", ""}, false},
        {{"proxy", 3128, "", "p"}, false},
    };
    for (const auto& c : cases) {
        THTTPProxySettings client;
        // The preset values make a login that was left alone distinguishable from one that was
        // cleared.
        client.ProxyUsername = "vorher";
        client.ProxyPassword = "vorher";
        c.proxy.Assign(client);
        EXPECT_EQ(client.ProxyServer, "proxy");
        EXPECT_EQ(client.ProxyPort, 3128);
        EXPECT_EQ(client.BasicAuthentication, c.basic);
        EXPECT_EQ(client.ProxyUsername, c.basic ? "u" : "vorher");
        EXPECT_EQ(client.ProxyPassword, c.basic ? "p" : "vorher");
        // A proxy counts as set even without a complete login.
        EXPECT_TRUE(c.proxy.IsSet());
    }
    EXPECT_FALSE(TKonfigProxyServer{}.IsSet());
}
