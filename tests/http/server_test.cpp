// The HTTP layer on its own: read time-out, pipelining, concurrency of the worker pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/logfile.h"
#include "common/textutil.h"
#include "core/http/httpserver.h"
#include "core/logging.h"
#include "httptestenv.h"
#include "support/httpclient.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {
// The global log written to a file of the test while the object lives.
class TServerLog {
public:
    // The log is open and installed as the global one when the constructor ends. Tests create this
    // object before their server, so the messages of the start are caught and the log outlives the
    // server.
    TServerLog() : FLog(std::make_shared<TLogFile>()) {
        FLog->bRotateLogFileAtStart = false;
        FLog->Open(FDir.File("server.log"), 9);
        SetGlobalLogFile(FLog);
    }
    ~TServerLog() {
        // The global log is taken away only if it is still this one. A log that somebody else has
        // set in the meantime stays.
        if (GlobalLogFile() == FLog) SetGlobalLogFile(nullptr);
    }
    // The file is read afresh at each call, so a test sees what has been written up to that
    // moment.
    std::string Text() const {
        std::string s;
        ReadFileBytes(FDir.File("server.log"), s);
        return s;
    }
    // The search goes on one character behind the last hit, so overlapping hits count as well:
    // "aa" is found twice in "aaa". For whole log messages this makes no difference.
    size_t Count(const std::string& part) const {
        std::string s = Text();
        size_t n = 0;
        for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
        return n;
    }

private:
    // The folder is declared before the log because members are destroyed in reverse order: the
    // log gives up its file before the folder goes.
    test::TTempDir FDir{"serverlog"};
    std::shared_ptr<TLogFile> FLog;
};

// A server on loopback with that many network loops and workers.
THTTPServerConfig LoopbackConfig(int threads, int workers) {
    // The port is left at its default. The tests ask server.Port() for the one that was really
    // opened.
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.Threads = threads;
    c.Workers = workers;
    return c;
}
} // namespace

// Three ways to keep a connection busy without progress: sending nothing, sending half a header,
// and going quiet after served requests. Each has to end in a close by the server.
TEST(HTTPServer, ReadTimeOutClosesIdleAndSlowConnections) {
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.ReadTimeoutMs = 300;
    c.Threads = 2;
    c.Workers = 4;
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) { res.ContentText = req.Document; };
    THTTPServer server(c);
    server.Start();
    {
        test::TRawConnection idle(server.Port());
        // The clock starts only after the connection is made, when the server's own may already be
        // running. The lower bound is therefore 250 ms and not the full 300.
        auto t = std::chrono::steady_clock::now();
        EXPECT_TRUE(idle.WaitClosed(3000));
        EXPECT_GE(std::chrono::steady_clock::now() - t, 250ms);
    }
    {
        test::TRawConnection slow(server.Port());
        // The empty line that ends the header is missing, so this never becomes a request and the
        // handler is not called.
        slow.Send("GET /a HTTP/1.1\r\nHost: x\r\n");
        EXPECT_TRUE(slow.WaitClosed(3000));
    }
    {
        // Keep-alive: two pipelined requests on one connection, then the idle time-out.
        test::TRawConnection c2(server.Port());
        // Both requests go out in one write. The handler answers with the path, so the bodies tell
        // which requests were served; without a "Connection: close" the connection stays open
        // until the read time-out.
        c2.Send("GET /eins HTTP/1.1\r\nHost: x\r\n\r\nGET /zwei HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = c2.Receive(3000, "/zwei");
        EXPECT_NE(answer.find("/eins"), std::string::npos);
        EXPECT_NE(answer.find("/zwei"), std::string::npos);
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(c2.WaitClosed(3000));
    }
    server.Stop();
}

// Many requests in one write, answered on the network loop and by the workers in turn: every answer
// comes, once and in order (the loop parses a complete header block at once and passes through its
// queue every few answers, so the chain does not nest without end).
TEST(HTTPServer, PipelinedRequestsAreAnsweredInOrderOnTheLoopAndByWorkers) {
    THTTPServerConfig c = LoopbackConfig(1, 2);
    // Paths beginning with /schleife are answered on the network loop, the others go to a worker.
    // With a single loop both kinds have to take turns on the same connection.
    c.RunInline = [](const TRequestInfo& req) { return StartsStr("/schleife", req.Document); };
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) { res.ContentText = "<" + req.Document + ">"; };
    THTTPServer server(c);
    server.Start();
    test::TRawConnection conn(server.Port());
    std::string requests;
    const int n = 600;
    // Every 25th request goes to a worker, beginning with number 24: 24 of the 600, with 24 loop
    // answers before each. The long runs are what would nest deeply if one answer called for the
    // next directly.
    for (int i = 0; i < n; ++i)
        requests += "GET /" + std::string(i % 25 == 24 ? "worker" : "schleife") + std::to_string(i) +
                    " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn.Send(requests));
    // The last number is 599, and 599 % 25 is 24, so the answer to wait for is "</worker599>"
    // without the slash of a closing tag in mind: it is simply the path in angle brackets.
    const std::string last =
        "<" + std::string((n - 1) % 25 == 24 ? "/worker" : "/schleife") + std::to_string(n - 1) + ">";
    std::string answer = conn.Receive(20000, last);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const std::string body =
            "<" + std::string(i % 25 == 24 ? "/worker" : "/schleife") + std::to_string(i) + ">";
        // The search starts behind the previous answer, so an answer that came too early is not
        // found. The angle brackets keep /schleife1 from matching inside /schleife10.
        size_t next = answer.find(body, at);
        ASSERT_NE(next, std::string::npos) << "Antwort " << i << " fehlt oder kommt zu früh";
        at = next + body.size();
    }
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
    server.Stop();
}

TEST(HTTPServer, SlowHandlersDoNotHoldOthersAndSurviveTheReadTimeOut) {
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    // The time-out is shorter than the slow handler's 500 ms. If it also ran while a handler
    // works, /langsam would lose its connection.
    c.ReadTimeoutMs = 200;
    c.Threads = 1;
    c.Workers = 8;
    std::atomic<int> running{0}, peak{0};
    c.Handler = [&](TRequestInfo& req, TResponseInfo& res) {
        // The highest number of handlers at work is kept without a lock. When the exchange fails,
        // p is loaded with the current peak and the loop ends as soon as that is no lower than
        // this handler's count.
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(req.Document == "/langsam" ? 500ms : 100ms);
        --running;
        res.ContentText = "ok";
    };
    THTTPServer server(c);
    server.Start();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value, as the loop changes it while the threads start. Only the
        // first client asks for the slow path.
        clients.emplace_back([&, i] {
            test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
            if (http.Get(i == 0 ? "/langsam" : "/x").Body == "ok") ++ok;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 6);
    // Six requests meet eight workers, but clients may start late. Four at the same time is enough
    // to show that handlers run side by side although there is only one network loop.
    EXPECT_GE(peak.load(), 4);
    server.Stop();
}

namespace {
// A listening socket of another program that joins port groups (SO_REUSEPORT); port 0: any.
struct TForeignListener {
    // The socket is opened by the member initialiser, before the constructor body sets its
    // options.
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int Port = 0;
    explicit TForeignListener(int port) {
        // Both options must be set before bind, which is where the kernel decides whether the port
        // may be shared.
        int one = 1;
        ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(Fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If bind or listen fails, Port stays 0, which the tests check for. On success getsockname
        // gives the port that the kernel chose for a request of 0.
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(Fd, 8) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
            Port = ntohs(a.sin_port);
        }
    }
    ~TForeignListener() { ::close(Fd); }
};
} // namespace

TEST(HTTPServer, PortInUseByAnotherServerOrProgramFailsTheStart) {
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.Threads = 2;
    c.Handler = [](TRequestInfo&, TResponseInfo& res) { res.ContentText = "ok"; };
    THTTPServer a(c);
    a.Start();
    // From here on the configuration names the port that the first server holds, so further
    // servers made from it ask for exactly this one.
    c.Port = a.Port();
    ASSERT_GT(c.Port, 0);
    const std::string inUse = "HTTP-Server kann Port " + std::to_string(c.Port) +
                              " nicht öffnen: Der Port wird bereits von einem anderen Programm verwendet.";
    {
        // Our own loops share the port; a second server may not join them.
        THTTPServer b(c);
        // The second server must fail with the readable message and stay inactive, even though it
        // is of the same kind and in the same process as the first.
        EXPECT_EQ(test::ErrorOf([&] { b.Start(); }), inUse);
        EXPECT_FALSE(b.Active());
    }
    {
        // Once the first is gone (a served connection left behind), the port is free again.
        test::THttpClient http("http://127.0.0.1:" + std::to_string(c.Port));
        EXPECT_EQ(http.Get("/").Body, "ok");
    }
    a.Stop();
    THTTPServer b(c);
    // The start on the same port must succeed although a connection was served on it a moment ago;
    // such a connection can linger in the kernel after it is closed.
    EXPECT_NO_THROW(b.Start());
    EXPECT_EQ(b.Port(), c.Port);
    b.Stop();

    // Another program that listens with SO_REUSEPORT.
    TForeignListener foreign(0);
    ASSERT_GT(foreign.Port, 0);
    c.Port = foreign.Port;
    THTTPServer d(c);
    EXPECT_EQ(test::ErrorOf([&] { d.Start(); }),
              "HTTP-Server kann Port " + std::to_string(c.Port) +
                  " nicht öffnen: Der Port wird bereits von einem anderen Programm verwendet.");
}

TEST(HTTPServer, StartLogsThatThePortIsInUse) {
    // The listener is there before the server starts and, being declared first, is destroyed after
    // it, so the port is taken for the whole test.
    TForeignListener foreign(0);
    ASSERT_GT(foreign.Port, 0);
    test::TTestServer server(test::HttpIni("Port=" + std::to_string(foreign.Port) + "\n"));
    // The same refusal seen through the whole program: Start returns false, and the reason stands
    // in the log behind the general start message.
    EXPECT_FALSE(server.Start());
    EXPECT_NE(
        server.LogText().find("FEHLER    | VYXweb konnte nicht gestartet werden! (HTTP-Server kann Port " +
                              std::to_string(foreign.Port) +
                              " nicht öffnen: Der Port wird bereits von einem anderen Programm verwendet.)"),
        std::string::npos)
        << server.LogText();
}

TEST(HTTPServer, TransferEncodingOtherThanChunkedIsRefusedAndNothingBehindItIsAnswered) {
    THTTPServerConfig c = LoopbackConfig(1, 2);
    // The answer repeats path and body, so the test can see where the server took the first
    // request to end.
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) {
        res.ContentText = req.Document + ":" + req.Body;
    };
    THTTPServer server(c);
    server.Start();
    // This second request is sent directly behind the first. It may be answered only if the end of
    // the first is beyond doubt; in the other cases its bytes could just as well be part of a
    // body.
    const std::string smuggled = "GET /geschmuggelt HTTP/1.1\r\nHost: x\r\n\r\n";
    // A single unknown coding gives 501, and "xchunked" shows that the name is compared as a
    // whole. Lists, repeated fields, identity and a Content-Length beside the coding give 400.
    // Chunked itself is accepted in capitals too, but not under HTTP/1.0, and not when Host is
    // missing or, as in the last case, sent twice.
    struct {
        std::string Fields;
        std::string Status;
        std::string Version = "HTTP/1.1";
        bool Host = true;
    } cases[] = {
        {"Transfer-Encoding: identity\r\n", "400"},
        {"Transfer-Encoding: xchunked\r\n", "501"},
        {"Transfer-Encoding: br\r\n", "501"},
        {"Transfer-Encoding: chunked, identity\r\n", "400"},
        {"Transfer-Encoding: gzip, chunked\r\n", "400"},
        {"Transfer-Encoding: chunked, chunked\r\n", "400"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "400"},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"Transfer-Encoding: CHUNKED\r\n", "200"},
        {"Transfer-Encoding: chunked\r\n", "400", "HTTP/1.0"},
        {"Transfer-Encoding: chunked\r\n", "400", "HTTP/1.1", false},
        {"Host: y\r\nTransfer-Encoding: chunked\r\n", "400"},
    };
    for (auto& k : cases) {
        test::TRawConnection raw(server.Port());
        // Only the accepted case gets a proper chunked body: three bytes "abc" and the closing
        // chunk of size 0. In the refused cases the second request follows the header at once.
        raw.Send("POST /erste " + k.Version + "\r\n" + (k.Host ? "Host: x\r\n" : "") + k.Fields + "\r\n" +
                 (k.Status == "200" ? std::string("3\r\nabc\r\n0\r\n\r\n") : std::string()) + smuggled);
        // In the accepted case reading goes on until the second answer has come. A refusal is read
        // up to the end of its header.
        std::string answer = raw.Receive(3000, k.Status == "200" ? "/geschmuggelt" : "\r\n\r\n");
        // "HTTP/1.1" is eight characters long, so the four from position 8 are the space and the
        // status.
        EXPECT_EQ(answer.substr(8, 4), " " + k.Status) << k.Version << " " << k.Fields << answer;
        if (k.Status == "200") {
            EXPECT_NE(answer.find("/erste:abc"), std::string::npos) << answer;
            continue;
        }
        if (k.Version == "HTTP/1.1") // (an HTTP/1.0 answer closes without saying so)
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << k.Fields;
        EXPECT_TRUE(raw.WaitClosed(3000)) << k.Fields;
        EXPECT_EQ(answer.find("geschmuggelt"), std::string::npos) << k.Fields << answer;
    }
    server.Stop();
}

TEST(HTTPServer, AnHTTP11RequestNeedsAHost) {
    THTTPServerConfig c = LoopbackConfig(1, 2);
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) { res.ContentText = "ok" + req.Document; };
    THTTPServer server(c);
    server.Start();
    // HTTP/1.1 asks for exactly one Host field: none and two are both refused. HTTP/1.0 does not
    // know the field as a duty, so the last request passes without it.
    struct {
        std::string Request;
        std::string Status;
    } cases[] = {
        {"GET /a HTTP/1.1\r\n\r\n", "400"},
        {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
        {"GET /a HTTP/1.0\r\n\r\n", "200"},
    };
    for (auto& k : cases) {
        test::TRawConnection raw(server.Port());
        raw.Send(k.Request);
        std::string answer = raw.Receive(3000, k.Status == "200" ? "ok/a" : "\r\n\r\n");
        EXPECT_EQ(answer.substr(8, 4), " " + k.Status) << k.Request << answer;
        // After a refusal the connection must be closed as well, so that nothing sent behind the
        // bad request is read as a new one.
        if (k.Status != "200") EXPECT_TRUE(raw.WaitClosed(3000)) << k.Request;
    }
    server.Stop();
}

TEST(HTTPServer, ResponseHeadersWithLineBreaksOrOverlongValuesAreRefusedAndTheLoopSurvivesAnError) {
    TServerLog log;
    THTTPServerConfig c = LoopbackConfig(1, 2);
    // The path chooses one header to spoil: a line break in the redirect target, in a value or in
    // a name, a zero byte in a cookie, or too great a length. The limit lies between /knapp with
    // 8192 bytes, which passes, and /zulang with 8193.
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) {
        const std::string& d = req.Document;
        res.ContentText = "ok";
        if (d == "/location") res.Location = "/ziel\r\nSet-Cookie: eingeschleust=1";
        if (d == "/wert") res.CustomHeaders.Add("X-Info", "a\nSet-Cookie: eingeschleust=1");
        if (d == "/name") res.CustomHeaders.Add("X-A\r\nSet-Cookie", "eingeschleust=1");
        // The length is given because a string made from the bare literal would end at the zero
        // byte and the cookie would be harmless.
        if (d == "/cookie") res.Cookies.push_back(TCookie{"sitzung", std::string("a\0b", 3)});
        if (d == "/lang" || d == "/inline/lang") res.CustomHeaders.Add("X-Lang", std::string(70000, 'a'));
        if (d == "/knapp") res.CustomHeaders.Add("X-Lang", std::string(8192, 'a'));
        if (d == "/zulang") res.CustomHeaders.Add("X-Lang", std::string(8193, 'a'));
    };
    // For /inline/wurf the exception comes from the decision itself, which runs on the network
    // thread before any handler is chosen.
    c.RunInline = [](const TRequestInfo& req) {
        if (req.Document == "/inline/wurf") throw std::runtime_error("Wurf im Netzwerk-Thread");
        return req.Document.rfind("/inline/", 0) == 0;
    };
    THTTPServer server(c);
    server.Start();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
    struct {
        std::string Path;
        long Status;
    } cases[] = {
        {"/ok", 200},   {"/location", 500}, {"/wert", 500},   {"/name", 500},        {"/cookie", 500},
        {"/lang", 500}, {"/knapp", 200},    {"/zulang", 500}, {"/inline/lang", 500}, {"/inline/ok", 200},
    };
    // A refused header still gives a complete answer, a 500 with an empty body. The missing
    // Set-Cookie shows that the text behind the line break did not become a header of its own.
    for (auto& k : cases) {
        auto r = http.Get(k.Path);
        ASSERT_TRUE(r.Ok) << k.Path << ": " << r.Error;
        EXPECT_EQ(r.Status, k.Status) << k.Path;
        EXPECT_FALSE(r.HasHeader("set-cookie")) << k.Path;
        EXPECT_EQ(r.Body.empty(), k.Status == 500) << k.Path;
    }
    // Seven of the ten paths are refused: /location, /wert, /name, /cookie, /lang, /zulang and
    // /inline/lang. Each has to leave one line in the log.
    EXPECT_EQ(log.Count("FEHLER    | HTTP-Server: Antwort-Header"), 7u) << log.Text();
    EXPECT_NE(log.Text().find(
                  "FEHLER    | HTTP-Server: Antwort-Header \"X-Lang\" ist zu lang (8193 Bytes): /zulang"),
              std::string::npos)
        << log.Text();
    // An error on the network thread ends that connection only.
    EXPECT_FALSE(http.Get("/inline/wurf").Ok);
    EXPECT_NE(log.Text().find("Wurf im Netzwerk-Thread"), std::string::npos) << log.Text();
    EXPECT_EQ(http.Get("/inline/ok").Status, 200);
    EXPECT_EQ(http.Get("/ok").Status, 200);
    server.Stop();
}

TEST(HTTPServer, ConnectionsOverTheCapsAreClosedAtOnce) {
    TServerLog log;
    THTTPServerConfig c;
    c.BindAddress = "0.0.0.0";
    c.Threads = 1;
    // At most three connections in total and two from one address. The test fills the second limit
    // first and then reaches the total with another address.
    c.Workers = 2;
    c.MaxConnections = 3;
    c.MaxConnectionsPerIP = 2;
    c.Handler = [](TRequestInfo&, TResponseInfo& res) { res.ContentText = "ok"; };
    THTTPServer server(c);
    server.Start();
    // The connection is kept open after the answer and so goes on holding its place.
    auto served = [&](test::TRawConnection& r) {
        r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        return r.Receive(3000, "ok").find("HTTP/1.1 200 OK") != std::string::npos;
    };
    // Connected is true even for a refused client, since the kernel completes the connection
    // before the server sees it. The refusal shows in the close that follows without a request.
    auto refused = [&](test::TRawConnection& r) { return r.Connected() && r.WaitClosed(3000); };
    // The first connection is held by pointer so that it can be closed in the middle of the test.
    auto a1 = std::make_unique<test::TRawConnection>(server.Port());
    test::TRawConnection a2(server.Port());
    EXPECT_TRUE(served(*a1));
    EXPECT_TRUE(served(a2));
    // The two connections before have been served, so the server has surely counted them when this
    // one arrives.
    test::TRawConnection a3(server.Port());
    EXPECT_TRUE(refused(a3)) << "third of one address";
    test::TRawConnection b1(server.Port(), "127.0.0.2");
    EXPECT_TRUE(served(b1)) << "first of another address";
    test::TRawConnection c1(server.Port(), "127.0.0.3");
    EXPECT_TRUE(refused(c1)) << "over the total";
    EXPECT_EQ(
        log.Count(
            "Warnung   | HTTP-Server: 2 Verbindungen von 127.0.0.1 offen (MaxConnectionsPerIP): weitere "
            "Verbindungen werden abgewiesen."),
        1u)
        << log.Text();
    EXPECT_EQ(
        log.Count("Warnung   | HTTP-Server: 3 Verbindungen offen (MaxConnections): neue Verbindungen werden "
                  "abgewiesen."),
        1u)
        << log.Text();
    // A closed connection gives its place back.
    a1.reset();
    bool again = false;
    // The server learns of the close a little later than the client makes it, so a new connection
    // may be refused at first. The tries go on for up to 100 rounds with 20 ms between them.
    for (int i = 0; i < 100 && !again; ++i) {
        test::TRawConnection next(server.Port());
        again = served(next);
        if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again);
    server.Stop();
}

TEST(HTTPServer, ConnectionCapsComeFromTheSettings) {
    // The same limit, this time read from the program's settings and not set in the configuration
    // directly.
    auto server = test::StartFixtureServer(test::HttpIni("MaxConnectionsPerIP=1\n"));
    ASSERT_TRUE(server);
    test::TRawConnection first(server->Port());
    first.Send("GET /public/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    // Receiving the file proves that the connection has been counted. It stays open and holds the
    // only place when the second one comes.
    EXPECT_NE(first.Receive(3000, "console.log").find("HTTP/1.1 200 OK"), std::string::npos);
    test::TRawConnection second(server->Port());
    EXPECT_TRUE(second.WaitClosed(3000));
}

TEST(HTTPServer, RequestBodyMustArriveWithinTheRequestDeadline) {
    THTTPServerConfig c = LoopbackConfig(1, 2);
    c.ReadTimeoutMs = 500;    // every read
    c.RequestTimeoutMs = 800; // the whole request, plus a second for every MinBodyBytesPerSecond bytes
    c.Handler = [](TRequestInfo& req, TResponseInfo& res) {
        res.ContentText = "ok:" + std::to_string(req.Body.size());
    };
    // In the first case the huge rate adds next to nothing to the 800 ms, while 300 single bytes
    // would take about 30 seconds. In the second, ten pieces of 30 bytes with nine pauses take
    // about 900 ms, more than the base time, but 100 bytes per second add up to 3 seconds for the
    // 300 bytes.
    struct {
        int64_t MinRate;
        size_t Piece; // bytes sent every 100 ms
        bool Served;
    } cases[] = {
        {1 << 30, 1, false}, // a byte at a time: never a read time-out, yet too slow
        {100, 30, true},     // slow but above the minimum rate
    };
    for (auto& k : cases) {
        c.MinBodyBytesPerSecond = k.MinRate;
        THTTPServer server(c);
        server.Start();
        test::TRawConnection raw(server.Port());
        const size_t length = 300;
        raw.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
        bool closed = false;
        for (size_t sent = 0; sent < length && !closed; sent += k.Piece) {
            // A failed Send also means that the server has closed the connection, so both ways of
            // noticing it set the same flag.
            if (!raw.Send(std::string(std::min(k.Piece, length - sent), 'x'))) closed = true;
            // WaitClosed returns early only when the server closed the connection.
            if (!closed && sent + k.Piece < length) closed = raw.WaitClosed(100);
        }
        std::string answer = closed ? std::string() : raw.Receive(3000, "ok:");
        EXPECT_EQ(answer.find("ok:300") != std::string::npos, k.Served) << k.MinRate << answer;
        EXPECT_EQ(closed, !k.Served) << k.MinRate;
        server.Stop();
    }
}

namespace {
std::chrono::microseconds ProcessCpuTime() {
    // User and system time are added up, since a loop around a failing accept would spend much of
    // its time in the kernel. The figure is for the whole process, the server's threads included.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
} // namespace

TEST(HTTPServer, WithoutFreeFileDescriptorsAcceptingPausesAndLogsOnce) {
    // The log file must be open before the descriptors run out; otherwise the expected message
    // could not be written.
    TServerLog log;
    THTTPServerConfig c = LoopbackConfig(1, 2);
    c.Handler = [](TRequestInfo&, TResponseInfo& res) { res.ContentText = "ok"; };
    THTTPServer server(c);
    server.Start();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor number below the lowered limit taken, the last one by the client.
    int highest = 0;
    for (auto& e : ListDirectory("/proc/self/fd"))
        highest = std::max(highest, int(TryStrToInt64(e.Name).value_or(0)));
    rlimit low = saved;
    // The limit is the first number not allowed, so with the highest at 20 it becomes 28 and
    // numbers up to 27 can be used. The few free ones make it quick to use them up.
    low.rlim_cur = rlim_t(highest + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // open returns the lowest free number, so the loop also fills gaps between the descriptors in
    // use and ends when none is left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ::close(taken.back());
    // One number was given back, and the client's socket takes it. When the server then wants to
    // accept, there is none for its side.
    taken.pop_back();
    auto client = std::make_unique<test::TRawConnection>(server.Port());
    // Connecting and sending succeed without an accept, because the kernel completes the
    // connection and keeps the data while it waits in the listen queue.
    bool connected = client->Connected() && client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The processor time is taken around a sleep of 600 ms in which the test itself does nothing,
    // so what is used in between belongs to the server.
    auto cpu = ProcessCpuTime();
    std::this_thread::sleep_for(600ms);
    cpu = ProcessCpuTime() - cpu;
    std::string answerBefore = connected ? client->Receive(50) : std::string();
    // Descriptors and limit are given back before the first check. A failing ASSERT leaves the
    // test at once, and the rest of the process would be left without free descriptors.
    for (int fd : taken) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_EQ(answerBefore, "");
    // No busy loop while accepting fails.
    EXPECT_LT(cpu, 200ms);
    EXPECT_EQ(
        log.Count(
            "FEHLER    | Keine freien Dateideskriptoren: neue Verbindungen werden verzögert angenommen."),
        1u)
        << log.Text();
    // With descriptors free again the waiting client is served.
    EXPECT_NE(client->Receive(3000, "ok").find("HTTP/1.1 200 OK"), std::string::npos);
    server.Stop();
}

TEST(HTTPServer, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The test lowers the soft limit to 256 and needs a finite hard limit above that to see it
    // raised; otherwise it is skipped.
    if (saved.rlim_max <= 256 || saved.rlim_max == RLIM_INFINITY)
        GTEST_SKIP() << "hard limit " << saved.rlim_max;
    rlimit low = saved;
    // Only the soft limit is lowered. A lowered hard limit could not be raised again without
    // special rights.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(RaiseOpenFileLimit(), uint64_t(saved.rlim_max));
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    // The limit belongs to the process, so the old value is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// Beyond the bound of waiting requests, without a busy handler or when it fails: 503 with the text
// alone, at once, and the waiting requests still get their answers.
TEST(HTTPServer, BeyondTheWaitingBoundWithoutABusyAnswerTheTextAloneComes) {
    // The first round has no Busy handler, the second one that throws. Both must end in the same
    // plain answer.
    for (bool failingBusy : {false, true}) {
        THTTPServerConfig c = LoopbackConfig(1, 1);
        c.Spinners = 0;
        c.MaxWaiting = 1;
        // Lock, condition and flags are declared before the server, so they are destroyed after it
        // and the handler can use them for as long as the server lives.
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, release = false;
        c.Handler = [&](TRequestInfo& req, TResponseInfo& res) {
            std::unique_lock<std::mutex> l(lock);
            if (req.Document == "/halten") {
                held = true;
                changed.notify_all();
                changed.wait(l, [&] { return release; });
            }
            res.ContentText = "ok" + req.Document;
        };
        if (failingBusy) c.Busy = [](TRequestInfo&, TResponseInfo&) { throw std::runtime_error("kaputt"); };
        THTTPServer server(c);
        server.Start();
        const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
        long first = 0, second = 0;
        std::thread a([&] { first = test::THttpClient(base).Get("/halten").Status; });
        {
            std::unique_lock<std::mutex> l(lock);
            // The second client may start only when the worker is held, or its request would be
            // served and not wait.
            ASSERT_TRUE(changed.wait_for(l, 30s, [&] { return held; }));
        }
        std::thread b([&] { second = test::THttpClient(base).Get("/wartet").Status; });
        // The waiting request cannot report itself from the handler, so the server's count is
        // polled, for about 30 seconds at most.
        for (int i = 0; i < 30000 && server.Waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(server.Waiting(), 1u);
        // The worker is held and the one waiting place is taken, so this request is over the
        // bound. It has to return while the release is still to come.
        auto r = test::THttpClient(base).Get("/zuviel");
        EXPECT_EQ(r.Status, 503) << failingBusy;
        EXPECT_EQ(r.Body, HTTPServerBusyText) << failingBusy;
        EXPECT_NE(r.Header("content-type").find("text/plain"), std::string::npos) << failingBusy;
        {
            std::lock_guard<std::mutex> l(lock);
            release = true;
        }
        changed.notify_all();
        a.join();
        b.join();
        // first and second are plain variables written by the client threads. They may be read
        // only because both threads have been joined.
        EXPECT_EQ(first, 200);
        EXPECT_EQ(second, 200);
        server.Stop();
    }
}

// A body kept elsewhere goes out as it is on a plain connection, also one the socket does not take
// at once (the network loop writes the rest), and HEAD names its length.
TEST(HTTPServer, ABodyKeptElsewhereGoesOutWhole) {
    THTTPServerConfig c = LoopbackConfig(1, 2);
    auto big = std::make_shared<std::string>(8 << 20, 'k');
    // A letter at the start of each 4096 bytes makes blocks differ from their neighbours: 'a' at
    // 0, 'b' at 4096, and 'a' again after 26 blocks. A block lost, doubled or moved by the partial
    // writes shows in the comparison.
    for (size_t i = 0; i < big->size(); i += 4096) (*big)[i] = char('a' + (i / 4096) % 26);
    c.Handler = [&](TRequestInfo& req, TResponseInfo& res) {
        res.ContentType = "application/octet-stream";
        // The response shares the text instead of copying it. The small text belongs to the
        // response alone, the big one also to the test, which compares with it later.
        res.ContentShared = req.Document == "/klein" ? std::make_shared<const std::string>("klein") : big;
    };
    THTTPServer server(c);
    server.Start();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(http.Get("/klein").Body, "klein");
    auto r = http.Get("/gross");
    EXPECT_EQ(r.Body.size(), big->size());
    // A plain true or false is checked here, as a failed EXPECT_EQ would print megabytes of text.
    EXPECT_TRUE(r.Body == *big);
    test::THttpOptions head;
    // HEAD runs through the same handler, so the length comes from the real body although none of
    // it is sent.
    head.Method = "HEAD";
    r = http.Request("/gross", head);
    EXPECT_EQ(r.Header("content-length"), std::to_string(big->size()));
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(http.Get("/klein").Body, "klein"); // the connection goes on
    server.Stop();
}

TEST(HTTPServer, AFileBodyGoesOutWholeOverPlainAndKeptAliveConnections) {
    // a body larger than what is read into memory: on a plain connection it goes out by sendfile,
    // also to a reader that lets the socket fill
    test::TTempDir dir("sendfile");
    std::string bytes(3 << 20, 'f');
    // A changing letter every 1000 bytes makes a wrong offset visible: 'b' stands at 1000, and 'a'
    // comes again at 26000.
    for (size_t i = 0; i < bytes.size(); i += 1000) bytes[i] = char('a' + (i / 1000) % 26);
    dir.Write("gross.bin", bytes);
    THTTPServerConfig c = LoopbackConfig(1, 2);
    c.Handler = [&](TRequestInfo& req, TResponseInfo& res) {
        res.ContentType = "application/octet-stream";
        if (req.Document == "/klein")
            res.ContentText = "klein";
        else
            res.ContentFile = dir.File("gross.bin");
    };
    THTTPServer server(c);
    server.Start();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
    // File and text answers alternate on one client, so the end of a file body has to be exact for
    // the small answer behind it to be read correctly.
    for (int i = 0; i < 2; ++i) {
        auto r = http.Get("/gross");
        EXPECT_EQ(r.Header("content-length"), std::to_string(bytes.size()));
        EXPECT_TRUE(r.Body == bytes);
        EXPECT_EQ(http.Get("/klein").Body, "klein"); // the connection goes on
    }
    // a slow reader: two requests at once, read after a pause
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The small receive buffer must be set before connect, since the window offered to the server
    // is worked out when the connection is made. It makes the server's socket fill long before the
    // 3 MB are out.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The second request is already waiting while the file is sent. Its answer may begin only
    // after the last byte of the file, however often the sending was interrupted.
    const std::string two = "GET /gross HTTP/1.1\r\nHost: x\r\n\r\nGET /klein HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), ssize_t(two.size()));
    // Nothing is read during the pause, so the server runs into a full socket and has to go on
    // later from where it stopped.
    std::this_thread::sleep_for(200ms);
    // After 10 seconds without data recv fails and the loop ends, so a server that does not resume
    // makes the test fail and not hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[65536];
    // The connection stays open after the answers, so there is no end of stream to wait for. The
    // end is known by the second body right behind a header end; the file holds no line breaks and
    // cannot look like it.
    for (int reads = 0; reads < 100000 && !EndsStr("\r\n\r\nklein", got); ++reads) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    ::close(fd);
    // The first empty line ends the header of the file answer, and the body begins four characters
    // behind it.
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
    // The length is asserted first, so that the comparison below finds the whole body in the
    // received text.
    ASSERT_GE(got.size(), head + 4 + bytes.size());
    EXPECT_TRUE(got.compare(head + 4, bytes.size(), bytes) == 0);
    EXPECT_TRUE(EndsStr("\r\n\r\nklein", got));
    server.Stop();
}
