// A database that cannot be reached: stopped, killed or frozen by the test. Requests name it with 503 and
// the German text in the form their client reads, the log names the outage once, the server works again
// when the database is back, and the login page and public files never wait for it.
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "ausfallenv.h"
#include "auth/jwttoken.h"
#include "common/textutil.h"
#include "support/httpclient.h"
#include "support/login.h"

using namespace vyx;
using test::kDatenbankText;

namespace {
class DatabaseOutage : public test::TAusfallTest {};
} // namespace

// Every kind of client reads the outage in its own form; the log has one line for the outage and one
// with its length when it is over.
TEST_F(DatabaseOutage, EveryClientReadsTheOutageAndTheLogNamesItOnce) {
    StartServer();
    const std::string cookie = LoginMeier();
    ASSERT_FALSE(cookie.empty());
    const std::string v1 = CreateApiToken("Meier"), v2 = CreateCommandSyncToken("Meier");
    {
        test::THttpClient http(Base());
        ASSERT_EQ(http.Get("/api/getapiversion", {"JWT: " + v1}).Status, 200);
    }

    for (const char* how : {"stop", "kill"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "stop")
            Db().Stop();
        else
            Db().Kill();
        const size_t mark = Srv->LogText().size();
        test::THttpClient http(Base());
        for (int round = 0; round < 3; ++round) {
            http.SetCookie("vyxweb-Session=" + cookie);
            auto page = http.Get("/html/einsatz/einsatzliste");
            EXPECT_EQ(page.Status, 503) << page.Body;
            EXPECT_EQ(test::ErrorPageText(page), kDatenbankText);

            auto action =
                http.Post("/action/lage/selectlage", "lageid=1", "application/x-www-form-urlencoded",
                          {"X-Requested-With: XMLHttpRequest"});
            EXPECT_EQ(action.Status, 503) << action.Body;
            EXPECT_EQ(test::ErrorPageText(action), kDatenbankText);

            http.SetCookie("");
            auto api1 = http.Get("/api/geteinsaetze", {"JWT: " + v1});
            EXPECT_EQ(api1.Status, 503);
            EXPECT_TRUE(StartsText("text/plain", api1.Header("content-type"))) << api1.Header("content-type");
            EXPECT_EQ(api1.Body, kDatenbankText);

            auto api2 = http.Get("/api/v2/command/systeme", {"JWT: " + v2});
            EXPECT_EQ(api2.Status, 503);
            EXPECT_TRUE(StartsText("application/json", api2.Header("content-type")));
            EXPECT_EQ(nlohmann::json::parse(api2.Body, nullptr, false),
                      nlohmann::json({{"error", kDatenbankText}}))
                << api2.Body;
        }
        std::string log = Srv->LogText().substr(mark);
        EXPECT_EQ(test::CountText(log, "Datenbank nicht erreichbar"), 1u) << log;
        EXPECT_EQ(test::CountText(log, "Datenbank wieder erreichbar"), 0u) << log;

        std::string error;
        ASSERT_TRUE(Db().Start(&error)) << error;
        http.SetCookie("");
        auto back = http.Get("/api/geteinsaetze", {"JWT: " + v1});
        EXPECT_EQ(back.Status, 200) << back.Body;
        log = Srv->LogText().substr(mark);
        EXPECT_EQ(test::CountText(log, "Datenbank wieder erreichbar nach "), 1u) << log;
        EXPECT_EQ(test::CountText(log, "Datenbank nicht erreichbar"), 1u) << log;
    }
}

// A frozen database: the read time-out of the setting ends each request that waits for it with the
// 503 of an unreachable database, while the login page and public files are answered without waiting
// (with the two workers held by requests that wait for the database).
TEST_F(DatabaseOutage, AFrozenDatabaseHoldsNoRequestPastTheSettingAndNeverTheLoginPage) {
    StartServer("[Database]\nReadTimeout=3\nWriteTimeout=3\n[HTTP-Server]\nWorkers=2\n");
    const std::string cookie = LoginMeier();
    ASSERT_FALSE(cookie.empty());
    const std::string v1 = CreateApiToken("Meier");
    Srv->Folder().Write("public/ausfall.css", "body { color: black; }");
    Db().Freeze();

    constexpr int kWaiting = 4;
    std::atomic<int> done{0};
    std::vector<test::THttpResult> results(kWaiting);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiting; ++i)
        threads.emplace_back([&, i] {
            test::THttpClient http(Base());
            test::THttpOptions o;
            o.Headers = {"JWT: " + v1};
            o.TimeoutMs = 60000;
            results[size_t(i)] = http.Request("/api/geteinsaetze", o);
            ++done;
        });
    // the requests have reached the workers (or their queue) once the first connection hangs there
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        test::THttpClient http(Base());
        auto login = http.Get("/");
        EXPECT_EQ(login.Status, 200);
        EXPECT_NE(login.Body.find("anmeldung"), std::string::npos);
        http.SetCookie("vyxweb-Session=" + cookie);
        auto css = http.Get("/public/ausfall.css?v=1");
        EXPECT_EQ(css.Status, 200);
        EXPECT_EQ(css.Body, "body { color: black; }");
        // answered while requests for the database still wait (two of them behind the other two)
        EXPECT_LT(done.load(), kWaiting);
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) {
        EXPECT_EQ(r.Status, 503) << r.Error << r.Body;
        EXPECT_EQ(r.Body, kDatenbankText);
    }
    Db().Thaw();
    test::THttpClient http(Base());
    EXPECT_EQ(http.Get("/api/geteinsaetze", {"JWT: " + v1}).Status, 200);
}
