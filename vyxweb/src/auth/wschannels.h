#pragma once
// The WebSocket channels a logged-in session may subscribe to; the WebSocket token carries them.

#include <string>
#include <vector>

#include "core/session.h"

namespace vyx {

// Raises "Ungültige Session" unless the session is logged in; einsatznummer may be empty.
std::vector<std::string> GetWebSocketChannels(const TSession* session, const std::string& einsatznummer);

} // namespace vyx
