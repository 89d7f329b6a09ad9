#pragma once
// The server of the incident tests: started once per binary with the repository's templates, a logged-in
// staff user (developer mode, so error pages carry the message), and helpers to post actions.

#include <string>
#include <utility>
#include <vector>

#include "support/httpclient.h"
#include "support/scalar.h"
#include "support/testenv.h"

namespace vyx::test {

using TFormFields = std::vector<std::pair<std::string, std::string>>;

std::string Form(const TFormFields& fields);

class TEinsatzEnv {
public:
    // Starts the server on first use; incidents 5 and 6 open, 7 closed.
    static TEinsatzEnv& Get();
    TTestServer& Server() { return *FServer; }
    std::string Base() const;
    // Session cookies: a staff user of level "default" (admin level 5) and a department user of "Stab".
    const std::string& Cookie() const { return FCookie; }
    std::string Login(const std::string& benutzer, const std::string& funktion);

    THttpResult Post(const std::string& action, const TFormFields& fields);
    THttpResult Post(const std::string& action, const TFormFields& fields, const std::string& cookie);
    THttpResult Get(const std::string& path);
    // Empties the tables of sectors, resources, damages, patients, units and the incident log.
    void Reset();
    void Stop();

private:
    TEinsatzEnv() = default;
    std::unique_ptr<TTestServer> FServer;
    std::string FCookie;
};

// The message of an error page ("" when there is none), entities decoded.
std::string Fehler(const THttpResult& r);

} // namespace vyx::test
