#pragma once
// The command-sync endpoints of staff functions and situation releases, and the clean-up of the
// functions the sync systems reported for a situation that was closed.

#include <string>

#include "core/request.h"

namespace vyx {

void ApiV2GetFunktionen(TRequestInfo& request, TResponseInfo& response, const std::string& User);
void ApiV2PostFunktionen(TRequestInfo& request, TResponseInfo& response, const std::string& User);
void ApiV2PostLagefreigabe(TRequestInfo& request, TResponseInfo& response, const std::string& User);

// Drops every sync system's reported functions of the situation; failures are logged, not passed on.
void DeleteSyncFunktionenOfLage(int LageID);

// The endpoints and the hook of the situation close (before the server starts).
void RegisterCommandFreigabe();

} // namespace vyx
