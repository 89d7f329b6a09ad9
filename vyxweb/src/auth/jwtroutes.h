#pragma once
// The token routes /jwt, /jwt_api, /jwt_command and /jwt_ext, and the login through an outside JWT.

#include <string>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

class Tvyxwebservice;

// The text after "Bearer " of the Authorization header (any case), else the request parameter jwt.
std::string GetExternToken(const TRequestInfo& request);
// Logs in from a token signed with keys/jwt_external_public.pem; each token once within its lifetime.
void ExternJwtLogin(const std::string& token, TRequestInfo& request, TResponseInfo& response);

void HandleJwt(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleJwtApi(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleJwtCommand(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleJwtExt(TRequestInfo& request, TResponseInfo& response, TSession* session);

void RegisterJwtRoutes(Tvyxwebservice& service);

} // namespace vyx
