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
    // -1 no session, 0 second factor pending, 2 forced password change or second-factor setup,
    // 1 logged in. Default: UserlevelToLoginState of the session's "userlevel".
    std::function<int(const TSession*)> GetLoginState;
    // Department, sector and collection-point checks of a request; raise on refusal. Default: none.
    std::function<void(TSession&, TRequestInfo&)> CheckRequestAccess;
    std::function<void(TSession*, TRequestInfo&)> CheckAbteilungRequest;
    // Raises when the session may not open the absolute file path. Default: CheckFileAccessBasic.
    std::function<void(TSession*, const std::string&)> CheckFileAccess;
    // Second-factor page guard of the page route. Defaults: the rules on the session values.
    std::function<bool(const std::string& path, bool hasOwnPassword)> Is2faPageBlocked;
    std::function<bool(const TSession*)> HasOwnPassword;
    std::function<int(const std::string& benutzer)> GetMfaTyp;                               // default 0
    std::function<std::string()> GenerateTotpSecret;                                         // default raises
    std::function<void(const std::string& benutzer, const std::string& secret)> SetMfaToken; // raises
    // The stored path of a file token; default raises "Ungültiger Aufruf: Dateipfad ungültig".
    std::function<std::string(const std::string& token)> DecodeFileToken;
    // The incident number of the unit with that call sign; false when there is none. Default false.
    std::function<bool(const std::string& rufname, int& einsatznummer)> TryGetEinsatzmittel;
    // The finished page of a served file. Default: the file's bytes.
    std::function<std::string(const std::string& file, TRequestInfo&, TSession*)> RenderPage;
    // The configured OIDC callback path. Default: the rule on [OIDC] RedirectPath.
    std::function<bool(const std::string& path)> IsOidcCallbackPath;
};

// The process-wide hooks; a hook left empty behaves as its default.
TAccessHooks& AccessHooks();
// Restores every default (tests).
void ResetAccessHooks();

// The calls the core makes (each uses the hook or its default).
int GetLoginState(const TSession* session);
int UserlevelToLoginState(const std::string& userlevel);
void CheckRequestAccess(TSession& session, TRequestInfo& request);
void CheckAbteilungRequest(TSession* session, TRequestInfo& request);
void CheckFileAccess(TSession* session, const std::string& path);
bool Is2faPageBlocked(const std::string& path, bool hasOwnPassword);
bool HasOwnPassword(const TSession* session);
int GetMfaTyp(const std::string& benutzer);
std::string GenerateTotpSecret();
void SetMfaToken(const std::string& benutzer, const std::string& secret);
std::string DecodeFileToken(const std::string& token);
bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer);
std::string RenderPage(const std::string& file, TRequestInfo& request, TSession* session);
bool IsOidcCallbackPath(const std::string& path);
// The normalised callback path of a RedirectPath setting ("/oidc/callback" when empty).
std::string ErmittleRedirectPfad(const std::string& redirectPath);

// The file rules by login state: the path must lie, after normalisation and with its links
// resolved, in the program folder's "html/" or "public/"; without a session only files directly in
// "html" and everything in "public"; with the second factor pending only "html/2fa/2fa.html".
void CheckFileAccessBasic(int loginState, const std::string& path);

} // namespace vyx
