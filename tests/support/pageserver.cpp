/*
 * Fills the server's program folder with the pages from the source tree, then starts the server
 * and gives its address. The copy comes before the start, so the server finds the pages from the
 * beginning.
 */
#include "support/pageserver.h"

#include <filesystem>
#include <stdexcept>

#include "support/testutil.h"

namespace vyx::test {

void CopyPages(TTestProgramFolder& folder, bool leaflet) {
    for (const char* sub : {"templates", "public"}) CopyTree(SourceDir() + "/" + sub, folder.File(sub));
    // Without an installed Leaflet the copy is skipped silently; a test that needs the map must
    // check for it itself.
    if (leaflet && std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        CopyTree("/usr/share/javascript/leaflet", folder.File("public/leaflet"));
}

std::string BaseUrl(const TTestServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.Port());
}

std::string StartWithPages(TTestServer& server, std::string& error,
                           const std::function<void(Tvyxwebservice&)>& configure, bool leaflet) {
    CopyPages(server.Folder(), leaflet);
    if (!server.Start(configure) || server.Port() <= 0) {
        error = "Server nicht gestartet:\n" + server.LogText();
        return std::string();
    }
    return BaseUrl(server);
}

std::string StartWithPages(TTestServer& server) {
    std::string error;
    // Two arguments pick the overload above, with no configure function and no Leaflet.
    std::string base = StartWithPages(server, error);
    if (base.empty()) throw std::runtime_error(error);
    return base;
}

} // namespace vyx::test
