#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/http/httpserver.h"
#include "core/http/httpstream.h"
#include "core/http/wsinternal.h"
#include "core/logging.h"

namespace vyx::ws {

namespace beast = boost::beast;
using TPlainSocket = beast::tcp_stream::socket_type;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;
using TClock = std::chrono::steady_clock;

namespace {

// Nothing read for half of this: a ping; nothing read for a whole half after the ping: the connection
// is dropped.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// The handshake answer.
constexpr auto kCloseTimeout = std::chrono::seconds(30);
// The close handshake and the teardown after it: a peer that does not answer the close frame loses
// the connection then.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(2);
// Frames per write (two buffers each, asio hands at most 64 to one system call).
constexpr size_t kFramesPerWrite = 30;
// A read buffer larger than this goes back to the allocator once it is empty.
constexpr size_t kKeptReadBytes = 2048;
constexpr size_t kTlsReadBytes = 4096;

// The network threads' read buffer: a plain connection waits for readiness and reads into it, so an
// idle connection holds no buffer of its own.
char* ThreadReadBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[65536]);
    return buf.get();
}
constexpr size_t kThreadReadBytes = 65536;

// One WebSocket connection on a plain socket or a TLS stream. The protocol state belongs to the
// connection's loop thread; the send queue, the close request and the subscriptions take calls from
// any thread.
template <class Stream>
class TWSSession final : public TWSSessionBase, public std::enable_shared_from_this<TWSSession<Stream>> {
    static constexpr bool kPlain = std::is_same_v<Stream, TPlainSocket>;

public:
    TWSSession(Stream&& stream, std::shared_ptr<void> slot, std::string ip)
        : FStream(std::move(stream)), FTimer(FStream.get_executor()), FSlot(std::move(slot)),
          FIP(std::move(ip)), FGUID(NewGuid()), FOpened(TClock::now()) {}

    const std::string& GUID() const override { return FGUID; }
    const std::string& RemoteIP() const override { return FIP; }
    std::chrono::steady_clock::time_point Opened() const override { return FOpened; }
    bool Closed() const override { return FCloseAsked.load(); }
    int DeflateBits() const override { return FDeflateBits; }
    asio::any_io_executor Executor() override { return FStream.get_executor(); }

    // On the connection's loop thread: answers the upgrade request; `early` are bytes read after it.
    void Start(const http::request<http::string_body>& request, TRequestInfo info, TEventsPtr events,
               std::string early) {
        FEvents = std::move(events);
        FIn = std::move(early);
        bool ok = false;
        auto answer = std::make_shared<std::string>(HandshakeAnswer(request, ok, FDeflateBits));
        if constexpr (kPlain) {
            beast::error_code ec;
            FStream.non_blocking(true, ec);
        } else {
            beast::get_lowest_layer(FStream).expires_never();
        }
        FCloseDeadline = TClock::now() + kCloseTimeout;
        ArmTimer(*FCloseDeadline);
        auto self = this->shared_from_this();
        asio::async_write(
            FStream, asio::buffer(*answer),
            [self, answer, ok, info = std::move(info)](beast::error_code ec, std::size_t) mutable {
                if (ec || !ok) return self->Teardown();
                self->OnAccept(std::move(info));
            });
    }

    void SendText(std::string text) override {
        SendShared(std::make_shared<const std::string>(std::move(text)));
    }

    // The frame is made (and compressed) on the calling thread; the loop queues it, so that what one
    // thread sends, broadcasts included, keeps its order.
    void SendShared(std::shared_ptr<const std::string> text) override {
        if (FCloseAsked) return;
        asio::post(FStream.get_executor(), [self = this->shared_from_this(),
                                            f = SharedTextFrame(text, FDeflateBits)] { self->Deliver(f); });
    }

    void SetExpiry(int64_t unixSeconds, int code, const std::string& reason) override {
        std::lock_guard<std::mutex> l(FExpiryLock);
        FExpiryCode = code;
        FExpiryReason = reason;
        FExpiry = unixSeconds;
    }

    void Deliver(const TOutFrame& frame) override {
        if (FCloseRequested || FDone) return;
        if (const int64_t expiry = FExpiry.load(); expiry > 0 && UnixNow() >= expiry) {
            std::lock_guard<std::mutex> l(FExpiryLock);
            return CloseOnLoop(FExpiryCode, FExpiryReason, true);
        }
        const size_t bytes = frame.Payload->size();
        if (FQueue.size() >= MaxQueuedMessages || FQueuedBytes + bytes > MaxQueuedBytes) {
            TryWriteLog(
                "WebSocket-Verbindung " + FGUID + " wird geschlossen: zu viele ungesendete Nachrichten", 4);
            return CloseOnLoop(1008, "Zu viele ungesendete Nachrichten", true);
        }
        FQueuedBytes += bytes;
        FQueue.push_back(frame);
        if (!FWriting) {
            FWriting = true;
            DoWrite();
        }
    }

    void Close(int code, const std::string& reason) override {
        if (FCloseAsked.exchange(true)) return;
        asio::post(FStream.get_executor(), [self = this->shared_from_this(), code, reason] {
            self->CloseOnLoop(code, reason, false);
        });
    }

    bool Subscribe(const std::string& channel) override {
        {
            std::lock_guard<std::mutex> l(FSubLock);
            if (FEnded || !FChannels.insert(channel).second) return false;
        }
        TRegistry& r = Registry();
        std::unique_lock<std::shared_mutex> l(r.SubLock);
        r.Channels[channel][this] =
            TSubscriber{std::static_pointer_cast<TWSSessionBase>(this->shared_from_this()),
                        &asio::query(FStream.get_executor(), asio::execution::context)};
        return true;
    }

    bool IsSubscribed(const std::string& channel) const override {
        std::lock_guard<std::mutex> l(FSubLock);
        return FChannels.count(channel) > 0;
    }

    void SetDeadline(TClock::time_point at, int code) override {
        asio::post(FStream.get_executor(), [self = this->shared_from_this(), at, code] {
            if (self->FDone || self->FCloseRequested) return;
            self->FDeadline = at;
            self->FDeadlineCode = code;
            self->ArmTimer(at);
        });
    }

    void ClearDeadline() override {
        asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->FDeadline.reset(); });
    }

private:
    Stream FStream;
    asio::steady_timer FTimer;
    std::shared_ptr<void> FSlot;
    const std::string FIP;
    const std::string FGUID;
    const std::chrono::steady_clock::time_point FOpened;
    TEventsPtr FEvents;
    int FDeflateBits = 0;

    std::atomic<bool> FCloseAsked{false}; // Close was called, or the loop closes
    std::atomic<int64_t> FExpiry{0};      // SetExpiry's time, its code and reason under the lock
    std::mutex FExpiryLock;
    int FExpiryCode = 1000;
    std::string FExpiryReason;

    mutable std::mutex FSubLock;
    std::unordered_set<std::string> FChannels;
    bool FEnded = false; // under FSubLock: no more subscriptions

    // State of the connection's loop thread: the send queue and the close request,
    std::vector<TOutFrame> FQueue;
    size_t FQueuedBytes = 0;
    size_t FInFlight = 0;  // frames at the queue's front being written
    bool FWriting = false; // a write is in flight or about to start
    bool FCloseRequested = false;
    int FCloseCode = 1000;
    std::string FCloseReason;
    // and the reading.
    std::string FIn;    // bytes read and not yet taken
    size_t FInPos = 0;  // where the next frame starts in FIn
    std::string FMsg;   // the message being assembled
    int FMsgOpcode = 0; // its opcode, 0 between messages
    bool FMsgCompressed = false;
    std::unique_ptr<char[]> FTlsRead;
    std::string FPong; // the payload of a ping to answer
    bool FPongPending = false;
    bool FPingPending = false; // a ping of our own (idle connection)
    std::string FControlOut;   // ping or pong bytes in flight
    std::string FCloseOut;     // the close frame in flight
    std::string FTlsOut;       // a TLS write as one piece
    std::vector<asio::const_buffer> FBufs;
    bool FReading = false;
    bool FOpenEventDone = false; // OnOpen ran: OnClose is owed
    bool FInEvent = false;       // an event runs on a worker
    bool FDone = false;          // the socket is closed
    bool FCloseFired = false;
    bool FCloseSent = false;
    bool FCloseReceived = false;
    bool FFailed = false; // a protocol error: nothing more is read but the teardown's drain
    bool FTearingDown = false;
    int FIdle = 0; // timer ticks since the last read
    TClock::time_point FIdleCheck{};
    std::optional<TClock::time_point> FCloseDeadline;
    std::optional<TClock::time_point> FDeadline; // SetDeadline's
    int FDeadlineCode = 1000;
    TClock::time_point FTimerAt{};
    bool FTimerArmed = false;
    unsigned FTimerGen = 0;

    TPlainSocket& Socket() {
        if constexpr (kPlain)
            return FStream;
        else
            return beast::get_lowest_layer(FStream).socket();
    }

    void OnAccept(TRequestInfo info) {
        FCloseDeadline.reset();
        FIdleCheck = TClock::now() + kIdleTimeout / 2;
        ArmTimer(FIdleCheck);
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

    // --- timer ---

    void ArmTimer(TClock::time_point at) {
        if (FDone || (FTimerArmed && FTimerAt <= at)) return;
        FTimerAt = at;
        FTimerArmed = true;
        FTimer.expires_at(at);
        FTimer.async_wait([self = this->shared_from_this(), gen = ++FTimerGen](beast::error_code) {
            if (gen != self->FTimerGen) return;
            self->FTimerArmed = false;
            self->OnTimer();
        });
    }

    void OnTimer() {
        if (FDone) return;
        const auto now = TClock::now();
        if (FCloseDeadline && now >= *FCloseDeadline) return Abort();
        if (FDeadline && now >= *FDeadline && !FCloseDeadline) {
            FDeadline.reset();
            CloseOnLoop(FDeadlineCode, "", false);
        }
        if (!FCloseDeadline && now >= FIdleCheck) {
            if (FIdle >= 1) return Abort();
            ++FIdle;
            FPingPending = true;
            WakeWriter();
            FIdleCheck = now + kIdleTimeout / 2;
        }
        TClock::time_point next = FIdleCheck;
        if (FCloseDeadline) next = *FCloseDeadline;
        if (FDeadline && !FCloseDeadline) next = std::min(next, *FDeadline);
        ArmTimer(next);
    }

    void StartCloseDeadline() {
        if (FCloseDeadline || FDone) return;
        FCloseDeadline = TClock::now() + kCloseHandshakeTimeout;
        ArmTimer(*FCloseDeadline);
    }

    // --- events ---

    // Runs an event on a worker; no frame is taken until it has returned.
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
            asio::post(self->FStream.get_executor(), [self] { self->EventDone(); });
        });
        if (!posted) {
            FInEvent = false;
            CloseOnLoop(1001, "", false);
            asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->Process(); });
        }
    }

    void EventDone() {
        FInEvent = false;
        if (FDone) return FireClose();
        Process();
    }

    // --- reading ---

    void StartRead() {
        if (FReading || FDone) return;
        FReading = true;
        auto self = this->shared_from_this();
        if constexpr (kPlain) {
            FStream.async_wait(TPlainSocket::wait_read, [self](beast::error_code ec) {
                self->FReading = false;
                if (self->FDone) return;
                if (ec) return self->Abort();
                char* buf = ThreadReadBuffer();
                const size_t n = self->FStream.read_some(asio::buffer(buf, kThreadReadBytes), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) return self->StartRead();
                if (ec) return self->Abort();
                self->OnData(buf, n);
            });
        } else {
            if (!FTlsRead) FTlsRead.reset(new char[kTlsReadBytes]);
            FStream.async_read_some(asio::buffer(FTlsRead.get(), kTlsReadBytes),
                                    [self](beast::error_code ec, std::size_t n) {
                                        self->FReading = false;
                                        if (self->FDone) return;
                                        if (ec) return self->Abort();
                                        self->OnData(self->FTlsRead.get(), n);
                                    });
        }
    }

    void OnData(const char* data, size_t n) {
        FIdle = 0;
        if (FTearingDown || FFailed || FCloseReceived) {
            // after the close frame or a protocol error: read on until the client closes
            return StartRead();
        }
        FIn.append(data, n);
        Process();
    }

    enum class TStep { More, Next, Stop };

    // Takes frames until a message goes to an event, the input ends or the stream is done with.
    void Process() {
        while (!FDone && !FInEvent && !FFailed && !FCloseReceived && !FTearingDown) {
            const TStep step = TakeFrame();
            if (step == TStep::Next) continue;
            if (step == TStep::More) StartRead();
            break;
        }
        if (FInPos > 0) {
            FIn.erase(0, FInPos);
            FInPos = 0;
        }
        if (FIn.empty() && FIn.capacity() > kKeptReadBytes) std::string().swap(FIn);
        if (FMsgOpcode == 0 && FMsg.capacity() > kKeptReadBytes) std::string().swap(FMsg);
        if (FTearingDown && !FDone) StartRead();
    }

    TStep Fail(unsigned code) {
        FFailed = true;
        FIn.clear();
        FInPos = 0;
        std::string().swap(FMsg);
        FMsgOpcode = 0;
        CloseOnLoop(int(code), "", true);
        return TStep::Stop;
    }

    TStep TakeFrame() {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(FIn.data()) + FInPos;
        const size_t avail = FIn.size() - FInPos;
        if (avail < 2) return TStep::More;
        const bool fin = p[0] & 0x80, rsv1 = p[0] & 0x40;
        const int opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        const unsigned len7 = p[1] & 0x7F;
        const bool control = opcode >= 8;
        if (!masked || (p[0] & 0x30)) return Fail(1002);
        if (!(opcode <= 2 || (opcode >= 8 && opcode <= 10))) return Fail(1002);
        if (rsv1 && (!FDeflateBits || control || opcode == 0)) return Fail(1002);
        if (control && (!fin || len7 > 125)) return Fail(1002);
        const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        if (avail < head) return TStep::More;
        uint64_t len = len7;
        if (len7 == 126) {
            len = (uint64_t(p[2]) << 8) | p[3];
            if (len < 126) return Fail(1002);
        } else if (len7 == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            if (len < 65536 || (len >> 63)) return Fail(1002);
        }
        if (!control) {
            if ((opcode == 0) != (FMsgOpcode != 0)) return Fail(1002);
            if (FMsg.size() + len > MaxMessageBytes) return Fail(1009);
        }
        if (avail - head < len) {
            FIn.reserve(FInPos + head + len);
            return TStep::More;
        }
        const unsigned char* key = p + head - 4;
        const char* src = reinterpret_cast<const char*>(p + head);
        if (control) {
            std::string payload(src, size_t(len));
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i % 4]);
            FInPos += head + size_t(len);
            return Control(opcode, payload);
        }
        if (opcode != 0) {
            FMsgOpcode = opcode;
            FMsgCompressed = rsv1;
        }
        const size_t at = FMsg.size();
        FMsg.append(src, size_t(len));
        for (size_t i = 0; i < len; ++i) FMsg[at + i] = char(FMsg[at + i] ^ key[i % 4]);
        FInPos += head + size_t(len);
        if (!fin) return TStep::Next;
        const int kind = FMsgOpcode;
        FMsgOpcode = 0;
        std::string text;
        text.swap(FMsg);
        if (FMsgCompressed) {
            std::string plain;
            const TInflate r = InflateMessage(text, MaxMessageBytes, plain);
            if (r == TInflate::TooBig) return Fail(1009);
            if (r == TInflate::Bad) return Fail(1007);
            text.swap(plain);
        }
        if (kind == 2) {
            CloseOnLoop(1003, "", false);
            return TStep::Next; // reads on for the client's close
        }
        if (!IsValidUtf8(text)) return Fail(1007);
        if (FCloseAsked) return TStep::Next; // no events once closing
        RunEvent([self = this->shared_from_this(), text = std::move(text)] {
            if (self->FEvents->OnMessage) self->FEvents->OnMessage(self, text);
        });
        return TStep::Stop;
    }

    TStep Control(int opcode, std::string& payload) {
        if (opcode == 0x9) {
            if (!FCloseRequested) {
                FPong = std::move(payload);
                FPongPending = true;
                WakeWriter();
            }
            return TStep::Next;
        }
        if (opcode == 0xA) return TStep::Next;
        FCloseReceived = true;
        FIn.clear();
        FInPos = 0;
        if (!FCloseRequested) {
            CloseOnLoop(int(CloseAnswer(payload)), "", true);
        } else if (FCloseSent) {
            Teardown();
        }
        return TStep::Stop;
    }

    // --- writing ---

    // A ping or pong was set aside: it goes before the next queued frame.
    void WakeWriter() {
        if (FWriting) return;
        FWriting = true;
        asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->DoWrite(); });
    }

    // The close frame goes after what is queued (with dropQueue, after what is being written).
    void CloseOnLoop(int code, const std::string& reason, bool dropQueue) {
        FCloseAsked = true;
        if (FCloseRequested || FDone) return;
        FCloseRequested = true;
        FCloseCode = code;
        FCloseReason = CloseReasonText(reason);
        if (dropQueue) {
            while (FQueue.size() > FInFlight) {
                FQueuedBytes -= FQueue.back().Payload->size();
                FQueue.pop_back();
            }
        }
        StartCloseDeadline();
        WakeWriter();
    }

    void DoWrite() {
        if (FDone) return;
        FBufs.clear();
        bool withClose = false;
        {
            const size_t k = std::min(FQueue.size(), kFramesPerWrite);
            const bool closeDue = FCloseRequested && !FCloseSent && k == FQueue.size() && FCloseOut.empty();
            if (k == 0 && !FPongPending && !FPingPending && !closeDue) {
                FWriting = false;
                if (FQueue.capacity() > 64) std::vector<TOutFrame>().swap(FQueue);
                if (FBufs.capacity() > 8) std::vector<asio::const_buffer>().swap(FBufs);
                return;
            }
            FControlOut.clear();
            if (FPongPending) FControlOut += ControlFrame(0xA, FPong);
            if (FPingPending) FControlOut += ControlFrame(0x9, "");
            FPongPending = FPingPending = false;
            FPong.clear();
            if (!FControlOut.empty()) FBufs.emplace_back(FControlOut.data(), FControlOut.size());
            FInFlight = k;
            for (size_t i = 0; i < k; ++i) {
                const TOutFrame& f = FQueue[i];
                FBufs.emplace_back(f.Head.data(), f.HeadLen);
                FBufs.emplace_back(f.Payload->data(), f.Payload->size());
            }
            if (closeDue) {
                std::string payload;
                payload += static_cast<char>((FCloseCode >> 8) & 0xFF);
                payload += static_cast<char>(FCloseCode & 0xFF);
                payload += FCloseReason;
                FCloseOut = ControlFrame(0x8, payload);
                FBufs.emplace_back(FCloseOut.data(), FCloseOut.size());
                withClose = true;
            }
        }
        auto self = this->shared_from_this();
        auto done = [self, withClose](beast::error_code ec, std::size_t) {
            if (ec) return self->Abort();
            self->OnWritten(withClose);
        };
        if constexpr (kPlain) {
            // Most writes go at once; only the rest waits for the socket.
            beast::error_code ec;
            size_t n = FStream.write_some(FBufs, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                n = 0;
            }
            if (ec) return Abort();
            size_t drop = 0;
            while (drop < FBufs.size() && n >= FBufs[drop].size()) n -= FBufs[drop++].size();
            FBufs.erase(FBufs.begin(), FBufs.begin() + long(drop));
            if (FBufs.empty()) return OnWritten(withClose);
            FBufs[0] += n;
            asio::async_write(FStream, FBufs, std::move(done));
        } else {
            FTlsOut.clear();
            for (auto& b : FBufs) FTlsOut.append(static_cast<const char*>(b.data()), b.size());
            asio::async_write(FStream, asio::buffer(FTlsOut), std::move(done));
        }
    }

    void OnWritten(bool withClose) {
        for (size_t i = 0; i < FInFlight && i < FQueue.size(); ++i) FQueuedBytes -= FQueue[i].Payload->size();
        FQueue.erase(FQueue.begin(), FQueue.begin() + long(std::min(FInFlight, FQueue.size())));
        FInFlight = 0;
        FControlOut.clear();
        if (FTlsOut.capacity() > kKeptReadBytes) std::string().swap(FTlsOut);
        if (withClose) {
            FCloseSent = true;
            if (FCloseReceived || FFailed) return Teardown();
        }
        DoWrite();
    }

    // --- the end ---

    // The close handshake is done (or failed): a plain connection shuts its sending side and reads
    // until the client closes, so that nothing it still sends turns into a reset that eats the close
    // frame; a TLS connection ends its TLS session first. No read is in flight here.
    void Teardown() {
        if (FTearingDown || FDone) return;
        FTearingDown = true;
        StartCloseDeadline();
        if constexpr (kPlain) {
            beast::error_code ec;
            FStream.shutdown(TPlainSocket::shutdown_send, ec);
            StartRead();
        } else {
            // close_notify, then the socket (the close deadline ends a peer that never answers)
            FStream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Abort(); });
        }
    }

    // Closes the socket: the stream has ended.
    void Abort() {
        if (FDone) return;
        beast::error_code ignored;
        Socket().close(ignored);
        Finish();
    }

    void Finish() {
        FDone = true;
        ++FTimerGen;
        FTimer.cancel();
        // frames being written stay until their write has ended
        FCloseAsked = true;
        FCloseRequested = true;
        FQueue.resize(std::min(FQueue.size(), FInFlight));
        FQueuedBytes = 0;
        std::string().swap(FIn);
        std::string().swap(FMsg);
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

} // namespace

void StartSession(const std::shared_ptr<THttpUpgrade>& up, const TRequestInfo& info,
                  const TEventsPtr& events) {
    std::string early = beast::buffers_to_string(up->Buffer.data());
    if (up->Plain) {
        auto s =
            std::make_shared<TWSSession<TPlainSocket>>(up->Plain->release_socket(), up->Slot, info.RemoteIP);
        s->Start(up->Request, info, events, std::move(early));
    } else if (up->Tls) {
        auto s = std::make_shared<TWSSession<TTlsStream>>(std::move(*up->Tls), up->Slot, info.RemoteIP);
        s->Start(up->Request, info, events, std::move(early));
    }
}

} // namespace vyx::ws
