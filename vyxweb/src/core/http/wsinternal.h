#pragma once
// What the files of the WebSocket server share: per-message deflate and frames (wsdeflate), the handshake
// (wshandshake), the connection (wssession) and the registry of connections and channels (websocket).
// Beast is inside: only core/http includes this.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/http/websocket.h"

namespace vyx {

struct THttpUpgrade;

namespace ws {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// --- per-message deflate and frames (wsdeflate.cpp) -------------------------------------------------

// One message compressed on its own; the flush's empty block (00 00 FF FF) is left off.
std::string DeflateMessage(std::string_view text, int bits);

enum class TInflate { Ok, TooBig, Bad };

// A message of a client without context takeover; at most `max` bytes come out.
TInflate InflateMessage(const std::string& in, size_t max, std::string& out);

// One frame to send: its header and a shared payload (the same bytes for every subscriber).
struct TOutFrame {
    std::shared_ptr<const std::string> Payload;
    std::array<unsigned char, 10> Head{};
    unsigned char HeadLen = 0;
};

TOutFrame MakeFrame(std::shared_ptr<const std::string> payload, int opcode, bool compressed);
// A control frame (payload at most 125 bytes) as bytes.
std::string ControlFrame(int opcode, const std::string& payload);
// The frame of a text for a connection: compressed with its window when that pays.
TOutFrame TextFrame(std::shared_ptr<const std::string> text, int bits);
// The compressed frames of texts handed to several connections one by one (SendShared): the last
// few, so that a text goes through deflate once. Both sides are weak: nothing is kept alive here.
TOutFrame SharedTextFrame(const std::shared_ptr<const std::string>& text, int bits);

// --- handshake (wshandshake.cpp) --------------------------------------------------------------------

// The answer to the upgrade request: 101 (ok set), or a refusal.
std::string HandshakeAnswer(const http::request<http::string_body>& req, bool& ok, int& deflateBits);
// A close reason is at most 123 bytes on the wire; cut at a character boundary.
std::string CloseReasonText(const std::string& reason);
// The code that answers a client's close frame: its own, 1000 for none, 1002 for a length of one or
// a code it may not send, 1007 for a reason that is no UTF-8.
unsigned CloseAnswer(const std::string& payload);

// --- connections (wssession.cpp) and their registry (websocket.cpp) ----------------------------------

using TEventsPtr = std::shared_ptr<const TWSEvents>;

// What the registry and the broadcast see of a connection.
class TWSSessionBase : public TWSConnection {
public:
    // The server's window bits of per-message deflate, 0 without it (fixed after the handshake).
    virtual int DeflateBits() const = 0;
    // On the connection's loop: queues the frame and starts the writer.
    virtual void Deliver(const TOutFrame& frame) = 0;
    virtual asio::any_io_executor Executor() = 0;
};

using TWSSessionPtr = std::shared_ptr<TWSSessionBase>;

// Takes over the connection of an upgrade request and answers the handshake (on its network loop).
void StartSession(const std::shared_ptr<THttpUpgrade>& up, const TRequestInfo& info,
                  const TEventsPtr& events);

struct TSubscriber {
    std::weak_ptr<TWSSessionBase> Session;
    const asio::execution_context* Loop = nullptr; // the network loop the connection lives on
};

// Every open connection by GUID, and the subscribers of every channel.
struct TRegistry {
    std::mutex Lock;
    std::unordered_map<std::string, std::weak_ptr<TWSConnection>> All;
    std::shared_mutex SubLock;
    std::unordered_map<std::string, std::unordered_map<const TWSConnection*, TSubscriber>> Channels;
};

TRegistry& Registry();
// Removes the connection from the channels' subscribers.
void Unsubscribe(const TWSConnection* conn, const std::unordered_set<std::string>& channels);

} // namespace ws
} // namespace vyx
