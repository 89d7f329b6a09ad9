#pragma once
// A test server on the telegram link to a fake incident server, as the suites of the API and of many
// writers start it once for their tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fakeincidentserver.h"
#include "support/testenv.h"

namespace vyx::test {

// Starts a fake incident server, then `server` on its link: vyxweb.ini with the link's section and `ini`,
// the `files` (path in the program folder, content) written before the start. Returns when the link
// stands; a fatal failure (with the server's log) when the server did not start or the link not come.
void StartOnIncidentServer(std::unique_ptr<TFakeIncidentServer>& peer, std::unique_ptr<TTestServer>& server,
                           const std::string& ini,
                           const std::vector<std::pair<std::string, std::string>>& files = {});

} // namespace vyx::test
