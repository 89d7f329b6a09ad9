/*
 * Runs a Python script as a child process that plays the OpenID Connect provider over HTTPS on a
 * loopback port. Start creates a CA and a server certificate in the object's temporary directory,
 * launches the script with them and polls it until it answers. The other methods are thin HTTP
 * requests to the script's control paths, so they need a successful Start first.
 */
#include "support/fakeidp.h"

#include <chrono>
#include <thread>

#include "support/testutil.h"

namespace vyx::test {

TFakeIdp::TFakeIdp() : FDir("fakeidp") {}

TFakeIdp::~TFakeIdp() {
    Stop();
}

bool TFakeIdp::Start() {
    // A restart keeps the certificates, so a client set up with CAFile() goes on accepting the
    // provider.
    if (!FCerts) {
        std::string d = FDir.Path();
        std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=vyx "
            "test CA' "
            "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
            "'/CN=127.0.0.1' 2>/dev/null && printf "
            "'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > "
            "ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
            "server.pem "
            "-days 2 -extfile ext.cnf 2>/dev/null";
        if (!RunCommand(cmd)) return false;
        FCerts = true;
    }
    // Each start picks a port again, so a URL taken before a restart may no longer fit.
    FPort = FreeLoopbackPort();
    std::string error;
    if (!FProcess.Start({"/usr/bin/python3", SourceDir() + "/tests/support/fakeidp.py", std::to_string(FPort),
                         FDir.File("server.pem"), FDir.File("server.key")},
                        FDir.File("fakeidp.log"), &error))
        return false;
    // With connections refused at once, 200 rounds of 50 ms give about 10 seconds; requests that
    // hang add up to a second each. A child that has exited ends the wait early.
    for (int i = 0; i < 200; ++i) {
        THttpOptions o;
        o.TimeoutMs = 1000;
        if (Request("/_stats", o).Status == 200) return true;
        if (!FProcess.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TFakeIdp::Stop() {
    FProcess.Stop(1000);
}

std::string TFakeIdp::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(FPort) + path;
}

THttpResult TFakeIdp::Request(const std::string& path, const THttpOptions& options) {
    THttpClient c(Url());
    return c.Request(path, options);
}

void TFakeIdp::Control(const std::string& json) {
    THttpOptions o;
    o.Method = "POST";
    o.Body = json;
    o.HasBody = true;
    o.Headers = {"Content-Type: application/json"};
    Request("/_control", o);
}

// Both JSON texts go into the body unescaped and must be valid JSON. An empty header becomes {},
// but the claims have no such default. The response body is returned whatever the status.
std::string TFakeIdp::Mint(const std::string& alg, const std::string& key, const std::string& headerJson,
                           const std::string& claimsJson) {
    THttpOptions o;
    o.Method = "POST";
    o.Body = "{\"alg\":\"" + alg + "\",\"key\":\"" + key +
             "\",\"header\":" + (headerJson.empty() ? std::string("{}") : headerJson) +
             ",\"claims\":" + claimsJson + "}";
    o.HasBody = true;
    o.Headers = {"Content-Type: application/json"};
    return Request("/_mint", o).Body;
}

std::string TFakeIdp::Jwk(const std::string& name) {
    return Request("/_jwk?name=" + name).Body;
}

std::string TFakeIdp::Stats() {
    return Request("/_stats").Body;
}

} // namespace vyx::test
