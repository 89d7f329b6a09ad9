#pragma once
// The overview's list of installed product services with their state ("Gestartet." / "Beendet.").

#include <map>
#include <string>
#include <vector>

#include "vyxkonfig/services.h"

namespace vyx {

struct TServiceRow {
    std::string Name;
    std::string Anzeige;
    std::string Status;
};

class TServiceOverview {
public:
    explicit TServiceOverview(const TServiceControl& Services) : FServices(Services) {}

    // One query of all ten services: fills the rows of the installed ones while there are none yet,
    // afterwards only their states.
    void Refresh();
    // The ten services a refresh asks for, and what it does with the answer (for a query made elsewhere).
    static const std::vector<std::string>& Names();
    void Apply(const TServiceQuery& Query);
    const std::vector<TServiceRow>& Rows() const { return FRows; }
    // The state of the last refresh (SERVICE_UNKNOWN for a service not asked yet).
    int State(const std::string& Name) const;
    // The failure of the last query (systemctl's exit code and error output), empty after a success.
    const std::string& QueryError() const { return FQueryError; }
    // The listed services in the order StopAll stops them (the watchdog first).
    std::vector<const TServiceRow*> StopOrder() const;

    // Every listed service in list order; stopping takes the watchdog first so it restarts nothing.
    // Returns the messages of failed requests.
    std::vector<std::string> StartAll() const;
    std::vector<std::string> StopAll() const;

private:
    const TServiceControl& FServices;
    std::vector<TServiceRow> FRows;
    std::map<std::string, int> FStates;
    std::string FQueryError;
};

} // namespace vyx
