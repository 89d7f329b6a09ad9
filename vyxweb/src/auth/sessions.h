#pragma once
// The session list: login sessions keyed by id and address, their time-out, destruction, the count
// per department and the session administration route.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

class Tvyxwebservice;

// The name a session has in lists and logs: the first 16 hex characters of the SHA-256 of its id.
std::string SessionHandle(const std::string& sessionId);

class TSessionList {
public:
    // Idle time-out in minutes (the service start sets it from [Session] Expire).
    void SetExpireMinutes(int minutes);
    int ExpireMinutes() const;

    // Enters a finished session into the list.
    void Add(const TSessionPtr& session);
    // The session of that id whose address matches; refreshes its last activity. Expired sessions are
    // dropped and not found.
    TSessionPtr Find(const std::string& id, const std::string& address);
    // Takes the session out of the list; returns it (or null).
    TSessionPtr Remove(const std::string& id);
    // Copy of the sessions not yet idle past the time-out, in list order.
    std::vector<TSessionPtr> Snapshot() const;
    // Runs `f` for every session in the list while the list's lock is held.
    void ForEach(const std::function<void(TSession&)>& f) const;
    size_t Count() const;
    // Drops the sessions idle longer than the time-out.
    void Sweep();
    void Clear();

private:
    bool Expired(const TSession& s, int64_t nowMSec) const;
    mutable std::shared_mutex FLock;
    std::vector<TSessionPtr> FSessions;                 // in the order they were added
    std::unordered_map<std::string, TSessionPtr> FById; // the same sessions by id
    int FExpireMinutes = 15;
};

// The process-wide session list.
TSessionList& SessionList();

// The address a session is bound to: the client address with [Session] CheckIP, else "0.0.0.0".
std::string SessionAddress(const std::string& clientAddress);

TSessionPtr CreateLoginSession(const std::string& clientAddress, const std::string& benutzer,
                               const std::string& funktion, const std::string& userlevel,
                               const std::string& abteilung, int mfaTyp, bool ownPassword,
                               const std::string& targetUserlevel, bool pointLogin = false);
// The same session under a new id (values and address kept), entered in place of the old one, whose id
// no longer opens anything; the cookie of the new id is set in the response.
TSessionPtr RenewSessionId(const TSession& old, TResponseInfo& response);
void SetSessionCookie(TResponseInfo& response, const TSession& session, const std::string& domain);
// Ends the user's sessions other than `keep`; sessions of a collection point's own login and those of a
// user of the same name are told apart by `pointLogin`.
void KillOtherSessions(const std::string& benutzer, const TSession* keep, bool pointLogin = false);
void KillSession(const std::string& sessionId);
void KillSessionOfCookie(const TRequestInfo& request);
// Sessions of the department; those of the user `except` (when not empty) are not counted.
int CountDepartmentSessions(const std::string& abteilung, const std::string& except = std::string());
nlohmann::json SessionListJSON();

void HandleSession(TRequestInfo& request, TResponseInfo& response, TSession* session);

// Session lookup for the request entry, the sweep timer and the route of the session administration.
void RegisterSessions(Tvyxwebservice& service);

} // namespace vyx
