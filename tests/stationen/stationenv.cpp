/*
 * Runs one test server for the whole binary and lets tests send requests to it under a named
 * login. The first call of the static Get() builds the environment through Start(): pages and ini
 * first, then the server, then the database rows, and the logins last, because each login needs
 * its row. The session cookies gathered there are looked up by name in Cookie() and sent along by
 * Post() and the other Get(). The environment stays in gEnv until gtest's global teardown deletes
 * it.
 */
#include "stationenv.h"

#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/sysformat.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

void UhrAmTestTag() {
    // Fixed at 20:00, so a discharge at 11:30 that day is eight and a half hours old and still
    // within the station's day.
    SetNowProvider([] { return EncodeDateTime(2026, 12, 16, 20, 0); });
}

namespace {
TStationEnv* gEnv = nullptr;
// gtest calls TearDown after the last test, so the server ends before static objects are
// destroyed.
class TStopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        delete gEnv;
        gEnv = nullptr;
    }
};
// Registered during static initialisation, before the tests run; gtest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const gStop = ::testing::AddGlobalTestEnvironment(new TStopAtEnd);

struct TStation {
    const char* Login;
    const char* Name;
    int Typ;
    bool Aktiv;
};
const TStation kStationen[] = {{"nord", "UHS Nord", 0, true},
                               {"sued", "UHS Süd", 0, true},
                               {"alt", "UHS Alt", 0, false},
                               {"halle", "Betreuung Halle", 1, true},
                               {"schule", "Betreuung Schule", 1, true},
                               {"altbetr", "Betreuung Alt", 1, false}};
} // namespace

TStationEnv& TStationEnv::Get() {
    // gEnv is set before Start() runs, so a failed start is not tried again by the next test.
    if (!gEnv) {
        gEnv = new TStationEnv();
        gEnv->Start();
    }
    return *gEnv;
}

void TStationEnv::Start() {
    // Kept without the [UHS] section, so that SetProtokollpfad can build the whole file anew from
    // it each time.
    FIniBasis = DefaultIni("[Develop]\nAktiv=1");
    FServer = std::make_unique<TTestServer>(FIniBasis);
    CopyPages(FServer->Folder());
    ForceDirectories(ProtokollOrdner());
    SetProtokollpfad(ProtokollOrdner());
    if (!FServer->Start()) {
        ADD_FAILURE() << "Server nicht gestartet:\n" << FServer->LogText();
        return;
    }
    FRecorder = std::make_unique<TTelegramRecorder>();
    TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs"});
    ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('elw', '" +
        HashPassword("elw", "geheim") +
        "', 1, 5, 0);\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', 'default', "
        "NULL, 1)");
    for (const auto& s : kStationen) {
        // An active station runs from yesterday for 30 days more; an ended one stopped yesterday.
        // The password is "stelle-" plus the login, such as "stelle-nord".
        ExecScript(
            std::string("INSERT INTO uhs (BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE, ORT, ORTSTEIL, "
                        "STRASSE, HAUSNUMMER, OBJEKTNAME, KOORDX, KOORDY) VALUES ('") +
            s.Name + "', " + std::to_string(s.Typ) + ", '" + s.Login + "', 'stelle-" + s.Login + "', " +
            (s.Aktiv ? "NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 30 DAY"
                     : "NOW() - INTERVAL 30 DAY, NOW() - INTERVAL 1 DAY") +
            ", 'Musterstadt', 'Mitte', 'Festplatz', '1', '" + s.Name + "', 8.5, 50.1)");
    }
    FCookies.emplace_back("elw", Login(Base(), "elw", "ELW"));
    for (const auto& s : kStationen) {
        // Ended stations get no cookie, so Cookie("alt") reports a test failure.
        if (!s.Aktiv) continue;
        const std::string id = Wert(std::string("SELECT ID FROM uhs WHERE LOGIN = '") + s.Login + "'");
        // The function name carries the station's database id: with id 4, a station of Typ 1 logs
        // in as "*BETREUUNG*4".
        FCookies.emplace_back(s.Login, Login(Base(), s.Login, (s.Typ == 1 ? "*BETREUUNG*" : "*UHS*") + id,
                                             std::string("stelle-") + s.Login));
    }
}

std::string TStationEnv::Base() const {
    return "http://127.0.0.1:" + std::to_string(FServer->Port());
}

std::string TStationEnv::ProtokollOrdner() const {
    return FServer->Folder().File("protokolle");
}

void TStationEnv::SetProtokollpfad(const std::string& pfad) {
    FServer->Folder().Write("vyxweb.ini",
                            pfad.empty() ? FIniBasis : FIniBasis + "\n[UHS]\nProtokollpfad=" + pfad + "\n");
}

const std::string& TStationEnv::Cookie(const std::string& who) const {
    for (const auto& [name, cookie] : FCookies)
        if (name == who) return cookie;
    // Static, because the function returns a reference that must outlive the call.
    static const std::string none;
    ADD_FAILURE() << "keine Anmeldung " << who;
    return none;
}

THttpResult TStationEnv::Post(const std::string& action, const TFelder& felder, const std::string& who) {
    THttpClient http(Base());
    return http.Post("/action/" + action, FormBody(felder), "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + Cookie(who)});
}

THttpResult TStationEnv::Get(const std::string& path, const std::string& who) {
    THttpClient http(Base());
    return http.Get(path, {"Cookie: vyxweb-Session=" + Cookie(who)});
}

std::string Wert(const std::string& sql) {
    return Scalar(sql);
}

std::string Fehler(const THttpResult& r) {
    std::string t = ErrorPageText(r);
    return t.empty() ? r.Body : t;
}

::testing::AssertionResult Verweigert(const THttpResult& r, const std::string& meldung) {
    // The status comes first, so that a wrong answer is reported with its own error text.
    if (r.Status != 403) return ::testing::AssertionFailure() << "Status " << r.Status << ": " << Fehler(r);
    const std::string log = TStationEnv::Get().Server().LogText();
    if (log.find(meldung) == std::string::npos)
        return ::testing::AssertionFailure() << "nicht im Log: " << meldung;
    return ::testing::AssertionSuccess();
}

} // namespace vyx::test
