#pragma once
// An HTTP/2 client over TLS (OpenSSL and libnghttp2's client session) for header blocks and stream
// sequences that ordinary clients do not send: every call works on one blocking connection.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;
struct ssl_st;
struct ssl_ctx_st;

namespace vyx::test {

struct TH2Stream {
    int Status = 0; // 0: no answer (yet)
    std::string Body;
    bool Closed = false;
    uint32_t ErrorCode = 0; // of the stream's end (7: refused)
    // A request body being sent: what is left of it from Offset, and whether the stream ends after it.
    std::string Out;
    size_t OutOffset = 0;
    bool OutEnd = true;
};

class TH2Connection {
public:
    explicit TH2Connection(int port);
    ~TH2Connection();
    TH2Connection(const TH2Connection&) = delete;
    TH2Connection& operator=(const TH2Connection&) = delete;

    bool Connected() const { return FSession != nullptr; }
    // Queues a GET with the given headers after the pseudo-headers; the stream id.
    int32_t Submit(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Queues a POST whose body never follows (the stream stays open).
    int32_t SubmitOpen(const std::string& path);
    // Queues a POST with this body (and its content-length when announce); the stream stays open after
    // the body unless end.
    int32_t SubmitPost(const std::string& path, std::string body, bool end = true, bool announce = false);
    void Ping();
    void Reset(int32_t id);
    // Sends what is queued.
    bool Send();
    // Sends and reads until `done` holds or the time passes; false on time-out or a closed connection.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000);
    // Until the stream has ended.
    bool Finish(int32_t id, int timeoutMs = 5000);

    std::map<int32_t, TH2Stream> Streams;
    std::map<int32_t, uint32_t> ServerSettings; // of the server's first SETTINGS frame
    bool GotSettings = false;
    bool PeerClosed = false; // the server closed the connection

private:
    int FFd = -1;
    ssl_ctx_st* FCtx = nullptr;
    ssl_st* FSsl = nullptr;
    nghttp2_session* FSession = nullptr;
    friend struct TH2Callbacks;
};

} // namespace vyx::test
