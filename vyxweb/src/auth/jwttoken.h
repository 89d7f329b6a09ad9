#pragma once
// The server's tokens: key files in keys/, the API, command-sync and WebSocket tokens it issues, the
// check every token route and channel uses, and the claim reader.

#include <string>

#include "core/session.h"

namespace vyx {

// Raises "Datei nicht gefunden: JWT-Key nicht vorhanden" for a missing file.
std::string ReadJwtKeyFile(const std::string& path);
// keys/<name>_private.pem and keys/<name>_public.pem below the program folder.
std::string JwtKeyPath(const std::string& name, bool privateKey);
std::string ReadPrivateKey(const std::string& name);
std::string ReadPublicKey(const std::string& name);
bool TryReadPrivateKey(const std::string& name, std::string& text);
bool TryReadPublicKey(const std::string& name, std::string& text);

// A new GUID, 36 upper-case characters in the groups 8-4-4-4-12.
std::string NewTokenId();

std::string CreateApiToken(const std::string& benutzer);
std::string CreateCommandSyncToken(const std::string& benutzer);
std::string CreateWebSocketToken(const TSession& session, const std::string& einsatznummer);

// Raises "Keine Berechtigung: Benutzername oder Passwort falsch" when name and password do not match.
void CheckApiPassword(const std::string& benutzer, const std::string& passwort);

// True for a token signed with the named key (RS256, RS384, RS512) whose "exp" has not passed; payload
// then holds its claims as JSON text. A missing key file gives false; an empty or unreadable one raises.
bool ValidateJwt(const std::string& token, const std::string& keyName, std::string& payload);
// A claim of a payload as text; empty when absent, null or the payload is no object.
std::string GetJwtClaim(const std::string& payload, const std::string& claim);

} // namespace vyx
