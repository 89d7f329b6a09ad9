#pragma once
// The server of the module tests: started once per binary with the repository's templates (developer
// mode, the telegram link closed so that telegrams are delivered locally), users of several admin levels
// logged in over HTTP, and helpers for actions, rows and telegrams.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/httpclient.h"
#include "support/telegramrecorder.h"
#include "support/testenv.h"

namespace vyx::test {

using TFelder = std::vector<std::pair<std::string, std::string>>;

class TModulEnv {
public:
    static TModulEnv& Get();
    std::string Base() const;
    TTestServer& Server() { return *FServer; }
    TTelegramRecorder& Telegramme() { return *FRecorder; }

    // Sessions: "admin" (level default, admin level 5, function ELW), "vier" (4), "drei" (3), "null" (0),
    // "nord" (level abschnitt, function "Abschnitt Nord", 0), "lagedienst" (level abschnitt, function
    // "Lagedienst", 0).
    const std::string& Cookie(const std::string& who);

    // Sets a value of a logged-in session (such as the selected situation "lageid").
    void SetSessionValue(const std::string& who, const std::string& name, const std::string& value);

    THttpResult Post(const std::string& action, const TFelder& felder, const std::string& who = "admin");
    THttpResult Get(const std::string& path, const std::string& who = "admin",
                    const std::vector<std::string>& headers = {});
    // The telegrams sent while the request ran.
    std::vector<std::string> PostTelegrams(const std::string& action, const TFelder& felder,
                                           const std::string& who = "admin");

private:
    TModulEnv() = default;
    void Start();
    std::unique_ptr<TTestServer> FServer;
    std::unique_ptr<TTelegramRecorder> FRecorder;
    std::map<std::string, std::string> FCookies;
};

// The first column of the first row as text ("<keine Zeile>" without a row, "<NULL>" for NULL).
std::string Wert(const std::string& sql);

} // namespace vyx::test
