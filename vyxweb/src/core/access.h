#pragma once
// What the request entry needs of the authentication and template subsystems, as hooks those
// subsystems fill in their Register functions (before the server starts; read-only afterwards).
// Every hook has a safe default: without the authentication subsystem no request is logged in
// beyond what the session's own values say, and no file is served wider than the session-free rules.

#include <functional>
#include <string>

#include "core/request.h"

namespace vyx {

class TSession;

struct TAccessHooks {
    // Department, sector and collection-point checks of a request; raise on refusal. Default: none.
    std::function<void(TSession&, TRequestInfo&)> CheckRequestAccess;
    std::function<void(TSession*, TRequestInfo&)> CheckAbteilungRequest;
    // The right to run an action (login states 1 and 2). Default: refused.
    std::function<void(TSession*, const std::string&)> CheckActionRight;
    std::function<int(const std::string& benutzer)> GetMfaTyp;                               // default 0
    std::function<std::string()> GenerateTotpSecret;                                         // default raises
    std::function<void(const std::string& benutzer, const std::string& secret)> SetMfaToken; // raises
    // The stored path of a file token; default raises "Ungültiger Aufruf: Dateipfad ungültig".
    std::function<std::string(const std::string& token)> DecodeFileToken;
    // The incident number of the unit with that call sign; false when there is none. Default false.
    std::function<bool(const std::string& rufname, int& einsatznummer)> TryGetEinsatzmittel;
    // The configured OIDC callback path. Default: the rule on [OIDC] RedirectPath.
    std::function<bool(const std::string& path)> IsOidcCallbackPath;
    // The admin level of the session's user (raises as the lookup does). Default 0.
    std::function<int(const TSession*)> SessionAdminRechte;
};

// The process-wide hooks; a hook left empty behaves as its default.
TAccessHooks& AccessHooks();
// Restores every default (tests).
void ResetAccessHooks();

// The calls the core makes through the hooks (each uses the hook or its default).
namespace access {
void CheckRequestAccess(TSession& session, TRequestInfo& request);
void CheckAbteilungRequest(TSession* session, TRequestInfo& request);
void CheckActionRight(TSession* session, const std::string& action);
int GetMfaTyp(const std::string& benutzer);
std::string GenerateTotpSecret();
void SetMfaToken(const std::string& benutzer, const std::string& secret);
std::string DecodeFileToken(const std::string& token);
bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer);
bool IsOidcCallbackPath(const std::string& path);
int SessionAdminRechte(const TSession* session);
} // namespace access

// The normalised callback path of a RedirectPath setting ("/oidc/callback" when empty).
std::string ErmittleRedirectPfad(const std::string& redirectPath);

// The file rules: the absolute path must lie, after normalisation and with its links resolved, in the
// program folder's "html/" or "public/"; without a session only files directly in "html" and
// everything in "public"; with the second factor pending only "html/2fa/2fa.html".
void CheckFileAccess(const TSession* session, const std::string& path);
void CheckFileAccessBasic(int loginState, const std::string& path);

// Developer mode is on and the session is logged in with admin level 4 or more: only such a session
// reaches the developer pages and sees full error texts.
bool IsDeveloperSession(const TSession* session);
// The session's admin level ("stufe") is 4 or more; false without a session.
bool IsAdminSession(const TSession* session);

} // namespace vyx
