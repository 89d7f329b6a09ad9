#pragma once
// What the tests of failing parts share: one MariaDB of the binary's own (stopped, killed and frozen by
// the tests, never test.sh's shared server), a user who logs in, and the server on it.

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "support/privatedb.h"
#include "support/testenv.h"

namespace vyx::test {

inline const std::string kDatenbankText =
    "Die Datenbank ist zurzeit nicht erreichbar. Bitte versuchen Sie es gleich noch einmal.";

// Occurrences of a text.
size_t CountText(const std::string& text, const std::string& what);

class TAusfallTest : public ::testing::Test {
protected:
    // The database of the binary: made at the first test, running at the start of every test.
    static TPrivateMariaDB& Db();
    void SetUp() override;
    void TearDown() override;
    // The server on the binary's database with the API on (`extraIni` appended to vyxweb.ini).
    void StartServer(const std::string& extraIni = std::string());
    std::string Base() const;
    // The session cookie of "Meier" (administrator) in function "ELW".
    std::string LoginMeier();

    std::unique_ptr<TTestServer> Srv;
};

} // namespace vyx::test
