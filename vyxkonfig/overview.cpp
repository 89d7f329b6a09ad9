/*
 * Turns the answer of a service query into display rows and keeps the state behind each one.
 * Refresh asks systemctl once through the shared service control and hands the result to Apply; a
 * query made elsewhere enters at Apply directly. StartAll and StopAll work on the rows, so they do
 * nothing before a first successful query, and they leave the shown states untouched until the
 * next Refresh or Apply.
 */
#include "vyxkonfig/overview.h"

namespace vyx {

namespace {
const char* StatusText(int state) {
    return state == SERVICE_RUNNING ? "Gestartet." : "Beendet.";
}
} // namespace

const std::vector<std::string>& TServiceOverview::Names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> r;
        for (const TProductService& s : ProductServices()) r.push_back(s.Name);
        return r;
    }();
    return names;
}

void TServiceOverview::Refresh() {
    auto status = FServices.QueryServices(Names());
    Apply({std::move(status), FServices.LastError()});
}

void TServiceOverview::Apply(const TServiceQuery& Query) {
    FQueryError = Query.Error;
    FStates.clear();
    // Apply expects an entry for each product service: the lookups below would add a missing name
    // as 0, which is not SERVICE_UNKNOWN and would list it.
    for (const auto& [name, s] : Query.Status) FStates[name] = s.State;
    if (FRows.empty()) {
        for (const TProductService& s : ProductServices())
            if (FStates[s.Name] != SERVICE_UNKNOWN)
                FRows.push_back({s.Name, s.Anzeige, StatusText(FStates[s.Name])});
        return;
    }
    for (TServiceRow& row : FRows) row.Status = StatusText(FStates[row.Name]);
}

int TServiceOverview::State(const std::string& Name) const {
    auto it = FStates.find(Name);
    return it == FStates.end() ? SERVICE_UNKNOWN : it->second;
}

std::vector<std::string> TServiceOverview::StartAll() const {
    std::vector<std::string> errors;
    for (const TServiceRow& row : FRows) {
        FServices.ServiceStartByName(row.Name);
        // The error text decides, not the returned bool, which is also false while an accepted
        // start is still under way.
        if (!FServices.LastError().empty())
            errors.push_back("Der Dienst " + row.Name +
                             " konnte nicht gestartet werden: " + FServices.LastError());
    }
    return errors;
}

// The pointers go into FRows. Apply adds rows only while the list is empty, so a later refresh
// does not invalidate them.
std::vector<const TServiceRow*> TServiceOverview::StopOrder() const {
    std::vector<const TServiceRow*> order;
    for (const TServiceRow& row : FRows)
        if (row.Name == kServiceWatchdog) order.push_back(&row);
    for (const TServiceRow& row : FRows)
        if (row.Name != kServiceWatchdog) order.push_back(&row);
    return order;
}

std::vector<std::string> TServiceOverview::StopAll() const {
    std::vector<std::string> errors;
    for (const TServiceRow* row : StopOrder()) {
        FServices.ServiceStopByName(row->Name);
        if (!FServices.LastError().empty())
            errors.push_back("Der Dienst " + row->Name +
                             " konnte nicht beendet werden: " + FServices.LastError());
    }
    return errors;
}

} // namespace vyx
