#pragma once
// The HTTP server: one event loop per core with SO_REUSEPORT acceptors, TLS 1.2/1.3 with optional
// client certificates, HTTP/2 when ALPN chose "h2", handlers on a worker pool. No Beast types here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/request.h"
#include "core/trustedproxies.h"

namespace vyx {

using THTTPHandler = std::function<void(TRequestInfo&, TResponseInfo&)>;

struct THTTPServerConfig {
    std::string BindAddress = "0.0.0.0";
    int Port = 0;      // 0: the system picks one (read back with Port())
    int Threads = 0;   // event loops; 0: one per core
    int Workers = 64;  // handler threads
    int Spinners = -1; // idle workers that spin before sleeping; -1: half the loops
    int64_t MaxBodyBytes = 64ll << 20;
    int ReadTimeoutMs = 10000;  // every read
    int WriteTimeoutMs = 60000; // every write
    // A request's header and body arrive within this time, extended by one second for every
    // MinBodyBytesPerSecond bytes of the body read so far (slow links may send large bodies).
    int RequestTimeoutMs = 60000;
    int64_t MinBodyBytesPerSecond = 8192;
    int MaxConnections = 10000;    // open connections at once (HTTP/1.1, HTTP/2, taken-over WebSockets)
    int MaxConnectionsPerIP = 256; // of one client address
    // From these peers the client's address is taken from X-Forwarded-For, for the request and for
    // MaxConnectionsPerIP (counted per request's client instead of per peer).
    TTrustedProxies TrustedProxies;
    bool KeepAlive = true;
    // Requests that may wait for a handler in the worker pool's queues; beyond it a request that
    // would run the handler is answered at once by Busy (0: no bound).
    int MaxWaiting = 0;
    // TLS
    bool TLS = false;
    std::string CertFile, KeyFile, RootFile; // RootFile set: client certificates are required
    int VerifyDepth = 2;
    bool HTTP2 = false;
    std::string CipherList; // TLS 1.2 names and TLS 1.3 names (AEAD-... or TLS_...), ":" separated
    THTTPHandler Handler;
    // The answer to a request beyond MaxWaiting (on the network thread: it must not block); without
    // it a bare 503.
    THTTPHandler Busy;
    // Requests for which this holds are answered on the network thread itself (only for handlers
    // that never block: no database, no waiting); every other request goes to the workers.
    std::function<bool(const TRequestInfo&)> RunInline;
};

class THTTPServer {
public:
    explicit THTTPServer(THTTPServerConfig config);
    ~THTTPServer();
    THTTPServer(const THTTPServer&) = delete;
    THTTPServer& operator=(const THTTPServer&) = delete;

    // Binds and starts serving; raises with a German message when it cannot.
    void Start();
    // Stops accepting, waits for running handlers, closes every connection.
    void Stop();
    bool Active() const;
    int Port() const;
    // Tasks waiting in the worker pool's queues.
    size_t Waiting() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// The text of the answer 503 to a request beyond the bound of waiting requests.
extern const char* const HTTPServerBusyText;

// Raises the soft limit of open files to the hard limit; the limit now in force.
uint64_t RaiseOpenFileLimit();

// Runs a task on the worker pool of the running server (for WebSocket handlers that need the
// database); false when no server runs.
bool PostToHTTPWorkers(std::function<void()> task);
// Tasks waiting for a worker of the running server (0 when no server runs).
size_t HTTPWorkersWaiting();

} // namespace vyx
