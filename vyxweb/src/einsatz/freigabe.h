#pragma once
// Release of incidents to user roles (departments, places, a unit's home location).

#include <string>

#include "core/request.h"

namespace vyx {

class TSession;

// The release of the incident to the role (trimmed); true with its id, also when it existed before.
bool AddEinsatzFreigabe(int einsatznummer, const std::string& rolle, int& id);
// Action "einsatz/addeinsatzfreigabe": parameters `ids` (comma text of incident numbers) and `rolle`.
void EinsatzAddFreigabe(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
