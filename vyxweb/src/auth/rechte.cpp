/*
 * Decides whether a login may make a request, run an action or reach a file, and turns file paths
 * into tokens and back. CheckRequestAccess runs the path check first and then the checks tied to
 * single user levels, which return at once for levels they do not concern. Action rights live in a
 * map that is loaded on first use, changed in memory and written back by FlushActionRights. File
 * tokens carry an encrypted index into a list of paths, so they hold only while that list and the
 * secret stay the same. Each of the two tables has its own mutex, and the start steps registered
 * at the end renew the secret and empty both tables.
 */
#include "auth/rechte.h"

#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

#include "auth/objektzugriff.h"
#include "auth/sessions.h"
#include "common/aes.h"
#include "common/base64.h"
#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
std::string Level(const TSession* s) {
    return LoginContext(s).Userlevel;
}
} // namespace

// The name goes into the query unchanged, while IsFunktionAllowed and CheckLageAdmin compare it in
// lower case. An unknown user is refused instead of being reported as 0, so callers must expect a
// refusal as well as a number.
int GetAdminRechte(const std::string& benutzer) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT adminrechte FROM benutzer WHERE benutzername = :bn");
    q.ParamByName("bn").SetString(benutzer);
    q.Open();
    if (q.Eof()) Refuse("Keine Berechtigung: Benutzer " + benutzer + " existiert nicht.");
    return q.FieldByName("adminrechte").AsInteger();
}

// A null session gives false, so false alone does not prove that there is a session;
// SessionAdminRechte therefore tests for null itself.
bool IsPointLogin(const TSession* session) {
    return session && session->Context().UhsLogin == "1";
}

// A missing session or a point login has no admin rights and gets 0 without a query. Any other
// login goes through GetAdminRechte and can be refused there when its user row is gone.
int SessionAdminRechte(const TSession* session) {
    if (!session || IsPointLogin(session)) return 0;
    return GetAdminRechte(session->Context().Benutzer);
}

// A row for this user is looked up first; without one, the function still passes if it is marked
// ALLGEMEIN=1 for everybody. Only the user name is lower-cased, the function name is passed as
// given.
bool IsFunktionAllowed(const std::string& funktion, const std::string& benutzer) {
    if (funktion == "VYXInfo.exe") return true;
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "SELECT ID FROM LF_BENUTZER_FUNKTIONEN WHERE FUNKTION = :funktion AND LOWER(BENUTZER) = :benutzer");
    q.ParamByName("funktion").SetString(funktion);
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    if (!q.Eof()) return true;
    TQuery a(*conn, "SELECT FUNKTION FROM LF_FUNKTIONEN WHERE ALLGEMEIN=1 AND FUNKTION= :funktion");
    a.ParamByName("funktion").SetString(funktion);
    a.Open();
    return !a.Eof();
}

void CheckLageAdmin(const TSession* session) {
    std::string benutzer = LoginContext(session).Benutzer;
    // This must come before the query: a '*ALLUSERS*' row with LAGEADMIN = 1 grants the right to
    // every name, and would otherwise admit point logins too.
    if (IsPointLogin(session))
        Refuse("Keine Berechtigung: Benutzer " + benutzer + " hat keine Adminrechte für die Lageverwaltung");
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT LAGEADMIN FROM BENUTZER WHERE (LOWER(BENUTZERNAME) = :BENUTZERNAME OR BENUTZERNAME = "
             "'*ALLUSERS*') AND LAGEADMIN = 1");
    q.ParamByName("BENUTZERNAME").SetString(Utf8LowerCase(benutzer));
    q.Open();
    if (q.Eof())
        Refuse("Keine Berechtigung: Benutzer " + benutzer + " hat keine Adminrechte für die Lageverwaltung");
}

// ALLFUNKTIONS = 1 opens the Lage to every function and skips the second query. Otherwise the
// login's function needs its own row with AKTIV other than 0; a missing row counts the same as 0.
void CheckLageFunktion(const TSession* session, int lageId) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT ALLFUNKTIONS FROM LF_LAGEN WHERE ID = :ID");
    q.ParamByName("ID").SetInteger(lageId);
    q.Open();
    if (q.Eof()) Refuse("Keine Berechtigung: Die Lage existiert nicht.");
    if (q.FieldByName("ALLFUNKTIONS").AsInteger() == 1) return;
    std::string funktion = LoginContext(session).Funktion;
    TQuery f(*conn, "SELECT AKTIV FROM LF_FUNKTIONEN_LAGE WHERE LAGE = :LAGE AND FUNKTION = :FUNKTION");
    f.ParamByName("LAGE").SetInteger(lageId);
    f.ParamByName("FUNKTION").SetString(funktion);
    f.Open();
    if (f.Eof() || f.FieldByName("AKTIV").AsInteger() == 0)
        Refuse("Keine Berechtigung: Die Funktion " + funktion + " ist für die Lage nicht freigegeben.");
}

void CheckChannelFreigabe(const std::string& channel, const std::vector<std::string>& released) {
    for (auto& r : released) {
        if (SameText(r, channel)) return;
        if (StartsText("einsatz/", channel) && r == "einsatz/*") return;
    }
    Refuse("Keine Berechtigung: Der Channel " + channel + " ist nicht freigegeben");
}

// Repeats are accepted only when their values are identical: 5 and 5 give "5", 5 and 6 are
// refused. Otherwise a check could approve one value while other code acts on the other. An absent
// parameter and an empty one both return empty text.
std::string GetUniqueParam(const std::string& name, const TNameValueList& params) {
    const std::string* first = nullptr;
    for (auto& p : params) {
        if (!SameText(p.Name, name)) continue;
        if (first && *first != p.Value)
            Refuse("Keine Berechtigung: Der Parameter " + name +
                   " kommt mehrfach mit verschiedenen Werten vor");
        if (!first) first = &p.Value;
    }
    return first ? *first : std::string();
}

// False means that no value was given, and value is then 0; text that is present but malformed is
// refused instead. Callers can thus skip their check on false without letting a badly written
// number through.
bool StrictParamToInt(const std::string& text, int& value) {
    value = 0;
    if (text.empty()) return false;
    auto v = TryStrToInt(text);
    // Converting the number back must reproduce the text, so each number has one accepted
    // spelling: "7" passes, "007" does not, because it comes back as "7".
    if (!v || std::to_string(*v) != text) Refuse("Keine Berechtigung: Der Parameter ist keine ganze Zahl");
    value = *v;
    return true;
}

void CheckAbteilungEinsatz(const TSession* session, int einsatznummer) {
    if (!SameText(Level(session), "abteilung")) return;
    std::string abteilung = session->Context().Abteilung;
    // An empty department must stop here, or the query would look for releases whose benutzerrolle
    // is empty.
    if (abteilung.empty()) throw std::runtime_error("Abteilung nicht definiert");
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT id\nFROM einsatz_freigabe\nWHERE einsatznummer = :enr AND benutzerrolle = :rolle");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("rolle").SetString(abteilung);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Abteilung " + abteilung + " hat keine Berechtigung für den Einsatz " +
                                 std::to_string(einsatznummer));
}

// A request without einsatznummer passes, since there is no incident to compare. An incident
// number that arrives under another parameter name is not covered here and needs
// CheckAbteilungEinsatz.
void CheckAbteilungRequest(const TSession* session, const TRequestInfo& request) {
    if (!SameText(Level(session), "abteilung")) return;
    int enr;
    if (StrictParamToInt(GetUniqueParam("einsatznummer", request.Params), enr))
        CheckAbteilungEinsatz(session, enr);
}

// The walk starts at the parent of the incident's entry, so the entry's own vyxweb_funktion is not
// compared. If incident 12 lies under node A and A under node B, a login with B's function passes
// while A and B are open; once A is closed, B is no longer reached and the login is refused.
void CheckAbschnittEinsatz(const TSession* session, const std::string& einsatznummer) {
    if (!SameText(Level(session), "abschnitt")) return;
    auto conn = GetDBConnection();
    // The open entry of the incident and the open nodes above it, walked up through their parents at any
    // depth; the walk stops at a closed node, and UNION ends it when the parent links form a loop.
    TQuery q(*conn, "WITH RECURSIVE oben (id, parent, vyxweb_funktion) AS (\n"
                    "SELECT p.id, p.parent, p.vyxweb_funktion FROM abschnittsverwaltung e\n"
                    "JOIN abschnittsverwaltung p ON p.id = e.parent\n"
                    "WHERE e.typ = 'Einsatz' AND e.bezeichnung = :enr AND e.CLOSE_TIME IS NULL\n"
                    "AND p.CLOSE_TIME IS NULL\n"
                    "UNION\n"
                    "SELECT p.id, p.parent, p.vyxweb_funktion FROM oben o\n"
                    "JOIN abschnittsverwaltung p ON p.id = o.parent WHERE p.CLOSE_TIME IS NULL)\n"
                    "SELECT id FROM oben WHERE vyxweb_funktion = :funktion LIMIT 1");
    q.ParamByName("enr").SetString(einsatznummer);
    q.ParamByName("funktion").SetString(session->Context().Funktion);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Abschnitt " + session->Context().Benutzer +
                                 " hat keine Berechtigung für den Einsatz " + einsatznummer);
}

void CheckAbschnittRequest(const TSession* session, const TRequestInfo& request) {
    if (!SameText(Level(session), "abschnitt")) return;
    int enr;
    // The query compares the number as text with bezeichnung, so it is passed in the plain form
    // that StrictParamToInt enforces.
    if (StrictParamToInt(GetUniqueParam("einsatznummer", request.Params), enr))
        CheckAbschnittEinsatz(session, std::to_string(enr));
}

// For station levels the patient must belong to the station named by the session's Funktion, and
// either still be there or have left within the last day: a departure 23 hours ago passes, one 25
// hours ago is refused. The IS NULL branch is needed because comparing a missing uhs_ausgang with
// a time is never true in SQL.
void CheckUHSPatient(const TSession* session, int patid) {
    std::string level = Level(session);
    if (!SameText(level, "uhs") && !SameText(level, "betreuung")) return;
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "SELECT id\nFROM patienten\nWHERE id = :pid AND uhs_name = :uname AND (uhs_ausgang >= :entlassung "
        "OR uhs_ausgang IS NULL)");
    q.ParamByName("pid").SetInteger(patid);
    q.ParamByName("uname").SetString(session->Context().Funktion);
    q.ParamByName("entlassung").SetDateTime(IncDay(Now(), -1));
    q.Open();
    if (q.Eof())
        Refuse("UHS " + session->Context().Benutzer + " hat keine Berechtigung für den Patienten " +
               std::to_string(patid));
}

void CheckUHSPatientRequest(const TSession* session, const TRequestInfo& request) {
    std::string level = Level(session);
    if (!SameText(level, "uhs") && !SameText(level, "betreuung")) return;
    int patid;
    if (StrictParamToInt(GetUniqueParam("patid", request.Params), patid)) CheckUHSPatient(session, patid);
}

bool IsStationLevel(const std::string& level) {
    return SameText(level, "uhs") || SameText(level, "betreuung");
}

// Works as an allow list for station levels: whatever matches no entry ends in the refusal, so a
// new address stays closed to stations until it is added. Prefixes admit everything below them,
// the single paths only themselves: "/action/x" passes, "/jwt/x" does not.
void CheckStationRequest(const TSession* session, const TRequestInfo& request) {
    if (!IsStationLevel(Level(session))) return;
    // A station reaches its pages, its actions, the public files and its live token, nothing else.
    const std::string path = LowerCase(request.Document);
    for (const char* prefix : {"/html", "/action/", "/public/"})
        if (StartsStr(prefix, path)) return;
    // "/jwt": the token of the live updates, whose channels the station's level limits.
    if (path == "/" || path == "/favicon.ico" || path == "/jwt") return;
    Refuse("Keine Berechtigung: Die Station " + session->Context().Funktion + " darf \"" + request.Document +
           "\" nicht aufrufen");
}

// A refusal leaves by exception, so a later check runs only when the earlier ones passed, and a
// normal return means that all five agreed. The path test comes first because it needs no query of
// its own.
void CheckRequestAccess(const TSession* session, const TRequestInfo& request) {
    CheckStationRequest(session, request);
    CheckAbteilungRequest(session, request);
    CheckAbschnittRequest(session, request);
    CheckUHSPatientRequest(session, request);
    CheckActionObjekte(session, request);
}

// --- actions.dat -------------------------------------------------------------

namespace {
// Guards the map and both flags below. It is not recursive, so code holding it must not call the
// public functions for action rights.
std::mutex gActionLock;
bool gActionsLoaded = false;
// True while the map holds changes that are not yet in actions.dat.
bool gActionsDirty = false;
// level (lower case, as written first) -> action (lower case) -> allowed
std::map<std::string, std::pair<std::string, std::map<std::string, bool>>> gActions;

std::string ActionsFile() {
    return ProgramFolder() + "rechte/actions.dat";
}
std::string FilesFile() {
    return ProgramFolder() + "rechte/files.dat";
}

// The caller must hold gActionLock; taking it here would deadlock. The map is replaced as a whole,
// so unsaved changes are lost. A value that is not a number counts as 0 and denies the action, any
// other number allows it.
void LoadActionsLocked() {
    gActions.clear();
    TIniFile ini(ActionsFile());
    for (auto& section : ini.ReadSections()) {
        auto& entry = gActions[Utf8LowerCase(section)];
        entry.first = section;
        for (auto& [key, value] : ini.ReadSectionValues(section))
            entry.second[Utf8LowerCase(key)] = StrToIntDef(value, 0) != 0;
    }
    gActionsLoaded = true;
}
} // namespace

// Changes memory only; the file follows with FlushActionRights. The table is loaded first, because
// a later flush rewrites the whole file and would drop the rights not in memory. The first
// spelling of a level is kept for the file: "Info" and then "INFO" share one entry, written as
// [Info].
void SetActionRight(const std::string& userlevel, const std::string& action, bool allowed) {
    std::lock_guard<std::mutex> l(gActionLock);
    if (!gActionsLoaded) LoadActionsLocked();
    auto& entry = gActions[Utf8LowerCase(userlevel)];
    if (entry.first.empty()) entry.first = userlevel;
    entry.second[Utf8LowerCase(action)] = allowed;
    gActionsDirty = true;
}

// A level or an action without an entry is denied, so a right exists only where it was set
// explicitly.
bool GetActionRight(const std::string& userlevel, const std::string& action) {
    std::lock_guard<std::mutex> l(gActionLock);
    if (!gActionsLoaded) LoadActionsLocked();
    auto it = gActions.find(Utf8LowerCase(userlevel));
    if (it == gActions.end()) return false;
    auto a = it->second.second.find(Utf8LowerCase(action));
    return a != it->second.second.end() && a->second;
}

// Writes the complete map, one section per level, and does nothing when no right has changed.
void FlushActionRights() {
    std::lock_guard<std::mutex> l(gActionLock);
    if (!gActionsDirty) return;
    std::string text;
    for (auto& [lower, entry] : gActions) {
        text += "[" + entry.first + "]\r\n";
        for (auto& [action, allowed] : entry.second) text += action + "=" + (allowed ? "1" : "0") + "\r\n";
        text += "\r\n";
    }
    ForceDirectories(ExtractFileDir(ActionsFile()));
    if (!WriteFileBytes(ActionsFile(), text, 0640))
        throw std::runtime_error("Datei konnte nicht geschrieben werden: " + ActionsFile());
    // Cleared only after a successful write, so after an error the next flush tries again.
    gActionsDirty = false;
}

// The file wins: rights set since the last flush are discarded, and with them the need to write.
void ReloadActionRights() {
    std::lock_guard<std::mutex> l(gActionLock);
    LoadActionsLocked();
    gActionsDirty = false;
}

void CheckActionRight(const TSession* session, const std::string& action) {
    // Logging in and out must work for every level, even with an empty rights table, so these
    // actions pass before the level is read.
    if (SameText(action, "abmelden") || SameText(action, "anmelden") || SameText(action, "anmelden/pruefen"))
        return;
    // Every logged-in user may change the own password, whatever the level's pages declare; the handlers
    // refuse a login without an own password.
    if ((SameText(action, "user/changepassword") || SameText(action, "user/canchangepassword")) &&
        GetLoginState(session) == 1)
        return;
    // The info level may run every other "llm/" action once logged in. A new action that changes
    // data must be added here, or that level gets it too.
    static const char* kLlmWrites[] = {"llm/new", "llm/send", "llm/rename", "llm/delete", "llm/tasks/start"};
    bool llm = StartsText("llm/", action);
    std::string level = Level(session);
    // The info level is settled in this block and never reaches the rights table, so an entry
    // there cannot widen it. With a login "llm/list" would pass, while "llm/send" and everything
    // outside "llm/" are refused.
    if (SameText(level, "info")) {
        bool write = false;
        for (const char* w : kLlmWrites)
            if (SameText(action, w)) write = true;
        if (llm && !write && GetLoginState(session) == 1) return;
        Refuse("Keine Berechtigung: Info-Rolle ist read-only (\"" + action + "\" verweigert)");
    }
    // Other logged-in levels need no entry for "llm/" actions. Station levels are left out and
    // fall through to the table below.
    if (llm && GetLoginState(session) == 1 && !IsStationLevel(level)) return;
    if (!GetActionRight(level, action))
        throw std::runtime_error("Funktion \"" + level + "\" hat keine Berechtigung zum Ausführen von \"" +
                                 action + "\"");
}

// --- files.dat and file tokens -------------------------------------------------

namespace {
std::mutex gFilesLock;
bool gFilesLoaded = false;
// A path's position is the number inside its token, so entries must not be reordered or removed
// while tokens are in use. New paths go to the end, in memory as in the file.
std::vector<std::string> gFiles;

// The caller must hold gFilesLock. Line endings are stripped and blank lines skipped, so the n-th
// filled line becomes index n-1. An unreadable file leaves an empty list that still counts as
// loaded.
void LoadFilesLocked() {
    gFiles.clear();
    std::string data;
    if (ReadFileBytes(FilesFile(), data)) {
        for (auto& line : SplitString(data, '\n')) {
            std::string l = line;
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (!l.empty()) gFiles.push_back(l);
        }
    }
    gFilesLoaded = true;
}

std::string TokenSecret() {
    return vyxwebservice ? vyxwebservice->SecretKey_Files : std::string();
}

// Returns the HMAC-SHA256 of data as 64 hex digits. Hex contains no colon, which lets
// DecodeFileToken find the tag behind the last one.
std::string Tag(const std::string& secret, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return HexEncode(std::string(reinterpret_cast<char*>(md), len));
}
} // namespace

// Empties files and memory together and marks both tables as loaded, so the next access starts
// from the empty tables without reading the disk.
void ResetRightsFiles() {
    ClearFile("rechte/files.dat");
    ClearFile("rechte/actions.dat");
    {
        // The inner scope releases this lock before gActionLock is taken. The two are never held
        // together, so no locking order has to be kept.
        std::lock_guard<std::mutex> l(gFilesLock);
        gFiles.clear();
        gFilesLoaded = true;
    }
    std::lock_guard<std::mutex> l(gActionLock);
    gActions.clear();
    gActionsLoaded = true;
    gActionsDirty = false;
}

// The path is looked up or appended, and its index is encrypted, tagged and encoded: the third
// path gets index 2, and the token is the Base64 of the encrypted "2", a colon and the tag. A
// known path keeps its index, so repeated calls do not lengthen the list.
std::string EncodeFileToken(const std::string& path) {
    size_t index;
    {
        std::lock_guard<std::mutex> l(gFilesLock);
        if (!gFilesLoaded) LoadFilesLocked();
        // The list size stands for "not found" and is at the same time the index a new path will
        // get.
        index = gFiles.size();
        for (size_t i = 0; i < gFiles.size(); ++i)
            if (gFiles[i] == path) { // the file system tells names apart by case
                index = i;
                break;
            }
        if (index == gFiles.size()) {
            gFiles.push_back(path);
            ForceDirectories(ExtractFileDir(FilesFile()));
            if (!AppendFileBytes(FilesFile(), path + "\r\n")) {
                // Takes the path back out so that memory and file keep the same order; otherwise
                // later paths would have other indexes after a reload.
                gFiles.pop_back();
                throw std::runtime_error("Datei konnte nicht geschrieben werden: " + FilesFile());
            }
        }
    }
    std::string secret = TokenSecret();
    std::string inner = AESEncryptString(std::to_string(index), secret);
    return Base64Encode(inner + ":" + Tag(secret, inner));
}

// Undoes EncodeFileToken from the outside in. Each failure gives the same message, so the caller
// does not learn which step refused the token.
std::string DecodeFileToken(const std::string& token) {
    const char* invalid = "Ungültiger Aufruf: Dateipfad ungültig";
    std::string secret = TokenSecret();
    auto raw = Base64Decode(token);
    if (!raw) throw std::runtime_error(invalid);
    size_t colon = raw->rfind(':');
    if (colon == std::string::npos) throw std::runtime_error(invalid);
    std::string inner = raw->substr(0, colon), tag = raw->substr(colon + 1);
    std::string want = Tag(secret, inner);
    // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ, and decryption starts
    // only after the tag matches.
    if (tag.size() != want.size() || CRYPTO_memcmp(tag.data(), want.data(), want.size()) != 0)
        throw std::runtime_error(invalid);
    std::string plain;
    try {
        plain = AESDecryptString(inner, secret);
    } catch (...) {
        throw std::runtime_error(invalid);
    }
    auto index = TryStrToInt(plain);
    std::lock_guard<std::mutex> l(gFilesLock);
    if (!gFilesLoaded) LoadFilesLocked();
    // A correctly tagged index can still lie outside the list, for example 5 when it holds five
    // paths, whose last index is 4.
    if (!index || *index < 0 || size_t(*index) >= gFiles.size()) throw std::runtime_error(invalid);
    return gFiles[size_t(*index)];
}

// Allows letters, digits, "_" and "-". Such a name fits into the "[level]" line of actions.dat,
// since brackets and line breaks are excluded. The cast is needed because isalnum is undefined for
// negative char values.
bool IsValidUserlevelName(const std::string& level) {
    if (level.empty()) return false;
    for (char c : level)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// The two steps belong together: emptying the path list gives old indexes to new paths, and the
// fresh secret makes tokens from an earlier run fail their tag check instead of opening a
// different file.
void RegisterRechte(Tvyxwebservice& service) {
    service.RegisterStartStep(17, "SecretKey_Files", [](Tvyxwebservice& s) {
        s.SecretKey_Files = RandomSecret();
        return true;
    });
    service.RegisterStartStep(18, "Rechtedateien", [](Tvyxwebservice&) {
        ResetRightsFiles();
        return true;
    });
}

} // namespace vyx
