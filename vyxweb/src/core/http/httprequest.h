#pragma once
// Filling our request object from what the HTTP layer read (no HTTP library types here), and the
// masking of secrets in logged request addresses.

#include <string>
#include <string_view>

#include "core/request.h"

namespace vyx {

// URI := target; Document := the decoded path; QueryString and the query parameters ("+" is a blank).
void SetRequestTarget(TRequestInfo& request, std::string_view target);
// Name=value pairs of a query or form text, in their order, appended to the list.
void ParseQueryText(std::string_view text, TNameValueList& list);
// Cookies of every "Cookie" header.
void ParseRequestCookies(TRequestInfo& request);
// The text without the blanks (control characters and spaces) at both ends, as Trim cuts them, without
// a copy.
std::string_view TrimmedView(std::string_view s);
// The fields of an "application/x-www-form-urlencoded" body join the parameters.
void ParseFormBody(TRequestInfo& request);
// All three after the headers and the body are in place.
void CompleteRequest(TRequestInfo& request);

// A parameter whose value is never logged: the lower-cased name contains "passw", "kennwort", "secret"
// or "token", or is "code", "state", "totp" or "jwt".
bool IsSecretParamName(std::string_view name);
// The query or form text with the values of secret parameters shown as "***"; items are split at "&"
// and at ";".
std::string MaskSecretParams(std::string_view text);
// The request target with its query masked.
std::string MaskURI(std::string_view uri);
// The request target without its query string, as the log writes it.
std::string URIWithoutQuery(std::string_view uri);
// The query string names a parameter "passwort" or "jwt" (items split at "&" and ";", names without
// regard to case): such a request is refused before anything else, so no secret travels in an address.
bool QueryCarriesSecret(std::string_view queryString);
// The parameter list as "name=value&..." with secret values masked.
std::string MaskParamList(const TNameValueList& params);

// A WebSocket upgrade request ("Upgrade: websocket").
bool IsWebSocketUpgrade(const TRequestInfo& request);

} // namespace vyx
