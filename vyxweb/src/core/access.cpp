/*
 * Decides what a session may reach: requests and actions through replaceable hooks, files through
 * fixed path rules. The functions in the access namespace forward to one process-wide hook table
 * and fall back to a default when a hook is empty. CheckFileAccess applies the path rules for the
 * login state first and then a stricter rule for station levels. The checks return normally when
 * access is granted and raise when it is not, so a caller must not catch and ignore them.
 */
#include "core/access.h"

#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/pathcheck.h"
#include "core/service.h"
#include "core/session.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Read without a lock by the functions below, so it has to be filled before request threads run.
TAccessHooks gHooks;
} // namespace

TAccessHooks& AccessHooks() {
    return gHooks;
}

void ResetAccessHooks() {
    gHooks = TAccessHooks();
}

namespace access {

void CheckRequestAccess(TSession& session, TRequestInfo& request) {
    if (gHooks.CheckRequestAccess) gHooks.CheckRequestAccess(session, request);
}

void CheckAbteilungRequest(TSession* session, TRequestInfo& request) {
    if (gHooks.CheckAbteilungRequest) gHooks.CheckAbteilungRequest(session, request);
}

// Unlike the two checks above, an empty hook refuses here: an action needs an explicit grant.
void CheckActionRight(TSession* session, const std::string& action) {
    if (!gHooks.CheckActionRight)
        Refuse("Keine Berechtigung: Aktion \"" + action + "\" ist nicht freigegeben");
    gHooks.CheckActionRight(session, action);
}

int GetMfaTyp(const std::string& benutzer) {
    return gHooks.GetMfaTyp ? gHooks.GetMfaTyp(benutzer) : 0;
}

std::string GenerateTotpSecret() {
    if (!gHooks.GenerateTotpSecret) throw std::runtime_error("Der zweite Faktor ist nicht eingerichtet.");
    return gHooks.GenerateTotpSecret();
}

void SetMfaToken(const std::string& benutzer, const std::string& secret) {
    if (!gHooks.SetMfaToken) throw std::runtime_error("Der zweite Faktor ist nicht eingerichtet.");
    gHooks.SetMfaToken(benutzer, secret);
}

std::string DecodeFileToken(const std::string& token) {
    if (!gHooks.DecodeFileToken) throw std::runtime_error("Ungültiger Aufruf: Dateipfad ungültig");
    return gHooks.DecodeFileToken(token);
}

bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer) {
    // Cleared first, so the caller reads 0 and no stale number when no hook is set.
    einsatznummer = 0;
    return gHooks.TryGetEinsatzmittel ? gHooks.TryGetEinsatzmittel(rufname, einsatznummer) : false;
}

int SessionAdminRechte(const TSession* session) {
    return gHooks.SessionAdminRechte ? gHooks.SessionAdminRechte(session) : 0;
}

} // namespace access

void CheckFileAccess(const TSession* session, const std::string& path) {
    CheckFileAccessBasic(GetLoginState(session), path);
    // A station's login knows only its own pages: any other page is refused, not reported missing.
    const std::string level = LoginContext(session).Userlevel;
    // Only missing files below html/ are affected; an existing page, or a missing file in public/,
    // passes on the basic rules alone.
    if ((SameText(level, "uhs") || SameText(level, "betreuung")) &&
        StartsStr(ProgramFolder() + "html/", NormalizePath(path)) && !FileExists(path))
        throw std::runtime_error("User hat keine Berechtigung diese Datei zu öffen: \"" + path + "\"");
}

// Two errors are used: "invalid" for malformed paths and those leading out of the program folder,
// "refused" for places inside it that this login state may not read. The order of the steps
// decides which one the caller sees.
void CheckFileAccessBasic(int loginState, const std::string& path) {
    const std::string invalid = "Ungültiger Aufruf: \"" + path + "\"";
    const std::string refused = "User hat keine Berechtigung diese Datei zu öffen: \"" + path + "\"";
    // 1. No relative parts ("./" also catches "../"), no backslash forms.
    if (path.find("./") != std::string::npos || path.find(".\\") != std::string::npos ||
        path.find('\\') != std::string::npos || EndsStr("/.", path) || EndsStr("/..", path))
        throw std::runtime_error(invalid);
    // 2. Inside the program folder, after normalisation and with links resolved.
    const std::string& P = ProgramFolder();
    const std::string base = ExcludeTrailingSlash(P);
    std::string full = NormalizePath(path);
    // P ends in a slash, so with P "/srv/vyx/" a sibling such as "/srv/vyx2/html/a.html" does not
    // match.
    if (!StartsStr(P, full)) throw std::runtime_error(invalid);
    std::string rel = full.substr(P.size());
    bool html = StartsStr("html/", rel), pub = StartsStr("public/", rel);
    // One resolution of the links decides both: inside the program folder, and inside html or public.
    if (!html && !pub) {
        if (!LiesInside(full, base)) throw std::runtime_error(invalid);
        // 3. Below "html/" or "public/" only.
        throw std::runtime_error(refused);
    }
    if (!LiesInside(full, P + (html ? "html" : "public"))) {
        // A link below html/ that leads elsewhere in the program folder is refused; one that leads
        // out of it is invalid.
        if (!LiesInside(full, base)) throw std::runtime_error(invalid);
        throw std::runtime_error(refused);
    }
    // 4. Without a session: files directly in "html", and "public".
    if (loginState == -1) {
        // The search starts at 5, just behind "html/": "html/a.html" has no further slash and
        // passes, "html/uhs/a.html" has one at index 8 and is refused.
        if (html && rel.find('/', 5) != std::string::npos) throw std::runtime_error(refused);
        return;
    }
    // 5. Second factor pending: only its page.
    if (loginState == 0) {
        // Files in public/ are refused in this state too, although state -1 may read them.
        if (!SameText(rel, "html/2fa/2fa.html")) throw std::runtime_error(refused);
        return;
    }
}

// Blanks and outer slashes do not matter: " /sso/cb// " becomes "/sso/cb", while "/" and "" both
// give the default.
std::string ErmittleRedirectPfad(const std::string& redirectPath) {
    std::string p = Trim(redirectPath);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return "/oidc/callback";
    return "/" + p;
}

namespace access {
bool IsOidcCallbackPath(const std::string& path) {
    if (gHooks.IsOidcCallbackPath) return gHooks.IsOidcCallbackPath(path);
    // Before the service object exists the setting counts as empty, which leads to the default
    // path.
    std::string configured = vyxwebservice ? vyxwebservice->IniOptions.OIDC.RedirectPath : std::string();
    return SameText(Trim(path), ErmittleRedirectPfad(configured));
}

} // namespace access

bool IsDeveloperSession(const TSession* session) {
    // Needs login state 1 exactly; state 2 does not qualify, whatever the admin level.
    return vyxwebservice && vyxwebservice->IniOptions.Develop.Active && GetLoginState(session) == 1 &&
           IsAdminSession(session);
}

bool IsAdminSession(const TSession* session) {
    // The level is stored as text; an empty or non-numeric value counts as 0 and so is no admin.
    return session && StrToIntDef(session->Context().Stufe, 0) >= 4;
}

} // namespace vyx
