#pragma once
// A started server with a fixture program folder (public files, html pages, error.htm).

#include <functional>
#include <memory>
#include <string>

#include "support/httpclient.h"
#include "support/testenv.h"
#include "support/testutil.h"

namespace vyx::test {

inline const char* FixtureErrorPage() {
    return "<!DOCTYPE html><html><head><title>%ERROR_TITEL%</title></head>"
           "<body><h1>%ERROR_TITEL%</h1><p class=\"text\">%ERROR_BESCHREIBUNG%</p></body></html>";
}

// Writes the fixture files into the program folder.
void WriteFixtureFiles(const TTestProgramFolder& folder);

// DefaultIni with the [HTTP-Server] lines replaced (defaults: port 0, no TLS, no HTTP/2).
std::string HttpIni(const std::string& httpServerLines, const std::string& extra = std::string());

// A server started on a fixture folder; `prepare` may add files before the start.
std::unique_ptr<TTestServer> StartFixtureServer(const std::string& ini = HttpIni(""),
                                                const std::function<void(TTestProgramFolder&)>& prepare = {});

inline std::string BaseURL(const TTestServer& s, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.Port());
}

} // namespace vyx::test
