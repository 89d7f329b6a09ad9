#pragma once
// Resources of an incident (`ressourcen_einsatz`): counted by name and type per sector; created,
// changed, moved (merged into a resource of the same name and type there) and deleted at count 0.

#include "core/request.h"

namespace vyx {

class TSession;

void EinsatzSaveRessource(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
