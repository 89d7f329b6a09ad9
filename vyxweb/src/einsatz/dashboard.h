#pragma once
// Dashboards: named, ordered sets of cards, each a card template whose SQL tags are filled from the
// database, optionally for one incident.

#include <string>

#include "common/db.h"

namespace vyx {

struct TDashboardCard {
    int CardId = 0;
    int TemplateId = 0;
    std::string Title;
    std::string Height, Width;
    bool EinsatzBezug = false;
    bool ShowInfo = false;
    std::string Html;
};

// One card of the fragment (before the SQL tags are expanded); `einsatz` is the incident number in
// decimal or "NULL".
std::string DashboardCardHtml(const TDashboardCard& card, const std::string& einsatz, bool editable);
// The cards of a dashboard, the add button when editable and the hidden "lastupdate" input, with the SQL
// tags expanded on the connection. `nurEinsatz` leaves out every card but those of the incident given
// (for logins that see only some incidents: a card over all incidents would count the others too).
std::string DashboardFragment(TDBConnection& conn, int dashboardId, const std::string& einsatz, bool editable,
                              bool nurEinsatz = false);

// The route /dashboard and the dashboard actions.
void RegisterDashboards();

} // namespace vyx
