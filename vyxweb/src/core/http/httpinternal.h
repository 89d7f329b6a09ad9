#pragma once
// Shared parts of the HTTP/1.1 and HTTP/2 connections (Beast and Asio types; HTTP sources only).

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/httpserver.h"
#include "core/http/workerpool.h"

namespace vyx::httpd {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;

// The most a request's header fields may take (HTTP/1.1: bytes of the header block; HTTP/2: name,
// value and 32 bytes per field).
constexpr size_t MaxRequestHeaderBytes = size_t{64} * 1024;

// A connection's place in the count of open connections, held as long as its socket is open.
using TConnectionSlot = std::shared_ptr<void>;

// Open connections in total and per client address.
class TConnectionCounter : public std::enable_shared_from_this<TConnectionCounter> {
public:
    TConnectionCounter(int maxTotal, int maxPerIP, int reserve = 0)
        : FMaxTotal(maxTotal), FMaxPerIP(maxPerIP), FReserve(reserve) {}
    // A slot, or null (and a warning at most once a minute) when a limit is reached.
    // perIP false: counted in the total only (a trusted proxy, whose requests name their clients).
    TConnectionSlot Acquire(const std::string& ip, bool perIP = true);
    // Counts the connection for this client address from now on instead of the one before; false
    // (nothing changed) when that address is at its limit.
    bool Rekey(const TConnectionSlot& slot, const std::string& ip);
    // Counts the connection in the total only from now on (a trusted proxy's connection between the
    // requests of its clients).
    void Unkey(const TConnectionSlot& slot);
    // The slot is one of the last `reserve` below the total: it serves requests with a session only.
    static bool Reserved(const TConnectionSlot& slot);

private:
    struct TSlot;
    void Release(TSlot& slot);
    void WarnPerIP(const std::string& ip, std::string& warning);
    std::mutex FLock;
    std::unordered_map<std::string, int> FPerIP;
    int FTotal = 0;
    int FMaxTotal, FMaxPerIP, FReserve;
    std::chrono::steady_clock::time_point FTotalLogged{}, FPerIPLogged{};
};

// The client's address of a request from that peer: from X-Forwarded-For when the peer is trusted.
std::string ClientAddress(const THTTPServerConfig& c, const std::string& peer, const TNameValueList& headers);

struct TServerState {
    THTTPServerConfig Config;
    std::unique_ptr<TWorkerPool> Workers;
    std::shared_ptr<TConnectionCounter> Connections;
    std::atomic<bool> Stopping{false};
    std::atomic<int64_t> BodyBytes{0}; // request bodies read and not yet handled
};

// A request body's bytes counted in the server's budget of body memory (BodyBudgetBytes, shared by
// HTTP/1.1 and HTTP/2) until released; released at the latest when it ends.
class TBodyCharge {
public:
    TBodyCharge() = default;
    explicit TBodyCharge(TServerState& state) : FState(&state) {}
    TBodyCharge(TBodyCharge&& o) noexcept : FState(o.FState), FBytes(std::exchange(o.FBytes, 0)) {}
    TBodyCharge& operator=(TBodyCharge&& o) noexcept {
        if (this != &o) {
            Release();
            FState = o.FState;
            FBytes = std::exchange(o.FBytes, 0);
        }
        return *this;
    }
    ~TBodyCharge() { Release(); }
    // Counts the body read so far (`total` bytes); false beyond the budget.
    bool Charge(uint64_t total);
    void Release();

private:
    TServerState* FState = nullptr;
    int64_t FBytes = 0;
};

// The index of the network loop this thread runs (0 on other threads): the worker queue its requests
// go to.
inline thread_local size_t tLoopIndex = 0;

// When a request begun at `start` with `bodyBytes` read so far must be complete.
std::chrono::steady_clock::time_point
RequestDeadline(const THTTPServerConfig& c, std::chrono::steady_clock::time_point start, uint64_t bodyBytes);

// The answer in the form the transports write: status, header lines, and the body as text or file.
struct TPreparedResponse {
    int Status = 200;
    std::string Reason; // HTTP/1.1 only
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Text;
    std::shared_ptr<const std::string> Shared; // the text body when it is kept elsewhere
    std::unique_ptr<TFileDescriptor> File;     // an open file, owned by the answer until it is sent
    // A body of unknown length read as it is sent (on the workers: a read may block); a read that
    // raises ends the answer early (HTTP/1.1 without the last chunk, HTTP/2 with RST_STREAM).
    std::shared_ptr<TResponseStream> Stream;
    int64_t Size = 0;         // body length (also for HEAD)
    bool HasBody = false;     // bytes follow the headers
    bool LengthHeader = true; // Content-Length belongs to the answer
    bool Close = false;       // end the connection afterwards

    std::string_view Body() const { return Shared ? std::string_view(*Shared) : std::string_view(Text); }
    // The text body as a string of its own (copied when it is kept elsewhere).
    std::string TakeText() { return Shared ? std::string(*Shared) : std::move(Text); }
};

// How much of a stream body one worker read takes before it goes out.
constexpr size_t StreamChunkBytes = size_t{256} * 1024;
// Reads the next piece of a stream body (on a worker): false when the stream raised (logged).
bool ReadStreamChunk(TResponseStream& stream, std::string& out, bool& end);
// Lets a worker drop the last reference to a stream body (its end may block, e.g. on the database).
void ReleaseOnWorkers(TServerState& state, std::shared_ptr<TResponseStream> stream);

// Runs the handler for the request and prepares the answer (on a worker thread).
std::shared_ptr<TPreparedResponse> RunHandler(TServerState& state, TRequestInfo& request);
// The worker pool's queues hold MaxWaiting requests: a request for the handler is answered with
// RunBusy instead (on the network thread).
bool WorkersFull(const TServerState& state);
std::shared_ptr<TPreparedResponse> RunBusy(TServerState& state, TRequestInfo& request);
// A refusal of the HTTP layer as text, after which the connection closes.
std::shared_ptr<TPreparedResponse> RunRefusal(TRequestInfo& request, int status, const char* text);
// The answer 503 to a body beyond the budget (logged with the client's address); the connection closes.
std::shared_ptr<TPreparedResponse> RefuseBodyBudget(TRequestInfo& request, const std::string& ip);
// A bare answer of the HTTP layer itself (400, 413, ...).
std::shared_ptr<TPreparedResponse> PlainStatus(int status);

// Starts the HTTP/1.1 connection of an accepted socket, over TLS when `tls` is given (http1session.cpp).
void StartHttp1Session(tcp::socket&& socket, ssl::context* tls, std::shared_ptr<TServerState> state,
                       std::string remoteIP, TConnectionSlot slot);
// The listener's TLS context; `http2` (kept by the caller) lets ALPN choose "h2" (tlscontext.cpp).
std::unique_ptr<ssl::context> MakeTlsContext(const THTTPServerConfig& c, const bool* http2);

// Takes over a TLS connection whose ALPN chose "h2".
void StartHttp2Session(std::shared_ptr<TServerState> state, TTlsStream stream, std::string remoteIP,
                       TConnectionSlot slot);

} // namespace vyx::httpd
