#include "core/http/websocket.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/textutil.h"
#include "core/crypto.h"
#include "core/http/httpserver.h"
#include "core/http/httpstream.h"
#include "core/http/httpupgrade.h"
#include "core/logging.h"

namespace vyx {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

using TEventsPtr = std::shared_ptr<const TWSEvents>;

// Every open connection by GUID, and the subscribers of every channel.
struct TRegistry {
    std::mutex Lock;
    std::unordered_map<std::string, std::weak_ptr<TWSConnection>> All;
    std::shared_mutex SubLock;
    std::unordered_map<std::string, std::unordered_map<const TWSConnection*, std::weak_ptr<TWSConnection>>>
        Channels;
};

TRegistry& Registry() {
    static TRegistry r;
    return r;
}

void Unsubscribe(const TWSConnection* conn, const std::unordered_set<std::string>& channels) {
    TRegistry& r = Registry();
    std::unique_lock<std::shared_mutex> l(r.SubLock);
    for (const std::string& c : channels) {
        auto it = r.Channels.find(c);
        if (it == r.Channels.end()) continue;
        it->second.erase(conn);
        if (it->second.empty()) r.Channels.erase(it);
    }
}

// A close reason is at most 123 bytes on the wire; cut at a character boundary.
std::string CloseReasonText(const std::string& reason) {
    if (reason.size() <= 123) return reason;
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

// The close codes a peer may send (the ones Beast itself takes, 1000 to 4999 without the reserved ones).
bool PeerCloseCodeKnown(unsigned code) {
    if (code < 1000 || code >= 5000) return false;
    if (code >= 1004 && code <= 1006) return false;
    return code < 1014 || code >= 3000;
}

// The layer under the WebSocket stream that reads the client's frames as they pass: a close frame with
// a code of 5000 or above gets the code 1002, one whose reason is no UTF-8 the code 1007, so that the
// close handshake answers with the code RFC 6455 asks for (Beast would echo the first and answer 1002
// to the second). Everything else passes unchanged. A close frame that arrives in parts is held back
// until it is whole.
template <class Next> class TCloseFrameGuard {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args> explicit TCloseFrameGuard(Args&&... args) : FNext(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return FNext.get_executor(); }
    Next& next_layer() noexcept { return FNext; }
    const Next& next_layer() const noexcept { return FNext; }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return FNext.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (asio::mutable_buffer b = *it; b.size() > 0) {
                first = b;
                break;
            }
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buf) { StartRead(buf, std::move(handler)); }, token,
            first);
    }

private:
    Next FNext;
    bool FPass = false;          // after a close frame, or when a held part does not fit: no more checks
    unsigned char FHdr[14] = {}; // the header of the frame being read
    size_t FHdrLen = 0;
    uint64_t FPayloadLeft = 0;
    std::string FHeld; // the start of a close frame not yet whole

    template <class Handler> void StartRead(asio::mutable_buffer buf, Handler handler) {
        size_t have = 0;
        if (!FHeld.empty()) {
            if (FHeld.size() >= buf.size()) {
                // Cannot happen with Beast's read buffer; give the bytes on unchecked.
                FPass = true;
                const size_t n = buf.size();
                std::memcpy(buf.data(), FHeld.data(), n);
                FHeld.erase(0, n);
                auto ex = asio::get_associated_executor(handler, FNext.get_executor());
                asio::post(ex, [h = std::move(handler), n]() mutable { h(beast::error_code{}, n); });
                return;
            }
            std::memcpy(buf.data(), FHeld.data(), FHeld.size());
            have = FHeld.size();
            FHeld.clear();
        }
        ReadInto(buf, have, std::move(handler));
    }

    template <class Handler> void ReadInto(asio::mutable_buffer buf, size_t have, Handler handler) {
        auto ex = asio::get_associated_executor(handler, FNext.get_executor());
        FNext.async_read_some(
            asio::mutable_buffer(static_cast<char*>(buf.data()) + have, buf.size() - have),
            asio::bind_executor(ex, [this, buf, have, h = std::move(handler)](beast::error_code ec,
                                                                             std::size_t n) mutable {
                const size_t deliver = Inspect(static_cast<unsigned char*>(buf.data()), have + n);
                if (deliver > 0) return h(beast::error_code{}, deliver);
                if (ec) return h(ec, 0);
                // Only a part of a close frame so far: read on behind it.
                const size_t held = FHeld.size();
                std::memcpy(buf.data(), FHeld.data(), held);
                FHeld.clear();
                if (held >= buf.size()) {
                    FPass = true;
                    return h(beast::error_code{}, held);
                }
                ReadInto(buf, held, std::move(h));
            }));
    }

    // Walks the frames in data[0, len); returns how many bytes go on now, keeping the rest in FHeld.
    size_t Inspect(unsigned char* data, size_t len) {
        size_t pos = 0;
        while (pos < len && !FPass) {
            if (FPayloadLeft > 0) {
                const uint64_t skip = std::min<uint64_t>(FPayloadLeft, len - pos);
                pos += skip;
                FPayloadLeft -= skip;
                continue;
            }
            if (FHdrLen == 0 && (data[pos] & 0x0F) == 0x8) {
                if (len - pos < 2) return Hold(data, pos, len);
                const bool masked = data[pos + 1] & 0x80;
                const size_t plen = data[pos + 1] & 0x7F;
                if (plen <= 125) {
                    const size_t hdr = 2 + (masked ? 4 : 0);
                    if (len - pos < hdr + plen) return Hold(data, pos, len);
                    FixCloseFrame(data + pos, masked, hdr, plen);
                    FPass = true;
                    return len;
                }
                // A control frame that long: Beast refuses it itself.
            }
            FHdr[FHdrLen++] = data[pos++];
            if (FHdrLen < 2) continue;
            const size_t code = FHdr[1] & 0x7F;
            const size_t need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((FHdr[1] & 0x80) ? 4 : 0);
            if (FHdrLen < need) continue;
            uint64_t plen = code;
            if (code == 126) plen = (uint64_t(FHdr[2]) << 8) | FHdr[3];
            if (code == 127) {
                plen = 0;
                for (int i = 2; i < 10; ++i) plen = (plen << 8) | FHdr[i];
            }
            FPayloadLeft = plen;
            FHdrLen = 0;
        }
        return len;
    }

    size_t Hold(const unsigned char* data, size_t pos, size_t len) {
        FHeld.assign(reinterpret_cast<const char*>(data) + pos, len - pos);
        return pos;
    }

    static void FixCloseFrame(unsigned char* frame, bool masked, size_t hdr, size_t plen) {
        if (plen < 2) return;
        const unsigned char* key = frame + 2;
        auto at = [&](size_t i) -> unsigned char& { return frame[hdr + i]; };
        auto plain = [&](size_t i) { return static_cast<unsigned char>(at(i) ^ (masked ? key[i % 4] : 0)); };
        const unsigned code = (unsigned(plain(0)) << 8) | plain(1);
        std::string reason;
        for (size_t i = 2; i < plen; ++i) reason += static_cast<char>(plain(i));
        unsigned replace = 0;
        if (code >= 5000)
            replace = 1002;
        else if (PeerCloseCodeKnown(code) && !IsValidUtf8(reason))
            replace = 1007;
        if (!replace) return;
        at(0) = static_cast<unsigned char>((replace >> 8) ^ (masked ? key[0] : 0));
        at(1) = static_cast<unsigned char>((replace & 0xFF) ^ (masked ? key[1] : 0));
        // The reason goes as blanks: it is not echoed.
        for (size_t i = 2; i < plen; ++i) at(i) = static_cast<unsigned char>(' ' ^ (masked ? key[i % 4] : 0));
    }
};

template <class Next>
void teardown(beast::role_type role, TCloseFrameGuard<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, TCloseFrameGuard<Next>& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Stream>
class TWSSession final : public TWSConnection, public std::enable_shared_from_this<TWSSession<Stream>> {
public:
    TWSSession(Stream&& stream, std::shared_ptr<void> slot, std::string ip)
        : FWs(std::move(stream)), FSlot(std::move(slot)), FIP(std::move(ip)), FGUID(NewGuid()),
          FOpened(std::chrono::steady_clock::now()) {}

    const std::string& GUID() const override { return FGUID; }
    const std::string& RemoteIP() const override { return FIP; }
    std::chrono::steady_clock::time_point Opened() const override { return FOpened; }
    bool Closed() const override { return FCloseRequested.load(); }

    void Start(http::request<http::string_body> request, TRequestInfo info, TEventsPtr events) {
        FEvents = std::move(events);
        FRequest = std::move(request);
        beast::get_lowest_layer(FWs).expires_never();
        FWs.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Every browser offers deflate: a small window and memory level keep its state per connection
        // near 10 KB (the defaults cost about 125 KB), level 3 keeps the fan-out of one change cheap.
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.server_max_window_bits = kDeflateWindowBits;
        pmd.client_max_window_bits = kDeflateWindowBits;
        pmd.memLevel = kDeflateMemLevel;
        pmd.compLevel = kDeflateLevel;
        FWs.set_option(pmd);
        FWs.read_message_max(MaxMessageBytes);
        FWs.auto_fragment(false); // one frame per message
        FWs.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "VYXweb"); }));
        FWs.async_accept(FRequest,
                         [self = this->shared_from_this(), info = std::move(info)](
                             beast::error_code ec) mutable { self->OnAccept(ec, std::move(info)); });
    }

    void SendText(std::string text) override {
        SendShared(std::make_shared<const std::string>(std::move(text)));
    }

    void SendShared(std::shared_ptr<const std::string> text) override {
        bool start = false, over = false;
        {
            std::lock_guard<std::mutex> l(FQueueLock);
            if (FCloseRequested) return;
            if (FQueue.size() >= MaxQueuedMessages || FQueuedBytes + text->size() > MaxQueuedBytes) {
                over = true;
            } else {
                FQueuedBytes += text->size();
                FQueue.push_back(std::move(text));
                if (!FWriting) start = FWriting = true;
            }
        }
        if (over) {
            TryWriteLog(
                "WebSocket-Verbindung " + FGUID + " wird geschlossen: zu viele ungesendete Nachrichten", 4);
            RequestClose(1008, "Zu viele ungesendete Nachrichten", true);
            return;
        }
        if (start) asio::post(FWs.get_executor(), [self = this->shared_from_this()] { self->DoWrite(); });
    }

    void Close(int code, const std::string& reason) override { RequestClose(code, reason, false); }

    bool Subscribe(const std::string& channel) override {
        {
            std::lock_guard<std::mutex> l(FSubLock);
            if (FEnded || !FChannels.insert(channel).second) return false;
        }
        TRegistry& r = Registry();
        std::unique_lock<std::shared_mutex> l(r.SubLock);
        r.Channels[channel][this] = this->weak_from_this();
        return true;
    }

    bool IsSubscribed(const std::string& channel) const override {
        std::lock_guard<std::mutex> l(FSubLock);
        return FChannels.count(channel) > 0;
    }

private:
    websocket::stream<TCloseFrameGuard<Stream>> FWs;
    std::shared_ptr<void> FSlot;
    const std::string FIP;
    const std::string FGUID;
    const std::chrono::steady_clock::time_point FOpened;
    TEventsPtr FEvents;
    http::request<http::string_body> FRequest;
    beast::flat_buffer FBuffer;

    // Send queue (any thread) and the close request.
    std::mutex FQueueLock;
    std::deque<std::shared_ptr<const std::string>> FQueue;
    size_t FQueuedBytes = 0;
    bool FWriting = false; // a write or the close is in flight
    std::atomic<bool> FCloseRequested{false};
    int FCloseCode = 1000;
    std::string FCloseReason;

    mutable std::mutex FSubLock;
    std::unordered_set<std::string> FChannels;
    bool FEnded = false; // under FSubLock: no more subscriptions

    // State of the connection's loop thread.
    bool FOpenEventDone = false; // OnOpen ran: OnClose is owed
    bool FInEvent = false;       // an event runs on a worker
    bool FReadPaused = false;    // the next read waits for the event
    bool FDone = false;          // the stream ended
    bool FCloseFired = false;

    void OnAccept(beast::error_code ec, TRequestInfo info) {
        if (ec) {
            FDone = true;
            return;
        }
        FRequest = {};
        {
            TRegistry& r = Registry();
            std::lock_guard<std::mutex> l(r.Lock);
            r.All[FGUID] = this->weak_from_this();
        }
        FOpenEventDone = true;
        RunEvent([self = this->shared_from_this(), info = std::move(info)] {
            if (self->FEvents->OnOpen) self->FEvents->OnOpen(self, info);
        });
    }

    // Runs an event on a worker; the next read starts when it has returned.
    void RunEvent(std::function<void()> event) {
        FInEvent = true;
        bool posted = PostToHTTPWorkers([self = this->shared_from_this(), event = std::move(event)] {
            try {
                event();
            } catch (const std::exception& e) {
                TryWriteLog(std::string("Fehler im WebSocket-Ereignis: ") + e.what(), 3);
            } catch (...) {
                TryWriteLog("Fehler im WebSocket-Ereignis", 3);
            }
            asio::post(self->FWs.get_executor(), [self] { self->EventDone(); });
        });
        if (!posted) {
            FInEvent = false;
            RequestClose(1001, "", false);
            DoRead();
        }
    }

    void EventDone() {
        FInEvent = false;
        if (FDone) return FireClose();
        DoRead();
    }

    void DoRead() {
        if (FDone) return FireClose();
        FWs.async_read(FBuffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->OnRead(ec);
        });
    }

    void OnRead(beast::error_code ec) {
        if (ec) return Finish();
        if (!FWs.got_text()) {
            FBuffer.consume(FBuffer.size());
            RequestClose(1003, "", false);
            return DoRead(); // receives the peer's close
        }
        std::string text = beast::buffers_to_string(FBuffer.data());
        FBuffer.consume(FBuffer.size());
        if (FCloseRequested) return DoRead();
        RunEvent([self = this->shared_from_this(), text = std::move(text)] {
            if (self->FEvents->OnMessage) self->FEvents->OnMessage(self, text);
        });
    }

    void RequestClose(int code, const std::string& reason, bool dropQueue) {
        bool start = false;
        {
            std::lock_guard<std::mutex> l(FQueueLock);
            if (FCloseRequested) return;
            FCloseRequested = true;
            FCloseCode = code;
            FCloseReason = CloseReasonText(reason);
            if (dropQueue) {
                // keep only the frame being written
                while (FQueue.size() > (FWriting ? 1u : 0u)) {
                    FQueuedBytes -= FQueue.back()->size();
                    FQueue.pop_back();
                }
            }
            if (!FWriting) start = FWriting = true;
        }
        if (start) asio::post(FWs.get_executor(), [self = this->shared_from_this()] { self->DoWrite(); });
    }

    void DoWrite() {
        std::shared_ptr<const std::string> next;
        {
            std::lock_guard<std::mutex> l(FQueueLock);
            if (!FQueue.empty()) {
                next = FQueue.front();
            } else if (!FCloseRequested) {
                FWriting = false;
                return;
            }
        }
        if (FDone) return;
        if (!next) {
            websocket::close_reason reason;
            reason.code = static_cast<std::uint16_t>(FCloseCode);
            reason.reason = FCloseReason;
            FWs.async_close(reason, [self = this->shared_from_this()](beast::error_code) { self->Finish(); });
            return;
        }
        FWs.text(true);
        FWs.async_write(asio::buffer(*next),
                        [self = this->shared_from_this(), next](beast::error_code ec, std::size_t) {
                            if (ec) return self->Finish();
                            {
                                std::lock_guard<std::mutex> l(self->FQueueLock);
                                if (!self->FQueue.empty() && self->FQueue.front() == next) {
                                    self->FQueuedBytes -= next->size();
                                    self->FQueue.pop_front();
                                }
                            }
                            self->DoWrite();
                        });
    }

    // The stream ended (read error, close handshake done or write failed).
    void Finish() {
        if (FDone) return;
        FDone = true;
        {
            std::lock_guard<std::mutex> l(FQueueLock);
            FCloseRequested = true;
            FQueue.clear();
            FQueuedBytes = 0;
        }
        std::unordered_set<std::string> channels;
        {
            std::lock_guard<std::mutex> l(FSubLock);
            FEnded = true;
            channels.swap(FChannels);
        }
        Unsubscribe(this, channels);
        {
            TRegistry& r = Registry();
            std::lock_guard<std::mutex> l(r.Lock);
            auto it = r.All.find(FGUID);
            if (it != r.All.end() && it->second.lock().get() == this) r.All.erase(it);
        }
        beast::error_code ignored;
        beast::get_lowest_layer(FWs).socket().close(ignored);
        if (!FInEvent) FireClose();
    }

    void FireClose() {
        if (FCloseFired || !FOpenEventDone) return;
        FCloseFired = true;
        FSlot.reset();
        if (!FEvents->OnClose) return;
        try {
            FEvents->OnClose(this->shared_from_this());
        } catch (const std::exception& e) {
            TryWriteLog(std::string("Fehler im WebSocket-Ereignis: ") + e.what(), 3);
        } catch (...) {
        }
    }
};

std::mutex gEventsLock;
TEventsPtr gEvents;

} // namespace

void InstallWebSocketServer(TWSEvents events) {
    auto ev = std::make_shared<const TWSEvents>(std::move(events));
    {
        std::lock_guard<std::mutex> l(gEventsLock);
        gEvents = ev;
    }
    SetWebSocketUpgradeHandler([ev](std::shared_ptr<THttpUpgrade> up, const TRequestInfo& info) {
        if (up->Plain) {
            auto s = std::make_shared<TWSSession<beast::tcp_stream>>(std::move(*up->Plain), up->Slot,
                                                                     info.RemoteIP);
            s->Start(std::move(up->Request), info, ev);
        } else if (up->Tls) {
            auto s = std::make_shared<TWSSession<beast::ssl_stream<beast::tcp_stream>>>(
                std::move(*up->Tls), up->Slot, info.RemoteIP);
            s->Start(std::move(up->Request), info, ev);
        }
    });
    SetWebSocketShutdownHandler([] { WSCloseAll(1001, ""); });
}

void UninstallWebSocketServer() {
    SetWebSocketUpgradeHandler(nullptr);
    SetWebSocketShutdownHandler(nullptr);
    std::lock_guard<std::mutex> l(gEventsLock);
    gEvents.reset();
}

size_t WSBroadcast(const std::string& channel, const std::string& text) {
    std::vector<TWSConnectionPtr> targets;
    {
        TRegistry& r = Registry();
        std::shared_lock<std::shared_mutex> l(r.SubLock);
        auto it = r.Channels.find(channel);
        if (it == r.Channels.end()) return 0;
        targets.reserve(it->second.size());
        for (auto& [key, weak] : it->second)
            if (auto c = weak.lock()) targets.push_back(std::move(c));
    }
    if (targets.empty()) return 0;
    auto shared = std::make_shared<const std::string>(text);
    for (auto& c : targets) c->SendShared(shared);
    return targets.size();
}

std::vector<TWSConnectionPtr> WSConnections() {
    std::vector<TWSConnectionPtr> list;
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> l(r.Lock);
    list.reserve(r.All.size());
    for (auto& [guid, weak] : r.All)
        if (auto c = weak.lock()) list.push_back(std::move(c));
    return list;
}

size_t WSConnectionCount() {
    return WSConnections().size();
}

void WSCloseAll(int code, const std::string& reason) {
    for (auto& c : WSConnections()) c->Close(code, reason);
}

} // namespace vyx
