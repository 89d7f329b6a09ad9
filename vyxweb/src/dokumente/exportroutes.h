#pragma once
// The incident exchange of the server: the route /einsatzexport (the incident as XML or IEF download),
// the action "einsatzimport" (uploaded documents as new incidents), the JSON export by SQL files (/json)
// and the custom table endpoints (/custom).

#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;
class Tvyxwebservice;

void HandleEinsatzExport(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzImport(TRequestInfo& request, TResponseInfo& response, TSession* session,
                   std::vector<std::string>& memStreams, std::vector<std::string>& fileNames);

// Registers the export route, the import action, /json and /custom.
void RegisterEinsatzExport(Tvyxwebservice& service);

} // namespace vyx
