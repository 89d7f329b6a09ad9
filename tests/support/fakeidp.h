#pragma once
// A fake OpenID Connect provider (tests/support/fakeidp.py under Debian's python3) on HTTPS over
// loopback, with a CA of its own made by openssl; steered through its control endpoint.

#include <memory>
#include <string>

#include "support/httpclient.h"
#include "support/process.h"
#include "support/testenv.h"

namespace vyx::test {

class TFakeIdp {
public:
    TFakeIdp();
    ~TFakeIdp();
    // Makes the certificates (once per object) and starts the provider; false when it did not come up.
    bool Start();
    void Stop();
    int Port() const { return FPort; }
    std::string Url(const std::string& path = std::string()) const; // "https://127.0.0.1:PORT" + path
    std::string CAFile() const { return FDir.File("ca.pem"); }
    // POST /_control: {"reset": true} and/or {"set": {...}} (JSON text).
    void Control(const std::string& json);
    void Reset() { Control("{\"reset\":true}"); }
    void Set(const std::string& jsonObject) { Control("{\"set\":" + jsonObject + "}"); }
    // A token signed by the provider's tooling (PyJWT): alg, key name (k1, k2, other, small), header, claims.
    std::string Mint(const std::string& alg, const std::string& key, const std::string& headerJson,
                     const std::string& claimsJson);
    // The JWK of a named key (JSON text).
    std::string Jwk(const std::string& name);
    // Counters and the last token request (JSON text).
    std::string Stats();
    THttpResult Request(const std::string& path, const THttpOptions& options = THttpOptions());

private:
    TTempDir FDir;
    TChildProcess FProcess;
    int FPort = 0;
    bool FCerts = false;
};

} // namespace vyx::test
