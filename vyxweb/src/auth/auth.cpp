/*
 * Connects the login, session and rights code to the web service. RegisterAuth fills the menu and
 * action tables, lets the session, rights, activity, JWT and OIDC modules register themselves, and
 * last installs the access checks and second-factor helpers in the shared hooks object. The code
 * keeps no state of its own; the registries and the hooks object hold the result.
 */
#include "auth/auth.h"

#include "auth/aktivitaet.h"
#include "auth/anmelden.h"
#include "auth/benutzer.h"
#include "auth/jwtroutes.h"
#include "auth/oidchandler.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "auth/totp.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/menuepunkte.h"

namespace vyx {

namespace {
void RegisterLoginActions() {
    RegisterMenuePunkt({"Konto", "Kennwort ändern", "kennwort", ""});
    RegisterMenuePunkt({"Konto", "Zweiter Faktor", "2fa_password", ""});

    RegisterPreLoginAction(-1, "anmelden",
                           [](TRequestInfo& r, TResponseInfo& p, TSession*) { Anmelden(r, p, nullptr); });
    RegisterPreLoginAction(-1, "anmelden/pruefen",
                           [](TRequestInfo& r, TResponseInfo& p, TSession*) { AnmeldenPruefen(r, p); });
    RegisterPreLoginAction(0, "abmelden",
                           [](TRequestInfo&, TResponseInfo& p, TSession* s) { Abmelden(p, s); });
    RegisterPreLoginAction(0, "2fa_auth", Auth2FA);
    // Logout is entered in both tables, so the same handler answers as a pre-login action and as a
    // regular one.
    RegisterAction("abmelden", [](TRequestInfo&, TResponseInfo& p, TSession* s) { Abmelden(p, s); });
    RegisterAction("2fa_verify", Verify2FA);
    RegisterAction("2fa_setup", Setup2FA);
    RegisterAction("2fa_cansetup", CanSetup2FA);
    RegisterAction("user/changepassword", UserChangePassword);
    RegisterAction("user/canchangepassword", UserCanChangePassword);
}
} // namespace

void RegisterAuth(Tvyxwebservice& service) {
    RegisterLoginActions();
    RegisterSessions(service);
    RegisterRechte(service);
    RegisterAktivitaet(service);
    RegisterJwtRoutes(service);
    RegisterOidc(service);
    // The reference matters: the assignments below must change the shared hooks object, not a
    // copy.
    TAccessHooks& hooks = AccessHooks();
    // This hook takes the session by reference, so the check gets a non-null pointer; the two
    // hooks below pass the pointer on as it comes.
    hooks.CheckRequestAccess = [](TSession& s, TRequestInfo& r) { CheckRequestAccess(&s, r); };
    hooks.CheckAbteilungRequest = [](TSession* s, TRequestInfo& r) { CheckAbteilungRequest(s, r); };
    hooks.CheckActionRight = [](TSession* s, const std::string& action) { CheckActionRight(s, action); };
    hooks.GetMfaTyp = [](const std::string& benutzer) { return GetMfaTyp(benutzer); };
    hooks.GenerateTotpSecret = [] { return GenerateTotpSecret(); };
    hooks.SetMfaToken = [](const std::string& benutzer, const std::string& secret) {
        SetMfaToken(benutzer, secret);
    };
    hooks.DecodeFileToken = [](const std::string& token) { return DecodeFileToken(token); };
    hooks.SessionAdminRechte = [](const TSession* s) { return SessionAdminRechte(s); };
}

} // namespace vyx
