#pragma once
// The WebSocket server on the HTTP server's loops: connections taken over from an upgrade request,
// identified by a GUID, with channel subscriptions, a bounded send queue each and per-message deflate.
// A broadcast is framed (and compressed) once and the same bytes go to every subscriber.
// No Beast types here: handlers see only TWSConnection.
//
// Events run on the HTTP worker pool, one at a time per connection and in the order of the frames:
// the next frame of a connection is read only when the event of the last one has returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TWSConnection {
public:
    // Bounds of the send queue; a connection over either is closed (the client reconnects).
    static constexpr size_t MaxQueuedMessages = 4096;
    static constexpr size_t MaxQueuedBytes = size_t{16} * 1024 * 1024;
    // Larger frames close the connection with 1009.
    static constexpr size_t MaxMessageBytes = size_t{64} * 1024;
    // permessage-deflate without context takeover on either side, so that a connection keeps no
    // compression state: the client's window bits (when it lets the server choose), the server's
    // window, memory and compression level, and the size below which a message goes uncompressed.
    static constexpr int kDeflateWindowBits = 10;
    static constexpr int kDeflateServerWindowBits = 15;
    static constexpr int kDeflateMemLevel = 8;
    static constexpr int kDeflateLevel = 6;
    static constexpr size_t kDeflateMinBytes = 1024;

    virtual ~TWSConnection() = default;
    virtual const std::string& GUID() const = 0;
    virtual const std::string& RemoteIP() const = 0;
    // When the upgrade was taken over.
    virtual std::chrono::steady_clock::time_point Opened() const = 0;
    // Queues one text frame (any thread; never blocks).
    virtual void SendText(std::string text) = 0;
    virtual void SendShared(std::shared_ptr<const std::string> text) = 0;
    // Sends what is queued, then the close frame (any thread; later calls do nothing).
    virtual void Close(int code, const std::string& reason) = 0;
    virtual bool Closed() const = 0;
    // From that Unix time (seconds, UnixNow; 0: never) no message is delivered any more: the first
    // one that would be closes the connection with the code and reason, what is queued is dropped.
    virtual void SetExpiry(int64_t unixSeconds, int code, const std::string& reason) {
        (void)unixSeconds;
        (void)code;
        (void)reason;
    }
    // The connection closes itself with `code` at `at` unless ClearDeadline comes first (its own timer;
    // any thread).
    virtual void SetDeadline(std::chrono::steady_clock::time_point at, int code) {
        (void)at;
        (void)code;
    }
    virtual void ClearDeadline() {}
    // Channel names as given (callers lower-case them); false when already subscribed.
    virtual bool Subscribe(const std::string& channel) = 0;
    virtual bool IsSubscribed(const std::string& channel) const = 0;
};

using TWSConnectionPtr = std::shared_ptr<TWSConnection>;

struct TWSEvents {
    // After the handshake, before the first frame is read; `request` is the upgrade request.
    std::function<void(const TWSConnectionPtr&, const TRequestInfo& request)> OnOpen;
    std::function<void(const TWSConnectionPtr&, const std::string& text)> OnMessage;
    // Once per connection that was opened, whatever closed it (network thread; must not block).
    std::function<void(const TWSConnectionPtr&)> OnClose;
};

// Takes over the upgrade requests of the HTTP server with these events; empty events give the
// upgrade back (answered 400).
void InstallWebSocketServer(TWSEvents events);
void UninstallWebSocketServer();

// Sends the text to every connection subscribed to the channel (exact name); the number reached.
size_t WSBroadcast(const std::string& channel, const std::string& text);
// Open connections.
size_t WSConnectionCount();
std::vector<TWSConnectionPtr> WSConnections();
// Closes every connection (server stop).
void WSCloseAll(int code, const std::string& reason);

} // namespace vyx
