#pragma once
// The server of the incident tests, started once per test binary on the shipped templates and stopped
// at the end of the process, with its users and functions and helpers for requests, telegrams and rows.
// A binary's tests use one of two kinds of it:
//   IncidentServer: a fake incident server on the telegram link (connected and through the
//     configuration exchange before the first test), an error page that shows the message, users
//     "Meier" (function "ELW", level default) and "Stab1" ("Stab", department "Stab"), function
//     "Abschnitt Nord".
//   DeveloperMode: the telegram link closed, developer mode and the debug log (error pages carry the
//     message), users "Meier" (admin level 5, logged in as "ELW" at the start) and "Stabler", functions
//     "ELW", "Stab" and "UA Nord", incidents 5 (released to "Stab"), 6 and 7 (closed).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/scalar.h"
#include "support/testenv.h"

namespace vyx::test {

using TFormFields = std::vector<std::pair<std::string, std::string>>;

// The fields as an application/x-www-form-urlencoded body.
std::string Form(const TFormFields& fields);
// The message of an error page ("" when there is none), entities decoded.
std::string Fehler(const THttpResult& r);

enum class TEinsatzEnvKind { IncidentServer, DeveloperMode };

class TEinsatzEnv {
public:
    // Started on first use in the kind asked for; a binary uses one kind (another raises).
    static TEinsatzEnv& Get(TEinsatzEnvKind kind = TEinsatzEnvKind::IncidentServer);
    // Files a test binary adds to the program folder before the server starts (set before Get).
    static void SetBeforeStart(std::function<void(TTestProgramFolder&)> prepare);
    // Stops the server (also done at the end of the tests or of the process); Get starts it anew.
    static void Stop();
    ~TEinsatzEnv();

    std::string Base() const;
    TTestServer& Server() { return *FServer; }
    TFakeIncidentServer& Peer(); // the fake incident server (IncidentServer only)

    // Logs in over HTTP (password "geheim"); returns the session cookie.
    std::string Login(const std::string& user, const std::string& funktion);
    // Cookies of "Meier" in "ELW" and of the department user "Stab1" in "Stab" (logged in on first use).
    const std::string& Meier();
    const std::string& Abteilung();
    const std::string& Cookie() { return Meier(); }

    // POST of form fields to a path with the session.
    THttpResult Post(const std::string& path, const TFormFields& fields, const std::string& cookie);
    THttpResult PostRaw(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::string& cookie);
    // An action (/action/<action>) posted as a page's script posts it, with Meier's session or another.
    THttpResult Action(const std::string& action, const TFormFields& fields);
    THttpResult Action(const std::string& action, const TFormFields& fields, const std::string& cookie);
    THttpResult Get(const std::string& path, const std::string& cookie);
    THttpResult Get(const std::string& path) { return Get(path, Meier()); }

    // The telegrams the incident server got from the action, in order (IncidentServer only).
    std::vector<std::string> Telegrams(const std::function<void()>& action);

    // The first column of the first row, "<keine Zeile>" without a row, "<NULL>" for NULL.
    static std::string Scalar(const std::string& sql);
    // A new incident in the given status, straight into the table; returns its number.
    static int NewEinsatz(const std::string& status = "Erfasst");
    // Empties the tables of sectors, resources, damages, patients, units and the incident log.
    static void Reset();

private:
    explicit TEinsatzEnv(TEinsatzEnvKind kind);
    void StartWithIncidentServer();
    void StartInDeveloperMode();

    TEinsatzEnvKind FKind;
    std::unique_ptr<TFakeIncidentServer> FPeer;
    std::unique_ptr<TTestServer> FServer;
    std::string FMeier, FAbteilung;
    int FMarker = 0;
};

} // namespace vyx::test
