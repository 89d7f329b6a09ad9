#pragma once
// The server of the wiki markup tests: started once per binary (organisation name set, wiki folder in the
// program folder), and a fake page lookup for the rule tables.

#include <map>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace vyx::test {

inline constexpr const char* kOrganisation = "Feuerwehr Beispielstadt";

TTestServer& WikiServer();
// The wiki folder of the test server.
std::string WikiDir();

// While it lives, GetSQLFieldByParams answers from `pages` (category + "\n" + page name, lower case):
// "1" for a known page, "" otherwise; every call is recorded.
class TFakePageLookup {
public:
    explicit TFakePageLookup(std::vector<std::string> pages);
    ~TFakePageLookup();
    const std::vector<std::string>& Calls() const { return FCalls; }

private:
    std::vector<std::string> FPages;
    std::vector<std::string> FCalls;
};

} // namespace vyx::test
