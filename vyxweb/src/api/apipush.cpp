/*
 * Turns the program's internal telegrams, split at "|", into JSON notices for the API's WebSocket
 * clients, and takes the clients' own messages in. HandleApiTelegram checks the switch of a kind,
 * where it has one, and picks the recipients: one role, the release roles of an incident, the
 * places of a resource, or all connections. Incident notices are marked and logged in a database
 * transaction first and sent after it. HandleApiWebSocketData goes the other way: it checks a
 * message, runs a registered routine, relays the result and emits telegrams. Sending works on a
 * copy of the connection registry, so its lock is not held meanwhile.
 */
#include "api/apipush.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "api/apiroutes.h"
#include "common/collation.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/incomingprocessing.h"

namespace vyx {

namespace {

// Guards gConnections alone and is held just for access to the map, never during a send or a
// database call.
std::mutex gLock;
// Keyed by the GUID of the connection. The entries are const and shared, so a list copied out
// stays usable after an entry has been removed here.
std::unordered_map<std::string, std::shared_ptr<const TwsConnection>> gConnections;

// Read without gLock, so the routines have to be set before clients deliver messages. A routine
// that is not set makes HandleApiWebSocketData ignore the messages meant for it.
TApiIncomingRoutines gRoutines;

// Column widths of api_telegramm_logger.
constexpr size_t kTypWidth = 50;
constexpr size_t kRolleWidth = 150;

// Cuts a value to its column width, counted by Utf8Length and not in bytes. A Typ of length 53 is
// stored as its first 50, and the log line keeps the whole value.
std::string Column(const std::string& value, size_t width, const char* name) {
    if (Utf8Length(value) <= width) return value;
    TryWriteLog(std::string("[API] Wert für api_telegramm_logger.") + name + " auf " + std::to_string(width) +
                    " Zeichen gekürzt: " + value,
                6);
    return Utf8Copy(value, width);
}

// Typ and Art are read back out of the finished JSON text, so a caller cannot log them differently
// from what it sends. The role is "*" for a broadcast.
void LogTelegramm(TDBConnection& conn, const std::string& text, const std::string& rolle) {
    TQuery q(conn,
             "INSERT INTO api_telegramm_logger (Telegramm, Typ, Art, Benutzerrolle) VALUES (:tel, :typ, "
             ":art, :rolle)");
    q.ParamByName("tel").SetString(text);
    q.ParamByName("typ").SetString(Column(GetJSONValue(text, "Typ"), kTypWidth, "Typ"));
    q.ParamByName("art").SetString(Column(GetJSONValue(text, "Art"), kTypWidth, "Art"));
    q.ParamByName("rolle").SetString(Column(rolle, kRolleWidth, "Benutzerrolle"));
    q.ExecSQL();
}

// Compares the plain text, not the collation key. Such a connection gets incident and resource
// notices whatever the roles are, but SendApiTelegramToRole makes no exception for it and
// PushPendingFreigaben passes it over.
bool IsAllPlaces(const TwsConnection& c) {
    return c.Benutzerrolle() == "*";
}

// An origin marker that ends a telegram: "Schn_..." of an interface program, "API..." of the API.
bool IsOriginMarker(const std::string& field) {
    // "API" has to be the whole field or be followed by an underscore, so "APIX" remains data.
    // "API_Master" counts as a marker and is removed, whereas the exact "API_MASTER" makes
    // HandleApiTelegram drop the telegram before this test.
    return StartsText("Schn_", field) || SameText(field, "API") || StartsText("API_", field);
}

// Tells a row ID from a unique id in the PAT telegram, where both can stand in the same field.
bool IsInteger(const std::string& s) {
    return !s.empty() && TryStrToInt64(s).has_value();
}

// Fixes the fourth argument to API_Master. The greeting and the notice of a map layer need another
// value there and call ChangeNotificationJSON directly.
std::string Notice(const std::string& typ, const std::string& art, const std::string& value,
                   const std::string& status = std::string()) {
    return ChangeNotificationJSON(typ, art, value, "API_Master", status);
}

// The first column of the first row, or empty.
std::string LookUp(TDBConnection& conn, const char* sql, const char* param, const std::string& value,
                   bool* found = nullptr) {
    TQuery q(conn, sql);
    q.ParamByName(param).SetString(value);
    q.Open();
    // The returned text alone does not tell a missing row from an empty column, so a caller that
    // branches on the existence of the row has to pass found.
    if (found) *found = !q.Eof();
    return q.Eof() ? std::string() : q.Field(0).AsString();
}

} // namespace

// The collation key of the role is computed once, because checkZugriff needs it for each notice.
// It is built from the member, as the parameter has been moved from by then; FBenutzerrolle must
// therefore stay declared before FRolleKey.
TwsConnection::TwsConnection(std::string ABenutzername, std::string ABenutzerrolle,
                             TWSConnectionPtr AConnection)
    : FBenutzername(std::move(ABenutzername)), FBenutzerrolle(std::move(ABenutzerrolle)),
      FRolleKey(CollationKey(FBenutzerrolle)), FConnection(std::move(AConnection)) {
    if (FConnection) FGuid = FConnection->GUID();
}

// Roles match when their collation keys are equal, so spellings that the collation treats alike
// are one role. An empty list gives false. The role "*" has no special meaning here, which is why
// callers test IsAllPlaces as well.
bool TwsConnection::checkZugriff(const std::vector<std::string>& Rollen) const {
    for (const std::string& r : Rollen)
        if (CollationKey(r) == FRolleKey) return true;
    return false;
}

void AddApiConnection(const TWSConnectionPtr& connection, const std::string& sub, const std::string& ort) {
    auto entry = std::make_shared<const TwsConnection>(sub, ort, connection);
    std::lock_guard<std::mutex> l(gLock);
    // std::move is just a cast here; the pointer is emptied in the assignment, after its GUID has
    // served as the key. A second entry with the same GUID replaces the first.
    gConnections[entry->Guid()] = std::move(entry);
}

void RemoveApiConnection(const std::string& guid) {
    // Declared before the lock guard and so destroyed after it: if this was the last reference,
    // the entry is freed when gLock has been released. An unknown GUID changes nothing.
    std::shared_ptr<const TwsConnection> gone;
    std::lock_guard<std::mutex> l(gLock);
    auto it = gConnections.find(guid);
    if (it == gConnections.end()) return;
    gone = std::move(it->second);
    gConnections.erase(it);
}

void ClearApiConnections() {
    std::lock_guard<std::mutex> l(gLock);
    gConnections.clear();
}

size_t ApiConnectionCount() {
    std::lock_guard<std::mutex> l(gLock);
    return gConnections.size();
}

// Returns a copy, so callers can send without gLock. A connection removed after the copy was taken
// is still kept alive by it and may still be sent to.
std::vector<std::shared_ptr<const TwsConnection>> ApiConnectionList() {
    std::vector<std::shared_ptr<const TwsConnection>> list;
    std::lock_guard<std::mutex> l(gLock);
    list.reserve(gConnections.size());
    for (auto& [guid, c] : gConnections) list.push_back(c);
    return list;
}

// Gives nullptr for a connection that was not added or has already been removed; callers have to
// test for it.
std::shared_ptr<const TwsConnection> FindApiConnection(const std::string& guid) {
    std::lock_guard<std::mutex> l(gLock);
    auto it = gConnections.find(guid);
    return it == gConnections.end() ? nullptr : it->second;
}

// Has to follow AddApiConnection for the same connection, since the role comes from the registry.
// Without an entry the client is greeted with an empty role.
void GreetApiConnection(const TWSConnectionPtr& connection) {
    auto entry = FindApiConnection(connection->GUID());
    connection->SendText(
        ChangeNotificationJSON("WELCOME", "ROLLE", entry ? entry->Benutzerrolle() : "", "API_MASTER", ""));
}

// Returns the struct itself and not a copy, so what is assigned through the reference applies from
// the next message on.
TApiIncomingRoutines& ApiIncomingRoutines() {
    return gRoutines;
}

// Reaches the connections of exactly this role. The log row is written first, and when that fails
// the catch is reached before anything is sent.
void SendApiTelegramToRole(const std::string& Text, const std::string& Rolle) {
    try {
        {
            // The inner block gives the database connection back before the sending starts.
            auto conn = GetDBConnection();
            LogTelegramm(*conn, Text, Rolle);
        }
        // One text shared by all recipients, so that it is not copied for each connection.
        auto shared = std::make_shared<const std::string>(Text);
        const std::string key = CollationKey(Rolle);
        for (auto& c : ApiConnectionList()) {
            if (CollationKey(c->Benutzerrolle()) != key) continue;
            c->Connection()->SendShared(shared);
            ApiDebugLog("WS-SEND: " + Text + " -> " + c->Benutzerrolle());
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei Senden eines Einsatzes: ") + e.what(), 3);
    }
}

namespace {

// The size of a piece of a batch: the largest power of two up to `left` and `max`, so that a batch
// prepares only a few distinct statements.
size_t PieceSize(size_t left, size_t max) {
    // 100 rows left with a maximum of 64 give pieces of 64, 32 and 4. The result is at least 1
    // even when nothing is left, so the caller's loop has to end by itself.
    size_t n = 1;
    while (n * 2 <= left && n * 2 <= max) n *= 2;
    return n;
}

// The roles an incident is released to; a release without role is only logged.
struct TReleases {
    // The roles used for choosing the recipients; releases without a role are not in here.
    std::vector<std::string> Rollen;
    // An empty optional stands for a release without a role, which becomes a log row with NULL.
    // The log rows point into this vector while they are written.
    std::vector<std::optional<std::string>> Rows; // every release row, in key order
};

// Binds a piece of at most `max` numbers as the parameters :<prefix>0 ... of a list of a power-of-two
// width, padded with its last number (a repeated number changes nothing), so that a batch prepares only
// a few distinct statements. The list's SQL text.
std::string NumberList(const std::vector<int64_t>& numbers, size_t from, size_t n, const char* prefix,
                       std::vector<std::pair<std::string, int64_t>>& params) {
    // n must be at least 1, because n - 1 is unsigned. Five numbers give a width of 8, filled from
    // the positions 0, 1, 2, 3, 4, 4, 4, 4.
    size_t width = 1;
    while (width < n) width *= 2;
    std::string sql;
    // The caller reuses the vector from piece to piece, so the names and values of the piece
    // before have to go.
    params.clear();
    for (size_t i = 0; i < width; ++i) {
        params.emplace_back(prefix + std::to_string(i), numbers[from + std::min(i, n - 1)]);
        sql += (i ? ",:" : ":") + params.back().first;
    }
    return sql;
}

// Reads, marks and logs the releases of the notices' incidents in one transaction; the releases by
// incident number.
std::unordered_map<int64_t, TReleases> MarkAndLogReleases(TDBConnection& conn,
                                                          const std::vector<TEinsatzNotice>& notices,
                                                          const std::vector<int64_t>& enrs) {
    // Each incident once, in the order of first appearance. If the same number fell into two
    // pieces of the loop below, its releases would be collected twice and every log row for them
    // doubled.
    std::vector<int64_t> distinct;
    {
        std::unordered_map<int64_t, bool> seen;
        for (int64_t e : enrs)
            if (seen.emplace(e, true).second) distinct.push_back(e);
    }
    constexpr size_t kInMax = 256;
    // The containers below are created inside the lambda, so they start out empty should it be run
    // again.
    return RunWriteTransaction(conn, [&] {
        std::vector<std::pair<std::string, int64_t>> params;
        std::unordered_map<int64_t, TReleases> releases;
        std::vector<int64_t> marked; // the rows with a role, as read
        for (size_t from = 0; from < distinct.size(); from += kInMax) {
            // 600 incidents are read in pieces of 256, 256 and 88; the last one is padded to 128
            // parameters.
            const size_t n = std::min(distinct.size() - from, kInMax);
            TQuery q(
                conn,
                "SELECT einsatznummer, Benutzerrolle, ID FROM einsatz_freigabe WHERE einsatznummer IN (" +
                    NumberList(distinct, from, n, "e", params) + ") ORDER BY einsatznummer, Benutzerrolle");
            // NumberList filled params while the SQL text was being put together, so they can be
            // bound only after the query has been constructed.
            for (auto& [name, value] : params) q.ParamByName(name).SetInteger(value);
            q.Open();
            for (; !q.Eof(); q.Next()) {
                // Creates the entry on the first row. An incident without releases therefore has
                // no entry at all, which the lookups further down have to allow for.
                TReleases& r = releases[q.Field(0).AsLargeInt()];
                // A release without a role has nobody to be pushed to: it is kept for the log, but
                // neither sent to nor marked as pushed.
                if (q.Field(1).IsNull()) {
                    r.Rows.emplace_back(std::nullopt);
                    continue;
                }
                r.Rollen.push_back(q.Field(1).AsString());
                r.Rows.emplace_back(r.Rollen.back());
                marked.push_back(q.Field(2).AsLargeInt());
            }
        }
        // Marking by the IDs just read leaves a release added in the meantime pending, since its
        // role is not among the recipients. The test for NULL keeps the time of an earlier push.
        for (size_t from = 0; from < marked.size(); from += kInMax) {
            const size_t n = std::min(marked.size() - from, kInMax);
            TQuery q(conn, "UPDATE einsatz_freigabe SET push_timestamp = now() WHERE ID IN (" +
                               NumberList(marked, from, n, "i", params) + ") AND push_timestamp IS NULL");
            for (auto& [name, value] : params) q.ParamByName(name).SetInteger(value);
            q.ExecSQL();
        }
        // One log row per notice and release, in the order of the notices.
        struct TRow {
            size_t Notice;
            // Points into the Rows of releases, which must not change any more until the inserts
            // are done.
            const std::optional<std::string>* Rolle;
        };
        std::vector<std::string> typ, art;
        std::vector<TRow> rows;
        for (size_t i = 0; i < notices.size(); ++i) {
            // Computed once per notice, since a notice can yield several rows. Both vectors are
            // filled before the skip below, so that they stay indexed like notices even when one
            // has no release.
            typ.push_back(Column(GetJSONValue(notices[i].Text, "Typ"), kTypWidth, "Typ"));
            art.push_back(Column(GetJSONValue(notices[i].Text, "Art"), kTypWidth, "Art"));
            auto it = releases.find(enrs[i]);
            if (it == releases.end()) continue;
            for (const auto& rolle : it->second.Rows) rows.push_back({i, &rolle});
        }
        constexpr size_t kRowsMax = 64;
        for (size_t from = 0; from < rows.size();) {
            // The loop advances by the size of the piece, not by a fixed step. Without rows it
            // does not run, so no INSERT with an empty VALUES list arises.
            const size_t n = PieceSize(rows.size() - from, kRowsMax);
            std::string sql = "INSERT INTO api_telegramm_logger (Telegramm, Typ, Art, Benutzerrolle) VALUES ";
            for (size_t i = 0; i < n; ++i) {
                const std::string k = std::to_string(i);
                // Two rows give "(:t0,:y0,:a0,:r0),(:t1,:y1,:a1,:r1)"; the number is the position
                // in the piece, not in rows.
                sql += (i ? ",(:t" : "(:t") + k + ",:y" + k + ",:a" + k + ",:r" + k + ")";
            }
            TQuery q(conn, sql);
            for (size_t i = 0; i < n; ++i) {
                const TRow& row = rows[from + i];
                const std::string k = std::to_string(i);
                q.ParamByName("t" + k).SetString(notices[row.Notice].Text);
                q.ParamByName("y" + k).SetString(typ[row.Notice]);
                q.ParamByName("a" + k).SetString(art[row.Notice]);
                // NULL in the log keeps a release without a role apart from one with an empty
                // role.
                if (*row.Rolle)
                    q.ParamByName("r" + k).SetString(**row.Rolle);
                else
                    q.ParamByName("r" + k).Clear();
            }
            q.ExecSQL();
            from += n;
        }
        return releases;
    });
}

// Hands a notice to the connections of "*" and of the incident's release roles.
void SendToEinsatzConnections(const std::string& Text, const std::vector<std::string>& rollen,
                              const std::vector<std::shared_ptr<const TwsConnection>>& list) {
    auto shared = std::make_shared<const std::string>(Text);
    size_t sent = 0;
    // Read once for all connections; with debugging off the log texts are not even put together.
    const bool debug = ApiDebugLevel() == 1;
    for (auto& c : list) {
        // Caught per connection, so that one failing client does not keep the notice from those
        // after it.
        try {
            // A connection for all places gets the notice even when the list of roles is empty,
            // that is, for an incident released to nobody.
            if (IsAllPlaces(*c) || c->checkZugriff(rollen)) {
                c->Connection()->SendShared(shared);
                ++sent;
                if (debug)
                    ApiDebugLog("WS-SEND: " + Text + " -> " + c->Benutzername() + " (" + c->Benutzerrolle() +
                                ")");
            } else if (debug) {
                ApiDebugLog("Telegramm wurde nicht versendet an: " + c->Benutzerrolle());
            }
        } catch (const std::exception& e) {
            TryWriteLog("Fehler bei Broadcast eines Einsatzes (Verbindung: " + c->Guid() + "): " + e.what(),
                        3);
        }
    }
    if (debug) {
        ApiDebugLog("Versendete Telegramme: " + std::to_string(sent));
        ApiDebugLog("Iterierte Connections: " + std::to_string(list.size()));
    }
}

// A number as the database gives it back, or nothing.
std::optional<int64_t> CanonicalNumber(const std::string& s) {
    // "12" passes, while "012" is refused, because 12 written back is not the same text. The batch
    // finds its releases by number and needs this exact correspondence.
    auto n = TryStrToInt64(s);
    if (!n || std::to_string(*n) != s) return std::nullopt;
    return n;
}

} // namespace

// A canonical number takes the batch path as a batch of one. The two functions call each other
// without looping: this one passes on canonical numbers, the other one hands back just the rest.
void SendApiTelegramToEinsatz(const std::string& Text, const std::string& Einsatznummer) {
    if (CanonicalNumber(Einsatznummer)) {
        SendApiTelegramsToEinsatz({{Text, Einsatznummer}});
        return;
    }
    // Any other text is compared by the database as it converts it.
    std::vector<std::string> rollen;
    try {
        auto conn = GetDBConnection();
        RunWriteTransaction(*conn, [&] {
            // rollen lives outside the lambda, so a second run would otherwise add the same roles
            // again.
            rollen.clear();
            TQuery q(*conn, "SELECT Benutzerrolle FROM einsatz_freigabe WHERE einsatznummer=:enr");
            q.ParamByName("enr").SetString(Einsatznummer);
            q.Open();
            for (; !q.Eof(); q.Next())
                if (!q.Field(0).IsNull()) rollen.push_back(q.Field(0).AsString());
            // Prepared once and executed per role. The roles come from the rows read above,
            // without the NULL ones, so a release without a role keeps its push_timestamp.
            TQuery mark(*conn,
                        "UPDATE einsatz_freigabe SET push_timestamp = now() WHERE einsatznummer=:enr and "
                        "benutzerrolle=:rolle and push_timestamp IS NULL");
            for (const std::string& r : rollen) {
                mark.ParamByName("enr").SetString(Einsatznummer);
                mark.ParamByName("rolle").SetString(r);
                mark.ExecSQL();
            }
            // The INSERT takes its rows from the releases themselves: one log row per release,
            // those without a role included, and none for an incident without releases. That
            // matches the batch path.
            TQuery log(*conn,
                       "INSERT INTO api_telegramm_logger (Telegramm, Typ, Art, Benutzerrolle) SELECT :tel, "
                       ":typ, :art, Benutzerrolle FROM einsatz_freigabe WHERE einsatznummer=:enr");
            log.ParamByName("tel").SetString(Text);
            log.ParamByName("typ").SetString(Column(GetJSONValue(Text, "Typ"), kTypWidth, "Typ"));
            log.ParamByName("art").SetString(Column(GetJSONValue(Text, "Art"), kTypWidth, "Art"));
            log.ParamByName("enr").SetString(Einsatznummer);
            log.ExecSQL();
        });
    } catch (const std::exception& e) {
        // After a failed transaction nothing is sent, so no client hears of a notice that was not
        // logged.
        TryWriteLog(std::string("Fehler bei Broadcast eines Einsatzes: ") + e.what(), 3);
        return;
    }
    SendToEinsatzConnections(Text, rollen, ApiConnectionList());
}

void SendApiTelegramsToEinsatz(const std::vector<TEinsatzNotice>& notices) {
    // The notices with a number the database gives back go together; any other one goes on its own, in
    // its place.
    std::vector<TEinsatzNotice> batch;
    // Runs parallel to batch: enrs[i] is the number of batch[i], so both have to be filled and
    // cleared together.
    std::vector<int64_t> enrs;
    // Stores the collected notices, sends them and empties the batch; it does nothing when the
    // batch is empty.
    auto flush = [&] {
        if (batch.empty()) return;
        std::unordered_map<int64_t, TReleases> releases;
        // Separates a failure of the database from the sending: the retry below is allowed only
        // while nothing of the batch has gone out.
        bool stored = false;
        try {
            auto conn = GetDBConnection();
            releases = MarkAndLogReleases(*conn, batch, enrs);
            stored = true;
        } catch (const std::exception& e) {
            // A larger batch stays silent here, as its notices are tried again one at a time and
            // each of them then reports its own failure. A batch of one is not retried, which ends
            // the recursion.
            if (batch.size() == 1)
                TryWriteLog(std::string("Fehler bei Broadcast eines Einsatzes: ") + e.what(), 3);
        }
        if (stored) {
            // Copied once after the transaction, so all notices of the batch go to the same set of
            // connections.
            auto list = ApiConnectionList();
            static const std::vector<std::string> none;
            for (size_t i = 0; i < batch.size(); ++i) {
                auto it = releases.find(enrs[i]);
                // An incident without releases is not skipped but sent with an empty list of
                // roles, because connections for all places still get it.
                SendToEinsatzConnections(batch[i].Text, it == releases.end() ? none : it->second.Rollen,
                                         list);
            }
        } else if (batch.size() > 1) {
            // Nothing of the batch was written: each notice once more on its own, with its own failure.
            for (const TEinsatzNotice& n : batch) SendApiTelegramsToEinsatz({n});
        }
        batch.clear();
        enrs.clear();
    };
    for (const TEinsatzNotice& n : notices) {
        if (auto enr = CanonicalNumber(n.Einsatznummer)) {
            batch.push_back(n);
            enrs.push_back(*enr);
            continue;
        }
        // Sends what has been collected first, to keep the order. With the numbers 12, 13, "012"
        // and 14, the first two go as one batch, "012" goes alone, and 14 starts a new batch.
        flush();
        SendApiTelegramToEinsatz(n.Text, n.Einsatznummer);
    }
    flush();
}

// Recipients are the home place of the resource and the release roles of the incident it is
// assigned to. Unlike the incident and role notices, this one leaves no row in
// api_telegramm_logger.
void SendApiTelegramToEinsatzmittel(const std::string& Text, const std::string& Rufname) {
    try {
        std::vector<std::string> orte;
        {
            auto conn = GetDBConnection();
            TQuery q(*conn,
                     "SELECT em.STANDORT AS ORT FROM einsatzmittel em WHERE em.rufname =:ruf UNION "
                     "DISTINCT SELECT ef.Benutzerrolle AS ORT FROM einsatzmittel em LEFT JOIN "
                     "einsatz_freigabe ef on ef.einsatznummer=em.EINSATZNUMMER WHERE em.rufname =:ruf");
            // The name stands in both halves of the UNION and is bound once. Where the resource
            // has no incident or no release, the LEFT JOIN gives a NULL, which the loop leaves
            // out.
            q.ParamByName("ruf").SetString(Rufname);
            q.Open();
            for (; !q.Eof(); q.Next())
                if (!q.Field(0).IsNull()) orte.push_back(q.Field(0).AsString());
        }
        auto shared = std::make_shared<const std::string>(Text);
        for (auto& c : ApiConnectionList()) {
            if (!IsAllPlaces(*c) && !c->checkZugriff(orte)) continue;
            c->Connection()->SendShared(shared);
            ApiDebugLog("WS-SEND: " + Text + " -> " + c->Benutzerrolle());
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei Broadcast eines Einsatzmittels: ") + e.what(), 3);
    }
}

void BroadcastApiTelegram(const std::string& Text) {
    try {
        // The text "2" goes to all connections like any other but leaves no log row. For other
        // texts a failed log entry prevents the sending.
        if (Text != "2") {
            auto conn = GetDBConnection();
            LogTelegramm(*conn, Text, "*");
        }
        auto shared = std::make_shared<const std::string>(Text);
        for (auto& c : ApiConnectionList()) {
            // Caught per connection, so the remaining clients still get the text when one send
            // raises.
            try {
                c->Connection()->SendShared(shared);
                ApiDebugLog("WS-SEND: " + Text + " -> " + c->Benutzerrolle());
            } catch (const std::exception& e) {
                TryWriteLog("Fehler bei Broadcast an " + c->Guid() + ": " + e.what(), 3);
            }
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei Broadcast von Daten: ") + e.what(), 3);
    }
}

// Sends a NEW notice for each release that has a role and no push_timestamp yet. There is no catch
// in here: a failure goes to the caller, which for HandleApiTelegram means its log.
void PushPendingFreigaben() {
    struct TPending {
        // Key is the collation key of Rolle, computed once per release because it is compared with
        // every connection.
        std::string Enr, Rolle, Key;
        std::shared_ptr<const std::string> Notice;
    };
    std::vector<TPending> pending;
    auto conn = GetDBConnection();
    {
        // The block ends the reading query before the UPDATE is run on the same database
        // connection.
        TQuery q(*conn,
                 "SELECT einsatznummer, benutzerrolle FROM einsatz_freigabe WHERE push_timestamp IS NULL "
                 "AND benutzerrolle IS NOT NULL AND benutzerrolle <> ''");
        q.Open();
        for (; !q.Eof(); q.Next()) {
            TPending p;
            p.Enr = q.Field(0).AsString();
            p.Rolle = q.Field(1).AsString();
            p.Key = CollationKey(p.Rolle);
            p.Notice = std::make_shared<const std::string>(Notice("EINSATZ", "NEW", p.Enr));
            pending.push_back(std::move(p));
        }
    }
    if (pending.empty()) return;
    auto list = ApiConnectionList();
    TQuery mark(*conn, "UPDATE einsatz_freigabe SET push_timestamp = now() WHERE einsatznummer=:enr and "
                       "benutzerrolle=:rolle");
    for (const TPending& p : pending) {
        bool sent = false;
        for (auto& c : list) {
            // A connection for all places is passed over: it must not count as delivery, or the
            // release would be marked although its own place has not heard of it.
            if (IsAllPlaces(*c) || CollationKey(c->Benutzerrolle()) != p.Key) continue;
            c->Connection()->SendShared(p.Notice);
            sent = true;
            ApiDebugLog("WS-SEND: " + *p.Notice + " -> " + c->Benutzerrolle());
        }
        // A release to a place without connection stays pending for a later push.
        if (!sent) continue;
        // Marked only after the sending, so a release whose send raised stays pending and is tried
        // again.
        mark.ParamByName("enr").SetString(p.Enr);
        mark.ParamByName("rolle").SetString(p.Rolle);
        mark.ExecSQL();
    }
}

// Marks the open releases of an incident without sending anything. After the end of an incident
// this keeps PushPendingFreigaben from announcing it as NEW to a place that connects later.
void QuittiereEinsatzFreigabe(const std::string& Einsatznummer) {
    try {
        auto conn = GetDBConnection();
        TQuery q(*conn, "UPDATE einsatz_freigabe set push_timestamp=NOW() WHERE einsatznummer=:enr AND "
                        "PUSH_TIMESTAMP IS NULL");
        q.ParamByName("enr").SetString(Einsatznummer);
        q.ExecSQL();
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[ERROR] Quittieren von Einsatzfreigabe: ") + e.what(), 3);
    }
}

// Nothing may leave this function, since an exception escaping a noexcept function ends the
// program. Each kind has its own block that returns; a telegram that matches none has no effect.
void HandleApiTelegram(const std::string& Telegramm) noexcept {
    try {
        std::vector<std::string> f = SplitString(Telegramm, '|');
        // A telegram with this exact last field is not turned into a notice.
        // HandleApiWebSocketData relies on that for changes it has already relayed to the clients.
        if (f.empty() || f.back() == "API_MASTER") return;
        // The origin marker is no data.
        if (f.size() > 3 && IsOriginMarker(f.back())) f.pop_back();
        // Missing fields read as empty text, so optional ones can be tested without a length
        // check. As the marker is gone by now, "EINSATZ|UPDATE|12|API" has an empty F(3) and is a
        // plain update.
        auto F = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        const std::string kind = F(0), art = F(1);

        if (kind == "EINSATZ" && f.size() >= 3) {
            const std::string enr = F(2);
            if (art == "NEW") {
                if (ApiSwitch("SEinsatz")) SendApiTelegramToEinsatz(Notice("EINSATZ", "NEW", enr), enr);
            } else if (art == "UPDATE") {
                if (!ApiSwitch("SEinsatz")) return;
                // The notice of the end needs SEAbschl in addition to SEinsatz, but the releases
                // are marked even with SEAbschl off, so that they are not pushed as new
                // afterwards.
                if (F(3) == "ABSCHL") {
                    if (ApiSwitch("SEAbschl"))
                        SendApiTelegramToEinsatz(Notice("EINSATZ", "ABSCHL", enr), enr);
                    QuittiereEinsatzFreigabe(enr);
                } else {
                    SendApiTelegramToEinsatz(Notice("EINSATZ", "UPDATE", enr), enr);
                }
            } else if (art == "RUECKM") {
                if (ApiSwitch("SRueck")) SendApiTelegramToEinsatz(Notice("EINSATZ", "RUECKM", enr), enr);
            } else if (art == "FREIGABE") {
                if (!ApiSwitch("SEinsatz") || f.size() < 4) return;
                std::string rolle;
                {
                    auto conn = GetDBConnection();
                    // The fourth field is the ID of the release row, not of the incident. The
                    // notice goes to the role of that row, so the other places of the incident are
                    // not told again.
                    rolle =
                        LookUp(*conn, "SELECT BENUTZERROLLE from einsatz_freigabe where ID=:id", "id", F(3));
                }
                SendApiTelegramToRole(Notice("EINSATZ", "NEW", enr), rolle);
            } else if (art == "VERLAUF") {
                if (ApiSwitch("SVerlauf")) SendApiTelegramToEinsatz(Notice("EINSATZ", "VERLAUF", enr), enr);
            } else if (art == "MASSN") {
                if (ApiSwitch("SMass")) SendApiTelegramToEinsatz(Notice("EINSATZ", "MASSN", enr), enr);
            } else if (art == "RESSOURCE") {
                if (!ApiSwitch("SRess") || f.size() < 4) return;
                bool found = false;
                {
                    // The connection is given back at the end of the block, because the sending
                    // function fetches one of its own.
                    auto conn = GetDBConnection();
                    LookUp(*conn, "Select TYP from ressourcen_einsatz where id=:id", "id", F(3), &found);
                }
                // The table decides, not the telegram: for "EINSATZ|RESSOURCE|12|77|X" the notice
                // is RESSOURCE with 77 while row 77 exists, and DELRESSOURCE with X once it is
                // gone.
                SendApiTelegramToEinsatz(found ? Notice("EINSATZ", "RESSOURCE", F(3))
                                               : Notice("EINSATZ", "DELRESSOURCE", F(4)),
                                         enr);
            } else if (art == "PAT") {
                // "EINSATZ|PAT|12|40" becomes PAT with 40, and a non-numeric fourth field becomes
                // DELPAT. The origin marker has to be removed before this, or it would be taken
                // for the unique id of a deleted row.
                if (!ApiSwitch("SPat") || f.size() < 4) return;
                // The browser's delete names the row's unique id in a fifth field.
                if (f.size() >= 5 && !F(4).empty())
                    SendApiTelegramToEinsatz(Notice("EINSATZ", "DELPAT", F(4)), enr);
                else if (IsInteger(F(3)))
                    SendApiTelegramToEinsatz(Notice("EINSATZ", "PAT", F(3)), enr);
                else
                    SendApiTelegramToEinsatz(Notice("EINSATZ", "DELPAT", F(3)), enr);
            } else if (art == "HELFER") {
                if (!ApiSwitch("SHelfer") || f.size() < 4 || F(3).empty()) return;
                const std::string y = F(4);
                // Only the last field was tested as a marker, so one starting with "API_" can
                // still stand here when another field follows. It is then not taken for the unique
                // id of a deletion.
                if (!y.empty() && !StartsStr("API_", y)) {
                    SendApiTelegramToEinsatz(Notice("EINSATZ", "DELHELFER", y), enr);
                } else {
                    bool found = false;
                    {
                        auto conn = GetDBConnection();
                        LookUp(*conn, "Select ID from helfer where ID=:id", "id", F(3), &found);
                    }
                    // Without a row and without a unique id there is nothing to name in a notice,
                    // so none is sent.
                    if (found) SendApiTelegramToEinsatz(Notice("EINSATZ", "HELFER", F(3)), enr);
                }
            } else if (art == "FOTO") {
                if (ApiSwitch("SFoto")) SendApiTelegramToEinsatz(Notice("EINSATZ", "FOTO", enr), enr);
            }
            return;
        }

        if (kind == "UPDATE" && art == "EMITTEL") {
            if (f.size() < 4) return;
            const std::string ruf = F(2), what = F(3);
            if (what == "DISPO") {
                if (!ApiSwitch("SEMDisp")) return;
                SendApiTelegramToEinsatzmittel(Notice("EM", "DISPO", ruf), ruf);
                // Runs after the notice about the resource: releases not yet pushed now reach
                // their places as NEW, whatever incident they belong to.
                PushPendingFreigaben();
            } else if (what == "ENTZOGEN") {
                // Goes to all connections rather than to the places of the resource: that lookup
                // uses the incident stored with the resource, which a withdrawal may already have
                // changed.
                if (ApiSwitch("SEMDisp")) BroadcastApiTelegram(Notice("EM", "ENTZOGEN", ruf));
            } else if (what == "EA" || what == "BES" || what == "BESEA") {
                if (!ApiSwitch("SEMBesEa")) return;
                const char* a = what == "EA" ? "ABSCHNITT" : what == "BES" ? "BESATZUNG" : "BESEA";
                SendApiTelegramToEinsatzmittel(Notice("EM", a, ruf), ruf);
            }
            return;
        }

        if (kind == "UPDATE" && art == "ABSCHNITT" && f.size() >= 3) {
            if (!ApiSwitch("SAbschn")) return;
            bool found = false;
            std::string enr;
            {
                auto conn = GetDBConnection();
                // Only an open section counts as found. For a closed or deleted one enr stays
                // empty, so the incident's places are unknown and DELABSCHNITT is broadcast,
                // provided the telegram has a fourth field to name.
                enr = LookUp(
                    *conn, "Select Einsatznummer from einsatzabschnitte where id=:id AND CLOSE_TIME IS NULL",
                    "id", F(2), &found);
            }
            if (found)
                SendApiTelegramToEinsatz(Notice("EINSATZ", "ABSCHNITT", F(2)), enr);
            else if (f.size() >= 4)
                BroadcastApiTelegram(Notice("EINSATZ", "DELABSCHNITT", F(3)));
            else
                TryWriteLog("[API-Telegramm] Abschnitt zu (" + Telegramm +
                                ") nicht aktiv, keine Meldung gebildet",
                            7);
            return;
        }

        if (kind == "UPDATE" && art == "EA_SCHADEN" && f.size() >= 4) {
            if (!ApiSwitch("SScha")) return;
            bool found = false;
            std::string enr;
            {
                auto conn = GetDBConnection();
                // The incident comes from the section, closed or not, and the row of the damage
                // itself decides between SCHADEN and DELSCHADEN.
                enr = LookUp(*conn, "Select Einsatznummer from einsatzabschnitte where id=:id", "id", F(2));
                LookUp(*conn, "Select id from ea_schaeden where id=:id", "id", F(3), &found);
            }
            SendApiTelegramToEinsatz(
                found ? Notice("EINSATZ", "SCHADEN", F(3)) : Notice("EINSATZ", "DELSCHADEN", F(4)), enr);
            return;
        }

        if (kind == "UPDATE" && art == "LAGEKARTE") {
            if (ApiSwitch("SLagekarte")) BroadcastApiTelegram(Notice("LAGEKARTE", "LAYER", "0"));
            return;
        }

        if (kind == "UPDATE" && art == "EMGEOPOS" && f.size() >= 3) {
            std::string pos;
            {
                auto conn = GetDBConnection();
                pos = EinsatzmittelPositionJSON(*conn, F(2));
            }
            // An empty text means that there is no position to report.
            if (!pos.empty()) BroadcastApiTelegram(pos);
            return;
        }

        if (kind == "EM" && f.size() >= 3) {
            // The fields are shifted against the other kinds: in "EM|X|3" the second one is
            // already the value and the third the status.
            if (ApiSwitch("SEMStatus")) BroadcastApiTelegram(Notice("EM", "STATUS", F(1), F(2)));
            return;
        }

        if (kind == "MAP" && art == "UPDATE" && F(2) == "LAYER" && f.size() >= 4) {
            if (!ApiSwitch("SLagekarte")) return;
            // Remains the name in the notice unless the layer has a SYNC_SOURCE and a name of the
            // expected form.
            std::string benutzer = "API_Master";
            {
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT SYNC_SOURCE, LAYERNAME FROM map_userlayer WHERE LAYERID=:layerid");
                q.ParamByName("layerid").SetString(F(3));
                q.Open();
                if (!q.Eof()) {
                    std::string source = q.Field(0).AsString(), name = q.Field(1).AsString();
                    // "Lagekarte_Nord (VYXsync)" has the suffix at position 14, so 4 characters
                    // from position 10 on give "Nord". The test for at least 10 keeps the unsigned
                    // length from wrapping around.
                    size_t end = name.find(" (VYXsync)");
                    if (!source.empty() && StartsStr("Lagekarte_", name) && end != std::string::npos &&
                        end >= 10)
                        benutzer = name.substr(10, end - 10);
                }
            }
            BroadcastApiTelegram(ChangeNotificationJSON("LAGEKARTE", "LAYER", "0", benutzer, ""));
            return;
        }
    } catch (const std::exception& e) {
        TryWriteLog("[API-Telegramm] (" + Telegramm + "):" + e.what(), 3);
    } catch (...) {
        // Needed besides the handler above, because something thrown that is not a std::exception
        // would otherwise end the program.
        TryWriteLog("[API-Telegramm] (" + Telegramm + "):unbekannter Fehler", 3);
    }
}

namespace {
// The place of an API client; empty when the connection is not known (any unit of a place is refused).
std::string ClientOrt(const TWSConnectionPtr& connection) {
    auto entry = FindApiConnection(connection->GUID());
    return entry ? entry->Benutzerrolle() : std::string();
}
// Runs an incoming routine for the client's message; its refusal goes to the sender only (never relayed)
// and on to the log.
template <typename F> auto RefusedToSender(const TWSConnectionPtr& connection, F&& routine) {
    // Returns what the routine returns. On a refusal the sender gets a FEHLER message, and the
    // rethrow skips the relaying that follows in the caller.
    try {
        return routine();
    } catch (const std::exception& e) {
        nlohmann::ordered_json answer;
        answer["Typ"] = "FEHLER";
        answer["Meldung"] = e.what();
        // The text of an exception need not be valid UTF-8. With the default handler dump would
        // raise on it, and the sender would get no answer.
        connection->SendText(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        throw;
    }
}
} // namespace

namespace {
// One member of a relayed message: the text escaped as in the notices.
std::string RelayMember(const std::string& key, const std::string& value) {
    // Only the value is escaped, so the key has to be a name fixed in the code.
    return "\"" + key + "\":\"" + JSONEscape(value) + "\"";
}
} // namespace

void HandleApiWebSocketData(const TWSConnectionPtr& connection, const std::string& Text) {
    try {
        // With exceptions switched off the parser returns a discarded value for broken text. Valid
        // JSON that is not an object, such as an array or a number, is refused as well.
        nlohmann::json msg = nlohmann::json::parse(Text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) throw std::runtime_error("Keine gültige JSON-Nachricht");
        const std::string typ = FindJSONText(&msg, "Typ"), art = FindJSONText(&msg, "Art");
        // These values end up in telegrams whose fields are split at "|", where a separator inside
        // a value would shift the fields after it.
        auto checked = [](const std::string& name, const std::string& value) {
            if (!IsTelegramFieldText(value))
                throw std::runtime_error("Ungültiger Aufruf: " + name + " enthält ein unzulässiges Zeichen");
            return value;
        };

        if (typ == "EM" && art == "STATUS") {
            // With the switch off or no routine set, the message is dropped without an answer to
            // the client.
            if (!ApiSwitch("REMStatus") || !gRoutines.IncomingEMStatus) return;
            const std::string ruf = checked("Rufname", FindJSONText(&msg, "Rufname"));
            const std::string status = checked("Status", FindJSONText(&msg, "Status"));
            std::vector<std::string> telegrams;
            {
                auto conn = GetDBConnection();
                // The routine comes before the relay: if it refuses, the exception leaves this
                // block and neither the broadcast nor the telegrams happen.
                telegrams = RefusedToSender(connection, [&] {
                    return gRoutines.IncomingEMStatus(*conn, ruf, status, ClientOrt(connection));
                });
            }
            // Built anew from the checked values, so further members of the client's message are
            // not passed on. The sender is among the recipients too.
            BroadcastApiTelegram("{" + RelayMember("Typ", "EM") + "," + RelayMember("Art", "STATUS") + "," +
                                 RelayMember("Rufname", ruf) + "," + RelayMember("Status", status) + "}");
            // The suffix turns a closing field "API" into "API_MASTER", which HandleApiTelegram
            // drops; otherwise the status just relayed would be broadcast a second time.
            for (const std::string& t : telegrams) sendtelegramm(t + "_MASTER");
            return;
        }

        if (typ == "EM" && art == "POS") {
            if (!ApiSwitch("REMPos") || !gRoutines.IncomingEMPosition) return;
            // Collects just the known members, in a fixed order. The routine gets this reduced
            // message and not the client's text.
            nlohmann::ordered_json relay;
            relay["Typ"] = "EM";
            relay["Art"] = "POS";
            relay["Rufname"] = checked("Rufname", FindJSONText(&msg, "Rufname"));
            for (const char* member : {"KoordX", "KoordY", "Zeit", "GPS_HEADING"}) {
                auto it = msg.find(member);
                // A member that was not sent stays absent and does not become null, so the
                // receivers can tell the two apart.
                if (it == msg.end()) continue;
                // Numbers, texts and null pass; objects, arrays and booleans are refused before
                // the routine runs.
                if (!it->is_number() && !it->is_string() && !it->is_null())
                    throw std::runtime_error(std::string("Ungültiger Aufruf: ") + member + " ist kein Wert");
                relay[member] = *it;
            }
            std::string telegram;
            {
                auto conn = GetDBConnection();
                telegram = RefusedToSender(connection, [&] {
                    return gRoutines.IncomingEMPosition(*conn, relay.dump(), ClientOrt(connection));
                });
            }
            // Texts escaped as in every notice, so that a call sign has one spelling.
            std::string text = "{" + RelayMember("Typ", "EM") + "," + RelayMember("Art", "POS");
            // Typ and Art already stand at the head of the text. Strings go through RelayMember,
            // while numbers and null are written as JSON: a KoordX of 7.5 is added as
            // ,"KoordX":7.5 without quotes.
            for (auto it = relay.begin(); it != relay.end(); ++it)
                if (it.key() != "Typ" && it.key() != "Art")
                    text += "," + (it->is_string() ? RelayMember(it.key(), it->get<std::string>())
                                                   : "\"" + it.key() + "\":" + it->dump());
            BroadcastApiTelegram(text + "}");
            // The routine can return an empty text, and then no telegram is sent; the relay to the
            // clients has gone out regardless.
            if (!telegram.empty()) sendtelegramm(telegram + "_MASTER");
            return;
        }

        if (typ == "EINSATZ" && art == "ACK") {
            if (!gRoutines.IncomingEinsatzQuittung) return;
            // User and role are taken from the registry and not from the message, so a client can
            // acknowledge only under its own login. A connection without an entry is ignored.
            auto entry = FindApiConnection(connection->GUID());
            if (!entry) return;
            const int64_t enr = FindJSONInteger(&msg, "Enr");
            bool done = false;
            {
                auto conn = GetDBConnection();
                // Not run through RefusedToSender: a failure here is logged, but the client gets
                // no answer.
                done = gRoutines.IncomingEinsatzQuittung(*conn, entry->Benutzername(), entry->Benutzerrolle(),
                                                         enr);
            }
            if (done) {
                // Neither telegram leads to a notice in HandleApiTelegram: its EINSATZ branch has
                // no case for ACK, and the second telegram ends in API_MASTER.
                sendtelegramm("EINSATZ|ACK|" + std::to_string(enr));
                sendtelegramm("EINSATZ|RUECKM|" + std::to_string(enr) + "|API_MASTER");
            }
            return;
        }

        TryWriteLog("[API] WS-Nachricht ohne bekannte Art ignoriert (Typ: " + typ + ", Art: " + art + ")", 6);
    } catch (const std::exception& e) {
        // Unusable messages, refused routines and database failures all end here, so a bad message
        // does not reach the caller as an exception.
        TryWriteLog(std::string("Fehler bei Empfang von WS-Daten: ") + e.what(), 3);
    }
}

// The age is measured by the clock of the database. Returns the number of deleted rows; a failure
// is passed on to the caller.
uint64_t DeleteOldApiTelegramme() {
    auto conn = GetDBConnection();
    TQuery q(*conn, "DELETE FROM api_telegramm_logger WHERE ADD_TIMESTAMP < NOW() - INTERVAL 30 DAY");
    q.ExecSQL();
    return q.RowsAffected();
}

} // namespace vyx
