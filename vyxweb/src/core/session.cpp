/*
 * Holds each session's login data as name=value pairs behind a mutex and derives from it how far
 * the login has got. A request gets its session through LookupSession, and LoginState or Context
 * then read the pairs under a single lock. The access times are atomics outside that lock, so
 * Touch never waits for work on the values. The installed lookup is shared by the whole process
 * through an atomic pointer.
 */
#include "core/session.h"

#include <atomic>

#include "common/textutil.h"

namespace vyx {

namespace {
// Every lookup ever set stays alive (a few, set at start and by tests), so that a request reads the
// current one without a lock.
std::mutex gLookupLock;
std::vector<std::unique_ptr<const TSessionLookup>> gLookups;
std::atomic<const TSessionLookup*> gLookup{nullptr};
} // namespace

// FLastAccess copies FCreated, so FCreated must stay declared before it in the class: members are
// initialised in declaration order.
TSession::TSession(std::string id, std::string remoteIP)
    : FId(std::move(id)), FRemoteIP(std::move(remoteIP)), FCreated(Now()), FLastAccess(FCreated),
      FLastAccessMSec(MonotonicMSec()) {}

std::string TSession::Value(std::string_view name) const {
    std::lock_guard<std::mutex> l(FLock);
    return FValues.Value(name);
}

bool TSession::HasValue(std::string_view name) const {
    std::lock_guard<std::mutex> l(FLock);
    return FValues.Has(name);
}

void TSession::SetValue(std::string_view name, std::string value) {
    std::lock_guard<std::mutex> l(FLock);
    for (auto& i : FValues.Items)
        if (i.Name.size() == name.size() && SameText(i.Name, name)) {
            // Replaces in place, so the entry keeps its first spelling: setting "LageID" after
            // "lageid" leaves one entry named "lageid".
            i.Value = std::move(value);
            return;
        }
    FValues.Add(std::string(name), std::move(value));
}

void TSession::RemoveValue(std::string_view name) {
    std::lock_guard<std::mutex> l(FLock);
    FValues.Remove(name);
}

std::vector<TNameValue> TSession::Values() const {
    std::lock_guard<std::mutex> l(FLock);
    return FValues.Items;
}

TLoginContext TSession::Context() const {
    TLoginContext c;
    // FLock is not recursive, so the fields come from FValues directly; calling Value here would
    // lock it twice on one thread.
    std::lock_guard<std::mutex> l(FLock);
    c.Benutzer = FValues.Value(sessionkey::Benutzer);
    c.Funktion = FValues.Value(sessionkey::Funktion);
    c.Userlevel = FValues.Value(sessionkey::Userlevel);
    c.Abteilung = FValues.Value(sessionkey::Abteilung);
    c.LageId = FValues.Value(sessionkey::LageId);
    c.Stufe = FValues.Value(sessionkey::Stufe);
    c.Zusatzfunktionen = FValues.Value(sessionkey::Zusatzfunktionen);
    c.Rufname = FValues.Value(sessionkey::Rufname);
    c.UhsLogin = FValues.Value(sessionkey::UhsLogin);
    c.UhsAnsicht = FValues.Value(sessionkey::UhsAnsicht);
    c.OwnPassword = FValues.Value(sessionkey::OwnPassword);
    c.TargetUserlevel = FValues.Value(sessionkey::TargetUserlevel);
    c.MfaTyp = FValues.Value(sessionkey::MfaTyp);
    return c;
}

TLoginContext LoginContext(const TSession* session) {
    return session ? session->Context() : TLoginContext();
}

TDateTime TSession::Created() const {
    std::lock_guard<std::mutex> l(FLock);
    return FCreated;
}

TDateTime TSession::LastAccess() const {
    return FLastAccess.load(std::memory_order_relaxed);
}

int64_t TSession::LastAccessMSec() const {
    return FLastAccessMSec.load(std::memory_order_relaxed);
}

void TSession::Touch() {
    FLastAccess.store(Now(), std::memory_order_relaxed);
    FLastAccessMSec.store(MonotonicMSec(), std::memory_order_relaxed);
}

// Any other text gives 1, an empty one included.
int UserlevelToLoginState(const std::string& userlevel) {
    if (SameText(userlevel, "2fa")) return 0;
    if (SameText(userlevel, "force2fa") || SameText(userlevel, "resetpw")) return 2;
    return 1;
}

int TSession::LoginState() const {
    static const std::string none;
    std::lock_guard<std::mutex> l(FLock);
    // Find's result points into the list and is valid only while the lock is held.
    const TNameValue* level = FValues.Find(sessionkey::Userlevel);
    return UserlevelToLoginState(level ? level->Value : none);
}

int GetLoginState(const TSession* session) {
    return session ? session->LoginState() : -1;
}

bool HasOwnPassword(const TSession* session) {
    return session && session->Context().OwnPassword == "1";
}

// Without an own password "/html/2fa_setup" is blocked and "/html/2fa_password" stays open; only
// that full name is exempt, so "/html/2fa_password2" is blocked too.
bool Is2faPageBlocked(const std::string& path, bool hasOwnPassword) {
    if (hasOwnPassword || !StartsText("/html/2fa_", path)) return false;
    return !SameText(path, "/html/2fa_password");
}

void SetSessionLookup(TSessionLookup lookup) {
    std::lock_guard<std::mutex> l(gLookupLock);
    if (!lookup) {
        gLookup.store(nullptr, std::memory_order_release);
        return;
    }
    gLookups.push_back(std::make_unique<const TSessionLookup>(std::move(lookup)));
    // Pairs with the acquire in LookupSession: a thread that sees the pointer also sees the
    // finished function behind it.
    gLookup.store(gLookups.back().get(), std::memory_order_release);
}

// The lookup runs without a lock here, so it can be called on several threads at once. With none
// installed the result is null, which GetLoginState reports as -1.
TSessionPtr LookupSession(const std::string& id, const std::string& address) {
    const TSessionLookup* f = gLookup.load(std::memory_order_acquire);
    return f ? (*f)(id, address) : nullptr;
}

} // namespace vyx
