// Clients behind a balancer: addresses from X-Forwarded-For of trusted proxies, behind a real nginx.

#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/trustedproxies.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/nginxproxy.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;

TEST(TrustedProxies, ClientAddressFromForwardedFor) {
    std::vector<std::string> bad;
    auto t = TTrustedProxies::Parse(" 127.0.0.1, 10.1.0.0/16 ,fd00::/8, kaputt, 10.0.0.0/33, ::1", &bad);
    EXPECT_EQ(bad, (std::vector<std::string>{"kaputt", "10.0.0.0/33"}));
    struct TCase {
        std::string Peer;
        std::vector<std::string> Forwarded;
        std::string Client;
    } cases[] = {
        {"192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},             // an untrusted peer names nobody
        {"127.0.0.1", {}, "127.0.0.1"},                           // nothing forwarded
        {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},          // the client nginx saw
        {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"}, // a forged entry stands left
        {"127.0.0.1", {"6.6.6.6", "198.51.100.1, 10.1.2.3"}, "198.51.100.1"}, // two fields, a trusted hop
        {"127.0.0.1", {"10.1.0.9, 10.1.2.3"}, "10.1.0.9"},                    // all trusted: the left-most
        {"127.0.0.1", {"198.51.100.1, unsinn"}, "127.0.0.1"},                 // no address: the trusted hop
        {"127.0.0.1", {"[2001:db8::5]:4711"}, "2001:db8::5"},
        {"127.0.0.1", {"198.51.100.1:4711"}, "198.51.100.1"},
        {"::ffff:127.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
        {"::1", {"fd12::1, 2001:db8::9"}, "2001:db8::9"},
    };
    for (const auto& c : cases) EXPECT_EQ(t.ClientAddress(c.Peer, c.Forwarded), c.Client) << c.Peer;
    EXPECT_EQ(TTrustedProxies::Parse("").ClientAddress("127.0.0.1", {"198.51.100.1"}), "127.0.0.1");
}

namespace {

class BalancerTest : public ::testing::Test {
protected:
    void Start(const std::string& extra) {
        SessionList().Clear();
        Server = std::make_unique<test::TTestServer>(
            test::DefaultIni("[Session]\nCheckIP=1\n[HTTP-Server]\nMaxConnectionsPerIP=2\n" + extra));
        ASSERT_TRUE(Server->Start());
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE) VALUES ('Meier', '" +
            HashPassword("Meier", "geheim") + "', 1, 3), ('Schulz', '" + HashPassword("Schulz", "geheim") +
            "', 1, 3);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW', '', 1);");
        Nginx = std::make_unique<test::TNginxProxy>(Server->Port());
        std::string error;
        ASSERT_TRUE(Nginx->Start(&error)) << error;
    }
    void TearDown() override {
        Nginx.reset();
        SessionList().Clear();
        Server.reset();
    }
    // A login through nginx from that loopback address: the answer's status.
    long LoginFrom(const std::string& from, const std::string& user, const std::string& password,
                   std::string* cookie = nullptr) {
        test::THttpClient http(Nginx->Base());
        test::THttpOptions o;
        o.Method = "POST";
        o.Body = test::FormBody({{"benutzer", user}, {"passwort", password}, {"funktion", "ELW"}});
        o.HasBody = true;
        o.Headers = {"Content-Type: application/x-www-form-urlencoded"};
        o.LocalAddress = from;
        auto r = http.Request("/action/anmelden", o);
        if (cookie) *cookie = test::SessionCookie(r);
        return r.Status;
    }
    long TokenFrom(const std::string& from, const std::string& cookie) {
        test::THttpClient http(Nginx->Base());
        test::THttpOptions o;
        o.Headers = {"Cookie: vyxweb-Session=" + cookie};
        o.LocalAddress = from;
        return http.Request("/jwt", o).Status;
    }
    std::unique_ptr<test::TTestServer> Server;
    std::unique_ptr<test::TNginxProxy> Nginx;
};

} // namespace

TEST_F(BalancerTest, ClientsKeepTheirAddressBehindATrustedProxy) {
    Start("TrustedProxies=127.0.0.1");
    // the log names the client, not the balancer
    EXPECT_EQ(LoginFrom("127.0.0.5", "meier", "falsch"), 403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE ADRESSE = '127.0.0.5'"), 1);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE ADRESSE = '127.0.0.1'"), 0);
    // the session is bound to its client: another client behind the same balancer cannot use it
    std::string cookie;
    ASSERT_EQ(LoginFrom("127.0.0.5", "schulz", "geheim", &cookie), 200);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(TokenFrom("127.0.0.5", cookie), 200);
    EXPECT_NE(TokenFrom("127.0.0.6", cookie), 200);
    EXPECT_EQ(TokenFrom("127.0.0.5", cookie), 200);
    // MaxConnectionsPerIP counts each client: two WebSockets of one client fill its share only
    test::TWSClient::TOptions ws;
    ws.LocalAddress = "127.0.0.5";
    std::vector<std::unique_ptr<test::TWSClient>> open;
    for (int i = 0; i < 2; ++i) open.push_back(std::make_unique<test::TWSClient>(Nginx->Port(), ws));
    EXPECT_ANY_THROW(test::TWSClient(Nginx->Port(), ws));
    ws.LocalAddress = "127.0.0.6";
    EXPECT_NO_THROW(test::TWSClient(Nginx->Port(), ws));
    test::THttpClient other(Nginx->Base());
    test::THttpOptions o;
    o.LocalAddress = "127.0.0.7";
    auto answered = other.Request("/", o);
    EXPECT_TRUE(answered.Ok) << answered.Error;
    EXPECT_NE(answered.Status, 503);
    open.clear();
}

// A balancer's connection counts for a client while it carries a request of it: kept open after the
// answer, it holds nothing of that client's share, and it counts again for the client of its next
// request.
TEST_F(BalancerTest, ABalancersIdleConnectionHoldsNoShareOfItsLastClient) {
    Start("TrustedProxies=127.0.0.1");
    test::TRawConnection idle(Server->Port());
    ASSERT_TRUE(idle.Connected());
    ASSERT_TRUE(
        idle.Send("HEAD /public/nichtda.css HTTP/1.1\r\nHost: lage\r\nX-Forwarded-For: 127.0.0.5\r\n\r\n"));
    const std::string first = idle.Receive(10000, "\r\n\r\n");
    ASSERT_TRUE(StartsText("HTTP/1.1 404", first)) << first;

    test::TWSClient::TOptions ws;
    ws.Headers = {{"X-Forwarded-For", "127.0.0.5"}};
    std::vector<std::unique_ptr<test::TWSClient>> open;
    for (int i = 0; i < 2; ++i)
        EXPECT_NO_THROW(open.push_back(std::make_unique<test::TWSClient>(Server->Port(), ws))) << i;
    EXPECT_ANY_THROW(test::TWSClient(Server->Port(), ws));

    // the next requests on the idle connection (answers without body): another client is served, the
    // full one is not
    ASSERT_TRUE(
        idle.Send("HEAD /public/nichtda.css HTTP/1.1\r\nHost: lage\r\nX-Forwarded-For: 127.0.0.6\r\n\r\n"));
    const std::string other = idle.Receive(10000, "\r\n\r\n");
    EXPECT_TRUE(StartsText("HTTP/1.1 404", other)) << other;
    ASSERT_TRUE(
        idle.Send("GET /public/nichtda.css HTTP/1.1\r\nHost: lage\r\nX-Forwarded-For: 127.0.0.5\r\n\r\n"));
    const std::string full = idle.Receive(10000, "ausgelastet");
    EXPECT_TRUE(StartsText("HTTP/1.1 503", full)) << full;
    EXPECT_NE(full.find("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal."),
              std::string::npos)
        << full;
    open.clear();
}

// The lock-out of an address holds the client behind the balancer, not the balancer.
TEST_F(BalancerTest, TheAddressLockOutHitsTheClientNotTheBalancer) {
    Start("TrustedProxies=127.0.0.1\n[Session]\nFailedLoginsPerAddress=3");
    for (const char* user : {"meier", "keiner", "niemand"})
        EXPECT_EQ(LoginFrom("127.0.0.5", user, "falsch"), 403);
    EXPECT_EQ(LoginFrom("127.0.0.5", "schulz", "geheim"), 403);
    EXPECT_EQ(LoginFrom("127.0.0.6", "schulz", "geheim"), 200);
}

TEST_F(BalancerTest, WithoutTheSettingTheBalancerIsTheClient) {
    Start("");
    EXPECT_EQ(LoginFrom("127.0.0.5", "meier", "falsch"), 403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE ADRESSE = '127.0.0.1'"), 1);
    std::string cookie;
    ASSERT_EQ(LoginFrom("127.0.0.5", "schulz", "geheim", &cookie), 200);
    EXPECT_EQ(TokenFrom("127.0.0.6", cookie), 200);
    // a forwarded address from a peer that is not trusted is not believed
    test::THttpClient direct("http://127.0.0.1:" + std::to_string(Server->Port()));
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = test::FormBody({{"benutzer", "meier"}, {"passwort", "falsch"}, {"funktion", "ELW"}});
    o.HasBody = true;
    o.Headers = {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: 198.51.100.1"};
    o.LocalAddress = "127.0.0.8";
    EXPECT_EQ(direct.Request("/action/anmelden", o).Status, 403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE ADRESSE = '127.0.0.8'"), 1);
}
