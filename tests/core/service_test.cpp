#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "support/testdb.h"
#include "support/testenv.h"

extern char** environ;

using namespace vyx;
using namespace std::chrono_literals;

TEST(Service, StartsReadsSettingsRenewsKeysAndOpensThePool) {
    test::TTestServer server;
    server.Folder().Write("keys/jwt_internal_private.pem", "alt");
    server.Folder().Write("keys/websockets_public.pem", "alt");
    ASSERT_TRUE(server.Start());
    std::string log = server.LogText();
    EXPECT_NE(log.find("Info      | VYXweb wird gestartet, bitte warten..."), std::string::npos);
    EXPECT_NE(log.find("Info      | Datenbank-Connection-Pool gestartet."), std::string::npos);
    EXPECT_NE(log.find("Info      | VYXweb gestartet."), std::string::npos);
    // the header's level line names the level in force (6 without Debug), and no other follows
    size_t level = log.find(" Log-Level ");
    ASSERT_NE(level, std::string::npos);
    EXPECT_LT(level, log.find("VYXweb wird gestartet"));
    EXPECT_EQ(log.substr(level, log.find('|', level) - level), " Log-Level      6 (Info) ");
    EXPECT_EQ(log.find(" Log-Level ", level + 1), std::string::npos);
    EXPECT_TRUE(FileExists(server.Folder().File("keys/api_private.pem")));
    EXPECT_TRUE(FileExists(server.Folder().File("keys/api_public.pem")));
    EXPECT_TRUE(FileExists(server.Folder().File("keys/websocket_private.pem")));
    EXPECT_FALSE(FileExists(server.Folder().File("keys/jwt_internal_private.pem")));
    EXPECT_FALSE(FileExists(server.Folder().File("keys/websockets_public.pem")));
    // the plain password was protected
    std::string ini = server.Folder().Read("vyxweb.ini");
    EXPECT_EQ(ini.find("Passwort="), std::string::npos);
    EXPECT_NE(ini.find("Passwort_enc="), std::string::npos);
    // the pool works
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT 1 AS X");
    q.Open();
    EXPECT_EQ(q.FieldByName("X").AsInteger(), 1);
}

TEST(Service, StopEndsTheProcessLater) {
    test::TTestServer server;
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { s.CloseDelayMs = 300; }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Service().ServiceStop());
    std::string log = server.LogText();
    EXPECT_NE(log.find("VYXweb wird heruntergefahren."), std::string::npos);
    EXPECT_NE(log.find("VYXweb beendet."), std::string::npos);
    while (!server.Exited() && std::chrono::steady_clock::now() - begin < 5s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.Exited());
    EXPECT_EQ(server.ExitCode(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST(Service, StopWaitsForTheSessionThread) {
    test::TTestServer server;
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) {
        s.StopWaitMs = 200;
        s.CloseDelayMs = 100;
    }));
    server.Service().FSessionTimerRunning = 1; // a session-activity thread that does not end
    server.Service().ServiceStop();
    // the wait failed: the log stays open
    EXPECT_NE(server.Service().Log, nullptr);
    server.Service().FSessionTimerRunning = 0;
}

TEST(Service, APlainPasswordAndTheRootLoginAreWarnedOf) {
    const std::string plain = "Warnung   | Das Datenbank-Passwort steht im Klartext in der vyxweb.ini "
                              "(Encrypt_Passwort=0).";
    const std::string root = "Warnung   | VYXweb meldet sich als root an der Datenbank an. Bitte einen "
                             "eigenen Datenbankbenutzer mit den nötigen Rechten verwenden.";
    {
        test::TTestServer server(test::DefaultIni("[Database]\nEncrypt_Passwort=0\n"));
        ASSERT_TRUE(server.Start());
        EXPECT_NE(server.LogText().find(plain), std::string::npos);
        EXPECT_EQ(server.LogText().find(root), std::string::npos);
        EXPECT_NE(server.Folder().Read("vyxweb.ini").find("Passwort="), std::string::npos);
    }
    {
        test::TTestServer server; // the password is protected at start: no warning
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(server.LogText().find(plain), std::string::npos);
    }
    {
        test::TTestServer server(test::DefaultIni("[Database]\nUser=root\nPasswort=falsch\n"));
        server.Start(); // the login may fail; the warning comes first
        EXPECT_NE(server.LogText().find(root), std::string::npos);
    }
}

TEST(Service, DebugSetsLogLevelNine) {
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Service().Log->LogLevel(), 9);
    // named so in the header
    std::string log = server.LogText();
    size_t level = log.find(" Log-Level ");
    ASSERT_NE(level, std::string::npos);
    EXPECT_EQ(log.substr(level, log.find('|', level) - level), " Log-Level      9 (Debug 2) ");
}

TEST(Service, PasswordOfAnotherMachineFailsTheStart) {
    std::string ini = test::DefaultIni();
    size_t at = ini.find("Passwort=");
    size_t end = ini.find('\n', at);
    ini.replace(at, end - at, "Passwort_enc=VlhEAWZyZW1kZXIgV2VydCB2b24gYW5kZXJzd29oZXI=");
    test::TTestServer server(ini);
    EXPECT_FALSE(server.Start());
    EXPECT_NE(server.LogText().find("FEHLER    | VYXweb konnte nicht gestartet werden! (CryptUnprotectData "
                                    "fehlgeschlagen: GetLastError=13)"),
              std::string::npos);
}

TEST(Service, RegionalCheckWithAnotherFormat) {
    test::TTestServer server(
        test::DefaultIni("[VYXweb]\nHilfeLaendereinstellungen=https://hilfe.example/region"));
    ASSERT_TRUE(server.Start(
        [](Tvyxwebservice& s) { s.SystemShortDate = [](TDateTime) { return std::string("3/1/2026"); }; }));
    EXPECT_NE(server.LogText().find(
                  "FEHLER    | Ihr Betriebssystem ist für den Systembenutzer noch nicht auf deutsche "
                  "Ländereinstellungen aktiv geschaltet.Bitte beachten Sie die Hinweise unter "
                  "https://hilfe.example/region"),
              std::string::npos);
}

TEST(Service, StepsOfSubsystemsRunInOrderAndCanEndTheStart) {
    test::TTestServer server;
    std::vector<int> order;
    ASSERT_FALSE(server.Start([&](Tvyxwebservice& s) {
        s.RegisterStartStep(12, "b", [&](Tvyxwebservice&) {
            order.push_back(12);
            return true;
        });
        s.RegisterStartStep(8, "a", [&](Tvyxwebservice&) {
            order.push_back(8);
            return true;
        });
        s.RegisterStartStep(15, "c", [&](Tvyxwebservice&) {
            order.push_back(15);
            return false;
        });
        s.RegisterStartStep(20, "d", [&](Tvyxwebservice&) {
            order.push_back(20);
            return true;
        });
    }));
    EXPECT_EQ(order, (std::vector<int>{8, 12, 15}));
    EXPECT_EQ(server.LogText().find("VYXweb gestartet."), std::string::npos);
}

TEST(Service, SecondServerOnTheSameFolderIsRefused) {
    test::TTestServer server;
    ASSERT_TRUE(server.Start());
    Tvyxwebservice second;
    EXPECT_THROW(second.ServiceStart(), std::runtime_error);
}

TEST(Service, FatalStartLog) {
    test::TTestProgramFolder home;
    WriteStartupFatal("std::runtime_error", "kaputt");
    WriteStartupFatal("std::bad_alloc", "voll");
    std::string text = home.Read("Logs/startup_fatal.log");
    EXPECT_NE(text.find(" | FATAL | Startup abgebrochen | std::runtime_error: kaputt\r\n"),
              std::string::npos);
    EXPECT_NE(text.find(" | FATAL | Startup abgebrochen | std::bad_alloc: voll\r\n"), std::string::npos);
    EXPECT_EQ(text[4], '-');
}

namespace {
int Spawn(const std::vector<std::string>& args, pid_t& pid) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}
} // namespace

// The real program: started in the foreground, stopped by SIGTERM, exit code 0.
TEST(ServiceProgram, RunsAndStopsOnSigterm) {
    test::TTempDir home("program");
    home.Write("vyxweb.ini", test::DefaultIni());
    ForceDirectories(home.File("public/css/global"));
    pid_t pid;
    ASSERT_EQ(Spawn({VYXWEB_EXE, "--home", home.Path()}, pid), 0);
    auto begin = std::chrono::steady_clock::now();
    while (home.Read("vyxweb.log").find("VYXweb gestartet.") == std::string::npos &&
           std::chrono::steady_clock::now() - begin < 60s)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(home.Read("vyxweb.log").find("VYXweb gestartet."), std::string::npos)
        << home.Read("vyxweb.log");
    kill(pid, SIGTERM);
    auto stopAt = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 2400ms);
    EXPECT_NE(home.Read("vyxweb.log").find("VYXweb beendet."), std::string::npos);
    // real key pairs of 4096 bits
    EXPECT_GT(home.Read("keys/api_private.pem").size(), 3000u);
}

TEST(ServiceProgram, FailedStartExitsNonZero) {
    test::TTempDir home("program");
    home.Write("vyxweb.ini",
               "[Database]\nHostname=127.0.0.1\nPort=1\nPasswort_enc=VlhEAWZyZW1kZXIgV2VydA==\n");
    pid_t pid;
    ASSERT_EQ(Spawn({VYXWEB_EXE, "--home", home.Path()}, pid), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(home.Read("vyxweb.log").find("VYXweb konnte nicht gestartet werden! ("), std::string::npos);
}

TEST(ServiceProgram, InstallWritesTheUnit) {
    test::TTempDir units("units");
    test::TTempDir home("program");
    pid_t pid;
    ASSERT_EQ(Spawn({VYXWEB_EXE, "--install", "--unit-dir", units.Path(), "--home", home.Path()}, pid), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string unit = units.Read("vyxwebservice.service");
    EXPECT_NE(unit.find("Description=Service-Anwendung für VYXweb.\n"), std::string::npos);
    EXPECT_NE(unit.find("WorkingDirectory=" + home.Path() + "\n"), std::string::npos);
    EXPECT_NE(unit.find(" --home \"" + home.Path() + "\"\n"), std::string::npos);
    EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos);
}

namespace {
bool HasProgram(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}
} // namespace

// A program folder and a program path with blanks: the unit quotes them, runs as the service user
// (ports below 1024 allowed), and the writable parts of the folder belong to that user.
TEST(ServiceProgram, InstallQuotesPathsAndRunsAsTheServiceUser) {
    test::TTempDir units("units");
    test::TTempDir home("program dir");
    home.Write("vyxweb.ini", "[Database]\nUser=vyxweb\n");
    home.Write("html/alt.html", "x");
    std::string exe = home.File("vyx web");
    // the program names its own file as the kernel has it: a second name of the same file
    if (::link(VYXWEB_EXE, exe.c_str()) != 0) {
        std::string bytes;
        ASSERT_TRUE(ReadFileBytes(VYXWEB_EXE, bytes));
        ASSERT_TRUE(WriteFileBytes(exe, bytes, 0755));
    }
    pid_t pid;
    ASSERT_EQ(Spawn({exe, "--install", "--unit-dir", units.Path(), "--home", home.Path()}, pid), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string unit = units.Read("vyxwebservice.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + exe + "\" --home \"" + home.Path() + "\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + home.Path() + "\n"), std::string::npos);
    EXPECT_NE(unit.find("\nUser=vyxweb\nGroup=vyxweb\n"), std::string::npos);
    EXPECT_NE(unit.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
    if (HasProgram("systemd-analyze")) {
        std::string cmd = "systemd-analyze verify '" + units.File("vyxwebservice.service") + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int rc = ::pclose(p);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("is not executable"), std::string::npos) << out;
    }
    struct passwd* pw = ::getpwnam("vyxweb");
    if (::geteuid() != 0 || !pw) return; // only an administrator with the service user changes owners
    for (const char* part : {"vyxweb.log", "Logs", "keys", "html", "html/alt.html", "rechte", "vyxweb.ini"}) {
        struct stat st;
        ASSERT_EQ(::stat(home.File(part).c_str(), &st), 0) << part;
        EXPECT_EQ(st.st_uid, pw->pw_uid) << part;
        EXPECT_EQ(st.st_gid, pw->pw_gid) << part;
    }
    struct stat st;
    ASSERT_EQ(::stat(home.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01775u);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
}

// An administrator name the user table cannot hold is refused before the database is touched.
TEST(ServiceProgram, CreateAdminRefusesTooLongName) {
    test::TTempDir home("program");
    home.Write("vyxweb.ini", test::DefaultIni());
    setenv("VYX_ADMIN_USER", "Einsatzleiter-Nord-01x", 1); // 22 characters
    pid_t pid;
    int spawned = Spawn({VYXWEB_EXE, "--create-admin", "--home", home.Path()}, pid);
    unsetenv("VYX_ADMIN_USER");
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
