#pragma once
// The write routes of the REST API v1 for incidents and their sub-records: each hands the body to its
// routine of the incoming processing, then announces every written record as a telegram ending in
// "API_MASTER" and as a notice to the API clients, also when the list ended part-way.

#include <functional>
#include <string>

#include "api/apiroutes.h"
#include "core/request.h"
#include "live/incomingprocessing.h"

namespace vyx {

// The body as text; with [Debug] Level 1 the debug entry "Incoming JSON: ...".
std::string ReadRequestBody(const TRequestInfo& request);

// The context of the incoming processing: the token's sub and ort with the name settings of vyxapi.ini.
TIncomingContext IncomingContext(const TApiClaims& claims);

// The common steps of a write route: the debug entry (when not empty), the body on a pooled connection
// through `process`, then `announce` (also after a failure part-way), then status 200, or 500 with the
// message as plain text, logged as "[handler] message".
void RunApiWriteRoute(const char* handler, const char* debug, TRequestInfo& request, TResponseInfo& response,
                      const std::function<void(TDBConnection&, const std::string&)>& process,
                      const std::function<void()>& announce);

// The routes of units, events, care-station patients, situations and the map layer; the routines of a
// client's status and position messages.
void RegisterApiUnitRoutes();

// The handlers of the routes, and the routine of a client's acknowledgement.
void RegisterApiWriteRoutes();

} // namespace vyx
