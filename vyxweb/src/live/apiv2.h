#pragma once
// The API v2 below "/api/v2/": the router, and the command-sync endpoints below "/api/v2/command/"
// with which sync systems bring in and fetch situations and messages. The API entry validated the token
// and hands over its claims sub, ort and scope.

#include <functional>
#include <string>

#include "core/request.h"

namespace vyx {

using TCommandEndpoint = std::function<void(TRequestInfo&, TResponseInfo&, const std::string& User)>;

// The router of every path whose lower-cased form begins with "/api/v2/".
void HandleApiV2Request(TRequestInfo& request, TResponseInfo& response, const std::string& sub,
                        const std::string& ort, const std::string& scope);
// The dispatcher of "/api/v2/command/<endpoint>"; `ort` is not used.
void HandleCommandEndpoint(TRequestInfo& request, TResponseInfo& response, const std::string& sub,
                           const std::string& ort, const std::string& scope, const std::string& endpoint);

// The handler of a method ("GET" or "POST") of one of the table's endpoints (before the server starts).
// An allowed method without a handler answers like one the endpoint does not allow.
void RegisterCommandEndpoint(const std::string& endpoint, const std::string& method,
                             TCommandEndpoint handler);

void ApiV2GetLage(TRequestInfo& request, TResponseInfo& response, const std::string& User);
void ApiV2PostLage(TRequestInfo& request, TResponseInfo& response, const std::string& User);
void ApiV2GetNachricht(TRequestInfo& request, TResponseInfo& response, const std::string& User);
void ApiV2GetSysteme(TRequestInfo& request, TResponseInfo& response, const std::string& User);

// The whole request body as UTF-8; empty when there is none.
std::string ReadRequestBodyUTF8(const TRequestInfo& request);

// The endpoints built so far.
void RegisterApiV2();

} // namespace vyx
