/*
 * Follows sessions from login to their end: the values and database rows a login writes, lookup by
 * id and address, expiry after idle time, ending sessions, counts per department, the
 * administration requests and the cookie. One server serves the whole suite and the session list
 * is shared with it, so the list and the tables are emptied before each fixture test. Tests that
 * depend on time install TClock before they create a session, then move the clock by hand and look
 * at the list through lookups, snapshots or a sweep. The last test uses a list of its own to check
 * order and lookup with thousands of entries.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/sessions.h"
#include "common/textutil.h"
#include "core/sqlcore.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// The wall clock and the monotonic clock, moving together unless a test shifts the wall clock alone.
struct TClock {
    // Changing this directly lets real time pass, since both clocks are derived from it. Use Jump
    // for a change of the wall clock alone.
    TDateTime Value;
    int64_t Shift = 0; // wall-clock change of the system (daylight-saving time), in ms
    // A TDateTime counts days, so the factor 86400000 turns it into milliseconds, and rounding
    // removes the error of the day fraction. Both providers capture this object's address, so it
    // must stay in place for as long as they are installed.
    explicit TClock(TDateTime v) : Value(v) {
        SetNowProvider([this] { return Value; });
        SetMonotonicProvider([this] { return int64_t(std::llround(Value * 86400000.0)) - Shift; });
    }
    // The wall clock jumps by `minutes` while no time passes.
    void Jump(int minutes) {
        // Value and Shift move by the same amount and cancel out in the monotonic clock. Jump(-60)
        // takes 3600000 ms from both, which leaves the difference as it was.
        Value = IncMinute(Value, minutes);
        Shift += int64_t(minutes) * 60000;
    }
    // The providers point into this object and have to be removed before it goes. Two clocks in
    // one test are fine: the later one takes over, and clearing twice does no harm.
    ~TClock() {
        SetNowProvider(nullptr);
        SetMonotonicProvider(nullptr);
    }
};

class SessionsTest : public ::testing::Test {
protected:
    // Runs once for the suite. Later tests rely on these settings: CheckIP=1 makes a lookup from
    // another address fail, and Expire=15 is the idle limit in minutes.
    static void SetUpTestSuite() {
        Server =
            new test::TTestServer(test::DefaultIni("[Session]\nCheckIP=1\nExpire=15\n[Logging]\nDebug=1"));
        ASSERT_TRUE(Server->Start());
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        // Sessions left by the previous test would otherwise distort the counts, as the list lives
        // as long as the process.
        SessionList().Clear();
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsatzmittel", "uhs"});
        // Meier's 5 and Schulz's 4 lie on either side of the limit for session administration,
        // where the first is admitted and the second refused. The table uhs stays empty, which the
        // failing login at level "uhs" needs.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, VYXWEB, ADMINRECHTE) VALUES ('Meier', 1, 5), "
            "('Schulz', 1, 4);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel) VALUES ('ELW 1', ''), ('Stab', 'abteilung');"
            "INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER) VALUES ('ELW 1', 0);");
    }
    static test::TTestServer* Server;
};
test::TTestServer* SessionsTest::Server = nullptr;
} // namespace

TEST(LoginState, FromTheUserLevel) {
    // No session gives -1, whereas a session with an empty level counts as logged in with state 1.
    EXPECT_EQ(GetLoginState(nullptr), -1);
    struct {
        const char* level;
        int state;
    } cases[] = {{"2fa", 0},     {"2FA", 0}, {"force2fa", 2}, {"RESETPW", 2},
                 {"default", 1}, {"", 1},    {"uhs", 1}};
    for (auto& c : cases) {
        TSession s("x", "1.2.3.4");
        s.SetValue("userlevel", c.level);
        EXPECT_EQ(GetLoginState(&s), c.state) << c.level;
        EXPECT_EQ(UserlevelToLoginState(c.level), c.state);
    }
    // The state is not a yes/no value: 2 is non-zero and still not logged in, so callers should
    // ask IsLoggedIn and not test the number.
    EXPECT_TRUE(IsLoggedIn(1));
    EXPECT_FALSE(IsLoggedIn(2));
}

TEST_F(SessionsTest, CreateLoginSessionWritesTheValues) {
    TSessionPtr s = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 1, true, "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SessionID().size(), 128u);
    EXPECT_EQ(s->RemoteIP(), "10.0.0.5");
    EXPECT_EQ(s->Value("benutzer"), "Meier");
    EXPECT_EQ(s->Value("lageid"), "-1"); // written as "lageID"
    EXPECT_EQ(s->Value("stufe"), "5");
    EXPECT_EQ(s->Value("ownpassword"), "1");
    EXPECT_EQ(s->Value("targetuserlevel"), "default");
    EXPECT_EQ(s->Value("mfa_typ"), "1");
    EXPECT_EQ(s->Value("rufname"), "ELW 1");
    // An empty department is left out altogether and not stored as an empty value, so HasValue can
    // be used to ask for it.
    EXPECT_FALSE(s->HasValue("abteilung"));
    EXPECT_EQ(s->Value("anmeldezeit").size(), 17u);
    auto conn = test::TestConnection();
    // Besides the session, a login leaves one row in the user log and marks the function as in use
    // by this user.
    TQuery q(*conn, "SELECT AKTION FROM user_logins WHERE BENUTZERNAME='Meier'");
    q.Open();
    // Has to be fatal, because the next line reads a field of the record.
    ASSERT_EQ(q.RecordCount(), 1u);
    EXPECT_EQ(q.FieldByName("AKTION").AsString(), "Anmeldung Funktion 'ELW 1'");
    TQuery f(*conn, "SELECT USERACTIVE, LAST_USER FROM lf_funktionen WHERE FUNKTION='ELW 1'");
    f.Open();
    EXPECT_EQ(f.FieldByName("USERACTIVE").AsInteger(), 1);
    EXPECT_EQ(f.FieldByName("LAST_USER").AsString(), "Meier");
    EXPECT_NE(Server->LogText().find("Neue Session für Benutzer \"Meier\" mit IP: 10.0.0.5"),
              std::string::npos);
}

TEST_F(SessionsTest, TheLoginContextIsReadAtOnceUnderTheNamesTheRequestsRead) {
    TSessionPtr s = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "Nord", 1, true, "");
    ASSERT_TRUE(s);
    const TLoginContext c = s->Context();
    EXPECT_EQ(c.Benutzer, "Meier");
    EXPECT_EQ(c.Funktion, "ELW 1");
    EXPECT_EQ(c.Userlevel, "default");
    EXPECT_EQ(c.Abteilung, "Nord");
    EXPECT_EQ(c.LageId, "-1");
    EXPECT_EQ(c.Stufe, "5");
    EXPECT_EQ(c.Zusatzfunktionen, "");
    EXPECT_EQ(c.Rufname, "ELW 1");
    EXPECT_EQ(c.OwnPassword, "1");
    EXPECT_EQ(c.TargetUserlevel, "default");
    EXPECT_EQ(c.MfaTyp, "1");
    // every value the login writes is stored under the name it is read by, the situation's too
    for (const TNameValue& v : s->Values()) EXPECT_NE(v.Name, "lageID");
    bool lage = false;
    for (const TNameValue& v : s->Values()) lage = lage || (v.Name == "lageid" && v.Value == "-1");
    EXPECT_TRUE(lage);
    // Without a session the context is empty, so callers can read its fields with no null check of
    // their own.
    EXPECT_EQ(LoginContext(nullptr).Benutzer, "");
}

TEST_F(SessionsTest, AFailingLookupLeavesNoSession) {
    // level "uhs" needs an active collection point of that name
    EXPECT_THROW(CreateLoginSession("10.0.0.5", "Meier", "UHS Nord", "uhs", "", 0, false, ""),
                 std::runtime_error);
    // The exception alone is not enough: a session registered before the lookup failed would stay
    // usable without its values.
    EXPECT_EQ(SessionList().Count(), 0u);
}

TEST_F(SessionsTest, FoundByIdAndAddressAndDroppedWhenIdle) {
    // Installed before the login, so that the session's first activity is already stamped with the
    // test's time.
    TClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0));
    TSessionPtr s = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 0, true, "");
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), s);
    // A failed lookup must not end the session: it is still found from the right address below.
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.6"), nullptr); // another address
    EXPECT_EQ(LookupSession("falsch", "10.0.0.5"), nullptr);
    clock.Value = IncMinute(clock.Value, 14);
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), s); // refreshes the activity
    // Exactly 15 minutes idle is still within the limit and 16 is over it. The session is 29
    // minutes old here and survives because the lookup at minute 14 restarted the count.
    clock.Value = IncMinute(clock.Value, 15);
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), s);
    clock.Value = IncMinute(clock.Value, 16);
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), nullptr);
    // The failed lookup itself removed the expired session; no sweep has run yet. The second
    // session below covers the other way, a sweep without any lookup.
    EXPECT_EQ(SessionList().Count(), 0u);
    TSessionPtr t = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 0, true, "");
    clock.Value = IncMinute(clock.Value, 20);
    SessionList().Sweep();
    EXPECT_EQ(SessionList().Count(), 0u);
}

// A change of daylight-saving time moves the wall clock by an hour: idle time does not follow it.
TEST_F(SessionsTest, IdleTimeIgnoresDaylightSavingChanges) {
    TClock clock(EncodeDateTime(2026, 10, 25, 2, 50, 0));
    TSessionPtr s = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 0, true, "");
    clock.Value = IncMinute(clock.Value, 5);
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), s);
    clock.Jump(-60);                          // 03:00 summer time becomes 02:00 winter time
    clock.Value = IncMinute(clock.Value, 16); // 16 minutes idle, the wall clock shows 02:11
    // Measured by the wall clock, the last activity at 02:55 would lie 44 minutes in the future
    // and the session would seem fresh. The monotonic clock reports the 16 minutes that really
    // passed.
    EXPECT_EQ(LookupSession(s->SessionID(), "10.0.0.5"), nullptr);

    // Takes over from the first clock, which is still in scope. The session from October was
    // dropped by the lookup just above, so the counts below concern the new one alone.
    TClock spring(EncodeDateTime(2026, 3, 29, 1, 55, 0));
    TSessionPtr t = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 0, true, "");
    spring.Value = IncMinute(spring.Value, 5);
    spring.Jump(60); // 02:00 winter time becomes 03:00 summer time: not an hour of idle time
    // The wall clock has gone from 01:55 to 03:00, 65 minutes, but only 5 of them passed. The
    // snapshot is checked first because the lookup after it refreshes the activity.
    EXPECT_EQ(SessionList().Snapshot().size(), 1u);
    EXPECT_EQ(LookupSession(t->SessionID(), "10.0.0.5"), t);
    spring.Value = IncMinute(spring.Value, 14);
    SessionList().Sweep();
    EXPECT_EQ(SessionList().Count(), 1u);
    // Together with the 14 minutes before, this makes 16 since the last lookup, which is just over
    // the limit.
    spring.Value = IncMinute(spring.Value, 2);
    SessionList().Sweep();
    EXPECT_EQ(SessionList().Count(), 0u);
}

TEST_F(SessionsTest, KillOtherSessionsIgnoresCase) {
    TSessionPtr a = CreateLoginSession("10.0.0.5", "Meier", "ELW 1", "default", "", 0, true, "");
    TSessionPtr b = CreateLoginSession("10.0.0.6", "MEIER", "ELW 1", "default", "", 0, true, "");
    TSessionPtr c = CreateLoginSession("10.0.0.7", "Schulz", "ELW 1", "default", "", 0, true, "");
    // The second argument is the session to spare, typically the caller's own. The name matches
    // both "Meier" and "MEIER", and Schulz is not touched.
    KillOtherSessions("meier", b.get());
    auto left = SessionList().Snapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], b);
    EXPECT_EQ(left[1], c);
    EXPECT_NE(Server->LogText().find("Alte Session von Benutzername meier wird zerstört, Letzte Aktivität: "),
              std::string::npos);
    KillSession(c->SessionID());
    EXPECT_EQ(SessionList().Count(), 1u);
    // The log shows the handle derived from the id, which is enough to recognise a session but not
    // to use it.
    EXPECT_NE(Server->LogText().find("Session mit SessionID " + SessionHandle(c->SessionID()) +
                                     " wird zerstört (Schulz)"),
              std::string::npos);
    EXPECT_EQ(Server->LogText().find(c->SessionID()),
              std::string::npos); // the id itself never reaches the log
    // With no session to spare, all of the user's sessions end, including the one kept above.
    KillOtherSessions("Meier", nullptr);
    EXPECT_EQ(SessionList().Count(), 0u);
}

TEST_F(SessionsTest, CountsPerDepartment) {
    CreateLoginSession("1.1.1.1", "Meier", "Stab", "abteilung", "Stab", 0, true, "");
    CreateLoginSession("1.1.1.2", "Schulz", "Stab", "abteilung", "stab", 0, true, "");
    CreateLoginSession("1.1.1.3", "Schulz", "ELW 1", "default", "", 0, true, "");
    EXPECT_EQ(CountDepartmentSessions("STAB"), 2);
    // The third session has no department, yet an empty name must not match it and gives 0.
    EXPECT_EQ(CountDepartmentSessions(""), 0);
    EXPECT_EQ(CountDepartmentSessions("Andere"), 0);
}

// Between its expiry and the next sweep a session is neither counted nor listed.
TEST_F(SessionsTest, AnExpiredSessionNoLongerCounts) {
    TClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0));
    CreateLoginSession("1.1.1.1", "Meier", "Stab", "abteilung", "Stab", 0, true, "");
    clock.Value = IncMinute(clock.Value, 10);
    CreateLoginSession("1.1.1.2", "Schulz", "Stab", "abteilung", "Stab", 0, true, "");
    EXPECT_EQ(CountDepartmentSessions("Stab"), 2);
    // The second session has been idle for 10 minutes and still counts. No sweep is called, so the
    // count and the list have to leave out expired sessions themselves.
    clock.Value = IncMinute(clock.Value, 10); // the first one is idle for 20 minutes
    EXPECT_EQ(CountDepartmentSessions("Stab"), 1);
    auto list = SessionListJSON();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Benutzername"], "Schulz");
}

TEST_F(SessionsTest, ConcurrentRequestsOnTheList) {
    std::vector<TSessionPtr> sessions;
    for (int i = 0; i < 20; ++i)
        sessions.push_back(CreateLoginSession("1.1.1.1", "Meier", "ELW 1", "default", "", 0, true, ""));
    std::vector<std::thread> threads;
    // Atomic because eight threads increase it at the same time.
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The offset t starts each thread at a different session, so they overlap on
                // shared sessions while SetValue changes them. The index t is captured by value,
                // since the loop goes on while the threads run.
                auto& s = sessions[(i + t) % sessions.size()];
                if (LookupSession(s->SessionID(), "1.1.1.1")) ++found;
                s->SetValue("lageid", std::to_string(i));
                (void)CountDepartmentSessions("x");
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads with 200 lookups each: not one may fail while others read and write the same
    // sessions.
    EXPECT_EQ(found.load(), 1600);
}

TEST_F(SessionsTest, SessionAdministration) {
    TSessionPtr admin = CreateLoginSession("1.1.1.1", "Meier", "ELW 1", "default", "", 0, true, "");
    TSessionPtr user = CreateLoginSession("1.1.1.2", "Schulz", "ELW 1", "default", "", 0, true, "");
    TRequestInfo req;
    TResponseInfo resp;
    req.Command = "GET";
    req.Document = "/session/list";
    HandleSession(req, resp, admin.get());
    EXPECT_EQ(resp.ContentType, "application/json");
    auto list = nlohmann::json::parse(resp.ContentText);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["SessionID"], SessionHandle(admin->SessionID()));
    EXPECT_EQ(list[1]["Benutzername"], "Schulz");
    // Checked in the raw text, because parsing would turn the escape back into the letter.
    // Non-ASCII characters have to leave the server escaped.
    EXPECT_NE(resp.ContentText.find("\"LetzteAktivit\\u00e4t\""), std::string::npos);
    // The full id would let its reader take over the session, so the list may carry handles only.
    EXPECT_EQ(resp.ContentText.find(admin->SessionID()), std::string::npos);

    struct {
        const char* method;
        const char* path;
        TSession* session;
        const char* param;
        const char* error;
    } cases[] = {
        {"GET", "/session/list", nullptr, nullptr, "Keine Berechtigung: Benutzer nicht angemeldet!"},
        {"GET", "/session/list", user.get(), nullptr,
         "Keine Berechtigung: Funktion nur für Administatoren verfügbar!"},
        {"POST", "/session/list", admin.get(), nullptr, "Ungültige Anfrage: Ungültige Request-Methode!"},
        {"GET", "/session/delete", admin.get(), nullptr, "Ungültige Anfrage: Ungültige Request-Methode!"},
        {"POST", "/session/delete", admin.get(), nullptr, "Ungültiger Aufruf: Keine Session-ID angegeben!"},
        {"GET", "/session/andere", admin.get(), nullptr, "Ungültige Anfrage: Unbekannte Anfrage!"},
    };
    for (auto& c : cases) {
        TRequestInfo r;
        TResponseInfo p;
        r.Command = c.method;
        r.Document = c.path;
        try {
            HandleSession(r, p, c.session);
            // Reached only if the request was accepted, since each of these cases has to end in an
            // exception.
            ADD_FAILURE() << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    TRequestInfo del;
    TResponseInfo delResp;
    del.Command = "POST";
    del.Document = "/session/delete";
    // Deletion takes the handle as shown in the list, so an administrator never needs the id
    // itself.
    del.Params.Add("sessionid", SessionHandle(user->SessionID()));
    HandleSession(del, delResp, admin.get());
    EXPECT_EQ(delResp.ResponseNo, 200);
    EXPECT_EQ(SessionList().Count(), 1u);
    // Set replaces the value, where Add would leave two different ones under the same name.
    del.Params.Set("sessionid", "0000000000000000");
    HandleSession(del, delResp, admin.get()); // no such session: still 200
    EXPECT_EQ(delResp.ResponseNo, 200);
}

TEST_F(SessionsTest, CookieAttributes) {
    TSessionPtr s = CreateLoginSession("1.1.1.1", "Meier", "ELW 1", "default", "", 0, true, "");
    TResponseInfo resp;
    SetSessionCookie(resp, *s, "");
    ASSERT_EQ(resp.Cookies.size(), 1u);
    EXPECT_EQ(resp.Cookies[0].Name, "vyxweb-Session");
    // The cookie carries the full id, unlike the list and the log, because this is what later
    // lookups need.
    EXPECT_EQ(resp.Cookies[0].Value, s->SessionID());
    EXPECT_TRUE(resp.Cookies[0].HttpOnly);
    EXPECT_EQ(resp.Cookies[0].SameSite, "Lax");
    EXPECT_FALSE(resp.Cookies[0].Secure);
    EXPECT_EQ(resp.Cookies[0].MaxAge, -1);
}

// Logouts, idle sessions and the sweep in between: every session left is found by its id, every one
// gone is not, and the list keeps the order the sessions came in.
TEST_F(SessionsTest, ManySessionsStayFoundThroughLogoutsAndSweeps) {
    TClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0));
    // Separate from the shared SessionList(), so the sessions are made directly and need no login
    // or database rows.
    TSessionList list;
    std::vector<TSessionPtr> all;
    for (int i = 0; i < 3000; ++i) {
        auto s = std::make_shared<TSession>("id-" + std::to_string(i), "1.1.1.1");
        list.Add(s);
        all.push_back(s);
        // The clock moves after number 1499 is added: sessions 0 to 1499 are stamped 12:00 and
        // sessions 1500 to 2999 are stamped 12:10.
        if (i == 1499) clock.Value = IncMinute(clock.Value, 10); // the first half is ten minutes older
    }
    // Takes out every third session, 1000 in all, from both halves. Remove hands back the session
    // it removed, and null if the id is already gone.
    for (int i = 0; i < 3000; i += 3) EXPECT_EQ(list.Remove(all[i]->SessionID()), all[i]);
    EXPECT_EQ(list.Remove("id-0"), nullptr);
    // At 12:16 the first half has been idle for 16 minutes and the second for 6, so only the first
    // is over the limit.
    clock.Value = IncMinute(clock.Value, 6);          // the first half is idle now
    EXPECT_EQ(list.Find("id-1", "1.1.1.1"), nullptr); // dropped by the lookup
    list.Sweep();
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        // Of the 1500 younger sessions, 500 have a number divisible by three and were logged out,
        // which leaves 1000.
        bool left = i % 3 != 0 && i >= 1500;
        EXPECT_EQ(list.Find(all[i]->SessionID(), "1.1.1.1") != nullptr, left) << i;
        if (left) expected.push_back(all[i]->SessionID());
    }
    std::vector<std::string> order;
    for (auto& s : list.Snapshot()) order.push_back(s->SessionID());
    // Comparing whole sequences checks the order of arrival as well as the contents, after gaps
    // were made throughout the list.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(list.Count(), expected.size());
    list.Clear();
    // id-1501 was among the sessions left, so finding nothing shows that Clear also empties the
    // lookup by id.
    EXPECT_EQ(list.Find("id-1501", "1.1.1.1"), nullptr);
}
