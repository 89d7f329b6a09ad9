#pragma once
// Pooled connections on the definition "VYX" and the helpers every handler uses.

#include <memory>
#include <string>
#include <string_view>

#include "common/db.h"
#include "common/textlaenge.h"
#include "core/request.h"
#include "core/settings.h"

namespace vyx {

// Registers the pooled definition "VYX" (replacing an earlier one) and activates the manager.
void RegisterConnectionDefinition(const TDatabaseOptions& options, TDBPool::TOptions poolOptions = {});
// Deactivates the manager and closes the pool.
void DeactivateConnectionManager();
bool ConnectionManagerActive();
std::shared_ptr<TDBPool> ConnectionPool();
// Connections handed out and not yet given back.
unsigned ActiveConnectionCount();

// A new opened connection on "VYX"; refuses at 90 handed out ("Datenbankverbindungen erschöpft").
TDBConnectionHandle GetDBConnection();
// The failure stems from a database that cannot be reached (common/dbpool.h `IsDatabaseUnreachable`),
// also when a caller raised it again as another exception; a refusal never does.
bool IsDatabaseUnreachableFailure(const std::exception& e);
// Such a failure is answered 503 with kDatabaseUnreachableText, as text/plain or as {"error": ...} when
// `json`, and logged at level 7 only (the outage itself is logged once). False for any other failure.
bool AnswerDatabaseUnreachable(const std::exception& e, TResponseInfo& response, bool json = false);
// kDatabaseUnreachableText, or {"error": "<it>"}.
std::string DatabaseUnreachableBody(bool json);

std::unique_ptr<TQuery> CreateQuery(TDBConnection& conn, std::string_view sql);
void ExecSQLOnce(std::string_view sql);
// Logs "Fehler beim Ausführen von SQL: ..." and returns false on failure.
bool TryExecSQL(std::string_view sql);

// Assigns a text to a field of the current record (Edit or Append state) by the field's type.
// Returns true when the previous value, as text, differs from the given text.
bool SetFieldFromString(const std::string& text, TQuery& q, std::string_view fieldName, bool clear);
bool SetFieldFromParam(const TRequestInfo& request, TQuery& q, std::string_view fieldName, bool clear);
bool SetFieldFromParamChanged(bool& changed, const TRequestInfo& request, TQuery& q,
                              std::string_view fieldName, bool clear);
// Every request parameter that the query has as parameter, as text, in request order.
void BindRequestParams(const TRequestInfo& request, TQuery& q);

// Column lengths of request texts: a text longer than its column is refused before anything is written.
// The length of a VARCHAR or CHAR column in characters (0 for other columns); read once per table.
size_t SpaltenLaenge(std::string_view table, std::string_view column);
// CheckTextLaenge (a text against a number of characters): common/textlaenge.h.
// The same for a request parameter (when present) against a column of a table; a TEXT column's limit
// counts bytes (65,535 for TEXT).
void CheckParamLaenge(const TRequestInfo& request, std::string_view param, std::string_view table,
                      std::string_view column);
// The same against a field of a query's result.
void CheckParamLaenge(const TRequestInfo& request, std::string_view param, TQuery& dataset,
                      std::string_view field);

} // namespace vyx
