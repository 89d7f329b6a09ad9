#pragma once
// A real nginx on loopback in front of a test server, as a balancer would stand (a child process on a
// port of its own, its configuration and logs in a temporary folder).

#include <memory>
#include <string>

#include "support/process.h"
#include "support/testenv.h"

namespace vyx::test {

class TNginxProxy {
public:
    // Forwards every path (WebSocket upgrades included) to 127.0.0.1:upstreamPort with Host and
    // X-Forwarded-For ($proxy_add_x_forwarded_for); `extra` lines go into its server block.
    explicit TNginxProxy(int upstreamPort, const std::string& extra = std::string());
    ~TNginxProxy();
    // False (with the reason) when nginx is missing or did not answer within 10 s.
    bool Start(std::string* error = nullptr);
    int Port() const { return FPort; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }

private:
    int FUpstream, FPort = 0;
    std::string FExtra;
    TTempDir FDir{"vyxnginx"};
    TChildProcess FProcess;
};

} // namespace vyx::test
