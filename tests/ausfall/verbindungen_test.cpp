// Clients that hold the doors: WebSockets that never authenticate, close frames nobody answers, many
// waiting upgrades of one address, connections that fill the server, bodies that fill the memory and
// readers that hardly read. Bounded numbers of connections, on loopback addresses only.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ausfallenv.h"
#include "core/http/httpserver.h"
#include "live/websocket.h"
#include "support/httpclient.h"
#include "support/login.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {

std::string Upgrade(int port) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A WebSocket upgrade that never authenticates: the handshake answer read, nothing sent after it.
std::unique_ptr<test::TRawConnection> RawWebSocket(int port, const std::string& from = std::string()) {
    auto c = std::make_unique<test::TRawConnection>(port, from);
    EXPECT_TRUE(c->Send(Upgrade(port)));
    std::string answer = c->Receive(5000, "\r\n\r\n");
    EXPECT_NE(answer.find("101"), std::string::npos) << answer;
    return c;
}

class Connections : public test::TAusfallTest {
protected:
    void TearDown() override {
        SetPendingConnectionTimeout(30s);
        test::TAusfallTest::TearDown();
    }
};

} // namespace

// A WebSocket without auth is closed at its own deadline, and a close frame it never answers ends the
// connection shortly after (the sweep of unauthenticated connections runs only every 30 s, the old close
// handshake waited 30 s more).
TEST_F(Connections, AnUnauthenticatedWebSocketIsClosedAtItsDeadlineAndAnUnansweredCloseEndsIt) {
    StartServer();
    SetPendingConnectionTimeout(500ms);
    auto ws = RawWebSocket(Srv->Port());
    // the close frame (4401) arrives; the client does not answer it and keeps the socket open
    std::string bytes = ws->Receive(10000, std::string("\x11\x31", 2)); // code 4401
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x88);
    EXPECT_TRUE(ws->WaitClosed(10000));
}

// One address holds only a few upgrades waiting for their auth; other addresses are not affected.
TEST_F(Connections, WaitingUpgradesArePerAddressWellBelowItsConnectionLimit) {
    StartServer("[HTTP-Server]\nMaxConnectionsPerIP=64\n");
    std::vector<std::unique_ptr<test::TRawConnection>> held;
    for (int i = 0; i < 8; ++i) held.push_back(RawWebSocket(Srv->Port(), "127.0.0.2"));
    for (int i = 0; i < 500 && PendingBrowserConnectionCount() < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(PendingBrowserConnectionCount(), 8u);
    // the close frame may come in the same read as the handshake answer
    auto over = std::make_unique<test::TRawConnection>(Srv->Port(), "127.0.0.2");
    ASSERT_TRUE(over->Send(Upgrade(Srv->Port())));
    const std::string all = over->Receive(5000, "Anmeldung");
    const size_t head = all.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << all;
    EXPECT_NE(all.find("101"), std::string::npos) << all;
    std::string bytes = all.substr(head + 4);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x88);
    EXPECT_NE(bytes.find("Zu viele Verbindungen ohne Anmeldung"), std::string::npos);
    for (auto& h : held) EXPECT_FALSE(h->WaitClosed(0));
    auto other = RawWebSocket(Srv->Port(), "127.0.0.3");
    EXPECT_FALSE(other->WaitClosed(200));
}

// Connections that fill the server leave the last ones to requests with a valid session.
TEST_F(Connections, AReserveOfConnectionsStaysForRequestsWithASession) {
    StartServer("[HTTP-Server]\nMaxConnections=40\nMaxConnectionsPerIP=40\n");
    const std::string cookie = test::Login(Base(), "Meier", "ELW");
    ASSERT_FALSE(cookie.empty());
    // 36 idle connections: the four left are the reserve
    std::vector<std::unique_ptr<test::TRawConnection>> idle;
    for (int i = 0; i < 36; ++i)
        idle.push_back(
            std::make_unique<test::TRawConnection>(Srv->Port(), "127.0.0." + std::to_string(10 + i % 20)));
    std::this_thread::sleep_for(200ms);
    test::THttpClient anonymous(Base());
    auto refused = anonymous.Get("/html/start");
    EXPECT_EQ(refused.Status, 503);
    EXPECT_EQ(refused.Body,
              "Der Server hat zurzeit keine freien Verbindungen. Bitte versuchen Sie es gleich noch einmal.");
    test::THttpClient user(Base());
    user.SetCookie("vyxweb-Session=" + cookie);
    auto page = user.Get("/html/start");
    EXPECT_NE(page.Status, 503) << page.Body;
    EXPECT_TRUE(page.Ok);
}

// Request bodies share one memory budget: a body beyond it is refused with 503 and the text, announced
// or sent in chunks.
TEST_F(Connections, BodiesBeyondTheMemoryBudgetAreRefused) {
    StartServer("[HTTP-Server]\nMaxBodyMemoryMB=1\n");
    const std::string text =
        "Der Server nimmt zurzeit keine weiteren Daten an. Bitte versuchen Sie es gleich noch einmal.";
    test::THttpClient http(Base());
    auto big = http.Post("/action/anmelden", std::string(2 << 20, 'a'), "application/x-www-form-urlencoded",
                         {"Expect: 100-continue"});
    EXPECT_EQ(big.Status, 503) << big.Error;
    EXPECT_EQ(big.Body, text);
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = std::string(2 << 20, 'b');
    o.HasBody = true;
    o.Headers = {"Transfer-Encoding: chunked", "Content-Type: application/x-www-form-urlencoded"};
    test::THttpClient chunked(Base());
    auto c = chunked.Request("/action/anmelden", o);
    // refused while the client still sends: the answer, or the connection closed under it
    EXPECT_TRUE(c.Status == 503 || !c.Ok) << c.Status;
    EXPECT_GE(test::CountText(Srv->LogText(), text), 2u);
    // a body within the budget is read as ever
    test::THttpClient small(Base());
    EXPECT_NE(small.Post("/action/anmelden", "benutzer=x", "application/x-www-form-urlencoded").Status, 503);
}

// An answer whose reader reads far slower than the minimum rate is ended: the reader gets only part of it.
TEST(SlowReader, AnAnswerReadBelowTheMinimumRateIsEnded) {
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.Threads = 1;
    c.Workers = 2;
    c.WriteTimeoutMs = 500;
    c.MinAnswerBytesPerSecond = 4 << 20;
    const std::string body(32 << 20, 'z');
    c.Handler = [&](TRequestInfo&, TResponseInfo& r) {
        r.ContentType = "application/octet-stream";
        r.ContentText = body;
    };
    THTTPServer server(c);
    server.Start();
    test::TRawConnection conn(server.Port(), std::string(), 4096);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("GET /gross HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // 64 KiB every 100 ms: about 640 KB/s, far below the minimum; bounded to 60 s of reading
    size_t got = 0;
    bool closed = false;
    for (int round = 0; round < 600 && !closed; ++round) {
        closed = !conn.ReadSome(100, got);
        std::this_thread::sleep_for(100ms);
    }
    server.Stop();
    EXPECT_TRUE(closed);
    EXPECT_LT(got, body.size());
}
