#pragma once
// The menu of every page of a logged-in session: the pages the session's user level may open.

#include <string>
#include <vector>

namespace vyx {

class TSession;

struct TMenuePunkt {
    std::string Gruppe; // the group's caption
    std::string Text;
    std::string Seite;   // the page below "/html/", without ".html", that the level must be able to open
    std::string Link;    // where the entry leads when that is not the page itself (such as a choice first):
                         // below "/html/", or an address of its own when it begins with "/"
    int AdminRechte = 0; // the admin level of the user the entry's own route asks for (0: none)
};

// Every entry the menu may show, in menu order.
const std::vector<TMenuePunkt>& MenuePunkte();
// The entries of the session that its level may open (none without a logged-in session).
std::vector<TMenuePunkt> MenueFuer(TSession* session);
// The menu as HTML; `aktuell` is the path of the page shown (marked as the current page).
std::string MenueHTML(TSession* session, const std::string& aktuell);

} // namespace vyx
