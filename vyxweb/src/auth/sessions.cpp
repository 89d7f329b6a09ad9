/*
 * Keeps the login sessions in memory in one process-wide list, creates, renews and ends them, and
 * answers the administration requests under /session. A login fills a TSession completely and then
 * adds it; later requests reach it through the lookup installed by RegisterSessions, which
 * compares id and bound address and refreshes the activity time. The vector and the map in the
 * list hold the same sessions and must change together under FLock. An idle session is no longer
 * found once its time-out has passed, and leaves memory at such a lookup or at the next sweep.
 */
#include "auth/sessions.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <shared_mutex>

#include "auth/benutzer.h"
#include "auth/rechte.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/vyxerror.h"

namespace vyx {

// The id itself opens a session, so lists and logs show this digest instead. The first 8 of the 32
// hash bytes become 16 hex characters. A handle cannot be turned back into an id, which is why the
// delete request hashes the live ids and compares.
std::string SessionHandle(const std::string& sessionId) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), d);
    return HexEncode(std::string(reinterpret_cast<char*>(d), 8));
}

// --- list --------------------------------------------------------------------

void TSessionList::SetExpireMinutes(int minutes) {
    std::lock_guard<std::shared_mutex> l(FLock);
    FExpireMinutes = minutes;
}

int TSessionList::ExpireMinutes() const {
    std::lock_guard<std::shared_mutex> l(FLock);
    return FExpireMinutes;
}

// The caller must hold FLock, because FExpireMinutes is read here without locking. A time-out of 0
// or less switches expiry off. With 15 minutes the limit is 900000 ms: a session idle for exactly
// that long is still live, one at 900001 ms is not.
bool TSessionList::Expired(const TSession& s, int64_t nowMSec) const {
    return FExpireMinutes > 0 && nowMSec - s.LastAccessMSec() > int64_t(FExpireMinutes) * 60000;
}

void TSessionList::Add(const TSessionPtr& session) {
    std::lock_guard<std::shared_mutex> l(FLock);
    auto [it, added] = FById.emplace(session->SessionID(), session);
    if (!added) { // the same id once more: the newer session takes its place
        // emplace leaves an existing entry as it was, so `it->second` is still the older session
        // here. It has to leave the vector before the map entry is overwritten, or the vector
        // would keep a session that no id leads to.
        FSessions.erase(std::find(FSessions.begin(), FSessions.end(), it->second));
        it->second = session;
    }
    FSessions.push_back(session);
}

TSessionPtr TSessionList::Find(const std::string& id, const std::string& address) {
    if (id.empty()) return nullptr;
    int64_t now = MonotonicMSec();
    TSessionPtr expired;
    {
        // lookups share the lock; Touch is atomic
        std::shared_lock<std::shared_mutex> l(FLock);
        auto it = FById.find(id);
        if (it == FById.end()) return nullptr;
        const TSessionPtr& s = it->second;
        if (!Expired(*s, now)) {
            // A wrong address looks to the caller like an unknown id. The session stays in the
            // list and its activity time is not refreshed, so the client it is bound to can go on
            // using it.
            if (s->RemoteIP() != address) return nullptr;
            s->Touch();
            return s;
        }
        // Erasing needs the exclusive lock, and a shared_mutex cannot be upgraded from shared to
        // exclusive. The pointer is therefore remembered and the shared lock given up at the end
        // of this block.
        expired = s;
    }
    std::lock_guard<std::shared_mutex> l(FLock);
    auto it = FById.find(id);
    // Between the two locks another thread may have removed, replaced or touched the session. It
    // is erased only if the id still leads to the same object and that object is still expired.
    if (it != FById.end() && it->second == expired && Expired(*expired, now)) {
        FById.erase(it);
        FSessions.erase(std::find(FSessions.begin(), FSessions.end(), expired));
    }
    return nullptr;
}

TSessionPtr TSessionList::Remove(const std::string& id) {
    std::lock_guard<std::shared_mutex> l(FLock);
    auto it = FById.find(id);
    if (it == FById.end()) return nullptr;
    // The local pointer keeps the session alive after both containers have dropped it. When two
    // threads remove the same id, one gets the session and the other null, so a caller can tell
    // whether it was the one that ended it.
    TSessionPtr s = std::move(it->second);
    FById.erase(it);
    FSessions.erase(std::find(FSessions.begin(), FSessions.end(), s));
    return s;
}

// The copied shared pointers keep the sessions alive after the lock is released. Callers may
// therefore call Remove while looping over the result, which would deadlock if they still held
// FLock.
std::vector<TSessionPtr> TSessionList::Snapshot() const {
    int64_t now = MonotonicMSec();
    std::vector<TSessionPtr> live;
    std::shared_lock<std::shared_mutex> l(FLock);
    live.reserve(FSessions.size());
    for (auto& s : FSessions) // an idle session no lookup finds any more is not counted until the sweep
        if (!Expired(*s, now)) live.push_back(s);
    return live;
}

// `f` must not call methods of this list: FLock is held exclusively and is not recursive. Unlike
// Snapshot, this also visits sessions that are past the time-out but not yet swept.
void TSessionList::ForEach(const std::function<void(TSession&)>& f) const {
    std::lock_guard<std::shared_mutex> l(FLock);
    for (auto& s : FSessions) f(*s);
}

// Counts expired sessions too until they are swept, so the number can be higher than the size of a
// Snapshot.
size_t TSessionList::Count() const {
    std::shared_lock<std::shared_mutex> l(FLock);
    return FSessions.size();
}

void TSessionList::Sweep() {
    int64_t now = MonotonicMSec();
    // Declared outside the locked block so that sessions whose last owner is the list are
    // destroyed after FLock is free.
    std::vector<TSessionPtr> gone;
    {
        std::lock_guard<std::shared_mutex> l(FLock);
        // The stable partition moves expired sessions to the end and keeps the live ones in the
        // order they were added, which Snapshot passes on. The moved ones are copied to `gone`
        // first, because their ids are still needed to clean the map.
        auto keep = std::stable_partition(FSessions.begin(), FSessions.end(),
                                          [&](const TSessionPtr& s) { return !Expired(*s, now); });
        gone.assign(keep, FSessions.end());
        FSessions.erase(keep, FSessions.end());
        for (const TSessionPtr& s : gone) FById.erase(s->SessionID());
    }
}

void TSessionList::Clear() {
    // Locals are destroyed in reverse order. As these two stand before the lock guard, the lock is
    // released first and the sessions are destroyed afterwards.
    std::vector<TSessionPtr> gone;
    std::unordered_map<std::string, TSessionPtr> goneById;
    std::lock_guard<std::shared_mutex> l(FLock);
    gone.swap(FSessions);
    goneById.swap(FById);
}

TSessionList& SessionList() {
    static TSessionList list;
    return list;
}

// --- creation and destruction ------------------------------------------------

std::string SessionAddress(const std::string& clientAddress) {
    // Session creation and the request lookup both pass through here. With the check off both get
    // the same constant, so the comparison in Find holds for any client. Without a service object
    // the check counts as on.
    bool checkIP = vyxwebservice ? vyxwebservice->IniOptions.Session.CheckIP : true;
    return checkIP ? clientAddress : std::string("0.0.0.0");
}

// Builds the session in a local object that no other thread can see until it is added at the end.
// `userlevel` is the level it starts with, `targetUserlevel` the one it gets after the second
// factor; an empty target means both are the same.
TSessionPtr CreateLoginSession(const std::string& clientAddress, const std::string& benutzer,
                               const std::string& funktion, const std::string& userlevel,
                               const std::string& abteilung, int mfaTyp, bool ownPassword,
                               const std::string& targetUserlevel, bool pointLogin) {
    auto s = std::make_shared<TSession>(RandomSecret(), SessionAddress(clientAddress));
    TDateTime now = Now();
    s->SetValue(sessionkey::Benutzer, benutzer);
    s->SetValue(sessionkey::Funktion, funktion);
    s->SetValue(sessionkey::Userlevel, userlevel);
    s->SetValue("lastmessage", DateTimeToStr(now));
    s->SetValue("anmeldezeit", FormatDateTime("yyyymmddhhnnsszzz", now));
    s->SetValue(sessionkey::LageId, "-1");
    // A collection point's own login has no user record: no admin level of a namesake.
    s->SetValue(sessionkey::Stufe, pointLogin ? std::string("0") : std::to_string(getAdminLevel(benutzer)));
    s->SetValue(sessionkey::Zusatzfunktionen, "");
    s->SetValue(sessionkey::OwnPassword, ownPassword ? "1" : "0");
    std::string target = targetUserlevel.empty() ? userlevel : targetUserlevel;
    s->SetValue(sessionkey::TargetUserlevel, target);
    TryWriteLog("Neue Session für Benutzer \"" + benutzer + "\" mit IP: " + clientAddress, 7);
    // Goes by the target, not the starting level: a login that starts as "2fa" with target "uhs"
    // gets its view here already, since Auth2FA later changes only the level.
    if (target == "uhs") s->SetValue(sessionkey::UhsAnsicht, GetUHSAnsicht(funktion));
    if (!abteilung.empty()) s->SetValue(sessionkey::Abteilung, abteilung);
    if (mfaTyp > 0) s->SetValue(sessionkey::MfaTyp, std::to_string(mfaTyp));
    if (IsEinsatzmittelFunktion(funktion)) s->SetValue(sessionkey::Rufname, funktion);
    if (pointLogin) s->SetValue(sessionkey::UhsLogin, "1");
    MarkFunktionActive(benutzer, funktion);
    LogUserLogin(benutzer, "Anmeldung Funktion '" + ReplaceAll(funktion, "'", "''") + "'");
    // Only a finished session enters the list.
    SessionList().Add(s);
    return s;
}

void SetSessionCookie(TResponseInfo& response, const TSession& session, const std::string& domain) {
    TCookie c;
    c.Name = "vyxweb-Session";
    c.Value = session.SessionID();
    c.Path = "/";
    c.HttpOnly = true;
    c.SameSite = "Lax";
    // Set when HTTPS ends in this server or in a proxy in front of it. On plain HTTP browsers
    // would not send a Secure cookie back, and the login would be lost with the next request.
    c.Secure = vyxwebservice &&
               (vyxwebservice->IniOptions.HTTPServer.SSL || vyxwebservice->IniOptions.HTTPServer.SSLProxy);
    (void)domain; // the logins pass an empty domain: the cookie belongs to the host
    response.Cookies.push_back(std::move(c));
}

TSessionPtr RenewSessionId(const TSession& old, TResponseInfo& response) {
    // The address is taken over as stored. It went through SessionAddress when the old session was
    // created and must not be converted again.
    auto fresh = std::make_shared<TSession>(RandomSecret(), old.RemoteIP());
    // Values are copied once. Anything set on `old` afterwards does not reach the new session, so
    // Auth2FA writes the final user level before it calls this.
    for (const TNameValue& v : old.Values()) fresh->SetValue(v.Name, v.Value);
    // The new session is added before the old one goes, so there is no moment at which the user
    // has no session in the list.
    SessionList().Add(fresh);
    SessionList().Remove(old.SessionID());
    SetSessionCookie(response, *fresh, "");
    return fresh;
}

void KillOtherSessions(const std::string& benutzer, const TSession* keep, bool pointLogin) {
    std::vector<TSessionPtr> gone;
    std::vector<std::string> texts;
    std::string lower = Utf8LowerCase(benutzer);
    {
        TSessionList& list = SessionList();
        for (auto& s : list.Snapshot()) {
            // Compared by object, not by id. With a null `keep` no session is spared.
            if (s.get() == keep) continue;
            if (Utf8LowerCase(s->Context().Benutzer) != lower) continue;
            // A station login and a user may share a name, for example "uhs1" and "UHS1", which
            // are equal after lower-casing. Only sessions of the kind asked for are ended.
            if ((s->Context().UhsLogin == "1") != pointLogin) continue;
            // Null means another thread ended the session since the snapshot was taken; it is then
            // not logged a second time.
            if (list.Remove(s->SessionID())) {
                texts.push_back("Alte Session von Benutzername " + benutzer +
                                " wird zerstört, Letzte Aktivität: " +
                                FormatDateTime("dd.mm.yyyy hh:nn:ss", s->LastAccess()));
                gone.push_back(s);
            }
        }
    }
    for (auto& t : texts) TryWriteLog(t, 6);
}

// Expects the real session id, not the handle shown in lists. An unknown id changes nothing and
// writes no log line.
void KillSession(const std::string& sessionId) {
    TSessionPtr s = SessionList().Remove(sessionId);
    if (!s) return;
    TryWriteLog("Session mit SessionID " + SessionHandle(s->SessionID()) + " wird zerstört (" +
                    s->Context().Benutzer + ")",
                6);
}

void KillSessionOfCookie(const TRequestInfo& request) {
    std::string id = request.Cookie("vyxweb-Session");
    if (!id.empty()) KillSession(id);
}

// Counts sessions, not people: one user logged in twice adds 2. An empty department gives 0
// instead of counting the sessions that have none.
int CountDepartmentSessions(const std::string& abteilung, const std::string& except) {
    if (abteilung.empty()) return 0;
    int n = 0;
    for (auto& s : SessionList().Snapshot())
        if (Utf8LowerCase(s->Context().Abteilung) == Utf8LowerCase(abteilung) &&
            (except.empty() || Utf8LowerCase(s->Context().Benutzer) != Utf8LowerCase(except)))
            ++n;
    return n;
}

nlohmann::json SessionListJSON() {
    nlohmann::json arr = nlohmann::json::array();
    for (auto& s : SessionList().Snapshot()) {
        nlohmann::json o = nlohmann::json::object();
        o["SessionID"] = SessionHandle(s->SessionID());
        o["Benutzername"] = s->Context().Benutzer;
        o["IP"] = s->RemoteIP();
        o["LetzteAktivität"] = FormatDateTime("dd.mm.yyyy hh:nn:ss", s->LastAccess());
        arr.push_back(std::move(o));
    }
    return arr;
}

namespace {
// The session list as JSON text with every character below 32 and above 127 as "\u" escape.
std::string SessionListText() {
    // Put together by hand so that SessionID comes first; nlohmann::json would write the keys in
    // alphabetical order. The key with the umlaut is quoted by the same function as the values,
    // which keeps the text pure ASCII.
    std::string r = "[";
    bool first = true;
    for (auto& o : SessionListJSON()) {
        if (!first) r += ",";
        first = false;
        r += "{\"SessionID\":" + JSONQuoteAscii(o["SessionID"].get<std::string>()) +
             ",\"Benutzername\":" + JSONQuoteAscii(o["Benutzername"].get<std::string>()) +
             ",\"IP\":" + JSONQuoteAscii(o["IP"].get<std::string>()) + "," +
             JSONQuoteAscii("LetzteAktivität") + ":" +
             JSONQuoteAscii(o["LetzteAktivität"].get<std::string>()) + "}";
    }
    return r + "]";
}
} // namespace

void HandleSession(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (GetLoginState(session) != 1) Refuse("Keine Berechtigung: Benutzer nicht angemeldet!");
    // The level is read now rather than taken from the session, so an administrator whose level
    // was lowered is refused without a new login.
    if (SessionAdminRechte(session) < 5)
        Refuse("Keine Berechtigung: Funktion nur für Administatoren verfügbar!");
    if (SameText(request.Document, "/session/list")) {
        if (!SameText(request.Command, "GET"))
            throw std::runtime_error("Ungültige Anfrage: Ungültige Request-Methode!");
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        response.ContentText = SessionListText();
        return;
    }
    if (SameText(request.Document, "/session/delete")) {
        if (!SameText(request.Command, "POST"))
            throw std::runtime_error("Ungültige Anfrage: Ungültige Request-Methode!");
        std::string handle = GetRequestParam("sessionid", request.Params);
        if (handle.empty()) throw std::runtime_error("Ungültiger Aufruf: Keine Session-ID angegeben!");
        TryWriteLog("Session mit SessionID " + handle + " wird zerstört", 6);
        // The request carries a handle, so the live sessions are searched for it. The answer is
        // 200 even when none matches, for example because the session has just ended.
        for (auto& s : SessionList().Snapshot())
            if (SessionHandle(s->SessionID()) == handle) KillSession(s->SessionID());
        response.ResponseNo = 200;
        response.ContentText.clear();
        return;
    }
    throw std::runtime_error("Ungültige Anfrage: Unbekannte Anfrage!");
}

void RegisterSessions(Tvyxwebservice& service) {
    RegisterMenuePunkt({"Verwaltung", "Sitzungen", "verwaltung/sitzungen", "", 5});

    // The raw client address is converted in the same way as at login; without that, no session
    // would match while the address check is off.
    SetSessionLookup([](const std::string& id, const std::string& address) {
        return SessionList().Find(id, SessionAddress(address));
    });
    RegisterRoute({"session", PathStarts("/session"), HandleSession});
    // Step 14 sets the session time-out; the sweep drops idle sessions every 30 s.
    service.RegisterStartStep(14, "Session-Timeout", [](Tvyxwebservice& s) {
        // Until this step has run, the list works with its built-in 15 minutes.
        SessionList().SetExpireMinutes(s.IniOptions.Session.Expire);
        SetFailedLoginsPerAddress(s.IniFile ? s.IniFile->ReadInteger("Session", "FailedLoginsPerAddress", 20)
                                            : 20);
        return true;
    });
    // An existing timer of this name is reused, so registering again does not start a second
    // sweep.
    TServiceTimer& sweep = service.FindTimer("sessionsweep") ? *service.FindTimer("sessionsweep")
                                                             : service.AddTimer("sessionsweep", 30000, true);
    sweep.OnTimer = [] { SessionList().Sweep(); };
    service.RegisterStopStep(5, "Sessions", [](Tvyxwebservice&) { SessionList().Clear(); });
}

} // namespace vyx
