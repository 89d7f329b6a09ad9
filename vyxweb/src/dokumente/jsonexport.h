#pragma once
// The JSON export by SQL files: /json/<name> runs html/<userlevel>/<name>.sql and answers its rows as a
// JSON array. Request values and a fixed set of session values are bound to its parameters.

#include <string>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

class TSession;

void HandleJsonExport(TRequestInfo& request, TResponseInfo& response, TSession* session);

// The rows of an opened query as a JSON array (integers, Booleans and reals as JSON values, the rest as
// texts).
std::string QueryRowsToJSONArray(TQuery& q);

// The session values `funktion`, `zusatzfunktionen`, `lageid`, `abteilung`, `stufe` and `benutzer` set on
// the statement's parameters of those names, over any value bound before.
void BindSessionValues(TQuery& q, const TSession* session);

// A user level that names a page folder (letters, digits, "_" and "-").
bool IsLevelFolderName(const std::string& level);

// A statement of an administrator's file runs in a transaction that writes nothing.
class TReadOnlyTransaction {
public:
    explicit TReadOnlyTransaction(TDBConnection& conn);
    ~TReadOnlyTransaction();
    TReadOnlyTransaction(const TReadOnlyTransaction&) = delete;
    TReadOnlyTransaction& operator=(const TReadOnlyTransaction&) = delete;

private:
    TDBConnection& FConn;
};

} // namespace vyx
