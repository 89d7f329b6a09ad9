/*
 * Keeps at most one web server running for the tests of a binary, inside the test process, and
 * gives them logins, requests and rows to work with. The first Get builds the environment in one
 * of two kinds: files are put in the program folder, the server starts, and the database tables
 * are emptied and filled. Requests go over HTTP with session cookies that are cached in the
 * object, while incidents and resets go straight to the database. With the incident server kind,
 * telegrams travel over the real link to a fake peer, which records them. Stop discards
 * everything, and a later Get builds it anew.
 */
#include "support/einsatzenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/passwordhash.h"
#include "core/service.h"
#include "core/telegram.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {
// Stops the server when the tests are over.
class TStopper : public ::testing::Environment {
public:
    explicit TStopper(std::function<void()> stop) : FStop(std::move(stop)) {}
    void TearDown() override { FStop(); }

private:
    std::function<void()> FStop;
};

// Stopped by the test environment at the end of the tests, or at the end of the process.
std::unique_ptr<TEinsatzEnv> gEnv;
// Stays true after Stop, so that a restarted environment does not register a second stopper.
bool gStopperAdded = false;
// Stays set after a start, so it runs again when Get starts the server anew after Stop.
std::function<void(TTestProgramFolder&)> gBeforeStart;
} // namespace

std::string Form(const TFormFields& fields) {
    return FormBody(fields);
}

std::string Fehler(const THttpResult& r) {
    return ErrorPageText(r);
}

// A throw from either start leaves gEnv empty, so the next Get tries again from the beginning.
TEinsatzEnv::TEinsatzEnv(TEinsatzEnvKind kind) : FKind(kind) {
    if (kind == TEinsatzEnvKind::IncidentServer)
        StartWithIncidentServer();
    else
        StartInDeveloperMode();
}

TEinsatzEnv::~TEinsatzEnv() {
    // The server goes first, so its telegram link still has its peer while it shuts down.
    FServer.reset();
    FPeer.reset();
}

void TEinsatzEnv::StartWithIncidentServer() {
    FPeer = std::make_unique<TFakeIncidentServer>();
    // The peer has to exist by now: its port is chosen when it begins to listen, and IniSection
    // passes that port to the server.
    FServer = std::make_unique<TTestServer>(DefaultIni(FPeer->IniSection()));
    CopyPages(FServer->Folder());
    // Comes after CopyPages so that this short page is the one in place.
    FServer->Folder().Write(
        "templates/error.htm",
        "<html><title>%ERROR_TITEL%</title><p id=\"fehler-text\">%ERROR_BESCHREIBUNG%</p></html>");
    // Runs last before the start, so a test binary can replace files written above as well as add
    // its own.
    if (gBeforeStart) gBeforeStart(FServer->Folder());
    if (!FServer->Start()) throw std::runtime_error("Server nicht gestartet:\n" + FServer->LogText());
    FServer->Service().rectimer->SetInterval(100);
    // Connected and through the configuration exchange.
    bool up = FPeer->WaitFor([&] {
        auto t = FPeer->Telegrams();
        return FPeer->Connected() && std::count(t.begin(), t.end(), "KONFIG|USER|VYXWEB") >= 1;
    });
    // The peer having received the telegram does not mean that this process already counts the
    // link as active, so that is polled separately. The two waits have 10 seconds each, so a
    // failing start can take about 20 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (up && !TelegramLinkActive() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!up || !TelegramLinkActive()) throw std::runtime_error("Keine Verbindung zum Einsatzserver");

    TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
    // HashPassword takes the user name along with the password, so each user gets a call of their
    // own although both use "geheim".
    ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Meier', '" +
        HashPassword("Meier", "geheim") + "', 1, 0, 0), ('Stab1', '" + HashPassword("Stab1", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
        "('ELW', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1), ('Abschnitt Nord', 'abschnitt', "
        "NULL, 1);");
}

// Creates no peer, so Peer() and Telegrams() throw in this kind. The incident tables are emptied
// too, because the rows below use the fixed numbers 5, 6 and 7.
void TEinsatzEnv::StartInDeveloperMode() {
    FServer = std::make_unique<TTestServer>(DefaultIni("[Develop]\nAktiv=1\n[Logging]\nDebug=1"));
    CopyPages(FServer->Folder());
    if (gBeforeStart) gBeforeStart(FServer->Folder());
    if (!FServer->Start()) throw std::runtime_error("Server nicht gestartet:\n" + FServer->LogText());
    TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "einsaetze",
                    "einsatz_freigabe"});
    ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Meier', '" +
        HashPassword("Meier", "geheim") + "', 1, 5, 0), ('Stabler', '" + HashPassword("Stabler", "geheim") +
        "', 1, 0, 0);\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
        "('ELW', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1), "
        "('UA Nord', 'abschnitt', NULL, 1);\n"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (5, 'Stab');\n"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert'), (6, 'Erfasst'), "
        "(7, 'Geschlossen')");
    // Logs in right away, which fills the cached cookie; later calls of Meier() reuse this
    // session.
    Meier();
}

void TEinsatzEnv::SetBeforeStart(std::function<void(TTestProgramFolder&)> prepare) {
    gBeforeStart = std::move(prepare);
}

// The first call settles the kind until Stop. After Get(DeveloperMode), a plain Get() asks for the
// default IncidentServer and throws.
TEinsatzEnv& TEinsatzEnv::Get(TEinsatzEnvKind kind) {
    if (!gEnv) {
        gEnv.reset(new TEinsatzEnv(kind));
        if (!gStopperAdded) ::testing::AddGlobalTestEnvironment(new TStopper([] { Stop(); }));
        gStopperAdded = true;
    } else if (gEnv->FKind != kind) {
        throw std::logic_error("Die Testumgebung der Einsätze läuft schon in der anderen Art");
    }
    return *gEnv;
}

// References from Get, Meier() and Abteilung() end here. The cookies go with the object, so the
// next environment logs in afresh.
void TEinsatzEnv::Stop() {
    gEnv.reset();
}

std::string TEinsatzEnv::Base() const {
    return BaseUrl(*FServer);
}

TFakeIncidentServer& TEinsatzEnv::Peer() {
    if (!FPeer) throw std::logic_error("Diese Testumgebung hat keinen Einsatzserver");
    return *FPeer;
}

// A status other than 200 marks the running test as failed but does not end it; the caller still
// gets whatever SessionCookie finds.
std::string TEinsatzEnv::Login(const std::string& user, const std::string& funktion) {
    THttpClient http(Base());
    auto r = http.Post("/action/anmelden",
                       Form({{"benutzer", user}, {"passwort", "geheim"}, {"funktion", funktion}}),
                       "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Status, 200) << r.Body;
    return SessionCookie(r);
}

const std::string& TEinsatzEnv::Meier() {
    // An empty cookie is not kept, so the next call tries the login again.
    if (FMeier.empty()) FMeier = Login("Meier", "ELW");
    return FMeier;
}

// Only the IncidentServer start inserts "Stab1"; the other kind has "Stabler" instead.
const std::string& TEinsatzEnv::Abteilung() {
    if (FAbteilung.empty()) FAbteilung = Login("Stab1", "Stab");
    return FAbteilung;
}

// An empty cookie sends no Cookie header at all, which makes a request without a session. Post
// passes through here and behaves the same, whereas Action and Get send the header in any case.
THttpResult TEinsatzEnv::PostRaw(const std::string& path, const std::string& body,
                                 const std::string& contentType, const std::string& cookie) {
    THttpClient http(Base());
    THttpOptions o;
    o.Method = "POST";
    o.Body = body;
    o.HasBody = true;
    o.Headers = {"Content-Type: " + contentType};
    if (!cookie.empty()) o.Headers.push_back("Cookie: vyxweb-Session=" + cookie);
    return http.Request(path, o);
}

THttpResult TEinsatzEnv::Post(const std::string& path, const TFormFields& fields, const std::string& cookie) {
    return PostRaw(path, Form(fields), "application/x-www-form-urlencoded", cookie);
}

THttpResult TEinsatzEnv::Action(const std::string& action, const TFormFields& fields) {
    return Action(action, fields, Meier());
}

THttpResult TEinsatzEnv::Action(const std::string& action, const TFormFields& fields,
                                const std::string& cookie) {
    THttpClient http(Base());
    return http.Post("/action/" + action, Form(fields), "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + cookie, "X-Requested-With: XMLHttpRequest"});
}

THttpResult TEinsatzEnv::Get(const std::string& path, const std::string& cookie) {
    THttpClient http(Base());
    return http.Get(path, {"Cookie: vyxweb-Session=" + cookie});
}

// Returns what arrived between the clearing and a marker telegram sent after the action. If the
// peer records A, B and TEST|MARKE|1, the result is A, B. The number grows with each call, so a
// marker from an earlier call cannot end this one. If the marker does not come in time, the test
// is marked as failed and everything received is returned.
std::vector<std::string> TEinsatzEnv::Telegrams(const std::function<void()>& action) {
    TFakeIncidentServer& peer = Peer();
    peer.ClearReceived();
    action();
    // Everything the action queued on the link is written before the marker.
    std::string marker = "TEST|MARKE|" + std::to_string(++FMarker);
    sendtelegramm(marker);
    EXPECT_TRUE(peer.WaitFor([&] {
        auto t = peer.Telegrams();
        return std::find(t.begin(), t.end(), marker) != t.end();
    }));
    auto t = peer.Telegrams();
    t.erase(std::find(t.begin(), t.end(), marker), t.end());
    return t;
}

std::string TEinsatzEnv::Scalar(const std::string& sql) {
    // The qualification is needed: inside the class, plain Scalar would name this method and call
    // itself.
    return test::Scalar(sql);
}

// RETURNING hands back the number from the insert itself, so no second query has to look for the
// new row.
int TEinsatzEnv::NewEinsatz(const std::string& status) {
    auto conn = TestConnection();
    TQuery q(*conn, "INSERT INTO einsaetze (STATUS, EROEFF) VALUES (:status, NOW()) RETURNING EINSATZNUMMER");
    q.ParamByName("status").SetString(status);
    q.Open();
    return q.Field(0).AsInteger();
}

// Leaves einsaetze and the tables of users and functions alone, so incidents and cached logins
// outlast a reset.
void TEinsatzEnv::Reset() {
    TruncateTables({"einsatzabschnitte", "standard_abschnitte", "einsaetze_kommunikation", "syslog_einsaetze",
                    "ressourcen_einsatz", "ea_schaeden", "patienten", "einsatzmittel",
                    "abschnittsverwaltung"});
}

} // namespace vyx::test
