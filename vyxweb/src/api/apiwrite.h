#pragma once
// The write routes of the REST API v1 for incidents and their sub-records: each hands the body to its
// routine of the incoming processing, then announces every written record as a telegram ending in
// "API_MASTER" and as a notice to the API clients, also when the list ended part-way.

#include <string>

#include "api/api.h"
#include "core/request.h"
#include "live/incomingprocessing.h"

namespace vyx {

// The body as text; with [Debug] Level 1 the debug entry "Incoming JSON: ...".
std::string ReadRequestBody(const TRequestInfo& request);

// The context of the incoming processing: the token's sub and ort with the name settings of vyxapi.ini.
TIncomingContext IncomingContext(const TApiClaims& claims);

// The handlers of the routes, and the routine of a client's acknowledgement.
void RegisterApiWriteRoutes();

} // namespace vyx
