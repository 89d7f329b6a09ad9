#include "core/telegram/telegramlink.h"

#include "common/textutil.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/aes.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/telegram.h"
#include "core/telegram/telegramframe.h"

namespace vyx {

namespace {
// Telegrams are UTF-8 text without control characters other than tab and line breaks.
bool IsTelegramText(const std::string& t) {
    for (unsigned char c : t)
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
    return IsValidUtf8(t);
}
} // namespace

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// One item of the write queue.
struct TOutItem {
    std::string Bytes;     // the frame, or the single byte ACK (empty: only for local delivery)
    std::string Telegramm; // for local delivery when it never left
    bool Local = false;    // a telegram of sendtelegramm (not ACK, subscription or configuration)
    size_t Size() const { return sizeof(TOutItem) + Bytes.size() + Telegramm.size(); }
};

// One socket from its connect to its close. Only touched on the socket's thread.
struct TConnection {
    explicit TConnection(asio::io_context& io) : Socket(io), ReadBuf(size_t{64} * 1024) {}
    tcp::socket Socket;
    bool Connected = false;
    bool Closed = false;
    bool ReadPaused = false;    // the receivers are behind: no read until they catch up
    bool DecryptFailed = false; // a frame did not decrypt (logged at level 3 once per connection)
    TTelegramFrameReader Reader;
    std::vector<char> ReadBuf;
};
using TConnectionPtr = std::shared_ptr<TConnection>;

// The limit of one write: many queued frames go out in one gathered write.
constexpr size_t MaxBatchItems = 512;
// A telegram written to the peer and not echoed within this time is not echoed at all (the peer
// filtered it); it is no longer held for local delivery at a drop.
constexpr int64_t EchoWindowMs = 60000;
constexpr size_t MaxUnechoed = 100000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A telegram the peer took and has not sent back yet.
struct TUnechoed {
    int64_t SentMs;
    std::string Telegramm;
};

std::mutex gLinkLock;
std::weak_ptr<TTelegramLink> gLink;
} // namespace

// Whether the link takes a telegram and the queue it goes into are decided under one lock (`Lock`):
// while a connection is up, telegrams wait in `Out` until the write holding them completed; when the
// connection fails, everything not yet written whole goes to the delivery thread in queue order, and
// telegrams sent meanwhile queue behind it, so each sender's telegrams reach the receivers in order.
struct TTelegramLink::TImpl : std::enable_shared_from_this<TImpl> {
    TImpl(std::string host, int port, std::string passphrase)
        : Host(std::move(host)), Port(port), Passphrase(std::move(passphrase)) {}

    const std::string Host;
    const int Port;
    const std::string Passphrase;

    // The socket's thread and the delivery thread, each with its own loop.
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> IoWork{Io.get_executor()};
    asio::io_context DeliveryIo;
    asio::executor_work_guard<asio::io_context::executor_type> DeliveryWork{DeliveryIo.get_executor()};
    std::thread IoThread, DeliveryThread;

    // Only touched on the socket's thread.
    tcp::resolver Resolver{Io};
    TConnectionPtr Conn;            // the current socket (connecting, connected or closed)
    std::vector<TOutItem> InFlight; // the items of the running write
    std::vector<asio::const_buffer> Buffers;

    // Under Lock. Never log while holding it: a log call waits for the main thread.
    std::mutex Lock;
    bool Up = false;       // WriteConn takes telegrams
    bool Draining = false; // WriteConn failed; its queue is not yet handed to the receivers
    bool Writing = false;  // a write of WriteConn runs or is about to start
    bool ReconnectAfterDrain = false;
    TConnectionPtr WriteConn; // the connection the queue belongs to
    std::deque<TOutItem> Out; // waiting for the next write
    size_t OutBytes = 0;      // Out and InFlight
    // Written to WriteConn, not yet echoed: at a drop they go to the receivers before InFlight and Out.
    std::deque<TUnechoed> Unechoed;
    size_t UnechoedAtDrop = 0; // of the last drop, for its log line
    size_t LocalOnly = 0;      // telegrams delivered locally only since the link went down
    // Draining ended (or the link stopped): senders held back while a full queue is handed over.
    std::condition_variable DrainEnded;

    std::atomic<bool> Connected{false};
    std::atomic<bool> Stopped{false};
    std::atomic<int> Connects{0};
    std::atomic<size_t> PendingDelivery{0}; // bytes handed to the delivery thread, not yet delivered
    std::mutex WaitLock;                    // senders waiting for the receivers to catch up
    std::condition_variable Drained;

    void Start() {
        auto self = shared_from_this();
        IoThread = std::thread([self] { self->Io.run(); });
        DeliveryThread = std::thread([self] { self->DeliveryIo.run(); });
    }

    void Stop() {
        Stopped = true;
        Connected = false;
        {
            std::lock_guard<std::mutex> l(Lock);
            DrainEnded.notify_all();
        }
        Io.stop();
        DeliveryIo.stop();
        for (std::thread* t : {&IoThread, &DeliveryThread}) {
            if (!t->joinable()) continue;
            if (t->get_id() == std::this_thread::get_id())
                t->detach(); // the thread keeps the state alive
            else
                t->join();
        }
    }

    // --- delivery --------------------------------------------------------------

    // Under Lock, so that the delivery order is the order of the lock.
    void DeliverLocked(std::string telegramm) {
        const size_t size = telegramm.size() + sizeof(std::string);
        PendingDelivery += size;
        asio::post(DeliveryIo, [this, size, t = std::move(telegramm)] {
            DeliverTelegramLocally(t, "Fehler bei TCP-Read: ");
            size_t before = PendingDelivery.fetch_sub(size);
            if (before > MaxPendingDelivery / 2 && before - size <= MaxPendingDelivery / 2) {
                asio::post(Io, [this] { ResumeRead(); });
                { std::lock_guard<std::mutex> w(WaitLock); }
                Drained.notify_all();
            }
        });
    }

    void ResumeRead() {
        if (!Conn || !Conn->ReadPaused || Conn->Closed || Stopped) return;
        if (PendingDelivery > MaxPendingDelivery) return;
        Conn->ReadPaused = false;
        StartRead(Conn);
    }

    // Under Lock, on the socket's thread, no write running: everything that did not leave goes to the
    // receivers, in order.
    void FlushLocked() {
        UnechoedAtDrop += Unechoed.size();
        LocalOnly += Unechoed.size();
        for (auto& u : Unechoed) DeliverLocked(std::move(u.Telegramm));
        Unechoed.clear();
        for (auto& item : InFlight)
            if (item.Local) {
                ++LocalOnly;
                DeliverLocked(std::move(item.Telegramm));
            }
        InFlight.clear();
        for (auto& item : Out)
            if (item.Local) {
                ++LocalOnly;
                DeliverLocked(std::move(item.Telegramm));
            }
        Out.clear();
        OutBytes = 0;
        Writing = false;
        Draining = false;
        DrainEnded.notify_all();
        if (ReconnectAfterDrain) {
            ReconnectAfterDrain = false;
            asio::post(Io, [this] { DoActivate(); });
        }
    }

    // --- send ------------------------------------------------------------------

    // False: the link is down and nothing waits for the receivers, the caller delivers itself (only
    // when `mayDeliverHere`).
    bool Offer(const std::string& telegramm, bool mayDeliverHere) {
        if (Stopped) return !mayDeliverHere;
        const bool ack = telegramm.size() == 1 && telegramm[0] == ACK;
        std::string bytes;
        for (;;) {
            // framing costs: outside the lock, when the link looks up
            if (bytes.empty() && Connected.load())
                bytes = ack ? telegramm : TelegramFrame(telegramm, Passphrase);
            std::unique_lock<std::mutex> l(Lock);
            if (Up) {
                if (bytes.empty()) continue; // came up meanwhile
                TOutItem item{std::move(bytes), ack ? std::string() : telegramm, !ack};
                OutBytes += item.Size();
                Out.push_back(std::move(item));
                if (OutBytes > MaxQueuedBytes) {
                    // the peer does not read: the link is closed, the queue goes to the receivers
                    Up = false;
                    Connected = false;
                    Draining = true;
                    asio::post(Io, [this, c = WriteConn] { Overflowed(c); });
                } else if (!Writing) {
                    Writing = true;
                    asio::post(Io, [this, c = WriteConn] { StartWrite(c); });
                }
                return true;
            }
            if (Draining) {
                TOutItem item{std::string(), telegramm, true};
                OutBytes += item.Size();
                Out.push_back(std::move(item));
                // Until the socket's thread has handed the queue over, a sender faster than it would
                // grow the queue without bound: beyond the bound it waits (a while at most) for the
                // hand-over. The socket's thread itself never waits for it.
                if (OutBytes > MaxQueuedBytes && std::this_thread::get_id() != IoThread.get_id())
                    DrainEnded.wait_for(l, std::chrono::seconds(1),
                                        [this] { return !Draining || Stopped.load(); });
                return true;
            }
            ++LocalOnly;
            if (mayDeliverHere && PendingDelivery.load() == 0) return false;
            DeliverLocked(telegramm);
            if (PendingDelivery.load() <= MaxPendingDelivery ||
                std::this_thread::get_id() == DeliveryThread.get_id())
                return true;
            break;
        }
        // The receivers are far behind: the sender waits (a while at most) until they caught up,
        // so that a sender faster than the receivers does not fill the memory.
        std::unique_lock<std::mutex> w(WaitLock);
        Drained.wait_for(w, std::chrono::seconds(1), [this] {
            return Stopped.load() || PendingDelivery.load() <= MaxPendingDelivery / 2;
        });
        return true;
    }

    // --- connect ---------------------------------------------------------------

    void DoActivate() {
        if (Stopped) return;
        if (Conn && Conn->Connected && !Conn->Closed) return;
        {
            std::lock_guard<std::mutex> l(Lock);
            if (Draining) {
                // the failed connection's queue first; then the connect
                ReconnectAfterDrain = true;
                return;
            }
        }
        if (Conn && !Conn->Closed) {
            // a connect still pending: close the handle
            Conn->Closed = true;
            error_code ig;
            Conn->Socket.close(ig);
        }
        auto c = std::make_shared<TConnection>(Io);
        Conn = c;
        if (Port < 1 || Port > 65535) {
            c->Closed = true;
            TryWriteLog("Reconnect zum VYX-Server fehlgeschlagen: Ungültiger Port " + std::to_string(Port),
                        3);
            return;
        }
        Resolver.async_resolve(
            Host, std::to_string(Port),
            [this, c](const error_code& ec, const tcp::resolver::results_type& r) {
                if (c != Conn || c->Closed || Stopped) return;
                if (ec) {
                    c->Closed = true;
                    TryWriteLog("Reconnect zum VYX-Server fehlgeschlagen: " + ec.message(), 3);
                    return;
                }
                asio::async_connect(c->Socket, r, [this, c](const error_code& ec2, const tcp::endpoint&) {
                    OnConnect(c, ec2);
                });
            });
    }

    // tcpclientConnect, or tcpclientError for a failed connect (absorbed: the link is not active).
    void OnConnect(const TConnectionPtr& c, const error_code& ec) {
        if (c != Conn || c->Closed || Stopped) return;
        if (ec) {
            c->Closed = true;
            error_code ig;
            c->Socket.close(ig);
            return;
        }
        error_code ig;
        c->Socket.set_option(tcp::no_delay(true), ig);
        c->Connected = true;
        ++Connects;
        size_t localOnly;
        {
            std::lock_guard<std::mutex> l(Lock);
            WriteConn = c;
            Out.clear();
            OutBytes = 0;
            Unechoed.clear();
            localOnly = LocalOnly;
            LocalOnly = 0;
            Up = true;
            Connected = true;
            // the subscription is the first telegram of every connection
            PushInternalLocked(c, TelegramFrame("SUBSCRIBE|EM|1", Passphrase));
        }
        if (localOnly > 0)
            TryWriteLog(std::to_string(localOnly) +
                            " Telegramme wurden ohne Verbindung zum VYX-Server nur lokal zugestellt.",
                        6);
        StartRead(c);
    }

    // tcpclientDisconnect (by the peer, an error, an overfull queue or the shutdown telegram).
    void Disconnect(const TConnectionPtr& c) {
        if (c->Closed) return;
        bool wasConnected = c->Connected;
        c->Closed = true;
        c->Connected = false;
        {
            std::lock_guard<std::mutex> l(Lock);
            if (c == WriteConn) {
                Up = false;
                Connected = false;
                if (Writing)
                    Draining = true; // the write's completion hands the queue over
                else
                    FlushLocked();
            }
        }
        error_code ig;
        c->Socket.shutdown(tcp::socket::shutdown_both, ig);
        c->Socket.close(ig);
        c->Reader.Clear();
        if (wasConnected) TryWriteLog("Verbindung zum VYX-Server verloren.", 3);
        LogUnechoed();
    }

    // The telegrams the last drop took from the peer before their echo.
    void LogUnechoed() {
        size_t n;
        {
            std::lock_guard<std::mutex> l(Lock);
            n = UnechoedAtDrop;
            UnechoedAtDrop = 0;
        }
        if (n > 0)
            TryWriteLog(std::to_string(n) +
                            " gesendete Telegramme ohne Echo des VYX-Servers wurden lokal zugestellt.",
                        6);
    }

    void Overflowed(const TConnectionPtr& c) {
        if (!c || c->Closed) return;
        TryWriteLog("Mehr als 16 MiB Telegramme warten auf den VYX-Server: die Verbindung wird getrennt, "
                    "die Telegramme werden lokal zugestellt.",
                    3);
        Disconnect(c);
    }

    // --- write -------------------------------------------------------------------

    // Under Lock: telegrams the peer took whole wait for their echo.
    void AwaitEchoLocked(std::vector<TOutItem>& items, size_t count) {
        const int64_t now = NowMs();
        for (size_t i = 0; i < count; ++i)
            if (items[i].Local) Unechoed.push_back(TUnechoed{now, std::move(items[i].Telegramm)});
        while (!Unechoed.empty() &&
               (Unechoed.size() > MaxUnechoed || now - Unechoed.front().SentMs > EchoWindowMs))
            Unechoed.pop_front();
    }

    // Under Lock: a telegram from the peer is the echo of the first equal one written to it (also of
    // one in the running write, whose completion may come after the echo).
    void EchoedLocked(const std::string& telegramm) {
        for (auto it = Unechoed.begin(); it != Unechoed.end(); ++it)
            if (it->Telegramm == telegramm) {
                Unechoed.erase(it);
                return;
            }
        for (auto& item : InFlight)
            if (item.Local && item.Telegramm == telegramm) {
                item.Local = false;
                return;
            }
    }

    // Under Lock: an ACK, the subscription or a configuration answer (never delivered locally).
    void PushInternalLocked(const TConnectionPtr& c, std::string bytes) {
        if (c != WriteConn || !Up) return;
        TOutItem item{std::move(bytes), std::string(), false};
        OutBytes += item.Size();
        Out.push_back(std::move(item));
        if (!Writing) {
            Writing = true;
            asio::post(Io, [this, c] { StartWrite(c); });
        }
    }

    void QueueInternal(const TConnectionPtr& c, const std::string& telegramm) {
        try {
            std::string frame = TelegramFrame(telegramm, Passphrase);
            std::lock_guard<std::mutex> l(Lock);
            PushInternalLocked(c, std::move(frame));
        } catch (const std::exception& e) {
            TryWriteLog(std::string("Fehler bei TX: ") + e.what(), 3);
        }
    }

    void StartWrite(const TConnectionPtr& c) {
        {
            std::lock_guard<std::mutex> l(Lock);
            if (c != WriteConn) return;
            if (c->Closed || Stopped) {
                FlushLocked();
                return;
            }
            if (Out.empty()) {
                Writing = false;
                return;
            }
            InFlight.clear();
            while (!Out.empty() && InFlight.size() < MaxBatchItems) {
                InFlight.push_back(std::move(Out.front()));
                Out.pop_front();
            }
        }
        Buffers.clear();
        for (auto& item : InFlight) Buffers.push_back(asio::buffer(item.Bytes));
        asio::async_write(c->Socket, Buffers,
                          [this, c](const error_code& ec, size_t written) { OnWrite(c, ec, written); });
    }

    void OnWrite(const TConnectionPtr& c, const error_code& ec, size_t written) {
        if (ec) {
            // Items that did not leave whole cannot have reached the peer complete: they go to the
            // receivers. Items the socket took whole may have reached it and are not repeated.
            {
                std::lock_guard<std::mutex> l(Lock);
                std::vector<size_t> sizes;
                for (auto& item : InFlight) sizes.push_back(item.Bytes.size());
                const size_t whole = FramesWrittenWhole(sizes, written);
                AwaitEchoLocked(InFlight, whole);
                InFlight.erase(InFlight.begin(), InFlight.begin() + static_cast<std::ptrdiff_t>(whole));
                Writing = false;
                if (c->Closed && c == WriteConn) FlushLocked();
            }
            if (!c->Closed)
                Disconnect(c);
            else
                LogUnechoed();
            return;
        }
        bool flushed = false;
        {
            std::lock_guard<std::mutex> l(Lock);
            for (auto& item : InFlight) OutBytes -= item.Size();
            AwaitEchoLocked(InFlight, InFlight.size());
            InFlight.clear();
            if (c->Closed || c != WriteConn) {
                if (c != WriteConn) return;
                FlushLocked();
                flushed = true;
            } else if (Out.empty()) {
                Writing = false;
                return;
            }
        }
        if (flushed)
            LogUnechoed();
        else
            StartWrite(c);
    }

    // --- read ----------------------------------------------------------------------

    void StartRead(const TConnectionPtr& c) {
        c->Socket.async_read_some(asio::buffer(c->ReadBuf), [this, c](const error_code& ec, size_t n) {
            if (c->Closed || Stopped) return;
            if (ec) {
                Disconnect(c);
                return;
            }
            tcpclientRead(c, std::string_view(c->ReadBuf.data(), n));
            if (c->Closed) return;
            if (PendingDelivery > MaxPendingDelivery)
                c->ReadPaused = true; // the delivery thread resumes it
            else
                StartRead(c);
        });
    }

    void tcpclientRead(const TConnectionPtr& c, std::string_view bytes) {
        TTelegramFrameReader::TResult r = c->Reader.Feed(bytes);
        if (r.Enq > 0) {
            // one ACK per read, whatever the number of ENQ
            std::lock_guard<std::mutex> l(Lock);
            PushInternalLocked(c, std::string(1, ACK));
        }
        for (std::string& cipher : r.CipherTexts) {
            std::string telegramm;
            try {
                telegramm = AESDecryptString(cipher, Passphrase);
                // a wrong pass phrase now and then passes the padding check: its text is no telegram
                if (!IsTelegramText(telegramm))
                    throw std::runtime_error("Telegramm nach der Entschlüsselung unlesbar.");
            } catch (const std::exception& e) {
                // a wrong pass phrase fails every frame: level 3 once per connection
                TryWriteLog(std::string("Fehler bei TCP-Read: ") + e.what(), c->DecryptFailed ? 7 : 3);
                c->DecryptFailed = true;
                continue;
            }
            TryWriteLog("Telegramm: " + telegramm, 7);
            try {
                std::vector<std::string> f = SplitToList(telegramm, '|');
                if (f.size() >= 2 && f[0] == "KONFIG" && f[1] == "DB" && !c->Closed) {
                    QueueInternal(c, "KONFIG|PROGRAMM|VYXCOUNTED");
                    QueueInternal(c, "KONFIG|USER|VYXWEB");
                    TryWriteLog("Verbunden mit VYX-Server.", 6);
                }
                if (f.size() >= 2 && f[0] == "SYSTEM" && f[1] == "SHUTDOWN") Disconnect(c);
            } catch (const std::exception& e) {
                TryWriteLog(std::string("Fehler bei TCP-Read: ") + e.what(), 3);
            }
            std::lock_guard<std::mutex> l(Lock);
            if (c == WriteConn) EchoedLocked(telegramm);
            DeliverLocked(std::move(telegramm));
        }
        if (r.TailDropped)
            TryWriteLog("Fehler bei TCP-Read: Unvollständiges Telegramm größer als 1 MiB verworfen.", 3);
    }
};

TTelegramLink::TTelegramLink(std::string host, int port, std::string passphrase)
    : FImpl(std::make_shared<TImpl>(std::move(host), port, std::move(passphrase))) {
    FImpl->Start();
}

TTelegramLink::~TTelegramLink() {
    FImpl->Stop();
}

void TTelegramLink::Activate() {
    asio::post(FImpl->Io, [impl = FImpl.get()] { impl->DoActivate(); });
}

void TTelegramLink::rectimerTimer() {
    try {
        asio::post(FImpl->Io, [impl = FImpl.get()] { impl->DoActivate(); });
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Reconnect zum VYX-Server fehlgeschlagen: ") + e.what(), 3);
    }
}

void TTelegramLink::Deactivate() {
    asio::post(FImpl->Io, [impl = FImpl.get()] {
        if (impl->Conn) impl->Disconnect(impl->Conn);
    });
}

bool TTelegramLink::Active() const noexcept {
    return FImpl->Connected.load();
}

int TTelegramLink::ConnectCount() const noexcept {
    return FImpl->Connects.load();
}

void TTelegramLink::Send(const std::string& Telegramm) {
    FImpl->Offer(Telegramm, false);
}

bool TTelegramLink::Offer(const std::string& Telegramm) {
    return FImpl->Offer(Telegramm, true);
}

size_t TTelegramLink::QueuedBytes() const {
    std::lock_guard<std::mutex> l(FImpl->Lock);
    return FImpl->OutBytes;
}

size_t FramesWrittenWhole(const std::vector<size_t>& frameSizes, size_t written) {
    size_t offset = 0, n = 0;
    for (size_t size : frameSizes) {
        if (offset + size > written) break;
        offset += size;
        ++n;
    }
    return n;
}

void SetTelegramLink(const std::shared_ptr<TTelegramLink>& link) {
    {
        std::lock_guard<std::mutex> l(gLinkLock);
        gLink = link;
    }
    SetTelegramTransport(link);
}

std::shared_ptr<TTelegramLink> CurrentTelegramLink() {
    std::lock_guard<std::mutex> l(gLinkLock);
    return gLink.lock();
}

void RegisterTelegramLink(Tvyxwebservice& service) {
    // rectimerTimer: the link of the current start, if any
    service.rectimer->OnTimer = [] {
        if (auto link = CurrentTelegramLink()) link->rectimerTimer();
    };
    service.RegisterStartStep(12, "Telegramm-Verbindung", [](Tvyxwebservice& s) {
        const TVYXServerOptions& o = s.IniOptions.VYXServer;
        std::shared_ptr<TTelegramLink> link;
        if (o.Passphrase.empty())
            WriteLog("Keine Passphrase für den VYX-Server hinterlegt: die Verbindung wird nicht aufgebaut, "
                     "Telegramme werden lokal zugestellt.",
                     3);
        else
            link = std::make_shared<TTelegramLink>(o.Host, o.Port, o.Passphrase);
        // a link of an earlier start is closed here
        std::shared_ptr<TTelegramLink> old = std::move(s.tcpclient);
        s.tcpclient = link;
        SetTelegramLink(link);
        old.reset();
        s.rectimer->SetInterval(o.ReconnectSeconds * 1000);
        if (link) link->Activate();
        return true;
    });
}

} // namespace vyx
