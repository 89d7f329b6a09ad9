// The single sign-on in headless Chromium against the fake provider: one function logs in at once,
// three offer the choice on the login page, none is refused with the server's text.
#include <gtest/gtest.h>

#include "auth/sessions.h"
#include "common/fileutil.h"
#include "support/browsersuite.h"
#include "support/fakeidp.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// The tests share one server, one browser and one provider; SetUp hands each of them a browser
// without cookies, an empty session list and a reset provider.
class OidcBrowser : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Idp = std::make_unique<test::TFakeIdp>();
        if (!Idp->Start()) {
            StartError = "Anmeldedienst nicht gestartet";
            return;
        }
        // The provider has to run first, because its address and CA file go into the server's ini
        // text.
        if (!StartServer(test::DefaultIni(
                "[OIDC]\nAktiv=1\nIssuer=" + Idp->Url() +
                "\nClientID=vyxweb\nClientSecret=geheim\nTLSCABundle=" + Idp->CAFile() + "\n")))
            return;
        Server->Service().IniOptions.OIDC.PublicBaseURL = Base;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        // OIDC_KENNUNG is what the provider's sub is matched with. The links name the users in
        // lower case ('eins' for 'Eins'), so their lookup must ignore case.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, VYXWEB, OIDC_KENNUNG) VALUES ('Eins', 1, 'id-eins'), "
            "('Drei', 1, 'id-drei'), ('Keine', 1, 'id-keine');"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW', '', NULL, 0, '0'), ('Stab', '', NULL, 0, '0'), ('Lage', '', NULL, 0, '0');"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('ELW', 'eins'), ('ELW', "
            "'drei'), "
            "('Stab', 'drei'), ('Lage', 'drei');");
        test::TWebDriverOptions o;
        // The browser does not know the CA of the fake provider and would stop at its certificate;
        // the server has that CA through TLSCABundle.
        o.ExtraArgs = {"--ignore-certificate-errors"};
        StartBrowsers(1, o);
    }
    static void TearDownTestSuite() {
        // The provider is released last, since the server's configuration points at it.
        TBrowserSuite::TearDownTestSuite();
        Idp.reset();
    }
    void SetUp() override {
        TBrowserSuite::SetUp();
        // A skip or fatal failure in the inherited SetUp leaves just that function, so it is asked
        // for here before Driver and Idp are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // WebDriver deletes the cookies of the page that is open, so a page of the server has to
        // be loaded before.
        Driver->Navigate(Base + "/");
        Driver->DeleteAllCookies();
        SessionList().Clear();
        Idp->Reset();
    }
    // The login page's single sign-on button, the provider answering for `sub`.
    void SingleSignOn(const std::string& sub) {
        Idp->Set("{\"claims\":{\"sub\":\"" + sub + "\"}}");
        Driver->Navigate(Base + "/");
        Driver->WaitForVisible("#sso a");
        Driver->Click("#sso a");
    }
    static inline std::unique_ptr<test::TFakeIdp> Idp;
};
} // namespace

TEST_F(OidcBrowser, OneFunctionSeesTheStartPage) {
    SingleSignOn("id-eins");
    EXPECT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
    EXPECT_EQ(Driver->Text("#angabe-funktion"), "ELW");
}

TEST_F(OidcBrowser, ThreeFunctionsChooseOne) {
    SingleSignOn("id-drei");
    Driver->WaitForVisible("#funktion");
    nlohmann::json options =
        Driver->Execute("return Array.from(document.querySelectorAll('#funktion option'), o => o.value);");
    // The list is sorted by name: the rows were inserted as ELW, Stab, Lage.
    EXPECT_EQ(options, nlohmann::json::array({"ELW", "Lage", "Stab"}));
    Driver->Execute("document.querySelector('#funktion').value = 'Stab';");
    Driver->Click("#funktionswahl button[type=submit]");
    EXPECT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
    EXPECT_EQ(Driver->Text("#angabe-funktion"), "Stab");
}

TEST_F(OidcBrowser, NoFunctionIsRefused) {
    SingleSignOn("id-keine");
    std::string text;
    // While the page changes, the body can be null, hence the empty fallback. The last reading
    // stays in text and is printed if the wait ends without a match.
    Driver->WaitFor([&] {
        text = Driver->Execute("return document.body ? document.body.innerText : '';").get<std::string>();
        return text.find("Keine Berechtigung: Für diesen Benutzer ist keine Funktion freigegeben.") !=
               std::string::npos;
    });
    EXPECT_NE(text.find("Keine Berechtigung: Für diesen Benutzer ist keine Funktion freigegeben."),
              std::string::npos)
        << text;
    EXPECT_EQ(SessionList().Count(), 0u);
}
