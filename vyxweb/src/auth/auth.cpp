#include "auth/auth.h"

#include "auth/aktivitaet.h"
#include "auth/benutzer.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "auth/totp.h"
#include "core/access.h"

namespace vyx {

void RegisterAuth(Tvyxwebservice& service) {
    RegisterSessions(service);
    RegisterRechte(service);
    RegisterAktivitaet(service);
    TAccessHooks& hooks = AccessHooks();
    hooks.CheckRequestAccess = [](TSession& s, TRequestInfo& r) { CheckRequestAccess(&s, r); };
    hooks.CheckAbteilungRequest = [](TSession* s, TRequestInfo& r) { CheckAbteilungRequest(s, r); };
    hooks.GetMfaTyp = [](const std::string& benutzer) { return GetMfaTyp(benutzer); };
    hooks.GenerateTotpSecret = [] { return GenerateTotpSecret(); };
    hooks.SetMfaToken = [](const std::string& benutzer, const std::string& secret) {
        SetMfaToken(benutzer, secret);
    };
    hooks.DecodeFileToken = [](const std::string& token) { return DecodeFileToken(token); };
}

} // namespace vyx
