#pragma once
// Access rules of command-sync systems on situations, read from the release matrix lf_sync_lage at every
// call (nothing cached). The system's name is compared as the database's collation does.

#include <string>

#include "common/db.h"

namespace vyx {

// Command kinds, each tested against one column of the release matrix.
enum TCommandKind : unsigned {
    ckSchreiben = 0,
    ckEmailVersand = 1,
    ckSichten = 2,
    ckEinsatzZuordnung = 3,
    ckEditLage = 4,
    ckCloseLage = 5,
    ckFreigabeLage = 6,
};

// The column of a kind (0 to 6); raises for any other.
const char* CommandKindColumn(unsigned Kind);
// Any active release (full or directed).
bool HasLageAccess(TDBConnection& Connection, const std::string& User, int LageID);
// An active release that is not directed only.
bool HasLageFullAccess(TDBConnection& Connection, const std::string& User, int LageID);
// An active release whose column of the kind is 1.
bool HasLageCommandAccess(TDBConnection& Connection, const std::string& User, int LageID, unsigned Kind);
// The id of the situation with that UNIQUE_ID; 0 for an empty text (no query) or no row.
int GetLageIDByUUID(TDBConnection& Connection, const std::string& UUID);

// A LIKE pattern for "the name followed by ':' and anything": "\", "%" and "_" of the name escaped.
std::string LikePrefixPattern(const std::string& name);

} // namespace vyx
