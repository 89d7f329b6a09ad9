/*
 * Answers whether a user holds a sync or API right, from a short-lived cache or else from the
 * table benutzer. The lock guards only the cache and is not held during the query, so parallel
 * misses may each read the table. Refusals are cached like grants, so a newly granted right can
 * also take up to the cache age to show.
 */
#include "auth/syncrecht.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "common/textutil.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

constexpr std::chrono::milliseconds kMaxAge{10000};

struct TCache {
    std::mutex Lock;
    // Lower-case user name and right lead to the answer and the time it was read.
    std::map<std::pair<std::string, int>, std::pair<bool, std::chrono::steady_clock::time_point>> Entries;
};

TCache& Cache() {
    static TCache c;
    return c;
}

std::atomic<int64_t> gAgeMs{kMaxAge.count()};

bool ReadRight(const std::string& benutzer, TSyncRight right) {
    auto conn = GetDBConnection();
    TQuery q(*conn, right == TSyncRight::CommandSync
                        ? "SELECT SYNC_COMMAND FROM benutzer WHERE LOWER(BENUTZERNAME) = :benutzer"
                        : "SELECT API_USER FROM benutzer WHERE LOWER(BENUTZERNAME) = :benutzer");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    // As at the token's issue: exactly one user, with the column set.
    if (q.RecordCount() != 1 || q.Field(0).IsNull()) return false;
    // SYNC_COMMAND counts with any value other than 0, API_USER only with exactly 1.
    return right == TSyncRight::CommandSync ? q.Field(0).AsInteger() != 0 : q.Field(0).AsInteger() == 1;
}

} // namespace

bool HasSyncRight(const std::string& benutzer, TSyncRight right) {
    if (benutzer.empty()) return false;
    const auto key = std::make_pair(Utf8LowerCase(benutzer), static_cast<int>(right));
    // Taken before the query, so an entry's age includes the time the query took.
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds age{gAgeMs.load()};
    TCache& c = Cache();
    if (age.count() > 0) {
        std::lock_guard<std::mutex> l(c.Lock);
        auto it = c.Entries.find(key);
        if (it != c.Entries.end() && now - it->second.second < age) return it->second.first;
    }
    const bool held = ReadRight(benutzer, right);
    std::lock_guard<std::mutex> l(c.Lock);
    // Bounds the memory; emptying the cache costs only fresh reads.
    if (c.Entries.size() > 10000) c.Entries.clear();
    c.Entries[key] = {held, now};
    return held;
}

void SetSyncRightCacheAge(std::chrono::milliseconds age) {
    // A negative age becomes 0, a minute becomes 10000 ms.
    gAgeMs = std::clamp(age, std::chrono::milliseconds(0), kMaxAge).count();
}

void ClearSyncRightCache() {
    std::lock_guard<std::mutex> l(Cache().Lock);
    Cache().Entries.clear();
}

} // namespace vyx
