/*
 * Keeps the table of action handlers and sends each /action request to one of them. Registration
 * fills two maps under one lock: one for logged-in sessions, one keyed by login state for the
 * steps before that. HandleAction takes the name from the path, reads the login state and picks
 * the map; for logged-in sessions it checks the action right before it parses an upload or looks
 * up the handler. Names are lower-cased both on registration and on lookup, so the two must keep
 * using the same function.
 */
#include "core/actions.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "common/textutil.h"
#include "core/access.h"
#include "core/requestfiles.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/session.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// A name can hold both kinds of handler; HandleAction then prefers Upload.
struct TEntry {
    TActionHandler Plain;
    TUploadActionHandler Upload;
};

std::mutex gLock;
std::map<std::string, TEntry> gHandlers;                    // lower-case name, the logged-in states
std::map<std::pair<int, std::string>, TActionHandler> gPre; // (login state, name)

[[noreturn]] void Unknown(const std::string& name) {
    throw std::runtime_error("Ungültiger Aufruf \"" + name + "\"");
}
} // namespace

bool IsKnownActionName(const std::string& name) {
    std::lock_guard<std::mutex> l(gLock);
    return gHandlers.count(Utf8LowerCase(name)) > 0;
}

std::vector<std::string> RegisteredActionNames() {
    std::lock_guard<std::mutex> l(gLock);
    std::vector<std::string> names;
    // Skips entries whose handlers are both empty, which IsKnownActionName still counts as known.
    for (auto& [name, entry] : gHandlers)
        if (entry.Plain || entry.Upload) names.push_back(name);
    return names;
}

void RegisterAction(const std::string& name, TActionHandler handler) {
    if (name.empty()) throw std::logic_error("Aktion ohne Namen");
    std::lock_guard<std::mutex> l(gLock);
    // Sets only the plain handler: registering the name again replaces it, and an upload handler
    // under the same name stays.
    gHandlers[Utf8LowerCase(name)].Plain = std::move(handler);
}

void RegisterUploadAction(const std::string& name, TUploadActionHandler handler) {
    if (name.empty()) throw std::logic_error("Aktion ohne Namen");
    std::lock_guard<std::mutex> l(gLock);
    gHandlers[Utf8LowerCase(name)].Upload = std::move(handler);
}

void RegisterPreLoginAction(int loginState, const std::string& name, TActionHandler handler) {
    std::lock_guard<std::mutex> l(gLock);
    gPre[{loginState, Utf8LowerCase(name)}] = std::move(handler);
}

void ClearActions() {
    std::lock_guard<std::mutex> l(gLock);
    gHandlers.clear();
    gPre.clear();
}

void HandleAction(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!StartsStr("/action", request.Document))
        throw std::runtime_error("Action Handler wurde fälschlicherweise aufgerufen");
    // "/action/anmelden" is the one path that may come with another method;
    // "/action/anmelden/pruefen" needs POST like the rest.
    if (!SameText(request.Document, "/action/anmelden") && !SameText(request.Command, "POST"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    // "/action/2FA_Auth" becomes "2fa_auth". A path such as "/actionx" passes the prefix test but
    // keeps its full text as the name, so it matches no ordinary entry.
    std::string name = Utf8LowerCase(ReplaceFirstText(request.Document, "/action/", ""));
    int state = GetLoginState(session);
    // The pointer outlives the lock: map entries do not move when others are added, but
    // ClearActions destroys them, so it must not run while requests are served.
    auto pre = [&](int s) -> const TActionHandler* {
        std::lock_guard<std::mutex> l(gLock);
        auto it = gPre.find({s, name});
        return it == gPre.end() ? nullptr : &it->second;
    };
    if (state == -1) {
        // Names are checked against a fixed list before the map, so registering another name for
        // state -1 does not make it reachable.
        if (name != "anmelden" && name != "anmelden/pruefen")
            Refuse("Keine Berechtigung: Benutzer ist nicht angemeldet");
        const TActionHandler* h = pre(-1);
        if (!h) Unknown(name);
        (*h)(request, response, session);
    } else if (state == 0) {
        const TActionHandler* h = (name == "abmelden" || name == "2fa_auth") ? pre(0) : nullptr;
        if (!h) Unknown(name);
        (*h)(request, response, session);
    } else {
        // Comes before the parse, so a refused action costs no upload processing.
        access::CheckActionRight(session, name);
        std::vector<std::string> streams, names;
        if (ContainsText(request.ContentType(), "multipart/form-data")) {
            ParseMultipartUpload(request, streams, names);
            // Runs after the parse, so that the hook judges the request as the parse left it.
            access::CheckRequestAccess(*session, request);
        }
        if (name == "anmelden" || name == "anmelden/pruefen") {
            // Already logged in: there is nothing to sign in to, so the browser goes to the start
            // page.
            response.Redirect("/");
        } else {
            // Copied under the lock and called outside it, so a slow handler does not block other
            // requests and may itself use the registry.
            TEntry entry;
            {
                std::lock_guard<std::mutex> l(gLock);
                auto it = gHandlers.find(name);
                if (it != gHandlers.end()) entry = it->second;
            }
            if (entry.Upload)
                entry.Upload(request, response, session, streams, names);
            else if (entry.Plain)
                entry.Plain(request, response, session);
            else
                Unknown(name);
        }
    }
    // Only a default: a type set by the handler stays, and a handler that raises never gets here.
    if (response.ContentType.empty()) response.ContentType = "text/plain; charset=utf-8";
}

void RegisterActions(Tvyxwebservice& service) {
    (void)service;
    RegisterRoute({"action", PathStarts("/action"), HandleAction});
}

} // namespace vyx
