/*
 * Answers the questions a login asks of the database: whether an attempt is still within the
 * failure limits, whether name and password match, and which level, department or collection point
 * belongs to a function. An attempt takes a TLoginLock, asks BelowFailedLoginLimit, and on failure
 * writes a row with LogUserLogin, which the next limit check counts. The lookups open their own
 * connection and keep nothing between calls; the shared state is the table of per-name mutexes and
 * the configured address limit. Missing or duplicate rows raise in some lookups and give a default
 * in others, so callers must know which.
 */
#include "auth/benutzer.h"

#include <atomic>
#include <map>
#include <stdexcept>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Quotes a value for an error text and doubles inner quotes: O'Neil becomes 'O''Neil'. The queries
// here bind their values as parameters instead.
std::string Quoted(const std::string& s) {
    return "'" + ReplaceAll(s, "'", "''") + "'";
}
} // namespace

namespace {
// Guards the map only, not the login attempts. The map holds weak pointers, so a mutex lives just
// as long as some TLoginLock owns it.
std::mutex gLoginLocksLock;
std::map<std::string, std::weak_ptr<std::mutex>> gLoginLocks;

// Finds or creates the mutex of a key. The caller gets shared ownership and locks it after the
// map's lock is released, so waiting for one user name does not block attempts under other names.
std::shared_ptr<std::mutex> LoginMutex(const std::string& key) {
    std::lock_guard<std::mutex> l(gLoginLocksLock);
    // The sweep removes expired entries only, so the map can stay above 1024 while more names than
    // that are in use. erase returns the next iterator, which keeps the loop valid.
    if (gLoginLocks.size() > 1024) // names no attempt holds any more
        for (auto it = gLoginLocks.begin(); it != gLoginLocks.end();)
            it = it->second.expired() ? gLoginLocks.erase(it) : std::next(it);
    auto& slot = gLoginLocks[key];
    // Null for a key just inserted and for one whose last owner has gone; both cases get a new
    // mutex. The lock and the store happen under the map's lock, so two threads cannot create
    // different mutexes for one key.
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    return m;
}
} // namespace

// "Meier" and "MEIER" give the same key, and so do longer names that agree in their first 20
// characters. FMutex is declared before FLock and so is destroyed after it: the mutex is unlocked
// before its ownership is dropped. A thread must not create a second lock for the same name while
// it holds one, as the mutex is not recursive.
TLoginLock::TLoginLock(const std::string& benutzer)
    : FMutex(LoginMutex(Utf8Copy(Utf8LowerCase(benutzer), 20))), FLock(*FMutex) {}

namespace {
std::atomic<int> gFailedLoginsPerAddress{20};
} // namespace

void SetFailedLoginsPerAddress(int most) {
    gFailedLoginsPerAddress = most >= 1 ? most : 20;
}

int FailedLoginsPerAddress() {
    return gFailedLoginsPerAddress.load();
}

// Only counts rows and records nothing itself, so the limit works only if the caller logs each
// failure with an action text that starts as the LIKE pattern does. LogUserLogin writes the module
// as "VYXweb", so these matches rely on a collation that ignores case. An empty address skips the
// first count.
bool BelowFailedLoginLimit(const std::string& benutzer, const std::string& adresse) {
    auto conn = GetDBConnection();
    // An address with many failures (for any user names) is refused first, so that it neither guesses
    // on nor locks further accounts.
    if (!adresse.empty()) {
        const int most = FailedLoginsPerAddress();
        TQuery q(*conn, "SELECT COUNT(*) AS ANZAHL FROM USER_LOGINS WHERE ADRESSE=:adresse AND "
                        "MODUL='VYXWEB' AND AKTION LIKE 'FEHLERHAFTE ANMELDUNG%' AND ADD_TIMESTAMP>( "
                        "ADDDATE(CURRENT_TIMESTAMP, INTERVAL -5 MINUTE))");
        // The same cut to 45 as in LogUserLogin; a different length here would miss the stored
        // rows of longer addresses.
        q.ParamByName("adresse").SetString(adresse.substr(0, 45));
        q.Open();
        // With the limit at 20, 19 recent failures still allow an attempt and 20 refuse it.
        if (q.FieldByName("ANZAHL").AsInteger() >= most) return false;
    }
    // The user's failures from every address count.
    TQuery q(*conn, "SELECT COUNT(*) AS ANZAHL FROM USER_LOGINS WHERE LOWER(BENUTZERNAME)=:param1 AND "
                    "MODUL='VYXWEB' AND AKTION LIKE 'FEHLERHAFTE ANMELDUNG%' AND ADD_TIMESTAMP>( "
                    "ADDDATE(CURRENT_TIMESTAMP, INTERVAL -5 MINUTE))");
    // Stored names are cut to 20 characters, so the search value must be cut too, or the failures
    // of a longer name would never be found.
    q.ParamByName("param1").SetString(Utf8Copy(Utf8LowerCase(benutzer), 20));
    q.Open();
    // Four failures within the window allow a further attempt, the fifth closes it until the
    // oldest ones pass the five minutes.
    return q.FieldByName("ANZAHL").AsInteger() < 5;
}

void LogUserLogin(const std::string& benutzer, const std::string& aktion, const std::string& adresse) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "INSERT INTO USER_LOGINS (MODUL,BENUTZERNAME,AKTION,ADRESSE) VALUES "
                    "('VYXweb',:benutzername,:aktion,:adresse)");
    q.ParamByName("benutzername").SetString(Utf8Copy(benutzer, 20));
    q.ParamByName("aktion").SetString(aktion);
    // An unknown address is stored as NULL, which equals no address in the query above; such a row
    // counts for the user name only.
    if (adresse.empty())
        q.ParamByName("adresse").Clear();
    else
        q.ParamByName("adresse").SetString(adresse.substr(0, 45));
    q.ExecSQL();
}

// Accepts only users with VYXWEB above 0. The password is compared as a hash inside the query, so
// an unknown name, a wrong password and a user without web access all give the same false. The
// name stays unchanged on failure.
bool FindWebUser(std::string& benutzer, const std::string& passwort, bool withPassword) {
    auto conn = GetDBConnection();
    TQuery q(*conn, withPassword
                        ? "SELECT BENUTZERNAME FROM BENUTZER WHERE LOWER(BENUTZERNAME) = :benutzer AND "
                          "PASSWORT = :passwortHash AND VYXWEB > 0"
                        : "SELECT BENUTZERNAME FROM BENUTZER WHERE LOWER(BENUTZERNAME) = :benutzer AND "
                          "VYXWEB > 0");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    if (withPassword) q.ParamByName("passwortHash").SetString(HashPassword(benutzer, passwort));
    q.Open();
    if (q.Eof()) return false;
    // Callers go on with the database's spelling: a login as "meier" continues as "Meier" if the
    // row says so.
    benutzer = q.FieldByName("BENUTZERNAME").AsString();
    return true;
}

bool CheckUserPassword(std::string& benutzer, const std::string& passwort) {
    return FindWebUser(benutzer, passwort, true);
}

bool CheckWebUser(std::string& benutzer) {
    return FindWebUser(benutzer, "", false);
}

// Ignores VYXWEB, so it also finds users without web access. That differs from CheckWebUser and
// matters when a name from outside must not meet any existing user.
bool UserExists(const std::string& benutzer) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT 1 FROM BENUTZER WHERE LOWER(BENUTZERNAME) = :benutzer");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    return !q.Eof();
}

// An unknown user has level 0 instead of raising. Several rows raise, because picking one could
// grant the wrong rights.
int getAdminLevel(const std::string& benutzer) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT ADMINRECHTE FROM BENUTZER WHERE LOWER(BENUTZERNAME) = :benutzer");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    if (q.RecordCount() == 0) return 0;
    if (q.RecordCount() > 1)
        throw std::runtime_error("Fehler in getAdminLevel: Mehrere Benutzer mit dem Benutzernamen " +
                                 benutzer + " gefunden.");
    return q.FieldByName("ADMINRECHTE").AsInteger();
}

namespace {
// The one BENUTZER row of a user name for a column (raises when none or several).
TValue UserColumn(const std::string& benutzer, const char* sql, const char* field) {
    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    // The SQL of each caller must contain :benutzer and compare it with the lower-case name, since
    // the value is bound in lower case.
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    if (q.RecordCount() == 0)
        throw std::runtime_error("Kein Benutzer mit dem Benutzernamen " + benutzer + " gefunden");
    if (q.RecordCount() > 1)
        throw std::runtime_error("Mehrere Benutzer mit dem Benutzernamen " + benutzer + " gefunden");
    return q.FieldByName(field).Value();
}
} // namespace

// NULL means no second factor and gives 0. An unknown user raises, so callers that may hold a name
// without a row must ask UserExists first.
int GetMfaTyp(const std::string& benutzer) {
    TValue v =
        UserColumn(benutzer, "SELECT mfa_typ FROM benutzer WHERE LOWER(benutzername) = :benutzer", "mfa_typ");
    return v.IsNull() ? 0 : int(v.I());
}

bool GetForce2FA(const std::string& benutzer) {
    try {
        TValue v = UserColumn(
            benutzer, "SELECT FORCE_2FA FROM benutzer WHERE LOWER(benutzername) = :benutzer", "FORCE_2FA");
        return !v.IsNull() && v.I() != 0;
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei der Prüfung, ob eine 2FA erzwungen werden muss: ") + e.what(), 3);
        return false;
    }
}

bool GetResetPassword(const std::string& benutzer) {
    TValue v =
        UserColumn(benutzer, "SELECT RESETPASSWORD FROM benutzer WHERE LOWER(benutzername) = :benutzer",
                   "RESETPASSWORD");
    if (v.IsNull()) return false;
    // The column may arrive as text or as a number, depending on its type, so both forms of 1 are
    // accepted.
    return v.Kind() == TValue::TKind::Text ? v.S() == "1" : v.I() == 1;
}

// Has three outcomes. Without a known prefix the level stays empty; with a prefix but no point
// active now the level is set and Exists stays false; with an active point Exists is true and
// IsUHSLogin tells whether name and password are the point's own. "*UHS*12" looks up ID 12 with
// TYP 0, "*BETREUUNG*12" the same ID with TYP 1.
TUHSData GetUHSLoginData(const std::string& funktion, const std::string& benutzer,
                         const std::string& passwort) {
    TUHSData r;
    int typ;
    std::string rest;
    if (StartsStr("*UHS*", funktion)) {
        typ = 0;
        // 5 is the length of "*UHS*", as 11 below is that of "*BETREUUNG*"; a changed prefix needs
        // a changed offset.
        rest = funktion.substr(5);
        r.Userlevel = "uhs";
    } else if (StartsStr("*BETREUUNG*", funktion)) {
        typ = 1;
        rest = funktion.substr(11);
        r.Userlevel = "betreuung";
    } else {
        r.Userlevel.clear();
        return r;
    }
    // A rest that is not a number becomes -1 and goes into the query like any other ID, without
    // raising.
    int id = StrToIntDef(rest, -1);
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT BEZEICHNUNG, LOGIN, PASSWORT FROM UHS WHERE ID = :id AND TYP = :typ AND "
                    "CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("typ").SetInteger(typ);
    q.Open();
    if (q.Eof()) return r;
    r.Exists = true;
    r.Bezeichnung = q.FieldByName("BEZEICHNUNG").AsString();
    // The point's password is compared byte for byte.
    r.IsUHSLogin = !q.FieldByName("LOGIN").IsNull() &&
                   SameText(q.FieldByName("LOGIN").AsString(), benutzer) &&
                   !q.FieldByName("PASSWORT").IsNull() && q.FieldByName("PASSWORT").AsString() == passwort;
    return r;
}

// Raises unless exactly one level is found, so a caller never continues with a guessed level. A
// function row with an empty level gives "default".
std::string GetFunktionUserlevel(const std::string& funktion) {
    if (funktion == "VYXInfo.exe") return "info";
    auto conn = GetDBConnection();
    // A staff function whose name equals an active collection point is that function: the point's row
    // counts only when no function row exists.
    TQuery q(*conn, "SELECT userlevel FROM lf_funktionen WHERE funktion = :funktion");
    q.ParamByName("funktion").SetString(funktion);
    q.Open();
    TQuery p(*conn, "SELECT \"uhs\" AS userlevel FROM uhs WHERE LOWER(bezeichnung) = :funktion AND "
                    "CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE");
    TQuery* found = &q;
    // The point query is opened only here; found then selects the result that the count checks
    // below apply to.
    if (q.RecordCount() == 0) {
        p.ParamByName("funktion").SetString(funktion);
        p.Open();
        found = &p;
    }
    if (found->RecordCount() == 0)
        throw std::runtime_error("Kein Userlevel für Funktion " + Quoted(funktion) + " gefunden.");
    if (found->RecordCount() > 1)
        throw std::runtime_error("Mehrere Userlevel für Funktion " + Quoted(funktion) + " gefunden.");
    std::string level = found->FieldByName("userlevel").AsString();
    if (level.empty()) return "default";
    // "info" can come only from the fixed name at the top of this function; a row that claims it
    // raises, even when written "INFO".
    if (SameText(level, "info")) // the read-only display's level, whatever its case
        throw std::runtime_error(
            "Das Userlevel \"info\" ist reserviert und kann nicht einer Funktion zugewiesen werden. ");
    return level;
}

std::string GetFunktionAbteilung(const std::string& funktion) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT abteilung FROM lf_funktionen WHERE funktion = :funktion");
    q.ParamByName("funktion").SetString(funktion);
    q.Open();
    // Several rows raise as well as none, although the text speaks only of a missing department.
    if (q.RecordCount() != 1)
        throw std::runtime_error("Keine Abteilung für Funktion " + Quoted(funktion) + " gefunden.");
    return q.FieldByName("abteilung").AsString();
}

std::string GetUHSAnsicht(const std::string& bezeichnung) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT UHS_ANSICHT FROM UHS WHERE LOWER(BEZEICHNUNG) = :bezeichnung AND CURRENT_TIMESTAMP "
             "BETWEEN BEGINN AND ENDE");
    q.ParamByName("bezeichnung").SetString(Utf8LowerCase(bezeichnung));
    q.Open();
    if (q.RecordCount() == 0) throw std::runtime_error("Keine UHS mit dem Namen gefunden.");
    if (q.RecordCount() > 1) throw std::runtime_error("Mehrere UHS mit dem Namen gefunden.");
    return q.FieldByName("UHS_ANSICHT").AsString();
}

bool IsEinsatzmittelFunktion(const std::string& funktion) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT RUFNAME FROM EINSATZMITTEL WHERE RUFNAME =:funktion");
    q.ParamByName("funktion").SetString(funktion);
    q.Open();
    return !q.Eof();
}

// Errors are swallowed, so a failed update never reaches the caller, and the caller cannot learn
// of it.
void MarkFunktionActive(const std::string& benutzer, const std::string& funktion) {
    try {
        auto conn = GetDBConnection();
        TQuery q(*conn,
                 "UPDATE LF_FUNKTIONEN SET LAST_ACTIVE = CURRENT_TIMESTAMP, USERACTIVE = 1, LAST_USER = "
                 ":benutzer WHERE FUNKTION = :funktion");
        q.ParamByName("benutzer").SetString(Utf8Copy(benutzer, 20)); // LAST_USER holds 20 characters
        q.ParamByName("funktion").SetString(funktion);
        q.ExecSQL();
    } catch (...) {
    }
}

void RequireOwnPassword(const TSession* session) {
    if (!HasOwnPassword(session))
        Refuse("Keine Berechtigung: Diese Anmeldung verwaltet kein eigenes vyx:web-Passwort");
}

// The message is sent only with a refusal: allowed gives {"allowed":true,"message":""}, whatever
// text was passed.
std::string AllowedAnswerJSON(bool allowed, const std::string& message) {
    return std::string("{\"allowed\":") + (allowed ? "true" : "false") +
           ",\"message\":" + JSONQuoteAscii(allowed ? std::string() : message) + "}";
}

// Answers with status 200 in both cases; the client must read "allowed", not the status.
void SendAllowedAnswer(TResponseInfo& response, const TSession* session, const std::string& message) {
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = AllowedAnswerJSON(HasOwnPassword(session), message);
}

} // namespace vyx
