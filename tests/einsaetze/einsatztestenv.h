#pragma once
// The server of the incident tests: the shipped templates, a fake incident server on the telegram link,
// users of the default and the department level, and helpers for requests, telegrams and rows.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/testenv.h"

namespace vyx::test {

class TEinsatzEnv {
public:
    static TEinsatzEnv& Get(); // started on first use, stopped at the end of the process
    // Files a test binary adds to the program folder before the server starts (set before Get).
    static void SetBeforeStart(std::function<void(TTestProgramFolder&)> prepare);
    std::string Base() const;
    TTestServer& Server() { return *FServer; }
    TFakeIncidentServer& Peer() { return *FPeer; }

    // Logs in over HTTP (password "geheim"); returns the session cookie.
    std::string Login(const std::string& user, const std::string& funktion);
    // Cookies of the default user "Meier" (function "ELW") and the department user "Stab1" ("Stab").
    const std::string& Meier();
    const std::string& Abteilung();

    // POST of form fields to a path with the session.
    THttpResult Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& cookie);
    THttpResult PostRaw(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::string& cookie);
    THttpResult Get(const std::string& path, const std::string& cookie);

    // The telegrams the incident server got from the action, in order.
    std::vector<std::string> Telegrams(const std::function<void()>& action);

    // The first column of the first row, "<keine Zeile>" without a row, "<NULL>" for NULL.
    static std::string Scalar(const std::string& sql);
    // A new incident in the given status, straight into the table; returns its number.
    static int NewEinsatz(const std::string& status = "Erfasst");

private:
    TEinsatzEnv();
    std::unique_ptr<TFakeIncidentServer> FPeer;
    std::unique_ptr<TTestServer> FServer;
    std::string FMeier, FAbteilung;
    int FMarker = 0;
};

} // namespace vyx::test
