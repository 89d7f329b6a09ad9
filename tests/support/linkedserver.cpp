/*
 * Brings the fake incident server up first, because the ini text of the server under test is built
 * from the peer's own section.
 */
#include "support/linkedserver.h"

#include <gtest/gtest.h>

namespace vyx::test {

void StartOnIncidentServer(std::unique_ptr<TFakeIncidentServer>& peer, std::unique_ptr<TTestServer>& server,
                           const std::string& ini,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    peer = std::make_unique<TFakeIncidentServer>();
    server = std::make_unique<TTestServer>(DefaultIni(peer->IniSection() + ini));
    for (const auto& [path, content] : files) server->Folder().Write(path, content);
    // A fatal failure here leaves only this function; the caller's test goes on unless it checks
    // for it.
    ASSERT_TRUE(server->Start()) << server->LogText();
    ASSERT_TRUE(peer->WaitForConnections(1)) << server->LogText();
}

} // namespace vyx::test
