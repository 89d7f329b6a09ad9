#pragma once
// Password login, logout, the functions a user may log in as, and the password change.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

// funktion: the function chosen by the caller, or null for the request parameter `funktion`.
void Anmelden(TRequestInfo& request, TResponseInfo& response, const std::string* funktion);
void Abmelden(TResponseInfo& response, TSession* session);
void UserChangePassword(TRequestInfo& request, TResponseInfo& response, TSession* session);
void UserCanChangePassword(TRequestInfo& request, TResponseInfo& response, TSession* session);

void GetLoginFunktionen(const std::string& benutzer, nlohmann::json& list);
void AddUHSFunktion(int id, const std::string& name, int typ, nlohmann::json& list);
void AddActiveUHSFunktionen(nlohmann::json& list);
bool AddUHSFunktionenByLogin(const std::string& benutzer, const std::string& passwort, nlohmann::json& list);
void AnmeldenPruefen(TRequestInfo& request, TResponseInfo& response);

// The refusal of password logins when only single sign-on is allowed (logs and raises).
void RefuseLocalLoginIfSSOOnly(const TRequestInfo& request);

// A first administrator on a database without users: returns false when users exist.
bool CreateFirstAdmin(const std::string& benutzer, const std::string& passwort, const std::string& funktion);

} // namespace vyx
