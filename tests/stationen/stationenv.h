#pragma once
// The server of the station tests: started once per binary with the repository's templates (developer
// mode, the telegram link closed so that telegrams are delivered locally), a folder for discharge
// protocols, stations of both kinds (active and ended), their own logins and a command-post login.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/httpclient.h"
#include "support/telegramrecorder.h"
#include "support/testenv.h"

namespace vyx::test {

using TFelder = std::vector<std::pair<std::string, std::string>>;

// The tests write their admissions and discharges on 16.12.2026, and a station sees a patient it
// discharged for one day only: tests that look at a discharged patient stand the server's clock at that
// day's evening (the fixture's TearDown sets it going again).
void UhrAmTestTag();

class TStationEnv {
public:
    static TStationEnv& Get();
    std::string Base() const;
    TTestServer& Server() { return *FServer; }
    TTelegramRecorder& Telegramme() { return *FRecorder; }
    // The folder of [UHS] Protokollpfad.
    std::string ProtokollOrdner() const;
    // Rewrites [UHS] Protokollpfad (read at each discharge); empty leaves the key out.
    void SetProtokollpfad(const std::string& pfad);

    // Logins: "elw" (command post, level default, function ELW), "nord" and "sued" (collection points
    // "UHS Nord" and "UHS Süd"), "halle" and "schule" (care stations "Betreuung Halle" and
    // "Betreuung Schule"). The stations "UHS Alt" (collection point) and "Betreuung Alt" have ended.
    const std::string& Cookie(const std::string& who) const;

    THttpResult Post(const std::string& action, const TFelder& felder, const std::string& who);
    THttpResult Get(const std::string& path, const std::string& who);

private:
    TStationEnv() = default;
    void Start();
    std::unique_ptr<TTestServer> FServer;
    std::unique_ptr<TTelegramRecorder> FRecorder;
    std::vector<std::pair<std::string, std::string>> FCookies;
    std::string FIniBasis;
};

// The first column of the first row as text ("<keine Zeile>" without a row, "<NULL>" for NULL).
std::string Wert(const std::string& sql);
// The error message of an answer (the error page's text in developer mode).
std::string Fehler(const THttpResult& r);
// A refusal (403) whose message the error page does not show a station's login: the log has it.
::testing::AssertionResult Verweigert(const THttpResult& r, const std::string& meldung);

} // namespace vyx::test
