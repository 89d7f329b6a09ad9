/*
 * Starts one test server on first use and shares it through a file-level pointer until the test
 * environment's teardown frees it. A lookup object answers page queries from its own list between
 * its constructor and its destructor.
 */
#include "wikienv.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

#include "module/wikimarkup.h"

namespace vyx::test {

namespace {
std::unique_ptr<TTestServer> gServer;

class TStopAtEnd : public ::testing::Environment {
public:
    // Runs after the last test but before static destruction, so the server does not depend on
    // globals that are already gone.
    void TearDown() override { gServer.reset(); }
};
[[maybe_unused]] ::testing::Environment* const gStop = ::testing::AddGlobalTestEnvironment(new TStopAtEnd);
} // namespace

TTestServer& WikiServer() {
    if (!gServer) {
        gServer =
            std::make_unique<TTestServer>(DefaultIni(std::string("[VYXweb]\nOrganisation=") + kOrganisation));
        if (!gServer->Start()) ADD_FAILURE() << "Server nicht gestartet:\n" << gServer->LogText();
    }
    return *gServer;
}

std::string WikiDir() {
    return WikiServer().Folder().File("wiki");
}

TFakePageLookup::TFakePageLookup(std::vector<std::string> pages) : FPages(std::move(pages)) {
    // The callback holds this object's address, so the destructor has to replace it.
    SetSQLFieldLookup([this](const std::string& sql, const std::string& lines) {
        EXPECT_NE(sql.find("wiki_eintraege"), std::string::npos) << sql;
        FCalls.push_back(lines);
        return std::find(FPages.begin(), FPages.end(), lines) != FPages.end() ? std::string("1")
                                                                              : std::string();
    });
}

TFakePageLookup::~TFakePageLookup() {
    SetSQLFieldLookup({});
}

} // namespace vyx::test
