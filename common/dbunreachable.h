#pragma once
// Whether a database failure means the database cannot serve now (named to the user with a 503) rather
// than a fault of the statement or the server.

#include <exception>

namespace vyx {

// What users read while the database cannot be reached.
inline constexpr const char* kDatabaseUnreachableText =
    "Die Datenbank ist zurzeit nicht erreichbar. Bitte versuchen Sie es gleich noch einmal.";

// No connection could be made, the connection was lost, or the cluster node is outside the primary
// component (it refuses reads and writes) or could not replicate a commit.
bool IsDatabaseUnreachable(unsigned code);
// A TDBError with such a code.
bool IsDatabaseUnreachable(const std::exception& e);

} // namespace vyx
