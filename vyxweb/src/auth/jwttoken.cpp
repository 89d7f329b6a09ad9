/*
 * Issues and checks the server's RSA-signed tokens. Each issuing path takes a private key from
 * keys/, builds header and claims as ordered JSON and passes both texts to SignJwt. The check goes
 * the other way: public key, signature, then the time claims of the payload. Key texts read
 * through the Try functions sit in one map behind a mutex, shared by issuing and checking. A
 * caller gets the payload as text from ValidateJwt and picks values from it with GetJwtClaim,
 * which checks no signature itself.
 */
#include "auth/jwttoken.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/stat.h>

#include "auth/jwt.h"
#include "auth/wschannels.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
using TOrderedJson = nlohmann::ordered_json;

// Shared by the throwing reader and both issuing functions, so a missing key raises the same text
// whichever way it was looked up.
const char* kKeyMissing = "Datei nicht gefunden: JWT-Key nicht vorhanden";

// Compact JSON without line breaks. Bytes that are not valid UTF-8 become the replacement
// character; the library's default would throw, and one broken byte in a user name would then stop
// the token.
std::string Dump(const TOrderedJson& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// kid carries the same base name that picks the key file, "api" or "websocket". The ordered JSON
// type keeps the members in the order written here.
TOrderedJson Header(const std::string& kid) {
    return TOrderedJson{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}};
}

// The registered claims in their fixed order; the kind's own claims follow.
TOrderedJson Claims(const std::string& iss, const std::string& sub, const std::string& aud,
                    int lifetimeSeconds) {
    // The clock is read once, so exp minus iat is exactly the lifetime: iat 1000 with 30 * 60
    // seconds gives exp 2800.
    int64_t now = UnixNow();
    return TOrderedJson{{"iss", iss}, {"sub", sub},         {"aud", aud}, {"exp", now + lifetimeSeconds},
                        {"iat", now}, {"jti", NewTokenId()}};
}

// API_ORTSFELD of the sync user ("*" when empty) after the check of its permission column.
std::string SyncUserOrt(const std::string& benutzer, bool commandSync) {
    auto conn = GetDBConnection();
    TQuery q(*conn, commandSync
                        ? "SELECT API_ORTSFELD, SYNC_COMMAND FROM benutzer WHERE LOWER(benutzername) = "
                          ":BENUTZERNAME"
                        : "SELECT API_ORTSFELD, API_USER FROM benutzer WHERE LOWER(benutzername) = "
                          ":BENUTZERNAME");
    // The query lowers the column, so the parameter must be lowered too; otherwise a name typed
    // with a capital would not find its row.
    q.ParamByName("BENUTZERNAME").SetString(Utf8LowerCase(benutzer));
    q.Open();
    if (q.RecordCount() == 0) Refuse("Keine Berechtigung: Benutzer existiert nicht");
    // Names that differ only in case fall together here. That is a state of the data and not a
    // missing right, hence a plain error instead of a refusal.
    if (q.RecordCount() > 1) throw std::runtime_error("Mehrere Benutzer mit dem Benutzernamen gefunden");
    if (commandSync) {
        // The two flags are read differently: SYNC_COMMAND passes with any value but 0, API_USER
        // only with exactly 1. NULL refuses in both cases.
        if (q.FieldByName("SYNC_COMMAND").IsNull() || q.FieldByName("SYNC_COMMAND").AsInteger() == 0)
            Refuse("Keine Berechtigung: Benutzer ist nicht als Command-Sync-System freigeschaltet");
    } else if (q.FieldByName("API_USER").IsNull() || q.FieldByName("API_USER").AsInteger() != 1) {
        Refuse("Keine Berechtigung: Benutzer hat keine API-Berechtigung");
    }
    std::string ort = q.FieldByName("API_ORTSFELD").AsString();
    return ort.empty() ? std::string("*") : ort;
}

// Level-7 lines of the token check are built only when the log writes them.
bool DebugLogging() {
    // Holding the pointer keeps the log object alive while its level is read. No log counts as no
    // debugging.
    std::shared_ptr<TLogFile> log = GlobalLogFile();
    return log && log->LogLevel() >= 7;
}

// Key files are read again only when the file changed (a renewed pair is a new file): every token
// check reads its key, and one stat costs less than reading the file.
bool ReadKeyFile(const std::string& path, std::string& text) {
    // The stat values stand for the state of the file that Text was read from. Device and inode
    // reveal a file swapped in by renaming even when size and time are equal.
    struct TEntry {
        dev_t Dev;
        ino_t Ino;
        off_t Size;
        struct timespec MTime;
        std::string Text;
    };
    static std::mutex lock;
    static std::map<std::string, TEntry> files;
    // Cleared first, so that a missing file does not leave the caller with the key of an earlier
    // call.
    text.clear();
    struct stat st {};
    // A folder or device under this name counts as missing. stat follows links, so a link to a
    // regular file works.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    {
        // The lock covers the lookup and the copy, not the file read below. Two threads may
        // therefore read the same changed file at once; both get its text and the later one stores
        // it.
        std::lock_guard<std::mutex> l(lock);
        auto it = files.find(path);
        if (it != files.end() && it->second.Dev == st.st_dev && it->second.Ino == st.st_ino &&
            it->second.Size == st.st_size && it->second.MTime.tv_sec == st.st_mtim.tv_sec &&
            it->second.MTime.tv_nsec == st.st_mtim.tv_nsec) {
            text = it->second.Text;
            return true;
        }
    }
    if (!ReadFileBytes(path, text)) return false;
    std::lock_guard<std::mutex> l(lock);
    // Bounds the map by dropping everything at 64 entries instead of choosing one; the price is
    // one new read per key.
    if (files.size() >= 64) files.clear();
    // Stored under the stat taken before the read. If the file changes in between, the stamp is
    // the older one and the next call reads again.
    files[path] = TEntry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, text};
    return true;
}

// Both sync kinds are signed with the "api" key and live 30 minutes; they differ in iss, funktion,
// rolle and scope. SyncUserOrt throws for a user without the right, so it has to run before
// SignJwt.
std::string CreateSyncToken(const std::string& benutzer, bool commandSync) {
    std::string pem;
    if (!TryReadPrivateKey("api", pem)) throw std::runtime_error(kKeyMissing);
    TOrderedJson payload = commandSync ? Claims("VYXweb - CommandSync - Access", benutzer, "vyxsync", 30 * 60)
                                       : Claims("VYXweb - API - Access", benutzer, "vyxsync", 30 * 60);
    std::string ort = SyncUserOrt(benutzer, commandSync);
    if (commandSync) {
        payload["funktion"] = "command_sync";
        payload["rolle"] = "command_sync";
        payload["scope"] = "command_sync";
    } else {
        payload["funktion"] = "vyxsync";
        payload["rolle"] = "vyxsynconly------";
        payload["scope"] = "einsatz_sync";
    }
    payload["ort"] = ort;
    return SignJwt(Dump(Header("api")), Dump(payload), pem);
}
} // namespace

// Goes to the disk on each call, past the map of ReadKeyFile, and throws where the Try functions
// return false.
std::string ReadJwtKeyFile(const std::string& path) {
    std::string text;
    if (!FileExists(path) || !ReadFileBytes(path, text)) throw std::runtime_error(kKeyMissing);
    return text;
}

// "api" with privateKey set leads to keys/api_private.pem. The name is joined in unchanged, so
// callers pass a bare key name.
std::string JwtKeyPath(const std::string& name, bool privateKey) {
    return ResolveAppPath("keys/" + name + (privateKey ? "_private.pem" : "_public.pem"));
}

std::string ReadPrivateKey(const std::string& name) {
    return ReadJwtKeyFile(JwtKeyPath(name, true));
}

std::string ReadPublicKey(const std::string& name) {
    return ReadJwtKeyFile(JwtKeyPath(name, false));
}

// False instead of an exception lets the issuing functions raise their own error.
bool TryReadPrivateKey(const std::string& name, std::string& text) {
    return ReadKeyFile(JwtKeyPath(name, true), text);
}

bool TryReadPublicKey(const std::string& name, std::string& text) {
    return ReadKeyFile(JwtKeyPath(name, false), text);
}

std::string NewTokenId() {
    return NewGuid();
}

std::string CreateApiToken(const std::string& benutzer) {
    return CreateSyncToken(benutzer, false);
}

std::string CreateCommandSyncToken(const std::string& benutzer) {
    return CreateSyncToken(benutzer, true);
}

// Asks no permission column: name, function and level come from the session's login. The token
// lives 5 minutes and is signed with the "websocket" key.
std::string CreateWebSocketToken(const TSession& session, const std::string& einsatznummer) {
    std::string pem;
    if (!TryReadPrivateKey("websocket", pem)) throw std::runtime_error(kKeyMissing);
    // One copy of the context, so the three values belong together and the references below stay
    // valid to the end of the function.
    const TLoginContext login = session.Context();
    const std::string &benutzer = login.Benutzer, &funktion = login.Funktion, &userlevel = login.Userlevel;
    TryWriteLog("Erstelle WebSocket Access-Token für Benutzer " + benutzer + ", Funktion " + funktion +
                    ", Userlevel " + userlevel,
                7);
    TryWriteLog("Setze Private-Key für JWT-Client", 7);
    TryWriteLog("Setze Header für JWT-Client", 7);
    TOrderedJson header = Header("websocket");
    TryWriteLog("Setze Payload für JWT-Client", 7);
    TOrderedJson payload = Claims("VYXweb - WebSocket - Access", benutzer, "vyxweb", 5 * 60);
    TryWriteLog("Setze Custom Claims für JWT-Client", 7);
    payload["funktion"] = funktion;
    payload["rolle"] = userlevel;
    TryWriteLog("Setze Channels für JWT-Client", 7);
    std::string channels;
    // Each channel is closed by CR LF, the last one too: a and b give "a\r\nb\r\n". Without
    // channels the claim is an empty text.
    for (const std::string& c : GetWebSocketChannels(&session, einsatznummer)) channels += c + "\r\n";
    payload["channels"] = channels;
    TryWriteLog("Signiere JWT-Token", 7);
    return SignJwt(Dump(header), Dump(payload), pem);
}

// The password hash is compared inside the query, so an unknown name and a wrong password end in
// the same refusal and the answer does not tell which it was.
void CheckApiPassword(const std::string& benutzer, const std::string& passwort) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT id FROM benutzer WHERE LOWER(benutzername) = :BENUTZERNAME AND passwort = :PASSWORT");
    q.ParamByName("BENUTZERNAME").SetString(Utf8LowerCase(benutzer));
    q.ParamByName("PASSWORT").SetString(HashPassword(benutzer, passwort));
    q.Open();
    if (q.RecordCount() == 0) Refuse("Keine Berechtigung: Benutzername oder Passwort falsch");
    if (q.RecordCount() > 1) throw std::runtime_error("Mehrere Benutzer mit dem Benutzernamen gefunden");
}

// An unusable token gives false with the reason in the log at level 7; an exception is kept for a
// blank key file or a failure inside the verification. payload is filled only on the way to true.
bool ValidateJwt(const std::string& token, const std::string& keyName, std::string& payload) {
    payload.clear();
    if (token.empty()) {
        TryWriteLog("Kein JWT vorhanden", 7);
        return false;
    }
    std::string pem;
    if (!TryReadPublicKey(keyName, pem)) {
        TryWriteLog("Datei nicht gefunden: JWT-Key " + keyName + " nicht vorhanden", 7);
        return false;
    }
    // A blank key file is a broken installation and not a bad token, so it is raised instead of
    // returned as false.
    if (Trim(pem).empty()) throw std::runtime_error("Public-Key nicht vorhanden.");
    TJwtParts parts;
    std::string reason;
    bool verified;
    try {
        // The accepted algorithms are handed in by the server, not taken over from the token's own
        // header.
        verified = VerifyJwt(token, pem, RsaJwtAlgorithms(), parts, reason);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("JWT ungültig! ") + e.what());
    }
    if (!verified) {
        TryWriteLog("JWT ist ungültig: " + reason, 7);
        return false;
    }
    const bool debug = DebugLogging();
    if (debug) {
        TryWriteLog("JWT konnte erfolgreich validiert werden.", 7);
        TryWriteLog("Header: " + parts.Header, 7);
        TryWriteLog("Payload: " + parts.Payload, 7);
    }
    // Parsing without exceptions yields a value that is no object for broken text, so the next
    // test catches that as well as a JSON array or number.
    nlohmann::json claims = nlohmann::json::parse(parts.Payload, nullptr, false);
    if (!claims.is_object()) {
        TryWriteLog("Payload konnte nicht in JSON-Objekt umgewandelt werden", 7);
        return false;
    }
    // Zero lies in the past, so a token without exp, or with exp written as a string, ends as
    // expired below.
    int64_t exp = 0;
    auto e = claims.find("exp");
    // A fractional exp is rounded down, 1700000000.9 to 1700000000, and capped at 9.0e18, because
    // converting a double above the int64 range is undefined. Infinity leaves the 0.
    if (e != claims.end() && e->is_number_integer())
        exp = e->get<int64_t>();
    else if (e != claims.end() && e->is_number_float() && std::isfinite(e->get<double>()))
        exp = int64_t(std::floor(std::min(e->get<double>(), 9.0e18)));
    // The second named in exp still counts as valid: exp 1000 passes at 1000 and fails at 1001.
    if (exp < UnixNow()) {
        TryWriteLog("JWT ist abgelaufen", 7);
        return false;
    }
    // a token that holds only from a later time holds not yet (a minute of clock skew is allowed, as for
    // outside logins)
    if (auto n = claims.find("nbf"); n != claims.end()) {
        // An nbf that is present but no number refuses the token, while an absent one does not. At
        // 1000 an nbf of 1060 passes and 1061 fails.
        if (!n->is_number() || (n->is_number_float() && !std::isfinite(n->get<double>())) ||
            n->get<double>() > double(UnixNow() + 60)) {
            TryWriteLog("JWT ist noch nicht gültig (nbf)", 7);
            return false;
        }
    }
    payload = std::move(parts.Payload); // the object's own text
    if (debug) TryWriteLog("JWT ist gültig: " + payload, 7);
    return true;
}

// Parses the payload anew on each call. Strings come back without quotes, other values as compact
// JSON, so 5 gives "5" and true gives "true". An empty claim cannot be told from a missing one.
std::string GetJwtClaim(const std::string& payload, const std::string& claim) {
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object()) {
        TryWriteLog("Payload konnte nicht in JSON-Objekt umgewandelt werden", 7);
        return std::string();
    }
    auto it = j.find(claim);
    if (it == j.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vyx
