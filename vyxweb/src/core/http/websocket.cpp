#include "core/http/websocket.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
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
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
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
    websocket::stream<Stream> FWs;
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
