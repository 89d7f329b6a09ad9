#pragma once
// Map layers: the switch-off of a user layer that other operations call on their own connection.

#include <string>

namespace vyx {

class TDBConnection;

// Soft delete of a map user layer (ENABLED 0, deletion time and user) on the caller's connection, then
// "MAP|UPDATE|LAYER|" + id, also when no row changed. Nothing without a connection or layer id.
void LagekarteDisableLayer(TDBConnection* conn, const std::string& layerId, const std::string& user);

} // namespace vyx
