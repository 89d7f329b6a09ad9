#pragma once
// The server on a copy of the shipped pages, as the page and browser tests start it.

#include <functional>
#include <string>

#include "support/testenv.h"

namespace vyx::test {

// Copies the shipped pages (templates and public) into the program folder; with `leaflet` also Debian's
// Leaflet as public/leaflet (as run.sh does) where it is installed.
void CopyPages(TTestProgramFolder& folder, bool leaflet = false);
// The address of a started server: "http://127.0.0.1:<port>".
std::string BaseUrl(const TTestServer& server);
// Copies the shipped pages and starts the server. Returns its address, or an empty text with `error` set to
// "Server nicht gestartet:" and the server's log.
std::string StartWithPages(TTestServer& server, std::string& error,
                           const std::function<void(Tvyxwebservice&)>& configure = {}, bool leaflet = false);
// The same for the benchmark drivers: raises "Server nicht gestartet:" with the log when it does not start.
std::string StartWithPages(TTestServer& server);

} // namespace vyx::test
