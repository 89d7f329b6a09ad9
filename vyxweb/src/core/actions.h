#pragma once
// The action dispatcher: POST /action/<name> to the one handler registered for that name.

#include <functional>
#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;
class Tvyxwebservice;

using TActionHandler = std::function<void(TRequestInfo&, TResponseInfo&, TSession*)>;
// Handlers that take the uploaded files (contents and names at the same index).
using TUploadActionHandler = std::function<void(TRequestInfo&, TResponseInfo&, TSession*,
                                                std::vector<std::string>&, std::vector<std::string>&)>;

// The actions of the logged-in states (1 and 2): each room registers its names with their handlers, and
// a name nobody registered is unknown. Names compare without regard to case.
void RegisterAction(const std::string& name, TActionHandler handler);
void RegisterUploadAction(const std::string& name, TUploadActionHandler handler);
// The actions reachable without a session ("anmelden", "anmelden/pruefen") and with the second
// factor pending ("abmelden", "2fa_auth").
void RegisterPreLoginAction(int loginState, const std::string& name, TActionHandler handler);
bool IsKnownActionName(const std::string& name);
// The names of the logged-in states that have a handler, lower-cased and sorted.
std::vector<std::string> RegisteredActionNames();
void ClearActions();

void HandleAction(TRequestInfo& request, TResponseInfo& response, TSession* session);

// Route row "/action".
void RegisterActions(Tvyxwebservice& service);

} // namespace vyx
