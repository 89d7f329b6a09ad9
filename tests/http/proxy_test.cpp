// The SSL-Proxy mode with a fake ssl-proxy.exe that records its arguments.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "common/fileutil.h"
#include "common/netinfo.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/http/httpstart.h"
#include "core/http/sslproxy.h"
#include "httptestenv.h"
#include "support/testdb.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {
// A port whose neighbour below is free too, below the ephemeral ports that outgoing connections of
// tests running at the same time take.
int FreePortPair(int offset = 0) {
    // A pair counts as free when connecting to both ports fails. That reserves nothing, so another
    // program can still take a port before the server binds it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The result lies between 20001 and 32000, so the neighbour is at least 20000. The process
        // id spreads tests that run in parallel, and each offset continues where the 50 attempts
        // of the one before ended. Process 1000 with offset 1 and attempt 0 gives 7000 + 6550 =
        // 13550, modulo 12000 is 1550, so port 21551.
        int port = 20001 + (int(::getpid()) * 7 + (attempt + offset * 50) * 131) % 12000;
        test::TRawConnection a(port), b(port - 1);
        if (!a.Connected() && !b.Connected()) return port;
    }
    return 0;
}

// The script appends its own path and each argument on a line of its own, then a line with three
// dashes, so every start adds one block to proxy-args.txt.
void WriteFakeProxy(const test::TTestProgramFolder& f, bool stays) {
    std::string script =
        "#!/bin/sh\n"
        "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/proxy-args.txt\"\n"
        "echo --- >> \"$(dirname \"$0\")/proxy-args.txt\"\n";
    // With exec the sleep replaces the shell, so ending the started process leaves no child
    // behind. Without `stays` the script ends at once, which looks like a proxy that keeps dying.
    script += stays ? "exec sleep 30\n" : "exit 0\n";
    f.Write("ssl-proxy.exe", script);
    ::chmod(f.File("ssl-proxy.exe").c_str(), 0755);
}

// Returns one text per finished start, without the dashes. A block whose closing line is not
// written yet is left out: "a\n---\nb\n" gives only "a\n".
std::vector<std::string> Runs(const test::TTestProgramFolder& f) {
    std::vector<std::string> runs;
    std::string text = f.Read("proxy-args.txt");
    size_t pos = 0;
    while (true) {
        size_t end = text.find("---\n", pos);
        if (end == std::string::npos) break;
        runs.push_back(text.substr(pos, end - pos));
        pos = end + 4;
    }
    return runs;
}
} // namespace

TEST(SSLProxy, StartsTheProgramAndListensBelowOnLoopback) {
    // Another program may take a port between the check and the start: then the next pair.
    int port = 0;
    std::unique_ptr<test::TTestServer> started;
    // Each round takes a new pair and a new server. Only a log that names the port as taken allows
    // another round; a start that fails for a different reason ends the test at once.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = FreePortPair(attempt);
        ASSERT_NE(port, 0);
        // The limit of two connections per address is set for the check further down, which holds
        // three open at once.
        auto candidate = std::make_unique<test::TTestServer>(test::HttpIni(
            "Port=" + std::to_string(port) + "\nSSL-Proxy=1\nDomain=lage.example\nMaxConnectionsPerIP=2\n"));
        test::WriteFixtureFiles(candidate->Folder());
        WriteFakeProxy(candidate->Folder(), true);
        if (candidate->Start())
            started = std::move(candidate);
        else
            ASSERT_NE(candidate->LogText().find("wird bereits von einem anderen Programm verwendet"),
                      std::string::npos)
                << candidate->LogText();
    }
    ASSERT_TRUE(started) << "kein freies Portpaar";
    test::TTestServer& server = *started;
    // The proxy takes the configured port and the server itself moves to the one below.
    EXPECT_EQ(server.Port(), port - 1);
    std::string exe = server.Folder().File("ssl-proxy.exe");
    std::string log = server.LogText();
    EXPECT_NE(log.find("Starte SSL-Proxy: " + exe +
                       "   -from ssl-proxy -from 0.0.0.0:" + std::to_string(port) +
                       " -to 127.0.0.1:" + std::to_string(port - 1) + " -domain=lage.example"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HTTP-Server an Port " + std::to_string(port - 1) + " gestartet."), std::string::npos);
    // The script runs in its own process and may write its file after the start has returned, so
    // this waits up to 100 times 20 ms, or 2 s.
    for (int i = 0; i < 100 && Runs(server.Folder()).empty(); ++i) std::this_thread::sleep_for(20ms);
    auto runs = Runs(server.Folder());
    // The script stays alive, so a second block would mean that the proxy was started again
    // without need.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], exe + "\n-from\nssl-proxy\n-from\n0.0.0.0:" + std::to_string(port) +
                           "\n-to\n127.0.0.1:" + std::to_string(port - 1) + "\n-domain=lage.example\n");
    // The plain listener is on 127.0.0.1 only, with HSTS (the browser speaks TLS to the proxy).
    auto r = test::THttpClient("http://127.0.0.1:" + std::to_string(port - 1)).Get("/public/js/app.js");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("strict-transport-security"), "max-age=31536000");
    {
        // The browser speaks TLS to the proxy: the session cookie is sent over TLS only.
        test::ExecScript(
            "DELETE FROM benutzer WHERE BENUTZERNAME = 'Proxy';"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Proxy', '" +
            HashPassword("Proxy", "geheim") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', "
            "1) ON DUPLICATE KEY UPDATE ALLGEMEIN = 1;");
        test::THttpOptions o;
        o.Method = "POST";
        o.Body = "benutzer=proxy&passwort=geheim&funktion=ELW";
        o.HasBody = true;
        o.Headers = {"Content-Type: application/x-www-form-urlencoded"};
        auto login =
            test::THttpClient("http://127.0.0.1:" + std::to_string(port - 1)).Request("/action/anmelden", o);
        ASSERT_EQ(login.Status, 200) << login.Body;
        std::string cookie = login.Header("set-cookie");
        // rfind with position 0 can match only at the beginning, so this tests for a prefix.
        EXPECT_EQ(cookie.rfind("vyxweb-Session=", 0), 0u) << cookie;
        EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    }
    {
        // All connections come from the proxy: the limit per address does not apply to them.
        std::vector<std::unique_ptr<test::TRawConnection>> open;
        // The vector keeps the earlier connections open while the next one asks, so the third
        // really goes beyond the limit of two.
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<test::TRawConnection>(port - 1));
            open.back()->Send("GET /public/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_NE(open.back()->Receive(3000, "console.log").find("HTTP/1.1 200 OK"), std::string::npos)
                << i;
        }
    }
    // On a machine without another address the text is empty and the check is skipped.
    std::string other = LocalIPAddress();
    if (!other.empty()) {
        auto o =
            test::THttpClient("http://" + other + ":" + std::to_string(port - 1)).Get("/public/js/app.js");
        EXPECT_FALSE(o.Ok);
    }
    ASSERT_TRUE(server.Service().ServiceStop());
    log = server.LogText();
    EXPECT_NE(log.find("SSL-Proxy beenden."), std::string::npos);
    // The supervisor object is still reachable after the stop; only its program must have ended.
    EXPECT_FALSE(RunningSSLProxy()->Running());
}

TEST(SSLProxy, MissingProgramEndsTheStart) {
    // No fake proxy is written into this folder, so the start finds no program. The log must give
    // that reason alone, without the general message that the start failed.
    test::TTestServer server(test::HttpIni("Port=8443\nSSL-Proxy=1\n"));
    EXPECT_FALSE(server.Start());
    EXPECT_NE(server.LogText().find("FEHLER    | ssl-proxy.exe nicht gefunden."), std::string::npos);
    EXPECT_EQ(server.LogText().find("VYXweb konnte nicht gestartet werden!"), std::string::npos);
}

TEST(SSLProxy, RestartsWithGrowingPause) {
    test::TTestProgramFolder f;
    WriteFakeProxy(f, false);
    // It must be started before the supervisor and outlive it, as its log is read at the end.
    test::TTestServer logOwner(test::HttpIni("")); // a log for the supervisor's lines
    ASSERT_TRUE(logOwner.Start());
    std::string exe = f.File("ssl-proxy.exe");
    TSSLProxy proxy;
    proxy.FirstDelay = 100ms;
    proxy.MaxDelay = 400ms;
    auto begin = std::chrono::steady_clock::now();
    proxy.Start(TSSLProxy::ArgumentsFor(exe, 9443, "d"), TSSLProxy::CommandLineFor(exe, 9443, "d"));
    // Pauses 100, 200, 400, 400 ms: five starts need at least 1.1 s.
    while (proxy.StartCount() < 5 && std::chrono::steady_clock::now() - begin < 10s)
        std::this_thread::sleep_for(10ms);
    // The clock began before the first start and stops after the fifth was seen, so delays of the
    // test machine can only lengthen the time and never break the lower bound.
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(proxy.StartCount(), 5);
    EXPECT_GE(took, 1100ms);
    proxy.Terminate();
    // The count is read after Terminate, as further starts may have happened since the loop ended.
    // The wait of 600 ms is longer than the longest pause of 400 ms, so a restart that was still
    // pending would show up in the count.
    int count = proxy.StartCount();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(proxy.StartCount(), count);
    EXPECT_NE(logOwner.LogText().find("Info      | SSL-Proxy beendet."), std::string::npos);
}
