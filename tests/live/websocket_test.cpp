// Browser WebSocket: the protocol, the channels of a token, the push of telegrams, the sweep of
// connections that never authenticate, and the Bearer kinds.
#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "auth/jwttoken.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/http/websocket.h"
#include "core/session.h"
#include "core/telegram.h"
#include "core/telegramreihenfolge.h"
#include "live/websocket.h"
#include "live/wspush.h"
#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/waituntil.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

using test::WaitUntil;

// A connection that records what the protocol does with it.
class TFakeConnection : public TWSConnection {
public:
    const std::string& GUID() const override { return FGuid; }
    const std::string& RemoteIP() const override { return FIP; }
    std::chrono::steady_clock::time_point Opened() const override { return FOpened; }
    // Stores the answers in the order they were sent, so a test can compare the whole conversation
    // as one vector.
    void SendText(std::string text) override { Sent.push_back(std::move(text)); }
    void SendShared(std::shared_ptr<const std::string> text) override { Sent.push_back(*text); }
    // The first close wins, so a later one cannot replace the code and reason a test checks. A
    // CloseCode of 0 stands for an open connection.
    void Close(int code, const std::string& reason) override {
        if (CloseCode) return;
        CloseCode = code;
        CloseReason = reason;
    }
    bool Closed() const override { return CloseCode != 0; }
    // Returns false for a channel that is already subscribed; a repeated subscription is expected
    // to bring no second confirmation.
    bool Subscribe(const std::string& channel) override { return Subs.insert(channel).second; }
    bool IsSubscribed(const std::string& channel) const override { return Subs.count(channel) > 0; }

    std::vector<std::string> Sent;
    int CloseCode = 0;
    std::string CloseReason;
    std::set<std::string> Subs;

private:
    // A new GUID per object: functions such as WebSocketKind identify a connection by its GUID
    // alone, so two fakes must not share one.
    std::string FGuid = NewGuid();
    std::string FIP = "127.0.0.1";
    std::chrono::steady_clock::time_point FOpened = std::chrono::steady_clock::now();
};

using test::FormBody;
using test::SessionCookie;

// Contains the deletions alone, for the incidents and releases as well as the users; AddUsers puts
// it in front of its inserts so that it can run again on a filled database.
const char* kUsers = "DELETE FROM benutzer; DELETE FROM lf_funktionen; DELETE FROM einsatz_freigabe;"
                     "DELETE FROM einsaetze; DELETE FROM user_logins;";

// The base data of the tests: function ELW has the level default, function Stab the level
// abteilung with the department Stab. Of the incidents 5 and 6 just 5 is released to Stab, so 6
// serves as the one a department user must not see. Meier alone is marked as API user.
void AddUsers() {
    test::ExecScript(
        std::string(kUsers) +
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ, API_USER) VALUES "
        "('Meier', '" +
        HashPassword("Meier", "geheim") + "', 1, 0, 0, 1), ('Stabler', '" +
        HashPassword("Stabler", "geheim") + "', 1, 0, 0, 0), ('Schulz', '" +
        HashPassword("Schulz", "geheim") +
        "', 1, 0, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
        "('ELW', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1);"
        "INSERT INTO einsaetze (EINSATZNUMMER, STICHWORT) VALUES (5, 'B2'), (6, 'TH1');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (5, 'Stab');");
}

// Makes a token from a session built by hand, without a login, so that a test can choose user
// level and department freely. The department is tested by its first character and so must not be
// null; an empty one is left out of the session.
std::string Token(const char* benutzer, const char* userlevel, const char* abteilung = "") {
    TSession s("sid", "127.0.0.1");
    s.SetValue("benutzer", benutzer);
    s.SetValue("userlevel", userlevel);
    s.SetValue("funktion", "ELW");
    if (*abteilung) s.SetValue("abteilung", abteilung);
    return CreateWebSocketToken(s, "");
}

std::string Auth(const std::string& token) {
    return nlohmann::json{{"type", "auth"}, {"AccessToken", token}}.dump();
}
std::string Sub(const std::string& channel) {
    return nlohmann::json{{"type", "subscribe"}, {"channel", channel}}.dump();
}

// Answers are compared as whole strings, so a changed order of the keys fails the tests just as a
// changed text does.
const std::string kAngemeldet = R"({"type":"status","message":"Erfolgreich angemeldet"})";
const std::string kAbonniert = R"({"type":"status","message":"Channel erfolgreich abonniert"})";
const std::string kPong = R"({"type":"keepalive","message":"pong"})";

// The tests share one server, which has no incident server in its settings, so telegrams are
// delivered within the process. Users and incidents are created once; a test that needs a certain
// state of other rows sets it itself, and one that moves the clock puts it back.
class Live : public ::testing::Test {
protected:
    // The templates are written before the start and the rows after it. A failed start leaves the
    // function at the ASSERT, before the users are added.
    static void SetUpTestSuite() {
        Server = new test::TTestServer(test::DefaultIni("[Logging]\nDebug=1"));
        Server->Folder().Write("templates/anmelden.html", "Anmeldung");
        Server->Folder().Write("templates/default/start.html", "Start");
        Server->Folder().Write("templates/abteilung/start.html", "Abteilung");
        ASSERT_TRUE(Server->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
            << Server->LogText();
        AddUsers();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    static int Port() { return Server->Port(); }

    // Logs in over HTTP and returns the session cookie; the function decides the user level, for
    // example "ELW" for default and "Stab" for abteilung.
    static std::string LoginCookie(const char* user, const char* funktion) {
        test::THttpClient http("http://127.0.0.1:" + std::to_string(Port()));
        auto r = http.Post("/action/anmelden",
                           FormBody({{"benutzer", user}, {"passwort", "geheim"}, {"funktion", funktion}}),
                           "application/x-www-form-urlencoded");
        EXPECT_EQ(r.Status, 200) << r.Body;
        return SessionCookie(r);
    }
    // A browser connection that authenticated with the token of /jwt; `sessionCookie` gets its session.
    static std::unique_ptr<test::TWSClient> Browser(const char* user = "Meier", const char* funktion = "ELW",
                                                    test::TWSClient::TOptions options = {},
                                                    std::string* sessionCookie = nullptr) {
        // Takes the way of a real browser: login, token from /jwt with the session cookie, then
        // the token as the first message of the WebSocket. The confirmation is read here, so the
        // next message a caller receives belongs to its own request.
        std::string cookie = LoginCookie(user, funktion);
        if (sessionCookie) *sessionCookie = cookie;
        test::THttpClient http("http://127.0.0.1:" + std::to_string(Port()));
        auto jwt = http.Get("/jwt", {"Cookie: vyxweb-Session=" + cookie});
        EXPECT_EQ(jwt.Status, 200) << jwt.Body;
        auto ws = std::make_unique<test::TWSClient>(Port(), options);
        ws->Send(Auth(jwt.Body));
        std::string answer;
        EXPECT_TRUE(ws->Receive(answer));
        EXPECT_EQ(answer, kAngemeldet);
        return ws;
    }
    static test::TTestServer* Server;
};
test::TTestServer* Live::Server = nullptr;

// The protocol as sequences of messages against one connection: the answers, and the close reason of
// the last message when it fails.
TEST_F(Live, ProtocolSequences) {
    // Tokens made directly, one per user level. The first one's signature is also searched in the
    // log at the end, which this suite writes with Debug=1.
    std::string def = Token("Meier", "default");
    std::string abt = Token("Stabler", "abteilung", "Stab");
    // In the first case three messages bring two answers: "EINSATZ/4711" is the channel already
    // subscribed, since case does not count, and the repeat is passed over silently without
    // closing. The keepalive text, in contrast, has to be "ping" in lower case. A token for the
    // department may subscribe to incident 5, but neither to 6 nor to the wildcard for all
    // incidents.
    struct TCase {
        const char* Name;
        std::vector<std::string> Messages;
        std::vector<std::string> Answers;
        std::string CloseReason; // empty: stays open
    } cases[] = {
        {"auth, subscribe, subscribe again",
         {Auth(def), Sub("einsatz/4711"), Sub("EINSATZ/4711")},
         {kAngemeldet, kAbonniert},
         ""},
        {"keepalive", {Auth(def), R"({"type":"keepalive","message":"ping"})"}, {kAngemeldet, kPong}, ""},
        {"keepalive in capitals",
         {Auth(def), R"({"type":"keepalive","message":"PING"})"},
         {kAngemeldet},
         "Ungültiger Typ"},
        {"keepalive before auth",
         {R"({"type":"keepalive","message":"ping"})"},
         {},
         "Unauthorisierter Zugriff"},
        {"subscribe before auth", {Sub("einsatz/4711")}, {}, "Unauthorisierter Zugriff"},
        {"no JSON", {"kein json"}, {}, "Ungültiges JSON"},
        {"no object", {"[1,2]"}, {}, "Ungültiges JSON"},
        {"auth without token", {R"({"type":"auth"})"}, {}, "Fehlende Parameter"},
        {"bad token", {Auth("eyJhbGciOiJSUzI1NiJ9.e30.c2ln")}, {}, "Ungültiges Token"},
        {"second auth", {Auth(def), Auth(def)}, {kAngemeldet}, "Die Verbindung ist bereits angemeldet"},
        {"unknown type", {R"({"type":"gibtsnicht"})"}, {}, "Ungültiger Typ"},
        {"subscribe without channel",
         {Auth(def), R"({"type":"subscribe"})"},
         {kAngemeldet},
         "Fehlende Parameter"},
        {"released incident", {Auth(abt), Sub("einsatz/5")}, {kAngemeldet, kAbonniert}, ""},
        {"incident not released",
         {Auth(abt), Sub("einsatz/6")},
         {kAngemeldet},
         "Keine Berechtigung: Der Channel einsatz/6 ist nicht freigegeben"},
        {"all incidents not released",
         {Auth(abt), Sub("einsatz/*")},
         {kAngemeldet},
         "Keine Berechtigung: Der Channel einsatz/* ist nicht freigegeben"},
    };
    for (auto& c : cases) {
        // Each case gets a new connection, so a login or close of one case cannot influence the
        // next.
        auto conn = std::make_shared<TFakeConnection>();
        // The protocol functions are called directly, without a socket, so the answers are
        // complete when a call returns and nothing has to be waited for. The empty request carries
        // no Bearer header, which makes this a browser connection.
        WebSocketHTTPServerOpen(conn, TRequestInfo());
        for (auto& m : c.Messages) WebSocketHTTPServerMessage(conn, m);
        EXPECT_EQ(conn->Sent, c.Answers) << c.Name;
        EXPECT_EQ(conn->CloseReason, c.CloseReason) << c.Name;
        EXPECT_EQ(conn->CloseCode, c.CloseReason.empty() ? 0 : BrowserCloseProtocol) << c.Name;
        // Takes the connection out of the server's lists; the counts after the loop show that
        // neither the logged-in nor the pending ones leave an entry behind.
        WebSocketHTTPServerDisconnect(conn);
    }
    // Counts all browser connections of the process, so it holds only while no other client is
    // connected. This test is the first of the suite.
    EXPECT_EQ(BrowserConnectionCount(), 0u);
    EXPECT_EQ(PendingBrowserConnectionCount(), 0u);
    // the token of an auth message never reaches the log
    EXPECT_EQ(Server->LogText().find(def.substr(def.rfind('.'))), std::string::npos);
}

// Browsers offer deflate and let the server choose their window: the client's window is small, and
// neither side keeps a context between messages, so that a connection holds no compression state.
TEST_F(Live, DeflateWithSmallWindows) {
    test::TWSClient::TOptions o;
    o.Headers["Sec-WebSocket-Extensions"] = "permessage-deflate; client_max_window_bits";
    test::TWSClient ws(Port(), o);
    // Lower case for the whole handshake, because the names of HTTP headers may be written in
    // either case.
    const std::string h = LowerCase(ws.Handshake());
    EXPECT_NE(h.find("sec-websocket-extensions: permessage-deflate"), std::string::npos) << h;
    // The client offers the parameter without a value, which leaves the size to the server; the
    // answer has to name the server's own choice.
    EXPECT_NE(h.find("client_max_window_bits=" + std::to_string(TWSConnection::kDeflateWindowBits)),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("server_no_context_takeover"), std::string::npos) << h;
    EXPECT_NE(h.find("client_no_context_takeover"), std::string::npos) << h;
    // Offers the server cannot take are passed over; the first one it can take counts.
    struct {
        // A server window of 8 bits is turned down and no extension is agreed, while 12 for the
        // server and 9 for the client are taken over. In the fourth case the unknown parameter
        // spoils the first offer only, and the second one after the comma is answered.
        const char* Offer;
        const char* Answer; // "" none
    } offers[] = {
        {"permessage-deflate", "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
        {"permessage-deflate; server_max_window_bits=8", ""},
        {"permessage-deflate; server_max_window_bits=12; client_max_window_bits=9",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
         "server_max_window_bits=12; client_max_window_bits=9"},
        {"permessage-deflate; unbekannt, permessage-deflate; server_no_context_takeover",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
        {"x-webkit-deflate-frame", ""},
    };
    for (auto& c : offers) {
        o.Headers["Sec-WebSocket-Extensions"] = c.Offer;
        test::TWSClient other(Port(), o);
        const std::string head = LowerCase(other.Handshake());
        const size_t at = head.find("sec-websocket-extensions: ");
        // 26 is the length of the header name with its colon and blank. The value runs from there
        // to the end of the line; for a line break found at position e its length is e - at - 26.
        const std::string answer =
            at == std::string::npos ? "" : head.substr(at + 26, head.find("\r\n", at) - at - 26);
        EXPECT_EQ(answer, c.Answer) << c.Offer;
    }
}

// A text of 1 KB or more goes compressed to the connections that took deflate and plain to the
// others; a shorter one goes plain to all. What a client sends compressed is inflated.
TEST_F(Live, DeflateOnceForAllSubscribers) {
    test::TWSClient::TOptions o;
    o.Headers["Sec-WebSocket-Extensions"] = "permessage-deflate; client_max_window_bits";
    // The same user twice: the first client offers deflate and the second does not, so a
    // difference in what they receive comes from the handshake alone.
    auto packed = Browser("Meier", "ELW", o);
    auto plain = Browser();
    std::string answer;
    for (auto* ws : {packed.get(), plain.get()}) {
        ws->Send(Sub("einsatz/88"));
        ASSERT_TRUE(ws->Receive(answer));
        EXPECT_EQ(answer, kAbonniert);
    }
    std::string longText = R"({"type":"etb","text":")";
    for (int i = 0; longText.size() < 4000; ++i)
        longText += "Lagemeldung " + std::to_string(i) + ": Einsatzabschnitt Süd meldet Lage stabil. ";
    longText += "\"}";
    // Ends one byte below the bound: cut to the bound minus 3, plus the two closing characters.
    // For a bound of 1024 that is 1021 + 2 = 1023 bytes, the longest text that still goes out
    // plain.
    const std::string shortText = longText.substr(0, TWSConnection::kDeflateMinBytes - 3) + "\"}";
    // Goes over pointers so that comparing with &longText tells which of the two texts is being
    // sent, and thus whether it should be compressed.
    for (const std::string* text : std::vector<const std::string*>{&shortText, &longText}) {
        // The result is the number of connections the text went to, here both subscribers.
        EXPECT_EQ(WSBroadcast("einsatz/88", *text), 2u);
        ASSERT_TRUE(packed->Receive(answer));
        EXPECT_EQ(answer, *text);
        EXPECT_EQ(packed->LastCompressed(), text == &longText) << text->size();
        ASSERT_TRUE(plain->Receive(answer));
        EXPECT_EQ(answer, *text);
        EXPECT_FALSE(plain->LastCompressed());
    }
    // One text handed to several connections in turn.
    auto shared = std::make_shared<const std::string>(longText + " ");
    // Hands the same string object to both connections, as SendShared takes a shared pointer. The
    // blank added to it makes the text differ from the broadcast before.
    for (auto& c : WSConnections())
        if (c->IsSubscribed("einsatz/88")) c->SendShared(shared);
    for (auto* ws : {packed.get(), plain.get()}) {
        ASSERT_TRUE(ws->Receive(answer));
        EXPECT_EQ(answer, *shared);
    }
    EXPECT_TRUE(packed->LastCompressed());
    // A compressed message of the client, and one of a client that did not take deflate.
    packed->SendCompressed(R"({"type":"keepalive","message":"ping"})");
    ASSERT_TRUE(packed->Receive(answer));
    EXPECT_EQ(answer, kPong);
    plain->SendCompressed(R"({"type":"keepalive","message":"ping"})");
    ASSERT_TRUE(plain->WaitClosed());
    // Without an agreed extension the compression bit of a frame is a reserved bit that must be
    // zero, so RFC 6455 treats the message as a protocol error.
    EXPECT_EQ(plain->CloseCode(), 1002);
    // A compressed message that inflates beyond the bound.
    packed->SendCompressed(std::string(TWSConnection::MaxMessageBytes + 1, 'a'));
    // A run of equal letters compresses to a small fraction of its length. The frame itself is
    // therefore far below the bound, and it is the inflated size that has to be checked.
    ASSERT_TRUE(packed->WaitClosed());
    EXPECT_EQ(packed->CloseCode(), 1009);
}

// Frames as RFC 6455 has them: fragments are joined (a ping between them is answered at once),
// frames that break the framing close the connection with 1002, text that is no UTF-8 with 1007,
// fragments beyond the message bound with 1009.
TEST_F(Live, FramingOfTheClient) {
    auto ws = Browser();
    // One keepalive message in three frames: a text frame and two continuations (opcode 0), of
    // which just the last has the final flag. The ping between them is a control frame, which may
    // come in the middle of a fragmented message.
    ws->SendFrame(0x1, R"({"type":"keep)", false);
    ws->SendFrame(0x9, "hallo");
    ws->SendFrame(0x0, R"(alive","message")", false);
    ws->SendFrame(0x0, R"(:"ping"})", true);
    int opcode = 0;
    std::string payload;
    // The pong (opcode 0xA) comes first and repeats the payload of the ping; the text message is
    // not complete until its last fragment, so its answer follows.
    ASSERT_TRUE(ws->ReceiveFrame(opcode, payload));
    EXPECT_EQ(opcode, 0xA);
    EXPECT_EQ(payload, "hallo");
    ASSERT_TRUE(ws->ReceiveFrame(opcode, payload));
    EXPECT_EQ(opcode, 0x1);
    EXPECT_EQ(payload, kPong);

    // Two of these exceed the bound together while each alone stays below it: for a bound of 100
    // it would be 51 + 51 = 102. The sum has to be checked, not the single frame.
    const std::string half(TWSConnection::MaxMessageBytes / 2 + 1, 'x');
    // Raw strings are given with their length because they contain bytes that are zero or have the
    // top bit set. 0x81 is a final text frame, here with a length byte lacking the mask bit; 0xa1
    // adds RSV2. A control frame may carry 125 bytes, so a ping of 126 is too long. 0xC3 announces
    // one following byte of a character and 0xE2 two, and "(" cannot be one of them.
    struct TCase {
        const char* Name;
        std::function<void(test::TWSClient&)> Send;
        int Code;
    } cases[] = {
        {"unmasked", [](test::TWSClient& c) { c.SendRaw(std::string("\x81\x02hi", 4)); }, 1002},
        {"RSV2", [](test::TWSClient& c) { c.SendRaw(std::string("\xa1\x80\0\0\0\0", 6)); }, 1002},
        {"reserved opcode", [](test::TWSClient& c) { c.SendFrame(0x3, "x"); }, 1002},
        {"continuation first", [](test::TWSClient& c) { c.SendFrame(0x0, "x"); }, 1002},
        {"text inside a message",
         [](test::TWSClient& c) {
             c.SendFrame(0x1, "a", false);
             c.SendFrame(0x1, "b");
         },
         1002},
        {"fragmented ping", [](test::TWSClient& c) { c.SendFrame(0x9, "x", false); }, 1002},
        {"long ping", [](test::TWSClient& c) { c.SendFrame(0x9, std::string(126, 'p')); }, 1002},
        {"close of one byte", [](test::TWSClient& c) { c.SendFrame(0x8, "x"); }, 1002},
        {"no UTF-8", [](test::TWSClient& c) { c.Send("a\xc3("); }, 1007},
        {"no UTF-8 in fragments",
         [](test::TWSClient& c) {
             c.SendFrame(0x1, "a\xe2\x82", false);
             c.SendFrame(0x0, "(");
         },
         1007},
        {"fragments beyond the bound",
         [&](test::TWSClient& c) {
             c.SendFrame(0x1, half, false);
             c.SendFrame(0x0, half);
         },
         1009},
    };
    for (auto& c : cases) {
        // Each case ends its connection, so each opens its own. None of them logs in: framing
        // errors are reported whether or not the client has authenticated. The connection ws stays
        // open beside them.
        test::TWSClient bad(Port());
        c.Send(bad);
        ASSERT_TRUE(bad.WaitClosed()) << c.Name;
        EXPECT_EQ(bad.CloseCode(), c.Code) << c.Name;
    }
    // A character split between two fragments is whole.
    ws->SendFrame(0x1, "{\"type\":\"keepalive\",\"message\":\"ping\",\"x\":\"\xc3", false);
    // 0xBC completes the "ü" that 0xC3 began in the frame before. Checking each fragment by itself
    // would refuse both halves, so the state of the check has to carry over between fragments.
    ws->SendFrame(0x0, "\xbc\"}");
    ASSERT_TRUE(ws->Receive(payload));
    EXPECT_EQ(payload, kPong);
}

// A client that reads nothing is closed once its queue is full; the others go on.
TEST_F(Live, SlowReaderIsClosedByItsQueueBound) {
    // After its subscription this client reads nothing more, so what is sent to it piles up first
    // in the socket buffers and then in the server's queue.
    auto slow = Browser();
    auto fast = Browser();
    std::string answer;
    for (auto* ws : {slow.get(), fast.get()}) {
        ws->Send(Sub("einsatz/99"));
        ASSERT_TRUE(ws->Receive(answer));
    }
    // 36 MB: more than the socket buffers and the queue's 16 MiB together.
    const std::string big(60000, 'x');
    for (int i = 0; i < 600; ++i) {
        WSBroadcast("einsatz/99", big);
        // The fast client reads each message before the next is sent, so its own queue stays short
        // although it gets the same 36 MB.
        ASSERT_TRUE(fast->Receive(answer)) << i;
        ASSERT_EQ(answer.size(), big.size());
    }
    // The close frame comes behind the data that is already on its way, so the client has to read
    // through that first; hence the long wait.
    ASSERT_TRUE(slow->WaitClosed(20000));
    EXPECT_EQ(slow->CloseCode(), 1008);
    EXPECT_EQ(slow->CloseReason(), "Zu viele ungesendete Nachrichten");
    fast->Send(R"({"type":"keepalive","message":"ping"})");
    ASSERT_TRUE(fast->Receive(answer));
    EXPECT_EQ(answer, kPong);
}

// The raw and typed messages of telegrams.

TEST_F(Live, TypedMessages) {
    // The rows let each lookup succeed once and fail once: FL 1 is assigned to incident 4711 and
    // FL 2 to none; sector 3 belongs to 4711 and sector 99 is missing; layer 5 is enabled, layer 6
    // is disabled and layer 77 does not exist.
    test::ExecScript("DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM einsatzabschnitte;"
                     "DELETE FROM ea_schaeden;"
                     "INSERT INTO einsatzmittel (RUFNAME, STATUS) VALUES ('FL 1', 3), ('FL 2', 2);"
                     "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('FL 1', 4711);"
                     "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (3, 4711, 'A');"
                     "INSERT INTO ea_schaeden (EINSATZNUMMER, UNIQUE_ID, EA_ID) VALUES (4711, "
                     "'00000000-0000-4000-8000-00000000abcd', 3);"
                     "DELETE FROM map_userlayer WHERE LAYERID IN (5, 6, 77);"
                     "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED) VALUES (5, 'Lage', 1), "
                     "(6, 'Weg', 0);");
    // Map layers belong to no incident, so their typed message goes to the channels of the raw
    // telegrams.
    const std::vector<std::string> raw = {"vyx-telegramme", "vyx-telegramme#ohne-einsatz"};
    // A resource telegram gets longer with what it says: with 4711 alone there is no id, with 17
    // after it an id, and with a further unique ID it is a deletion. For patients a fourth field
    // that is no number is itself the unique ID of a deleted one. For a damage the database
    // decides: the unique ID that still has a row yields the id, while "weg" has none and is
    // reported as deleted. API_MASTER at the end is no id, and telegram names in lower case match
    // nothing.
    struct TCase {
        const char* Telegram;
        const char* Typed; // "" none
        std::vector<std::string> Channels;
    } cases[] = {
        {"EINSATZ|VERLAUF|4711", R"({"type":"etb"})", {"einsatz/4711"}},
        {"EINSATZ|RESSOURCE|4711", R"({"type":"ressource"})", {"einsatz/4711"}},
        {"EINSATZ|RESSOURCE|4711|17", R"({"type":"ressource","id":"17"})", {"einsatz/4711"}},
        {"EINSATZ|RESSOURCE|4711|17|abc",
         R"({"type":"ressource","deleted":true,"unique_id":"abc"})",
         {"einsatz/4711"}},
        {"EINSATZ|PAT|4711|x9", R"({"type":"patient","deleted":true,"unique_id":"x9"})", {"einsatz/4711"}},
        {"EINSATZ|PATIENTEN|4711|12", R"({"type":"patient","id":"12"})", {"einsatz/4711"}},
        {"EINSATZ|PAT|4711|12|u-12",
         R"({"type":"patient","deleted":true,"unique_id":"u-12"})",
         {"einsatz/4711"}},
        {"EINSATZ|ABSCHNITTE|4711|API_MASTER", R"({"type":"abschnitt"})", {"einsatz/4711"}},
        {"EINSATZ|AUFGABEN|4711", R"({"type":"aufgabe"})", {"einsatz/4711"}},
        {"EINSATZ|UPDATE|4711", R"({"type":"einsatz"})", {"einsatz/4711"}},
        {"EINSATZ|UPDATE|4711|ABSCHL", R"({"type":"einsatz"})", {"einsatz/4711"}},
        {"EINSATZ|MASSN|4711", R"({"type":"massnahme"})", {"einsatz/4711"}},
        {"EINSATZ|RUECKM|4711", R"({"type":"rueckmeldung"})", {"einsatz/4711"}},
        {"EINSATZ|FOTO|4711|9", R"({"type":"foto","id":"9"})", {"einsatz/4711"}},
        {"EINSATZ|NEW|4711", "", {}},
        {"UPDATE|EMITTEL|FL 1",
         R"({"type":"einsatzmittel","rufname":"FL 1","status":"3"})",
         {"einsatz/4711", "einsatzmittel/status"}},
        {"UPDATE|EMITTEL|FL 2",
         R"({"type":"einsatzmittel","rufname":"FL 2","status":"2","deleted":true})",
         {"einsatz/*", "einsatzmittel/status"}},
        {"UPDATE|EA_SCHADEN|3|17", R"({"type":"schaden","id":"17"})", {"einsatz/4711"}},
        {"UPDATE|EA_SCHADEN|3|17|00000000-0000-4000-8000-00000000abcd",
         R"({"type":"schaden","id":"17"})",
         {"einsatz/4711"}},
        {"UPDATE|EA_SCHADEN|3|17|weg",
         R"({"type":"schaden","deleted":true,"unique_id":"weg"})",
         {"einsatz/4711"}},
        {"UPDATE|EA_SCHADEN|99|17", "", {}},
        {"update|emittel|FL 1", "", {}},
        // a map layer's state: listed, deleted, unknown
        {"MAP|UPDATE|LAYER|5", R"({"type":"kartenebene","layerid":"5","deleted":false})", raw},
        {"MAP|UPDATE|LAYER|6|API_MASTER", R"({"type":"kartenebene","layerid":"6","deleted":true})", raw},
        {"MAP|DELETE|LAYER|77", R"({"type":"kartenebene","layerid":"77","deleted":true})", raw},
        {"MAP|UPDATE|LAYER|x", "", {}},
        {"MAP|UPDATE|LAYER", "", {}},
        {"EINSATZ|VERLAUF", "", {}},
    };
    for (auto& c : cases) {
        // m is read only when the function returned true; otherwise empty values stand in for the
        // comparison.
        TTypedMessage m;
        bool has = BuildTypedMessage(c.Telegram, m);
        EXPECT_EQ(has ? m.Text : "", c.Typed) << c.Telegram;
        EXPECT_EQ(has ? m.Channels : std::vector<std::string>{}, c.Channels) << c.Telegram;
    }
    // The first two fields become type and subtype and the remaining ones a list of strings, which
    // is empty when nothing follows.
    EXPECT_EQ(RawTelegramMessage("EINSATZ|VERLAUF|4711"),
              R"({"type":"EINSATZ","subtype":"VERLAUF","data":["4711"]})");
    EXPECT_EQ(RawTelegramMessage("MAP|UPDATE"), R"({"type":"MAP","subtype":"UPDATE","data":[]})");
    EXPECT_EQ(RawTelegramMessage("EINSATZ|VERLAUF|4711|API_MASTER"),
              R"({"type":"EINSATZ","subtype":"VERLAUF","data":["4711","API_MASTER"]})");
    // control characters are escaped
    EXPECT_EQ(RawTelegramMessage(std::string("UPDATE|TEXT|a\x01\"b")),
              R"({"type":"UPDATE","subtype":"TEXT","data":["a\u0001\"b"]})");
    // An empty result means there is no raw message. It depends on the kind of telegram, not on
    // the number of fields, as "MAP|UPDATE" with two fields does give one.
    EXPECT_EQ(RawTelegramMessage("KONFIG|DB"), "");
}

// A unit's status change reaches the channels of its incident and of unit statuses with the status and
// incident it wrote (given to the push with the telegram); other incidents see nothing.
TEST_F(Live, StatusChangeReachesItsChannels) {
    // FL 7 starts in status 2 and is assigned to incident 5 in both tables. The incident is set
    // back to "Erfasst" and the options are emptied, so that earlier changes do not decide what
    // the status change does.
    test::ExecScript(
        "DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM optionen;"
        "UPDATE einsaetze SET STATUS = 'Erfasst' WHERE EINSATZNUMMER = 5;"
        "INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER) VALUES ('FL 7', 2, 5, 5);"
        "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('FL 7', 5);");
    // The server is already running, so the new rights take effect through the reload that
    // follows.
    Server->Folder().Write("rechte/actions.dat", "[default]\r\neinsatzmittel/setstatus=1\r\n");
    ReloadActionRights();
    // One client per channel, so that each queue shows what that channel alone carries. The third
    // listens to another incident and must stay silent.
    auto einsatz = Browser(), status = Browser(), other = Browser();
    std::string answer;
    for (auto [ws, channel] : {std::pair{einsatz.get(), "einsatz/5"},
                               {status.get(), "einsatzmittel/status"},
                               {other.get(), "einsatz/6"}}) {
        ws->Send(Sub(channel));
        ASSERT_TRUE(ws->Receive(answer));
        EXPECT_EQ(answer, kAbonniert);
    }
    test::THttpClient http("http://127.0.0.1:" + std::to_string(Port()));
    const std::string cookie = LoginCookie("Meier", "ELW");
    auto setStatus = [&](const char* s) {
        auto r = http.Post("/action/einsatzmittel/setstatus", FormBody({{"rufname", "FL 7"}, {"status", s}}),
                           "application/x-www-form-urlencoded",
                           {"Cookie: vyxweb-Session=" + cookie, "X-Requested-With: XMLHttpRequest"});
        EXPECT_EQ(r.Status, 200) << r.Body;
    };
    setStatus("3"); // alarms incident 5
    // The order matters: the change of the incident arrives before the change of the unit on the
    // same channel. The status channel gets the second one only.
    ASSERT_TRUE(einsatz->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"einsatz"})");
    ASSERT_TRUE(einsatz->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"einsatzmittel","rufname":"FL 7","status":"3"})");
    ASSERT_TRUE(status->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"einsatzmittel","rufname":"FL 7","status":"3"})");
    setStatus("2"); // the last status ends the assignment and the incident
    ASSERT_TRUE(einsatz->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"einsatz"})");
    ASSERT_TRUE(status->Receive(answer));
    // With status 2 the unit no longer has an incident, so its message carries the deleted mark
    // and goes to the status channel. The channel of incident 5 gets no unit message this time,
    // which the next check confirms.
    EXPECT_EQ(answer, R"({"type":"einsatzmittel","rufname":"FL 7","status":"2","deleted":true})");
    // Silence can be checked only for a limited time, here 300 ms after the expected messages have
    // arrived.
    EXPECT_FALSE(einsatz->Receive(answer, 300));
    EXPECT_FALSE(other->Receive(answer, 300));
}

// A handler's telegram reaches the subscribers over the wire, raw and typed; other channels see nothing.
TEST_F(Live, PushWithTheLinkDown) {
    auto ws = Browser();
    auto other = Browser();
    std::string answer;
    ws->Send(Sub("einsatz/5"));
    ASSERT_TRUE(ws->Receive(answer));
    ws->Send(Sub("vyx-telegramme"));
    ASSERT_TRUE(ws->Receive(answer));
    EXPECT_EQ(answer, kAbonniert);
    other->Send(Sub("einsatz/6"));
    ASSERT_TRUE(other->Receive(answer));

    // No incident server is connected, so the telegram reaches the subscribers directly. This
    // client has both channels and is expected to get the raw message before the typed one.
    sendtelegramm("EINSATZ|VERLAUF|5");
    ASSERT_TRUE(ws->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"EINSATZ","subtype":"VERLAUF","data":["5"]})");
    ASSERT_TRUE(ws->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"etb"})");
    EXPECT_FALSE(other->Receive(answer, 300));

    // a department user's raw channel carries only telegrams of released incidents or of none
    auto stab = Browser("Stabler", "Stab");
    // The department user may subscribe to the raw channel itself; the filter applies to each
    // telegram that goes through it.
    stab->Send(Sub("vyx-telegramme"));
    ASSERT_TRUE(stab->Receive(answer));
    // The telegram that must not arrive is sent first. Passed by mistake, it would be the first
    // message received, so no separate wait for silence is needed. SYSMESSAGE names no incident
    // and is let through.
    sendtelegramm("EINSATZ|VERLAUF|6");
    sendtelegramm("EINSATZ|VERLAUF|5");
    sendtelegramm("UPDATE|SYSMESSAGE|1");
    ASSERT_TRUE(stab->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"EINSATZ","subtype":"VERLAUF","data":["5"]})");
    ASSERT_TRUE(stab->Receive(answer));
    EXPECT_EQ(answer, R"({"type":"UPDATE","subtype":"SYSMESSAGE","data":["1"]})");
    EXPECT_FALSE(stab->Receive(answer, 300));
}

// A task's notices, from the actions of the incident screen: every session that may see the task's
// incident gets the typed notice on the incident's channel and the raw telegram, whoever made or changed
// the task; a department user gets neither for an incident not released to it, nor may change its tasks.
TEST_F(Live, TaskNoticesReachEveryoneWhoSeesTheIncident) {
    test::ExecScript("DELETE FROM aufgaben; DELETE FROM optionen; UPDATE einsaetze SET STATUS = 'Erfasst';");
    // Replaces the whole rights file. The level abteilung gets the same two rights as default, so
    // that the 403 answers further down come from the incident that is not released and not from a
    // missing right.
    Server->Folder().Write("rechte/actions.dat",
                           "[default]\r\naufgaben/create=1\r\naufgaben/setstatus=1\r\n\r\n"
                           "[abteilung]\r\naufgaben/create=1\r\naufgaben/setstatus=1\r\n");
    ReloadActionRights();
    // Cookie and Ws are filled in by the loop below. Stabler does not subscribe to incident 6,
    // since a refused subscription closes the connection.
    struct TSitzung {
        const char* User;
        const char* Funktion;
        std::vector<std::string> Channels;
        std::string Cookie;
        std::unique_ptr<test::TWSClient> Ws;
    } sitzungen[] = {
        {"Meier", "ELW", {"einsatz/5", "einsatz/6", "vyx-telegramme"}, "", nullptr},
        {"Schulz", "ELW", {"einsatz/5", "einsatz/6", "vyx-telegramme"}, "", nullptr},
        {"Stabler", "Stab", {"einsatz/5", "vyx-telegramme"}, "", nullptr}, // incident 5 released to Stab
    };
    std::string answer;
    for (auto& s : sitzungen) {
        // The cookie is of the same session as the WebSocket, so the actions posted later come
        // from the sessions that listen.
        s.Ws = Browser(s.User, s.Funktion, {}, &s.Cookie);
        for (auto& channel : s.Channels) {
            s.Ws->Send(Sub(channel));
            ASSERT_TRUE(s.Ws->Receive(answer)) << s.User << " " << channel;
            ASSERT_EQ(answer, kAbonniert) << s.User << " " << channel;
        }
    }
    // What a session received up to the end mark, which every raw channel carries.
    const std::string ende = RawTelegramMessage("UPDATE|SYSMESSAGE|Ende");
    // Collects messages until the end mark, so a notice that must not come is noticed without
    // waiting for a timeout. It needs the mark to be delivered after the notices, and each session
    // to have the raw channel. If the mark is missing, the loop ends at the timeout and the check
    // behind it fails.
    auto received = [&](test::TWSClient& ws) {
        std::vector<std::string> seen;
        std::string m;
        while (ws.Receive(m) && m != ende) seen.push_back(m);
        EXPECT_EQ(m, ende);
        return seen;
    };
    const std::string typed = R"({"type":"aufgabe"})";
    test::THttpClient http("http://127.0.0.1:" + std::to_string(Port()));
    // Wer is an index into sitzungen, Aufgabe an index into the cases themselves. "Meier finishes
    // Stabler's task" has Aufgabe 2, so it changes the task that case 2 created. Http is the
    // expected status; with 403 nobody may receive a notice.
    struct TCase {
        const char* Name;
        int Wer;     // index of the acting session
        int Aufgabe; // the case whose task is changed; -1: a new one
        const char* Status;
        int Einsatz;
        long Http;
        std::vector<bool> Reaches; // per session
    } cases[] = {
        {"Meier makes a task of incident 6", 0, -1, "", 6, 200, {true, true, false}},
        {"Schulz takes Meier's task over", 1, 0, "bearbeitung", 6, 200, {true, true, false}},
        {"Stabler makes a task of incident 5", 2, -1, "", 5, 200, {true, true, true}},
        {"Meier finishes Stabler's task", 0, 2, "erledigt", 5, 200, {true, true, true}},
        {"Stabler makes a task of incident 6", 2, -1, "", 6, 403, {false, false, false}},
        {"Stabler changes Meier's task of incident 6", 2, 0, "erledigt", 6, 403, {false, false, false}},
    };
    std::vector<std::string> ids;
    for (auto& c : cases) {
        const bool neu = c.Aufgabe < 0;
        auto r = http.Post(
            neu ? "/action/aufgaben/create" : "/action/aufgaben/setstatus",
            neu ? FormBody({{"einsatznummer", std::to_string(c.Einsatz)}, {"text", c.Name}})
                : FormBody({{"id", ids[c.Aufgabe]}, {"status", c.Status}}),
            "application/x-www-form-urlencoded",
            {"Cookie: vyxweb-Session=" + sitzungen[c.Wer].Cookie, "X-Requested-With: XMLHttpRequest"});
        EXPECT_EQ(r.Status, c.Http) << c.Name << ": " << r.Body;
        auto j = nlohmann::json::parse(r.Body, nullptr, false);
        // Adds one entry per case, an empty one when no ID came back. Without it the entries would
        // shift and a later Aufgabe would pick the wrong task.
        ids.push_back(r.Status == 200 && j.is_object() ? j.value("id", std::string()) : std::string());
        // Sent when the action has already answered, so that its notices lie before the mark in
        // the queues.
        sendtelegramm("UPDATE|SYSMESSAGE|Ende");
        const std::string raw = RawTelegramMessage("EINSATZ|AUFGABEN|" + std::to_string(c.Einsatz));
        for (auto& s : sitzungen) {
            auto seen = received(*s.Ws);
            auto has = [&](const std::string& m) {
                return std::find(seen.begin(), seen.end(), m) != seen.end();
            };
            // s refers to an element of the array, so the difference of the addresses is its
            // index: 0 for Meier, 1 for Schulz and 2 for Stabler.
            const bool reaches = c.Reaches[&s - sitzungen];
            EXPECT_EQ(has(typed), reaches) << c.Name << " -> " << s.User;
            EXPECT_EQ(has(raw), reaches) << c.Name << " -> " << s.User;
        }
    }
    // The task still belongs to Schulz and is open, so Stabler's refused change to "erledigt" has
    // written nothing.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben WHERE ID = " + ids[0] +
                              " AND FREE_USER = 'Schulz' AND CLOSE_TIME IS NULL"),
              1);
    // Meier's task is the only one of incident 6; the creation refused to Stabler left no row.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben WHERE EINSATZNUMMER = 6"), 1);
}

// None of the faulty clients logs in. Binary data is closed with 1003, a single text frame one
// byte over the bound with 1009, and text that is no JSON with the protocol's own code.
TEST_F(Live, FramesTheProtocolDoesNotTake) {
    {
        test::TWSClient ws(Port());
        ws.SendBinary("abc");
        ASSERT_TRUE(ws.WaitClosed());
        EXPECT_EQ(ws.CloseCode(), 1003);
    }
    {
        test::TWSClient ws(Port());
        ws.Send(std::string(TWSConnection::MaxMessageBytes + 1, 'x'));
        ASSERT_TRUE(ws.WaitClosed());
        EXPECT_EQ(ws.CloseCode(), 1009);
    }
    {
        // an error closes only its own connection
        auto good = Browser();
        // Open at the same time as the good one, whose keepalive afterwards shows that it is not
        // affected.
        test::TWSClient bad(Port());
        bad.Send("kein json");
        ASSERT_TRUE(bad.WaitClosed());
        EXPECT_EQ(bad.CloseCode(), BrowserCloseProtocol);
        EXPECT_EQ(bad.CloseReason(), "Ungültiges JSON");
        std::string answer;
        good->Send(R"({"type":"keepalive","message":"ping"})");
        ASSERT_TRUE(good->Receive(answer));
        EXPECT_EQ(answer, kPong);
    }
}

// A department user's raw channel: telegrams that name an incident through another field or through a
// unit reach it only for released incidents; a unit's incident is its current assignment.
TEST_F(Live, DepartmentFilterThroughUnitsAndSectors) {
    // FL 5 and FL 6 each have one assignment to both incidents, with opposite active marks: FL 5
    // is currently at 5 and FL 6 at 6. FL 0 has an inactive assignment only and counts as a unit
    // without incident. Sector 31 belongs to incident 5 and sector 32 to 6.
    test::ExecScript(
        "DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM einsatzabschnitte;"
        "INSERT INTO einsatzmittel (RUFNAME, STATUS) VALUES ('FL 5', 3), ('FL 6', 2), ('FL 0', 1);"
        "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV) VALUES ('FL 5', 6, 0), "
        "('FL 5', 5, 1), ('FL 6', 5, 0), ('FL 6', 6, 1), ('FL 0', 5, 0);"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (31, 5, 'A'), "
        "(32, 6, 'B');");
    auto stab = Browser("Stabler", "Stab");
    std::string answer;
    stab->Send(Sub("vyx-telegramme"));
    ASSERT_TRUE(stab->Receive(answer));
    struct {
        const char* Telegram;
        bool Reaches;
    } cases[] = {
        {"UPDATE|ABSCHN|EINSATZ|6", false},  {"UPDATE|ABSCHN|EINSATZ|5", true},
        {"UPDATE|EMITTEL|FL 6", false},      {"UPDATE|EMITTEL|FL 5", true},
        {"UPDATE|EMGEOPOS|FL 6|API", false}, {"UPDATE|EMGEOPOS|FL 5|API", true},
        {"UPDATE|ABSCHN|EM|FL 6", false},    {"UPDATE|EA_SCHADEN|32|7", false},
        {"UPDATE|EA_SCHADEN|31|7", true},    {"UPDATE|EMITTEL|FL 0", true}, // no incident
    };
    // Each telegram is followed by an end mark. If it must not reach the user, the first message
    // received is already the mark; if it must, the telegram comes first and the mark is read
    // after it. Either way the queue is empty for the next case.
    for (auto& c : cases) {
        sendtelegramm(c.Telegram);
        sendtelegramm("UPDATE|SYSMESSAGE|Ende");
        ASSERT_TRUE(stab->Receive(answer)) << c.Telegram;
        if (c.Reaches) {
            EXPECT_EQ(answer, RawTelegramMessage(c.Telegram)) << c.Telegram;
            ASSERT_TRUE(stab->Receive(answer)) << c.Telegram;
        }
        EXPECT_EQ(answer, R"({"type":"UPDATE","subtype":"SYSMESSAGE","data":["Ende"]})") << c.Telegram;
    }
    // The typed message of a unit goes to the channel of its current incident.
    TTypedMessage m;
    // FL 6 has rows for both incidents, and just the active one gives the channel, so einsatz/5 is
    // not among them.
    ASSERT_TRUE(BuildTypedMessage("UPDATE|EMITTEL|FL 6", m));
    EXPECT_EQ(m.Channels, (std::vector<std::string>{"einsatz/6", "einsatzmittel/status"}));
}

// Telegrams delivered at the same time from several threads reach every subscriber in one order: a
// delivery waits for the one in progress.
TEST_F(Live, OneOrderForEveryone) {
    auto one = Browser(), two = Browser();
    std::string answer;
    for (auto* ws : {one.get(), two.get()}) {
        ws->Send(Sub("vyx-telegramme"));
        ASSERT_TRUE(ws->Receive(answer));
    }
    // These flags steer the threads: the receiver sets holding when the first delivery is under
    // way, the test sets release to let it go on, and secondDone tells whether the second delivery
    // got through.
    std::atomic<bool> holding{false}, release{false}, secondDone{false};
    // The receiver runs within the delivery and holds it up at the first telegram; the others
    // pass. It captures the flags by reference, so it has to be unregistered before they go out of
    // scope.
    RegisterTelegramReceiver(TTelegramReceiverSlot::CommandSync, "ReihenfolgeTest",
                             [&](const std::string& t) {
                                 if (t != "UPDATE|REIHE|1") return;
                                 holding = true;
                                 while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             });
    std::thread first([] { sendtelegramm("UPDATE|REIHE|1"); });
    // The second thread starts only when the first is known to be inside its delivery. Otherwise
    // the second telegram could overtake it and the expected order would be a matter of chance.
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    std::thread second([&] {
        sendtelegramm("UPDATE|REIHE|2");
        secondDone = true;
    });
    // The second one is delivered or waits behind the first.
    EXPECT_TRUE(WaitUntil([&] { return secondDone.load() || LocalDeliveriesWaiting() == 1; }));
    // Both outcomes of the wait above are allowed; the order in which the clients receive decides
    // the test. The joins make sure that both deliveries are finished before the receiver is
    // removed.
    release = true;
    first.join();
    second.join();
    UnregisterTelegramReceiver("ReihenfolgeTest");
    for (auto* ws : {one.get(), two.get()}) {
        std::vector<std::string> seen;
        // Stops at a missing message instead of waiting for the next, and the comparison then
        // reports which one is absent.
        for (int i = 0; i < 2 && ws->Receive(answer); ++i) seen.push_back(answer);
        EXPECT_EQ(seen, (std::vector<std::string>{RawTelegramMessage("UPDATE|REIHE|1"),
                                                  RawTelegramMessage("UPDATE|REIHE|2")}));
    }
}

// Close frames of the client: a code of 5000 or above is answered with 1002, a reason that is no UTF-8
// with 1007; the codes RFC 6455 allows are answered with themselves.
TEST_F(Live, CloseFramesOfTheClient) {
    // The code goes into the first two bytes with the high byte first: 1000 is 0x03E8, which gives
    // the bytes 03 and E8. The reason follows as UTF-8.
    auto close = [](unsigned code, const std::string& reason) {
        return std::string{char(code >> 8), char(code & 0xFF)} + reason;
    };
    // The code is judged before the reason: 5000 with a reason that is no UTF-8 is answered with
    // 1002, not 1007. 1005 is reserved by RFC 6455 and must not be sent in a frame. A close frame
    // without payload is legal and answered with 1000.
    struct {
        std::string Payload;
        int Answer;
    } cases[] = {
        {close(1000, "tschüss"), 1000}, {close(4999, ""), 4999},         {close(5000, ""), 1002},
        {close(65535, "x"), 1002},      {close(1000, "\xff\xfe"), 1007}, {close(3000, "a\xc3"), 1007},
        {close(1005, ""), 1002},        {close(5000, "\xff"), 1002},     {"", 1000},
    };
    for (auto& c : cases) {
        test::TWSClient ws(Port());
        ws.SendFrame(0x8, c.Payload);
        ASSERT_TRUE(ws.WaitClosed()) << c.Answer;
        EXPECT_EQ(ws.CloseCode(), c.Answer) << c.Payload.size();
    }
    // Text before the close frame still counts.
    auto good = Browser();
    // Both frames are sent before anything is read. The pong has to arrive although the close
    // frame with its refused code follows directly.
    good->Send(R"({"type":"keepalive","message":"ping"})");
    good->SendFrame(0x8, close(5001, ""));
    std::string answer;
    ASSERT_TRUE(good->Receive(answer));
    EXPECT_EQ(answer, kPong);
    ASSERT_TRUE(good->WaitClosed());
    EXPECT_EQ(good->CloseCode(), 1002);
}

// A browser connection ends when its token's exp has passed.
TEST_F(Live, BrowserConnectionsEndWithTheirToken) {
    auto ws = Browser();
    // The time is passed in, so expiry can be tried without waiting. At the present time the token
    // is valid and the connection must stay.
    CloseExpiredConnections(UnixNow());
    std::string answer;
    EXPECT_FALSE(ws->Receive(answer, 300));
    EXPECT_FALSE(ws->Closed());
    // The token lives five minutes and was issued before this line, so its exp is at most 300
    // seconds ahead; 301 seconds lie past it in any case.
    CloseExpiredConnections(UnixNow() + 5 * 60 + 1);
    ASSERT_TRUE(ws->WaitClosed());
    EXPECT_EQ(ws->CloseCode(), BrowserCloseProtocol);
    EXPECT_EQ(ws->CloseReason(), "Token abgelaufen");
}

// Past its exp a connection gets no telegram, and the server closes it by itself within a moment
// (not at the next 30-second sweep).
TEST_F(Live, NothingIsDeliveredAfterTheTokensExp) {
    auto late = Browser();
    late->Send(Sub("einsatz/77"));
    std::string answer;
    ASSERT_TRUE(late->Receive(answer));
    EXPECT_EQ(answer, kAbonniert);
    EXPECT_EQ(WSBroadcast("einsatz/77", R"({"type":"etb","text":"vorher"})"), 1u);
    ASSERT_TRUE(late->Receive(answer));
    // the clock stands past the token's five minutes: the telegram does not go out
    const int64_t expired = UnixNow() + 5 * 60;
    // Replaces the clock of the whole process, the server's included.
    SetUnixNowProvider([expired] { return expired; });
    WSBroadcast("einsatz/77", R"({"type":"etb","text":"danach"})");
    answer.clear();
    // The result is kept and checked later, so that the clock is put back first. A failed ASSERT
    // would leave the test with the clock still moved, and the tests after it would find their
    // tokens expired.
    const bool received = late->Receive(answer, 4000);
    SetUnixNowProvider(nullptr);
    EXPECT_FALSE(received) << answer;
    // Tells the two reasons for a failed Receive apart: a plain timeout would leave the connection
    // open, as in the test before.
    ASSERT_TRUE(late->Closed());
    EXPECT_EQ(late->CloseCode(), BrowserCloseProtocol);
    EXPECT_EQ(late->CloseReason(), "Token abgelaufen");
    // without a telegram the sweep of every second closes it (the clock past this connection's own
    // token, which may be a few seconds younger)
    auto idle = Browser();
    const int64_t idleExpired = UnixNow() + 5 * 60 + 1;
    SetUnixNowProvider([idleExpired] { return idleExpired; });
    // Four seconds leave room for several runs of the sweep of every second, yet are far below the
    // 30 seconds of the other one.
    const bool closed = idle->WaitClosed(4000);
    SetUnixNowProvider(nullptr);
    ASSERT_TRUE(closed);
    EXPECT_EQ(idle->CloseReason(), "Token abgelaufen");
}

// With an Authorization header the connection is judged at the handshake, without an auth message.
// The settings of this suite have no API section, so even a valid API token of Meier is refused.
TEST_F(Live, BearerConnectionsNeedTheApi) {
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + CreateApiToken("Meier");
    test::TWSClient ws(Port(), o);
    ASSERT_TRUE(ws.WaitClosed());
    EXPECT_EQ(ws.CloseCode(), MachineCloseProtocol);
    EXPECT_EQ(ws.CloseReason(), "API ist nicht aktiv");

    // The API is still off, yet the reason names the token: the token is checked before the
    // question whether the API is active.
    o.Headers["Authorization"] = "Bearer ab.cd.ef";
    test::TWSClient forged(Port(), o);
    ASSERT_TRUE(forged.WaitClosed());
    EXPECT_EQ(forged.CloseCode(), MachineCloseProtocol);
    EXPECT_EQ(forged.CloseReason(), "Ungültiges Token");
    // The log shows the first five characters of the token followed by dots, enough to recognise
    // it without writing it out.
    EXPECT_NE(Server->LogText().find("Websocket-Authentifizierung fehlgeschlagen: ab.cd..."),
              std::string::npos);
}

// With the API on, a Bearer connection is sorted by its scope.
TEST(LiveApi, BearerKindsByScope) {
    // Needs a server of its own, because the shared one has the API off.
    test::TTestServer server(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=1"));
    server.Folder().Write("vyxapi.ini", ""); // the API needs its file
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    AddUsers();
    test::ExecScript("UPDATE benutzer SET SYNC_COMMAND = 1");
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + CreateCommandSyncToken("Meier");
    // The client sends nothing: the token in the header is enough, and the server greets a
    // command-sync connection by itself.
    test::TWSClient sync(server.Port(), o);
    std::string answer;
    ASSERT_TRUE(sync.Receive(answer));
    EXPECT_EQ(answer, R"({"Typ":"WELCOME","Art":"COMMAND_SYNC"})");

    o.Headers["Authorization"] = "Bearer " + CreateApiToken("Meier");
    test::TWSClient api(server.Port(), o);
    // The API connection is not greeted in this test, so the server's list is polled until it
    // holds a connection of this kind subscribed to common_api.
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& c : WSConnections())
            if (WebSocketKind(c->GUID()) == TWSKind::Api && c->IsSubscribed("common_api")) return true;
        return false;
    }));
    EXPECT_NE(server.LogText().find("Command-Sync-Verbindung von Meier ("), std::string::npos);
    EXPECT_NE(server.LogText().find("Websocket-API-Verbindung von Meier ("), std::string::npos);
    // a scope the server does not issue, or a token that holds only later, opens nothing
    for (const std::string& token : {test::ApiToken("einsatz_sync ", "*", "Meier"),
                                     test::ApiToken("command_sync einsatz_sync", "*", "Meier"),
                                     test::ApiToken("einsatz_sync", "*", "Meier", 600, 300)}) {
        // Scopes are compared as a whole: a trailing blank or two known words in one scope make it
        // unknown. The third token has a scope without such additions and is refused because of
        // its time.
        o.Headers["Authorization"] = "Bearer " + token;
        test::TWSClient refused(server.Port(), o);
        ASSERT_TRUE(refused.WaitClosed());
        EXPECT_EQ(refused.CloseCode(), MachineCloseProtocol);
        EXPECT_EQ(refused.CloseReason(), "Ungültiges Token");
    }
}

// A connection that does not authenticate in time is closed; one that did stays.
TEST(LiveSweep, UnauthenticatedConnectionsAreClosed) {
    test::TTestServer server(test::DefaultIni());
    server.Folder().Write("templates/anmelden.html", "Anmeldung");
    // Set before the server starts. Together with the timer interval of 100 ms below, an idle
    // connection is closed soon after 300 ms instead of the usual 30 seconds.
    SetPendingConnectionTimeout(std::chrono::milliseconds(300));
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) {
        test::UseCachedKeyPairs(s);
        s.authtimer->SetInterval(100);
    })) << server.LogText();
    AddUsers();
    test::TWSClient idle(server.Port());
    test::TWSClient authed(server.Port());
    // Logs in at once and reads the confirmation, which shows that the login was done before the
    // sweep closes the other client.
    authed.Send(Auth(Token("Meier", "default")));
    std::string answer;
    ASSERT_TRUE(authed.Receive(answer));
    ASSERT_TRUE(idle.WaitClosed(3000));
    EXPECT_EQ(idle.CloseCode(), BrowserCloseUnauthorized);
    // Waits twice the shortened limit without traffic; a connection that has logged in is not
    // subject to it.
    EXPECT_FALSE(authed.Receive(answer, 600));
    EXPECT_FALSE(authed.Closed());
    // The limit applies to the whole process, so it is put back for tests that run afterwards.
    SetPendingConnectionTimeout(std::chrono::seconds(30));
}

// TLS, and a telegram that comes back from the incident server.
TEST(LiveLink, TlsAndTheEchoOfTheIncidentServer) {
    test::TFakeIncidentServer peer;
    std::string ini = test::DefaultIni(peer.IniSection());
    // Replaces the section by its exact text. If DefaultIni wrote it differently, nothing would be
    // replaced, the server would start without TLS and the TLS client below could not connect.
    ini = ReplaceAll(ini, "[HTTP-Server]\nPort=0\nSSL=0\n", "[HTTP-Server]\nPort=0\nSSL=1\n");
    test::TTestServer server(ini);
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    ASSERT_TRUE(peer.WaitForConnections(1));
    // The peer seeing a connection does not yet mean that the server regards the link as active. A
    // telegram sent before that would take the way for a link that is down, which
    // PushWithTheLinkDown covers.
    ASSERT_TRUE(WaitUntil([] { return TelegramLinkActive(); }));
    AddUsers();
    test::TWSClient::TOptions o;
    o.Tls = true;
    test::TWSClient ws(server.Port(), o);
    std::string answer;
    ws.Send(Auth(Token("Meier", "default")));
    ASSERT_TRUE(ws.Receive(answer));
    EXPECT_EQ(answer, kAngemeldet);
    ws.Send(Sub("einsatz/7"));
    ASSERT_TRUE(ws.Receive(answer));
    sendtelegramm("EINSATZ|RESSOURCE|7|3");
    // The client listens on the incident's channel only, so just the typed message arrives. Its id
    // is the last field of the telegram.
    ASSERT_TRUE(ws.Receive(answer));
    EXPECT_EQ(answer, R"({"type":"ressource","id":"3"})");
    EXPECT_TRUE(peer.WaitForTelegrams(1));
    // the close handshake over TLS
    ws.SendFrame(0x8, std::string("\x03\xe8", 2));
    ASSERT_TRUE(ws.WaitClosed());
    // The bytes 03 and E8 of the close frame are the code 1000, and the server answers with the
    // same code.
    EXPECT_EQ(ws.CloseCode(), 1000);
}

} // namespace
