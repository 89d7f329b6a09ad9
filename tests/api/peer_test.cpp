// The API v1 as a peer system sees it: bodies written and answers read with a JSON library of the
// client's own, never with the server's JSON helpers. Concurrent writers, texts in and out, the JSON
// types of the columns, paging, member names, the size of a write request and the refusals.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "core/telegram.h"
#include "core/telegram/telegramlink.h"
#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/insertid.h"
#include "support/linkedserver.h"
#include "support/peertexte.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;
using nlohmann::json;

namespace {

// Polls every 5 ms until the condition holds or the timeout is over. The last call after the
// deadline counts a condition that came true during the final sleep, and it means the condition is
// tried once even with a timeout of zero. The steady clock keeps the wait independent of changes
// to the system time.
template <class F> bool WaitUntilTrueFor(F condition, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Written as vyxapi.ini when the suite starts.
const char* kPeerApiIni = "[Empfangen]\nHelfer=1\n[Senden]\nHelfer=1\n";

// The place decides which released incidents the caller sees and to which place its new ones are
// released; "*" stands for all places. The name in sub is the caller's own.
std::string PeerToken(const std::string& ort, const std::string& sub = "Leitstelle") {
    return test::ApiToken("einsatz_sync", ort, sub);
}

// Reads the first column of the first row. A missing row and a NULL come back as two different
// marker texts, so a failed comparison shows which of the two it was, and neither looks like an
// empty string.
std::string One(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() ? std::string("<keine Zeile>") : q.Field(0).IsNull() ? "<NULL>" : q.Field(0).AsString();
}

// Returns the id the database gave the new row; the tests use it as the incident's EINSATZNUMMER
// in later statements and routes.
int64_t InsertRow(const std::string& sql) {
    return test::InsertId(sql);
}

// One server and one fake incident server serve all tests of the suite, while the tables are
// emptied before each test. A test that changes a setting of the fake server has to set it back
// for the next one.
class ApiPeer : public ::testing::Test {
protected:
    // Fills both static pointers and starts the server with the API on. The section [strassen] is
    // what RefusalsAsPlainText later fetches as a CSV table.
    static void SetUpTestSuite() {
        test::StartOnIncidentServer(
            Incident, Server, "[API]\nAktiv=1\nStammDatenSync=1\n[Logging]\nDebug=1\n",
            {{"vyxapi.ini", kPeerApiIni}, {"stammdatensync.ini", "[strassen]\nFelder=ID,STRASSE\n"}});
    }
    static void TearDownTestSuite() {
        // The server holds a link to the incident server, so it ends first; in the other order it
        // would still be running with its peer gone.
        Server.reset();
        Incident.reset();
    }
    void SetUp() override {
        // Several tests count whole tables without a WHERE, for example 0 and then 5000 incidents,
        // which holds only if no row of an earlier test is left.
        test::ExecScript(
            "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
            "DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM rueckmeldungen;"
            "DELETE FROM einsatzverlauf; DELETE FROM einsatz_fotos; DELETE FROM lf_lagen;"
            "DELETE FROM ereignisse; DELETE FROM patienten");
        // Telegrams of the previous test would otherwise count towards the waits of the next one.
        Incident->ClearReceived();
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }

    // Uses a new client for each call, so no cookie or header of an earlier request goes along.
    // The body is written by the client's JSON library, whose dump() throws on text that is not
    // valid UTF-8.
    static test::THttpResult Post(const std::string& route, const json& body,
                                  const std::string& ort = "Nord") {
        test::THttpClient http(Base());
        test::THttpOptions o;
        o.Method = "POST";
        o.Body = body.dump();
        o.HasBody = true;
        o.Headers = {"Content-Type: application/json", "JWT: " + PeerToken(ort)};
        o.TimeoutMs = 600000; // a long list on a busy machine
        return http.Request(route, o);
    }
    // Reads a route that must answer 200 with a JSON array. A failure is recorded here and the
    // caller gets an empty array, so a test that expects no rows still fails when the route
    // refuses the request.
    static json Get(const std::string& route, const std::string& ort = "Nord") {
        test::THttpClient http(Base());
        auto res = http.Get(route, {"JWT: " + PeerToken(ort)});
        EXPECT_EQ(res.Status, 200) << route << ": " << res.Body;
        // With the last argument false a bad body gives a discarded value instead of an exception;
        // is_array() is false for it, so the check below reports the body.
        json j = json::parse(res.Body, nullptr, false);
        EXPECT_TRUE(j.is_array()) << route << ": " << res.Body;
        return j.is_array() ? j : json::array();
    }

    static inline std::unique_ptr<test::TFakeIncidentServer> Incident;
    static inline std::unique_ptr<test::TTestServer> Server;
};

// Eight writers at once: every incident is answered 200, released to the caller's place and announced
// to the incident server.
TEST_F(ApiPeer, ConcurrentNewIncidentsAreEachReleasedAndAnnounced) {
    // 8 writers with 25 incidents make 200, the number all the counts below are held against.
    constexpr int kWriters = 8, kEach = 25;
    std::atomic<int> failed{0};
    // Written under the lock by the writers and read without it after the joins, when no writer is
    // left.
    std::vector<std::string> failures;
    std::mutex lock;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Client and token belong to the thread; the writers share just the counter, the list
            // of failures and its lock.
            test::THttpClient http(Base());
            const std::string token = PeerToken("Nord");
            for (int i = 0; i < kEach; ++i) {
                // Writer 3 sends as its entry 7 the number 3007 and the id "par-3-7", so no record
                // can match another writer's incident and turn into an update. The outermost
                // braces make an array, the pairs inside them one object.
                json body = json::array({{{"EINSATZNUMMER", w * 1000 + i},
                                          {"UNIQUE_ID", "par-" + std::to_string(w) + "-" + std::to_string(i)},
                                          {"STICHWORT", "B1"}}});
                auto res =
                    http.Post("/api/posteinsaetze", body.dump(), "application/json", {"JWT: " + token});
                if (res.Status != 200) {
                    ++failed;
                    std::lock_guard<std::mutex> l(lock);
                    failures.push_back(std::to_string(res.Status) + " " + res.Body);
                }
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front());
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE UNIQUE_ID LIKE 'par-%'"),
              kWriters * kEach);
    // No incident without a release to Nord, and 200 releases for 200 incidents in the next check:
    // together that is exactly one release per incident.
    EXPECT_EQ(test::CountRows(
                  "SELECT COUNT(*) AS N FROM einsaetze e WHERE NOT EXISTS (SELECT 1 FROM einsatz_freigabe "
                  "f WHERE f.EINSATZNUMMER = e.EINSATZNUMMER AND f.BENUTZERROLLE = 'Nord')"),
              0);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe"), kWriters * kEach);
    // The telegrams arrive after the HTTP answers, hence the wait. A new incident also causes
    // ALARM telegrams, so those starting with EINSATZ|NEW| are counted and not the whole list.
    ASSERT_TRUE(Incident->WaitFor([&] {
        int news = 0;
        for (const std::string& t : Incident->Telegrams())
            if (t.rfind("EINSATZ|NEW|", 0) == 0) ++news;
        return news == kWriters * kEach;
    })) << Incident->TelegramCount();
}

// Texts arrive as the sender's JSON library wrote them, with the entities of "<" and ">" read once, and
// leave as stored.
TEST_F(ApiPeer, TextsArriveOnceAndLeaveAsStored) {
    // Each sample pairs the text as sent with the text as it must be stored; this list holds the
    // second form, which is expected both in the table and in the answer of the read route.
    std::vector<std::string> texts;
    for (const test::TPeerText& t : test::PeerTexts()) texts.push_back(t.Stored);
    json body = json::array();
    // The index goes into UNIQUE_ID, so that row, answer and sample can be brought together again
    // whatever order the rows come in.
    for (size_t i = 0; i < texts.size(); ++i)
        body.push_back({{"EINSATZNUMMER", i + 1},
                        {"UNIQUE_ID", "txt-" + std::to_string(i)},
                        {"MELDUNG", test::PeerTexts()[i].Sent}});
    auto res = Post("/api/posteinsaetze", body);
    ASSERT_EQ(res.Status, 200) << res.Body;
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(One("SELECT MELDUNG FROM einsaetze WHERE UNIQUE_ID='txt-" + std::to_string(i) + "'"),
                  texts[i]);
    // A sub-record takes the same way.
    res = Post("/api/postrueckmeldungen", json::array({{{"ID", 1},
                                                        {"UNIQUE_ID", "rm-txt"},
                                                        {"EINSATZ_UNIQUE_ID", "txt-0"},
                                                        {"MELDUNG", test::PeerTexts()[0].Sent}}}));
    ASSERT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(One("SELECT MELDUNG FROM rueckmeldungen WHERE UNIQUE_ID='rm-txt'"), texts[0]);

    // Get() would hand over parsed values, in which an escaped and a bare "<" look the same; the
    // two checks on the text need the body as it came.
    test::THttpClient http(Base());
    auto raw = http.Get("/api/geteinsaetze", {"JWT: " + PeerToken("Nord")});
    ASSERT_EQ(raw.Status, 200);
    EXPECT_EQ(raw.Body.find("&lt;2&gt;"), std::string::npos) << raw.Body;
    EXPECT_EQ(raw.Body.find("<2>"), std::string::npos) << "not HTML-safe: " << raw.Body;
    std::map<std::string, std::string> got;
    for (const json& o : json::parse(raw.Body))
        got[o["UNIQUE_ID"].get<std::string>()] = o["MELDUNG"].get<std::string>();
    // An incident missing from the answer gives an empty string from the map and so shows up as a
    // mismatch with its sample.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got["txt-" + std::to_string(i)], texts[i]);
}

// A call sign is spelt the same in the notice made from a status telegram and in the relay of a
// client's own status message.
TEST_F(ApiPeer, OneCallSignSpelling) {
    // The slash is the interesting character: JSON may write it as "/" or as "\/", and both parse
    // to the same text.
    const std::string ruf = "Florian 1/44-1";
    // The unit starts with status 2, so the 3 from the telegram and the 4 from the client are both
    // real changes.
    InsertRow("INSERT INTO einsatzmittel (RUFNAME, STATUS) VALUES ('" + ruf + "', 2)");
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + PeerToken("Nord");
    test::TWSClient ws(Server->Port(), o);
    std::string text;
    ASSERT_TRUE(ws.Receive(text)); // WELCOME
    Incident->SendTelegram("EM|" + ruf + "|3");
    std::string fromTelegram, relay;
    // Other messages may come in between, so up to ten are read until one mentions STATUS.
    for (int i = 0; i < 10 && fromTelegram.empty(); ++i)
        if (ws.Receive(text) && text.find("STATUS") != std::string::npos) fromTelegram = text;
    // The relay comes back on the socket that sent the message. It is told from the notice before
    // it by the quoted "4", since the telegram set status 3.
    ws.Send(json{{"Typ", "EM"}, {"Art", "STATUS"}, {"Rufname", ruf}, {"Status", "4"}}.dump());
    for (int i = 0; i < 10 && relay.empty(); ++i)
        if (ws.Receive(text) && text.find("\"4\"") != std::string::npos) relay = text;
    ASSERT_FALSE(fromTelegram.empty());
    ASSERT_FALSE(relay.empty());
    // Captures the value with its quotes as raw text. Comparing parsed values would hide a
    // difference in escaping, which is what this test looks for.
    const std::regex member("\"Rufname\":\\s*(\"[^\"]*\")");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(fromTelegram, a, member)) << fromTelegram;
    ASSERT_TRUE(std::regex_search(relay, b, member)) << relay;
    EXPECT_EQ(a[1].str(), b[1].str()) << fromTelegram << " / " << relay;
    // Two equal spellings could still both be wrong, so the parsed value must also be the call
    // sign that was sent.
    EXPECT_EQ(json::parse(fromTelegram)["Rufname"], ruf);
}

// A column goes out as one JSON type, whatever the filter: integer ids and numbers as numbers.
TEST_F(ApiPeer, OneJsonTypePerColumn) {
    const int64_t e =
        InsertRow("INSERT INTO einsaetze (UNIQUE_ID, STATUS, MELDUNG) VALUES ('typ-1', 'Alarmiert', 'x')");
    const std::string E = std::to_string(e);
    // One row per table, and the event ends a day from now, so that each route below answers with
    // exactly one row.
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + E +
                     ", 'Nord');"
                     "INSERT INTO rueckmeldungen (EINSATZNUMMER, MELDUNG) VALUES (" +
                     E +
                     ", 'r');"
                     "INSERT INTO einsatz_fotos (EINSATZNUMMER, FILENAME, JPG) VALUES (" +
                     E +
                     ", 'a.jpg', 'xy');"
                     "INSERT INTO lf_lagen (NAME) VALUES ('Lage');"
                     "INSERT INTO ereignisse (BEZEICHNUNG, ENDE) VALUES ('Fest', NOW() + INTERVAL 1 DAY);"
                     "INSERT INTO api_telegramm_logger (Telegramm, Typ, Art, Benutzerrolle) VALUES "
                     "('{}', 'EINSATZ', 'DELPAT', 'Nord')");
    // The incident list is read in three ways: by place, by number and from an id onwards. The
    // last two use the place "*", which needs no release. With incident 12, lastID is 11, so the
    // row is the first one after it.
    struct {
        std::string Route, Member, Ort;
    } cases[] = {
        {"/api/geteinsaetze", "EINSATZNUMMER", "Nord"},
        {"/api/geteinsaetze?einsatznummer=" + E, "EINSATZNUMMER", "*"},
        {"/api/geteinsaetze?lastID=" + std::to_string(e - 1), "EINSATZNUMMER", "*"},
        {"/api/getrueckmeldungen?einsatznummer=" + E, "ID", "Nord"},
        {"/api/getfotos", "ID", "Nord"},
        {"/api/getlagen", "ID", "Nord"},
        {"/api/getereignisse", "ID", "Nord"},
        {"/api/getdelupdates", "ID", "Nord"},
    };
    for (auto& c : cases) {
        json rows = Get(c.Route, c.Ort);
        // Stops the test before rows[0] is touched: on an empty array the non-const index operator
        // would add a null element and the type check would judge that.
        ASSERT_EQ(rows.size(), 1u) << c.Route << ": " << rows.dump();
        // False for a number in quotes and also for 12.0, so just a plain integer passes.
        EXPECT_TRUE(rows[0][c.Member].is_number_integer()) << c.Route << ": " << rows.dump();
    }
}

// A journal entry without TYP, ids above 32 bits, member names in any case.
TEST_F(ApiPeer, JournalIdsAndMemberNames) {
    const int64_t e = InsertRow("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('jm-1', 'Alarmiert')");
    const std::string E = std::to_string(e);
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + E +
                     ", 'Nord');"
                     "INSERT INTO einsatzverlauf (EINSATZNUMMER, EINTRAG) VALUES (" +
                     E +
                     ", 'ohne Typ');"
                     "INSERT INTO einsatzverlauf (EINSATZNUMMER, EINTRAG, TYP) VALUES (" +
                     E + ", 'Bild', 'Foto')");
    json verlauf = Get("/api/geteinsatzverlauf");
    // Two entries were stored; the one with TYP Foto does not come out, the one whose TYP was
    // never set does.
    ASSERT_EQ(verlauf.size(), 1u) << verlauf.dump();
    EXPECT_EQ(verlauf[0]["EINTRAG"], "ohne Typ");

    // 5000000000 lies above 2^32 = 4294967296. No row has such an id, so the answer is an empty
    // list, and Get() also demands status 200, so a refusal would not pass.
    EXPECT_TRUE(Get("/api/getdelupdates?lastID=5000000000").empty());
    EXPECT_TRUE(Get("/api/geteinsatzverlauf?lastID=5000000000").empty());

    // Member names in lower case must find the columns written in upper case.
    auto res = Post("/api/posteinsaetze",
                    json::array({{{"einsatznummer", 7}, {"unique_id", "jm-2"}, {"meldung", "klein"}}}));
    EXPECT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(One("SELECT MELDUNG FROM einsaetze WHERE UNIQUE_ID='jm-2'"), "klein");

    // The same member twice in two spellings: refused, nothing written.
    res = Post(
        "/api/posteinsaetze",
        json::array({{{"EINSATZNUMMER", 8}, {"UNIQUE_ID", "jm-3"}, {"MELDUNG", "a"}, {"meldung", "b"}}}));
    // To the client's library "MELDUNG" and "meldung" are two keys, so both really are sent; the
    // server compares without regard to case and finds a duplicate.
    EXPECT_NE(res.Status, 200);
    EXPECT_NE(res.Body.find("Doppelter Eintrag"), std::string::npos) << res.Body;
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE UNIQUE_ID='jm-3'"), 0);
}

// Refusals reach a program as plain text with the refusal itself.
TEST_F(ApiPeer, RefusalsAsPlainText) {
    // No token at all, neither as header nor as cookie.
    test::THttpClient http(Base());
    auto res = http.Get("/api/geteinsaetze");
    EXPECT_EQ(res.Status, 403);
    EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Body, "Keine Berechtigung für den Zugriff auf die API: Kein Token übergeben!");

    // The cookie now carries a valid token, so the refusal below comes from the foreign Origin
    // alone.
    http.SetCookie("VYXweb - Access=" + PeerToken("Nord"));
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = "[]";
    o.HasBody = true;
    o.Headers = {"Content-Type: application/json", "Origin: http://fremd.example"};
    res = http.Request("/api/posteinsaetze", o);
    EXPECT_EQ(res.Status, 403);
    EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Body, "Keine Berechtigung für den Zugriff auf die API: Anfrage einer anderen Website");

    // A fresh client, without the cookie set above.
    test::THttpClient plain(Base());
    res = plain.Get("/jwt_api");
    EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8") << res.Status << " " << res.Body;
    EXPECT_EQ(res.Body.find("<html"), std::string::npos) << res.Body;

    // A single table comes as CSV, the request for all tables as JSON; the content type has to
    // follow the form of the answer.
    res = plain.Get("/api/getstammdaten?tabelle=strassen", {"JWT: " + PeerToken("Nord")});
    EXPECT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(res.Header("content-type"), "text/csv; charset=utf-8");
    res = plain.Get("/api/getstammdaten?tabelle=all", {"JWT: " + PeerToken("Nord")});
    EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");
}

// A write request holds a bounded number of records; a sender of many telegrams goes at the pace of the
// incident server and does not cut the link.
TEST_F(ApiPeer, BoundedWritesAndTelegramBackPressure) {
    // 5001 records are one above the limit. The refusal must come before the first write: no row
    // may be stored, not even the first 5000.
    json big = json::array();
    for (int i = 0; i < 5001; ++i)
        big.push_back({{"EINSATZNUMMER", i}, {"UNIQUE_ID", "viel-" + std::to_string(i)}});
    auto res = Post("/api/posteinsaetze", big);
    EXPECT_EQ(res.Status, 413);
    EXPECT_EQ(res.Body,
              "Ungültiger Aufruf: Zu viele Datensätze in einer Anfrage (höchstens 5000); bitte die Daten "
              "auf mehrere Anfragen verteilen");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 0);
    // Without its last record the list has exactly 5000 and passes, so the limit itself is still
    // allowed.
    big.erase(big.size() - 1);
    res = Post("/api/posteinsaetze", big);
    EXPECT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 5000);

    // The peer stops reading: the sender waits instead of overfilling the queue, and goes on once the
    // peer reads again; the link stays up.
    ASSERT_TRUE(
        Incident->WaitFor([&] { return Incident->TelegramCount() >= 4 * 5000; }, std::chrono::seconds(60)));
    // Drops the telegrams of the 5000 incidents, so that the count for the load below starts from
    // zero.
    Incident->ClearReceived();
    // The same number after the load shows that the link was not cut and opened again in between.
    const int connections = Incident->Connections();
    Incident->Echo = false;
    Incident->Reading = false;
    const std::string padding(1000, 'x');
    constexpr int kTelegrams = 24 * 1024; // 24 MiB, more than the queue holds
    // Counts the telegrams handed over; it stands still while the sender is held back.
    std::atomic<int> sent{0};
    std::thread sender([&] {
        // Not used by name: the pacing comes from the object being alive while the loop sends.
        TTelegramPacing pacing;
        for (int i = 0; i < kTelegrams; ++i) {
            sendtelegramm("TEST|LAST|" + std::to_string(i) + "|" + padding);
            ++sent;
        }
    });
    auto link = CurrentTelegramLink();
    ASSERT_TRUE(link);
    // With the peer not reading, the queue has to grow to the pacing mark. Without this wait the
    // two checks that follow could run before the sender had filled it.
    const bool held = WaitUntilTrueFor([&] { return link->QueuedBytes() >= TTelegramPacing::PaceBytes; },
                                       std::chrono::seconds(8));
    EXPECT_TRUE(held);
    EXPECT_LT(sent.load(), kTelegrams);
    // Up to 8 * 1000 bytes above the mark are allowed, since telegrams handed over right at the
    // mark still go into the queue.
    EXPECT_LE(link->QueuedBytes(), TTelegramPacing::PaceBytes + 8 * padding.size());
    // Must come before the join: the sender waits for room in the queue, and there is none until
    // the peer reads again.
    Incident->Reading = true;
    sender.join();
    EXPECT_TRUE(Incident->WaitForTelegrams(kTelegrams, std::chrono::seconds(60)))
        << Incident->TelegramCount();
    // The fake server is shared by the suite, so the switch goes back to its former state.
    Incident->Echo = true;
    EXPECT_EQ(Incident->Connections(), connections);
    EXPECT_TRUE(link->Active());
}

// A place pages its incidents by the commit order of their releases: nothing is lost to concurrent
// writers, and an incident released after the client paged past its number still comes.
TEST_F(ApiPeer, PagingLosesNoIncident) {
    // Reads one page and returns the highest FREIGABE_FOLGE in it, or the value passed in when the
    // page is empty, so the result can always be handed to the next call. Taking the maximum makes
    // it independent of the order of the rows.
    auto page = [](int64_t lastID, std::set<std::string>* seen) {
        json rows = Get("/api/geteinsaetze?lastFreigabeFolge=" + std::to_string(lastID));
        for (const json& o : rows) {
            EXPECT_TRUE(o.contains("FREIGABE_FOLGE")) << o.dump();
            // Reading a missing member of a const object is undefined in this JSON library, so the
            // loop ends after the failure is recorded.
            if (!o.contains("FREIGABE_FOLGE")) break;
            lastID = std::max<int64_t>(lastID, o["FREIGABE_FOLGE"].get<int64_t>());
            if (seen) seen->insert(o["UNIQUE_ID"].get<std::string>());
        }
        return lastID;
    };
    // "spaet" is stored first and has the smaller number, but it is released second. With numbers
    // 10 and 11 a client that remembered 11 as its highest number would never ask for 10 again;
    // the release order brings it.
    const int64_t older =
        InsertRow("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('spaet', 'Alarmiert')");
    const int64_t newer =
        InsertRow("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('frueh', 'Alarmiert')");
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" +
                     std::to_string(newer) + ", 'Nord')");
    std::set<std::string> seen;
    int64_t last = page(0, &seen);
    EXPECT_EQ(seen, (std::set<std::string>{"frueh"}));
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" +
                     std::to_string(older) + ", 'Nord')");
    seen.clear();
    last = page(last, &seen);
    EXPECT_EQ(seen, (std::set<std::string>{"spaet"}));
    // The value is an exclusive bound: the release it names does not come again.
    EXPECT_TRUE(Get("/api/geteinsaetze?lastFreigabeFolge=" + std::to_string(last)).empty());

    // Six writers and a reader that pages while they write.
    constexpr int kWriters = 6, kEach = 30;
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            test::THttpClient http(Base());
            const std::string token = PeerToken("Nord");
            // The sent numbers repeat from writer to writer; the UNIQUE_ID with writer and index
            // keeps the records apart.
            for (int i = 0; i < kEach; ++i)
                http.Post("/api/posteinsaetze",
                          json::array({{{"EINSATZNUMMER", i},
                                        {"UNIQUE_ID", "pg-" + std::to_string(w) + "-" + std::to_string(i)}}})
                              .dump(),
                          "application/json", {"JWT: " + token});
            // Counted down after the writer's last answer, so at zero every request has been
            // answered.
            --running;
        });
    // The set starts empty but last goes on, so the two incidents from above do not come back and
    // the set ends with those of the writers.
    seen.clear();
    while (running.load() > 0) last = page(last, &seen);
    for (auto& t : writers) t.join();
    // Incidents released after the reader's last page are picked up here, when no writer is left.
    last = page(last, &seen);
    // 6 * 30 = 180. The set ignores an incident that comes twice but not one that is missing.
    EXPECT_EQ(seen.size(), size_t(kWriters * kEach));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE UNIQUE_ID LIKE 'pg-%'"),
              kWriters * kEach);
}

} // namespace
