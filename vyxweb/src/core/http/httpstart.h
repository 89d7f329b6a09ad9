#pragma once
// The HTTP server in the service's start and stop: port and session time-out (start step 14),
// transport security with the TLS proxy or TLS in the server (15), the asset hash (19, see
// RefreshAssetHash), activation (22); the proxy's end (stop step 4) and the deactivation (5).

#include <string>

namespace vyx {

class Tvyxwebservice;
class TSSLProxy;

void RegisterHttpServer(Tvyxwebservice& service);

// The cipher list of the server's TLS.
extern const char* const HTTPServerCipherList;

// The running TLS proxy supervisor (null unless SSL-Proxy is set); for tests.
TSSLProxy* RunningSSLProxy();

} // namespace vyx
