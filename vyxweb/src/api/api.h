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

// Route /api (row 13), start step 9 through InitAPI, the bus receiver and the timers.
void RegisterApi(Tvyxwebservice& service);

} // namespace vyx
