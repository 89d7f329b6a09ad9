/*
 * Starts one server for the whole test binary on first use, fills its user tables, logs each test
 * user in over HTTP and keeps the session cookies, which the request helpers then send by user
 * name. Get() without arguments builds the environment, and a global gtest environment deletes it
 * after the last test. Server, database and sessions are shared, so a changed row or session value
 * stays for later tests unless it is reset.
 */
#include "modulenv.h"

#include <gtest/gtest.h>

#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {
class TStopAtEnd : public ::testing::Environment {
public:
    void TearDown() override;
};
TModulEnv* gEnv = nullptr;
void TStopAtEnd::TearDown() {
    delete gEnv;
    gEnv = nullptr;
}
// Registering during static initialisation puts TearDown after the last test; gtest owns the
// registered object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const gStop = ::testing::AddGlobalTestEnvironment(new TStopAtEnd);

struct TBenutzer {
    const char* Name;
    int Stufe;
    const char* Funktion;
};
// Funktion has to name a row that Start inserts into lf_funktionen, since that row carries the
// user level: "nord" and "null" both have Stufe 0 but log in with different levels.
const TBenutzer kBenutzer[] = {{"admin", 5, "ELW"},
                               {"vier", 4, "ELW"},
                               {"drei", 3, "ELW"},
                               {"null", 0, "ELW"},
                               {"nord", 0, "Abschnitt Nord"},
                               {"lagedienst", 0, "Lagedienst"}};
} // namespace

TModulEnv& TModulEnv::Get() {
    if (!gEnv) {
        gEnv = new TModulEnv();
        // The pointer is already set here, so a failed start is reported once and not repeated by
        // later calls.
        gEnv->Start();
    }
    return *gEnv;
}

void TModulEnv::Start() {
    FServer = std::make_unique<TTestServer>(DefaultIni("[Develop]\nAktiv=1"));
    CopyPages(FServer->Folder());
    if (!FServer->Start()) {
        ADD_FAILURE() << "Server nicht gestartet:\n" << FServer->LogText();
        return;
    }
    FRecorder = std::make_unique<TTelegramRecorder>();
    TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
    std::string users;
    for (const auto& b : kBenutzer) {
        if (!users.empty()) users += ", ";
        users += "('" + std::string(b.Name) + "', '" + HashPassword(b.Name, "geheim") + "', 1, " +
                 std::to_string(b.Stufe) + ", 0)";
    }
    ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES " + users +
        ";\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', 'default', "
        "NULL, 1), ('Abschnitt Nord', 'abschnitt', NULL, 1), ('Lagedienst', 'abschnitt', NULL, 1)");
    // The logins go through the running server and need the rows of both inserts, so they come
    // last.
    for (const auto& b : kBenutzer) FCookies[b.Name] = Login(Base(), b.Name, b.Funktion);
}

std::string TModulEnv::Base() const {
    return "http://127.0.0.1:" + std::to_string(FServer->Port());
}

const std::string& TModulEnv::Cookie(const std::string& who) {
    // An unknown name gives an empty cookie and adds an empty entry to the map.
    return FCookies[who];
}

void TModulEnv::SetSessionValue(const std::string& who, const std::string& name, const std::string& value) {
    auto s = SessionList().Find(Cookie(who), "127.0.0.1");
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(s) << who;
    s->SetValue(name, value);
}

THttpResult TModulEnv::Post(const std::string& action, const TFelder& felder, const std::string& who) {
    THttpClient http(Base());
    return http.Post("/action/" + action, FormBody(felder), "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + Cookie(who)});
}

THttpResult TModulEnv::Get(const std::string& path, const std::string& who,
                           const std::vector<std::string>& headers) {
    THttpClient http(Base());
    std::vector<std::string> h = headers;
    // An empty name sends no cookie at all, which is how tests ask without a login.
    if (!who.empty()) h.push_back("Cookie: vyxweb-Session=" + Cookie(who));
    return http.Get(path, h);
}

std::vector<std::string> TModulEnv::PostTelegrams(const std::string& action, const TFelder& felder,
                                                  const std::string& who) {
    // Drops the telegrams of earlier requests, so that the result holds only those of this one.
    FRecorder->Clear();
    auto r = Post(action, felder, who);
    EXPECT_LT(r.Status, 400) << action << ": " << r.Body;
    return FRecorder->Telegrams();
}

std::string Wert(const std::string& sql) {
    return Scalar(sql);
}

} // namespace vyx::test
