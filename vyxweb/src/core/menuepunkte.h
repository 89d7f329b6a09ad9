#pragma once
// The entries of the menu: each room registers the entries of its pages; one table of order holds
// their order (and so the order of the groups).

#include <string>
#include <vector>

namespace vyx {

struct TMenuePunkt {
    std::string Gruppe; // the group's caption
    std::string Text;
    std::string Seite;   // the page below "/html/", without ".html", that the level must be able to open
    std::string Link;    // where the entry leads when that is not the page itself (such as a choice first):
                         // below "/html/", or an address of its own when it begins with "/"
    int AdminRechte = 0; // the admin level of the user the entry's own route asks for (0: none)
};

// The pages of the entries in menu order.
const std::vector<std::string>& MenueOrdnung();
// Before the server starts; raises for a page that is not in MenueOrdnung().
void RegisterMenuePunkt(TMenuePunkt punkt);
// Every registered entry, in menu order.
std::vector<TMenuePunkt> MenuePunkte();
void ClearMenuePunkte();

} // namespace vyx
