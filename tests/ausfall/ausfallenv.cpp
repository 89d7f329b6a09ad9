/*
 * Builds the fixture in two layers: the database is created and filled once, on the first call of
 * Db(), while each test starts its own server on it through StartServer. Base and LoginMeier read
 * the port of that server, so they need StartServer first. Rows a test adds stay for the tests
 * after it.
 */
#include "ausfallenv.h"

#include "common/passwordhash.h"
#include "support/login.h"
#include "support/pageserver.h"

namespace vyx::test {

size_t CountText(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Matches do not overlap: "aa" in "aaaa" counts 2. `what` must not be empty, or the search
    // would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TPrivateMariaDB& TAusfallTest::Db() {
    static TPrivateMariaDB* db = [] {
        auto* d = new TPrivateMariaDB();
        std::string error;
        // ADD_FAILURE instead of ASSERT_TRUE, which cannot be used in a lambda that returns a
        // value.
        if (!d->Start(&error)) ADD_FAILURE() << error;
        if (!d->Exec(
                "USE vyxprivat; INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, API_USER, "
                "SYNC_COMMAND, mfa_typ, FORCE_2FA, RESETPASSWORD) VALUES ('Meier', '" +
                    HashPassword("Meier", "geheim") +
                    "', 1, 5, 1, 1, 0, 0, '0');"
                    "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) "
                    "VALUES ('ELW', '', NULL, 1, NULL)",
                &error))
            ADD_FAILURE() << error;
        // stopped with the process
        std::atexit([] { delete db; });
        return d;
    }();
    return *db;
}

void TAusfallTest::SetUp() {
    std::string error;
    // Brings the database back after a test that left it stopped or killed.
    ASSERT_TRUE(Db().Start(&error)) << error;
}

void TAusfallTest::TearDown() {
    Srv.reset();
    // Also reached when a failed assertion ended the test before its own Thaw.
    Db().Thaw();
}

void TAusfallTest::StartServer(const std::string& extraIni) {
    // `extraIni` follows the [API] section, so keys of other sections need their own header, as in
    // "[wiki]\ndir=...".
    Srv = std::make_unique<TTestServer>(DefaultIniFor(Db().Options(), "[API]\nAktiv=1\n" + extraIni));
    Srv->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    CopyPages(Srv->Folder());
    ASSERT_TRUE(Srv->Start()) << Srv->LogText();
}

std::string TAusfallTest::Base() const {
    return "http://127.0.0.1:" + std::to_string(Srv->Port());
}

std::string TAusfallTest::LoginMeier() {
    return Login(Base(), "Meier", "ELW");
}

} // namespace vyx::test
