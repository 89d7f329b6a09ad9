#pragma once
// The menu of every page of a logged-in session: the pages the session's user level may open.

#include <string>
#include <vector>

#include "core/menuepunkte.h"

namespace vyx {

class TSession;

// The entries of the session that its level may open (none without a logged-in session).
std::vector<TMenuePunkt> MenueFuer(TSession* session);
// The menu as HTML; `aktuell` is the path of the page shown (marked as the current page).
std::string MenueHTML(TSession* session, const std::string& aktuell);

} // namespace vyx
