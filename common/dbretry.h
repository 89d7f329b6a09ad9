#pragma once
// Writes that lose a lock race to another writer are run again. A deadlock (1213, also how a Galera
// cluster reports a failed certification), a lock wait time-out (1205), an auto-increment value that
// could not be read (1467) and a row changed since it was read (1020) undo the transaction's work, and
// trying it again a moment later succeeds. Every write transaction goes through RunWriteTransaction:
// it runs the work in a transaction and commits, and on such an error rolls back, waits a short random
// time and runs the work again, at most kWriteTries times; after the last try it refuses with
// DBBusyText (503). The work must be able to run again: it sends no telegram and changes no memory that
// outlives a try (return what the caller needs after the commit).
// A Galera node that aborts a local transaction for a replicated one while the statement is still
// opening its tables does not always say so with 1213: the statement can fail on a trigger body that
// could not be read (1064, 1710, 1711 "... has an error in its body") or on a table named as missing
// that exists (1146). Both are lock races too (IsOpenRace).

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/dbquery.h"
#include "common/vyxerror.h"

namespace vyx {

// What the user reads when a write lost its lock race on every try.
extern const char* const DBBusyText;
// Status of that refusal: the database is there but busy, the request may be sent again.
constexpr int kDBBusyStatus = 503;
// Tries of a write before the refusal.
extern const int kWriteTries;

// A server error that a later try of the same transaction can avoid.
bool IsLockRace(unsigned code, std::string_view message = {});
bool IsLockRace(const std::exception& error);
// A lock race that shows as a failure to open the statement's tables; asks `conn` (outside its
// transaction) whether a table named as missing exists.
bool IsOpenRace(TDBConnection& conn, const TDBError& error);
// Waits before try `nextTry` (2, 3, ...): a random time in a window that doubles per try.
void LockRaceBackoff(int nextTry);
[[noreturn]] void ThrowDBBusy();

namespace dbretry {
template <class TScope, class F>
auto RunTries(TDBConnection& conn, bool transaction, F& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    for (int attempt = 1;; ++attempt) {
        try {
            if (!transaction) return work();
            TScope tx(conn);
            if constexpr (std::is_void_v<R>) {
                work();
                tx.Commit();
                return;
            } else {
                R result = work();
                tx.Commit();
                return result;
            }
        } catch (const TDBError& e) {
            if (!IsLockRace(e.Code(), e.what()) && !IsOpenRace(conn, e)) throw;
            if (attempt >= kWriteTries) ThrowDBBusy();
        }
        LockRaceBackoff(attempt + 1);
    }
}
} // namespace dbretry

// Runs `work()` in a write transaction on `conn` and commits, retrying lost lock races. TScope is the
// transaction's scope (constructed on the connection, committed by Commit, rolled back unless
// committed): TTransaction or one that does more around it. Inside a transaction the caller already
// holds (a service called on the caller's connection), the work is simply part of it: the outer
// RunWriteTransaction retries the whole.
template <class TScope = TTransaction, class F>
auto RunWriteTransaction(TDBConnection& conn, F&& work) -> std::invoke_result_t<F&> {
    if (conn.InTransaction()) return work();
    return dbretry::RunTries<TScope>(conn, true, work);
}

// The same for work that runs as single statements outside a transaction (each one commits by
// itself, so the work must be safe to run again after any of them). Every statement of TQuery outside
// a transaction runs through it.
template <class F> auto RunWriteStatement(TDBConnection& conn, F&& work) -> std::invoke_result_t<F&> {
    if (conn.InTransaction()) return work();
    return dbretry::RunTries<TTransaction>(conn, false, work);
}

} // namespace vyx
