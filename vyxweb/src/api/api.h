#pragma once
// The REST API v1: the start-up (initAPI) with the switches of vyxapi.ini, the entry HandleApiRequest
// with the token and scope checks, and the route table. Handlers of the routes register by their name
// (apiroutes.h); a row whose handler is not there answers like an unknown route.

#include "api/apiroutes.h"
#include "core/request.h"

namespace vyx {

class Tvyxwebservice;

void initAPI(Tvyxwebservice& service);
void HandleApiRequest(TRequestInfo& request, TResponseInfo& response);

// Route /api, start step 9 through InitAPI, the bus receiver and the timers; `v2` answers the paths
// below "/api/v2/".
void RegisterApi(Tvyxwebservice& service, TApiV2& v2);

} // namespace vyx
