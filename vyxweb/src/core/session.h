#pragma once
// The HTTP session object: id, client address and the name=value pairs that carry the per-user
// context. The session list (creation, lookup, expiry) lives in the authentication subsystem, which
// installs its lookup here for the request entry.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sysformat.h"
#include "core/request.h"

namespace vyx {

// The names of the session values that carry the login context (compared without regard to case).
namespace sessionkey {
inline constexpr std::string_view Benutzer = "benutzer";
inline constexpr std::string_view Funktion = "funktion";
inline constexpr std::string_view Userlevel = "userlevel";
inline constexpr std::string_view Abteilung = "abteilung";
inline constexpr std::string_view LageId = "lageid";
inline constexpr std::string_view Stufe = "stufe";
inline constexpr std::string_view Zusatzfunktionen = "zusatzfunktionen";
inline constexpr std::string_view Rufname = "rufname";
inline constexpr std::string_view UhsLogin = "uhslogin";
inline constexpr std::string_view UhsAnsicht = "uhs_ansicht";
inline constexpr std::string_view OwnPassword = "ownpassword";
inline constexpr std::string_view TargetUserlevel = "targetuserlevel";
inline constexpr std::string_view MfaTyp = "mfa_typ";
} // namespace sessionkey

// The login context of a session, read at once: who is logged in, in which function and level, with
// which situation chosen. An absent value is empty.
struct TLoginContext {
    std::string Benutzer;
    std::string Funktion;
    std::string Userlevel;
    std::string Abteilung;
    std::string LageId;
    std::string Stufe;
    std::string Zusatzfunktionen;
    std::string Rufname;
    std::string UhsLogin;
    std::string UhsAnsicht;
    std::string OwnPassword;
    std::string TargetUserlevel;
    std::string MfaTyp;
};

class TSession {
public:
    TSession(std::string id, std::string remoteIP);
    const std::string& SessionID() const { return FId; }
    const std::string& RemoteIP() const { return FRemoteIP; }

    // Value names are matched without regard to case; an absent value is empty.
    std::string Value(std::string_view name) const;
    bool HasValue(std::string_view name) const;
    void SetValue(std::string_view name, std::string value);
    void RemoveValue(std::string_view name);
    std::vector<TNameValue> Values() const;
    // The login context under one lock.
    TLoginContext Context() const;
    // What GetLoginState tells, read under the lock without a copy of the context.
    int LoginState() const;

    TDateTime Created() const;
    TDateTime LastAccess() const;
    // Last access on the monotonic clock (MonotonicMSec): idle time is measured on it.
    int64_t LastAccessMSec() const;
    void Touch(); // last access := now

private:
    const std::string FId;
    const std::string FRemoteIP;
    mutable std::mutex FLock;
    TNameValueList FValues;
    TDateTime FCreated;
    std::atomic<TDateTime> FLastAccess;
    std::atomic<int64_t> FLastAccessMSec;
};

using TSessionPtr = std::shared_ptr<TSession>;

// The session's login context; all empty without a session.
TLoginContext LoginContext(const TSession* session);

// Login state from the session's "userlevel": -1 no session, 0 second factor pending, 2 forced password
// change or second-factor setup, 1 logged in.
int GetLoginState(const TSession* session);
int UserlevelToLoginState(const std::string& userlevel);
inline bool IsLoggedIn(int state) {
    return state == 1;
}
// The session's login checked a local password of the user ("ownpassword" = "1").
bool HasOwnPassword(const TSession* session);
// Second-factor pages a session without own password may not open.
bool Is2faPageBlocked(const std::string& path, bool hasOwnPassword);

// The request entry finds a session by cookie value and address through this lookup.
using TSessionLookup = std::function<TSessionPtr(const std::string& id, const std::string& address)>;
void SetSessionLookup(TSessionLookup lookup);
TSessionPtr LookupSession(const std::string& id, const std::string& address);

} // namespace vyx
