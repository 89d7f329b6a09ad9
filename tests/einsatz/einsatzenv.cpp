/*
 * Runs one server for a whole test binary and sends it form posts and page requests as a logged-in
 * user. The first Get() starts the server, refills the base tables and logs in; later calls hand
 * out the same object with its server and cookie. A request builds its own HTTP client, so the
 * session lives only in the cookie it sends along. Reset() empties working tables and leaves
 * users, functions and incidents alone, which keeps the login usable between tests. At the end of
 * the run a global gtest environment stops the server.
 */
#include "einsatzenv.h"

#include <gtest/gtest.h>

#include "auth/sessions.h"
#include "common/db.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {
class TStopAtEnd : public ::testing::Environment {
public:
    void TearDown() override { TEinsatzEnv::Get().Stop(); }
};
// gtest takes ownership of the registered object and deletes it. The variable exists only so that
// the registration runs during static initialization, ahead of the test run.
[[maybe_unused]] ::testing::Environment* const gStopAtEnd =
    ::testing::AddGlobalTestEnvironment(new TStopAtEnd);
} // namespace

std::string Form(const TFormFields& fields) {
    return FormBody(fields);
}

TEinsatzEnv& TEinsatzEnv::Get() {
    static TEinsatzEnv env;
    // The test is on FServer, not on a first-call flag, so a Get() after Stop() starts and fills
    // everything again.
    if (!env.FServer) {
        env.FServer = std::make_unique<TTestServer>(DefaultIni("[Develop]\nAktiv=1\n[Logging]\nDebug=1"));
        CopyPages(env.FServer->Folder());
        if (!env.FServer->Start()) {
            ADD_FAILURE() << "Server nicht gestartet:\n" << env.FServer->LogText();
            return env;
        }
        TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "einsaetze",
                        "einsatz_freigabe"});
        // The hash is made from user name and password together, so each user needs a separate
        // one. "geheim" must stay the password that Login() sends.
        ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Meier', '" +
            HashPassword("Meier", "geheim") + "', 1, 5, 0), ('Stabler', '" +
            HashPassword("Stabler", "geheim") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
            "('ELW', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1), "
            "('UA Nord', 'abschnitt', NULL, 1);\n"
            "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (5, 'Stab');\n"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert'), (6, 'Erfasst'), "
            "(7, 'Geschlossen')");
        // Logging in needs the user and the function 'ELW', so it comes after the inserts.
        env.FCookie = env.Login("Meier", "ELW");
    }
    return env;
}

std::string TEinsatzEnv::Base() const {
    return "http://127.0.0.1:" + std::to_string(FServer->Port());
}

std::string TEinsatzEnv::Login(const std::string& benutzer, const std::string& funktion) {
    THttpClient http(Base());
    auto r = http.Post("/action/anmelden",
                       Form({{"benutzer", benutzer}, {"passwort", "geheim"}, {"funktion", funktion}}),
                       "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Status, 200) << r.Body;
    return SessionCookie(r);
}

THttpResult TEinsatzEnv::Post(const std::string& action, const TFormFields& fields) {
    return Post(action, fields, FCookie);
}

THttpResult TEinsatzEnv::Post(const std::string& action, const TFormFields& fields,
                              const std::string& cookie) {
    THttpClient http(Base());
    return http.Post("/action/" + action, Form(fields), "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + cookie, "X-Requested-With: XMLHttpRequest"});
}

THttpResult TEinsatzEnv::Get(const std::string& path) {
    THttpClient http(Base());
    return http.Get(path, {"Cookie: vyxweb-Session=" + FCookie});
}

void TEinsatzEnv::Reset() {
    TruncateTables({"einsatzabschnitte", "standard_abschnitte", "einsaetze_kommunikation", "syslog_einsaetze",
                    "ressourcen_einsatz", "ea_schaeden", "patienten", "einsatzmittel",
                    "abschnittsverwaltung"});
}

void TEinsatzEnv::Stop() {
    FServer.reset();
}

std::string Fehler(const THttpResult& r) {
    return ErrorPageText(r);
}

} // namespace vyx::test
