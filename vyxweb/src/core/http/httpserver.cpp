// The HTTP server: the listeners, the answers as the transports write them and the worker pool; the
// HTTP/1.1 connection is http1session, the TLS context tlscontext.

#include "core/http/httpserver.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/filewatch.h"
#include "core/http/httpinternal.h"
#include "core/http/httprequest.h"
#include "core/http/httpstream.h"
#include "core/logging.h"

namespace vyx {

const char* const HTTPServerBusyText =
    "Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal.";
const char* const HTTPServerBodyBudgetText =
    "Der Server nimmt zurzeit keine weiteren Daten an. Bitte versuchen Sie es gleich noch einmal.";
const char* const HTTPServerReserveText =
    "Der Server hat zurzeit keine freien Verbindungen. Bitte versuchen Sie es gleich noch einmal.";

namespace httpd {

namespace http = beast::http;

// Holding a slot is what counts a connection: Acquire adds to the totals before it makes one, and
// the destructor takes them off through Release. Owner keeps the counter alive until its last slot
// is gone, even after Start has put a new counter into the server state. Release locks FLock, so
// the last reference to a slot must not be dropped while that lock is held.
struct TConnectionCounter::TSlot {
    std::shared_ptr<TConnectionCounter> Owner;
    std::string IP; // counted for this address unless empty; under the owner's lock
    bool Reserved;
    TSlot(std::shared_ptr<TConnectionCounter> owner, std::string ip, bool reserved)
        : Owner(std::move(owner)), IP(std::move(ip)), Reserved(reserved) {}
    // A copy would run Release a second time for the same connection and take FTotal below the
    // true number.
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    ~TSlot() { Owner->Release(*this); }
};

// The caller holds FLock, which guards FPerIPLogged; the text is only handed back, so that the log
// is written after the lock is released. The minute runs for all addresses together: after a line
// about one address, another address that reaches its limit within that minute is refused without
// a line. A zero time point means that nothing was logged yet.
void TConnectionCounter::WarnPerIP(const std::string& ip, std::string& warning) {
    auto now = std::chrono::steady_clock::now();
    if (FPerIPLogged != std::chrono::steady_clock::time_point{} &&
        now - FPerIPLogged < std::chrono::minutes(1))
        return;
    FPerIPLogged = now;
    warning = "HTTP-Server: " + std::to_string(FMaxPerIP) + " Verbindungen von " + ip +
              " offen (MaxConnectionsPerIP): weitere Verbindungen werden abgewiesen.";
}

// Moves a slot's per-address count to another address; FTotal stays as it is. False means the new
// address is at its limit, and the slot then stays counted where it was. A null slot and an
// unchanged address succeed without touching the counts.
bool TConnectionCounter::Rekey(const TConnectionSlot& slot, const std::string& ip) {
    auto* s = static_cast<TSlot*>(slot.get());
    if (!s) return true;
    std::string warning;
    {
        std::lock_guard<std::mutex> l(FLock);
        if (s->IP == ip) return true;
        int& mine = FPerIP[ip];
        if (mine >= FMaxPerIP) {
            WarnPerIP(ip, warning);
        } else {
            // The new address is counted before the old one is let go, both under one lock. With
            // FMaxPerIP 256 and 255 connections open, the slot becomes the 256th; the next Rekey
            // to that address is refused.
            ++mine;
            if (!s->IP.empty()) {
                auto it = FPerIP.find(s->IP);
                if (it != FPerIP.end() && --it->second <= 0) FPerIP.erase(it);
            }
            s->IP = ip;
            return true;
        }
    }
    TryWriteLog(warning, 4);
    return false;
}

// Takes the slot out of the per-address count but leaves it in FTotal. Clearing IP keeps Release
// from subtracting the address again, and a later Rekey can count the slot for a new one.
void TConnectionCounter::Unkey(const TConnectionSlot& slot) {
    auto* s = static_cast<TSlot*>(slot.get());
    if (!s) return;
    std::lock_guard<std::mutex> l(FLock);
    if (s->IP.empty()) return;
    auto it = FPerIP.find(s->IP);
    if (it != FPerIP.end() && --it->second <= 0) FPerIP.erase(it);
    s->IP.clear();
}

// Returns null when a limit is reached. With perIP false only the total is checked and the slot
// starts without an address, to be keyed later by Rekey; with perIP true both limits must have
// room.
TConnectionSlot TConnectionCounter::Acquire(const std::string& ip, bool perIP) {
    std::string warning;
    {
        std::lock_guard<std::mutex> l(FLock);
        auto now = std::chrono::steady_clock::now();
        auto due = [&](std::chrono::steady_clock::time_point& last) {
            if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1))
                return false;
            last = now;
            return true;
        };
        if (!perIP && FTotal < FMaxTotal) {
            // The last FReserve places are marked as reserved, judged by the total before this
            // connection. With FMaxTotal 10000 and FReserve 1000, the connection that finds 9000
            // open is the first reserved one.
            const bool reserved = FTotal >= FMaxTotal - FReserve;
            ++FTotal;
            return std::make_shared<TSlot>(shared_from_this(), std::string(), reserved);
        }
        int& mine = FPerIP[ip];
        if (perIP && FTotal < FMaxTotal && mine < FMaxPerIP) {
            const bool reserved = FTotal >= FMaxTotal - FReserve;
            ++FTotal;
            ++mine;
            return std::make_shared<TSlot>(shared_from_this(), ip, reserved);
        }
        // Looking the address up with [] made an entry if there was none. A refusal must not leave
        // it behind at zero, or the map would grow with each refused address.
        if (mine == 0) FPerIP.erase(ip);
        if (FTotal >= FMaxTotal) {
            if (due(FTotalLogged))
                warning = "HTTP-Server: " + std::to_string(FMaxTotal) +
                          " Verbindungen offen (MaxConnections): neue Verbindungen werden abgewiesen.";
        } else {
            WarnPerIP(ip, warning);
        }
    }
    // Written after the block has released FLock, so a slow log does not hold up the other loops
    // that acquire or release slots.
    if (!warning.empty()) TryWriteLog(warning, 4);
    return nullptr;
}

bool TConnectionCounter::Reserved(const TConnectionSlot& slot) {
    return slot && static_cast<const TSlot*>(slot.get())->Reserved;
}

// Reached only from the slot's destructor, so it runs once per slot. An address whose count falls
// to zero loses its entry, which keeps the map no larger than the number of addresses with open
// connections.
void TConnectionCounter::Release(TSlot& slot) {
    std::lock_guard<std::mutex> l(FLock);
    --FTotal;
    if (slot.IP.empty()) return;
    auto it = FPerIP.find(slot.IP);
    if (it != FPerIP.end() && --it->second <= 0) FPerIP.erase(it);
}

std::string ClientAddress(const THTTPServerConfig& c, const std::string& peer,
                          const TNameValueList& headers) {
    // Without trusted proxies the header is ignored altogether, because any client can send an
    // X-Forwarded-For of its own choosing.
    if (c.TrustedProxies.Empty()) return peer;
    // The header may occur several times; the values are collected in the order in which they
    // arrived.
    std::vector<std::string> forwarded;
    for (const auto& h : headers)
        if (SameText(h.Name, "X-Forwarded-For")) forwarded.push_back(h.Value);
    return c.TrustedProxies.ClientAddress(peer, forwarded);
}

std::chrono::steady_clock::time_point
RequestDeadline(const THTTPServerConfig& c, std::chrono::steady_clock::time_point start, uint64_t bodyBytes) {
    // The allowance grows with the bytes read so far, so the deadline has to be computed again as
    // the body comes in. With 8192 bytes per second and a timeout of 60000 ms, 81920 bytes add
    // 10000 ms: the deadline is 70 s after the start. A rate of 0 or less adds nothing.
    auto allowance = c.MinBodyBytesPerSecond > 0
                         ? std::chrono::milliseconds(int64_t(bodyBytes) * 1000 / c.MinBodyBytesPerSecond)
                         : std::chrono::milliseconds(0);
    return start + std::chrono::milliseconds(c.RequestTimeoutMs) + allowance;
}

// Prepare falls back on this when its own headers cannot be sent, so the nosniff header is set
// here once more.
std::shared_ptr<TPreparedResponse> PlainStatus(int status) {
    auto r = std::make_shared<TPreparedResponse>();
    r->Status = status;
    r->Headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

namespace {
std::string CookieHeader(const TCookie& c) {
    std::string s = c.Name + "=" + c.Value;
    if (!c.Path.empty()) s += "; Path=" + c.Path;
    // A negative MaxAge leaves the attribute out, which makes it a session cookie; 0 is sent and
    // tells the browser to drop the cookie. Name and value go in unescaped: control characters are
    // caught later, when Prepare checks the finished header.
    if (c.MaxAge >= 0) s += "; Max-Age=" + std::to_string(c.MaxAge);
    if (c.HttpOnly) s += "; HttpOnly";
    if (c.Secure) s += "; Secure";
    if (!c.SameSite.empty()) s += "; SameSite=" + c.SameSite;
    return s;
}

// Whether the text holds a CR, LF or NUL (one pass; find_first_of searches the set at every byte).
bool HasLineBreakOrNul(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// Why a response header cannot be sent as it is, or "".
std::string HeaderFault(const std::string& name, const std::string& value) {
    constexpr size_t maxLength = 8192;
    for (const std::string* s : {&name, &value})
        if (HasLineBreakOrNul(*s)) return "enthält ein Steuerzeichen (CR, LF oder NUL)";
    if (name.empty()) return "hat keinen Namen";
    if (name.size() > maxLength || value.size() > maxLength)
        return "ist zu lang (" + std::to_string(std::max(name.size(), value.size())) + " Bytes)";
    return {};
}

// Files up to this size are read on the worker and sent like text; larger ones go out in pieces.
constexpr int64_t kSmallFileBody = 64LL * 1024;
} // namespace

// Fills `out` with up to StreamChunkBytes, calling Read as often as needed since it may deliver
// less than asked for. `end` is set only when Read returns 0: a stream that ends exactly on a
// chunk border gives a full chunk with `end` false, then an empty one with `end` true. False means
// that the stream failed; `out` is then empty and the answer cannot be completed.
bool ReadStreamChunk(TResponseStream& stream, std::string& out, bool& end) {
    out.resize(StreamChunkBytes);
    size_t got = 0;
    end = false;
    try {
        while (got < out.size()) {
            size_t n = stream.Read(out.data() + got, out.size() - got);
            if (n == 0) {
                end = true;
                break;
            }
            got += n;
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("HTTP-Server: Antwort vorzeitig beendet: ") + e.what(), 3);
        // What was read of this chunk before the error is dropped, so a caller gets either a whole
        // result or none.
        out.clear();
        return false;
    } catch (...) {
        TryWriteLog("HTTP-Server: Antwort vorzeitig beendet: unbekannter Fehler", 3);
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

// Hands a reference to a worker, so that closing the stream need not happen on the calling thread.
// When there is no pool or it takes no task, the reference ends here with the parameter. The
// caller has to give up its own reference too, or the stream stays open.
void ReleaseOnWorkers(TServerState& state, std::shared_ptr<TResponseStream> stream) {
    if (!stream) return;
    if (state.Workers && state.Workers->Post([s = stream]() mutable { s.reset(); })) stream.reset();
}

namespace {
std::shared_ptr<TPreparedResponse> Prepare(TRequestInfo& request, TResponseInfo& res);
} // namespace

// Runs the configured handler on the calling thread and turns its result into a prepared answer.
// An exception does not leave this function.
std::shared_ptr<TPreparedResponse> RunHandler(TServerState& state, TRequestInfo& request) {
    TResponseInfo res;
    try {
        state.Config.Handler(request, res);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("HTTP-Server: ") + e.what(), 3);
        // Whatever the handler had set before it failed is thrown away, so no half-built body,
        // header or cookie goes out with the 500.
        res = TResponseInfo();
        res.ResponseNo = 500;
    } catch (...) {
        res = TResponseInfo();
        res.ResponseNo = 500;
    }
    return Prepare(request, res);
}

// A MaxWaiting of 0 means no bound. The bound itself counts as full: with MaxWaiting 100 the
// answer is true from 100 waiting tasks on.
bool WorkersFull(const TServerState& state) {
    return state.Config.MaxWaiting > 0 && state.Workers &&
           state.Workers->Waiting() >= size_t(state.Config.MaxWaiting);
}

std::shared_ptr<TPreparedResponse> RunBusy(TServerState& state, TRequestInfo& request) {
    TResponseInfo res;
    // without a busy handler, or when it fails: the text alone
    auto plain = [&] {
        TryWriteLog(std::string("HTTP-Server: ") + HTTPServerBusyText + " " + request.Command + " " +
                        request.Document,
                    4);
        // Busy may have filled part of `res` before it threw, so the 503 starts from an empty
        // answer.
        res = TResponseInfo();
        res.ResponseNo = 503;
        res.ContentType = "text/plain";
        res.CharSet = "utf-8";
        res.ContentText = HTTPServerBusyText;
    };
    if (!state.Config.Busy) {
        plain();
    } else {
        try {
            state.Config.Busy(request, res);
        } catch (...) {
            plain();
        }
    }
    return Prepare(request, res);
}

std::shared_ptr<TPreparedResponse> RunRefusal(TRequestInfo& request, int status, const char* text) {
    TResponseInfo res;
    res.ResponseNo = status;
    res.ContentType = "text/plain";
    res.CharSet = "utf-8";
    res.ContentText = text;
    auto p = Prepare(request, res);
    // Prepare returns an answer in each case, also when it falls back on a 500, so the connection
    // is marked for closing without a check.
    p->Close = true;
    return p;
}

namespace {
// Body sources are tried in a fixed order, and the first that applies wins: no body by status,
// NoBody, file, stream, shared content, text. For HEAD the size is still worked out, so the
// headers can tell the length a GET would have, but no body is kept. `request` supplies the method
// and the document for the log.
std::shared_ptr<TPreparedResponse> Prepare(TRequestInfo& request, TResponseInfo& res) {
    auto p = std::make_shared<TPreparedResponse>();
    p->Status = res.ResponseNo;
    // A reason text with a line break would end the status line early and is left out; the status
    // itself still counts.
    if (!HasLineBreakOrNul(res.ResponseText)) p->Reason = res.ResponseText;
    const bool head = SameText(request.Command, "HEAD");
    // HTTP allows no body with 1xx, 204 and 304, so content the handler set for them is not looked
    // at.
    const bool statusWithoutBody =
        (p->Status >= 100 && p->Status < 200) || p->Status == 204 || p->Status == 304;
    if (statusWithoutBody) {
        p->LengthHeader = false;
    } else if (res.NoBody) {
        p->Size = 0;
    } else if (!res.ContentFile.empty() || res.OpenedFile) {
        // An already opened file takes precedence over the path. Release gives its descriptor to
        // `fd`, which closes it on each way out unless it is moved into the answer below.
        TFileDescriptor fd(res.OpenedFile ? res.OpenedFile->Release()
                                          : ::open(res.ContentFile.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        // Size and type come from the open descriptor, not from the path, so they describe the
        // very file that is read even if the path is replaced meanwhile. Directories and devices
        // are refused.
        if (fd && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
            p->Size = st.st_size;
            if (!head && p->Size <= kSmallFileBody) {
                // a small file goes out in one write from the worker, as a text body does
                p->Text.resize(size_t(p->Size));
                size_t got = 0;
                // pread may return less than asked for, hence the loop; it stops at an error or at
                // the end of the file.
                while (got < p->Text.size()) {
                    ssize_t n = ::pread(fd.Get(), p->Text.data() + got, p->Text.size() - got, off_t(got));
                    if (n <= 0) break;
                    got += size_t(n);
                }
                p->Text.resize(got);
                // The file may have become shorter since fstat. The size follows the bytes really
                // read, so the announced length matches the body: 5000 bytes expected and 4200
                // read give 4200.
                p->Size = int64_t(got);
            } else if (!head) {
                p->File = std::make_unique<TFileDescriptor>(std::move(fd));
            }
            p->HasBody = !head && p->Size > 0;
        } else {
            TryWriteLog("HTTP-Server: Datei kann nicht gelesen werden: " + res.ContentFile, 3);
            p->Status = 500;
            // The headers and cookies meant for the file must not go out with the error, so the
            // code below finds an empty answer.
            res = TResponseInfo();
            res.ResponseNo = 500;
        }
    } else if (res.Stream) {
        // The length is not known before the stream has ended: -1 stands for that, and no length
        // header is sent.
        p->LengthHeader = false;
        p->Size = -1;
        p->HasBody = !head;
        if (!head) p->Stream = std::move(res.Stream);
    } else if (res.ContentShared) {
        p->Size = int64_t(res.ContentShared->size());
        p->HasBody = !head && p->Size > 0;
        if (!head) p->Shared = std::move(res.ContentShared);
    } else {
        p->Size = int64_t(res.ContentText.size());
        p->HasBody = !head && p->Size > 0;
        if (!head) p->Text = std::move(res.ContentText);
    }
    // the answer's texts are moved, not copied: `res` is not read afterwards
    auto& h = p->Headers;
    // Seven is the number of headers this function can add by itself: the six named fields and
    // X-Content-Type-Options.
    h.reserve(7 + res.CustomHeaders.Count() + res.Cookies.size());
    std::string type = std::move(res.ContentType);
    if (type.empty() && (p->Size > 0 || p->Stream)) type = "text/html";
    if (!type.empty()) {
        // A charset already in the type is kept. "application/json" with CharSet "utf-8" becomes
        // "application/json; charset=utf-8"; plain "text/html" without a CharSet gets utf-8 if
        // there is a body.
        if (!res.CharSet.empty() && !ContainsText(type, "charset="))
            type += "; charset=" + res.CharSet;
        else if (res.CharSet.empty() && SameText(type, "text/html") && (p->Size > 0 || p->Stream))
            type += "; charset=utf-8";
        h.emplace_back("Content-Type", std::move(type));
    }
    if (!res.ContentEncoding.empty()) h.emplace_back("Content-Encoding", std::move(res.ContentEncoding));
    if (!res.ETag.empty()) h.emplace_back("ETag", std::move(res.ETag));
    if (!res.CacheControl.empty()) h.emplace_back("Cache-Control", std::move(res.CacheControl));
    if (!res.LastModified.empty()) h.emplace_back("Last-Modified", std::move(res.LastModified));
    if (!res.Location.empty()) h.emplace_back("Location", std::move(res.Location));
    // Asked before the loop, because the loop moves the names out of the list.
    const bool ownTypeOptions = res.CustomHeaders.Has("X-Content-Type-Options");
    for (auto& c : res.CustomHeaders.Items) {
        // The length is derived from Size; a second value from the handler could contradict the
        // body and make the client misread where the answer ends.
        if (SameText(c.Name, "Content-Length") || SameText(c.Name, "Server")) continue;
        h.emplace_back(std::move(c.Name), std::move(c.Value));
    }
    for (auto& c : res.Cookies) h.emplace_back("Set-Cookie", CookieHeader(c));
    // no answer is read as another type than the one it names
    if (!ownTypeOptions) h.emplace_back("X-Content-Type-Options", "nosniff");
    // Runs over the finished list, so cookies and the handler's own headers are covered alike. A
    // CR or LF in a value would let it start a header of its own; one such entry replaces the
    // whole answer by a bare 500. The name is cut to 64 characters for the log.
    for (auto& [name, value] : h) {
        std::string fault = HeaderFault(name, value);
        if (fault.empty()) continue;
        TryWriteLog("HTTP-Server: Antwort-Header \"" + name.substr(0, 64) + "\" " + fault + ": " +
                        request.Document,
                    3);
        return PlainStatus(500);
    }
    return p;
}
} // namespace

namespace {

std::mutex gRunningLock;
// Weak, so that this global does not keep a server's state alive; gRunningLock guards it.
std::weak_ptr<TServerState> gRunning;

} // namespace

} // namespace httpd

using namespace httpd;

// Loops, Acceptors, Pauses, PauseMs and Notices share one index, and each entry belongs to the
// loop of that index. While the loops run, their entries are used on that loop's thread only,
// which is why they need no lock; AcceptFailing and AcceptLogged are shared by all loops.
struct THTTPServer::TImpl {
    std::shared_ptr<TServerState> State;
    std::vector<std::unique_ptr<net::io_context>> Loops;
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    // Per acceptor: the pause after a failed accept, and its length (0: none).
    std::vector<std::unique_ptr<net::steady_timer>> Pauses;
    std::vector<int> PauseMs;
    // Per loop: the folder notices, counted by the loop as they arrive (none when there are none).
    std::vector<std::unique_ptr<net::posix::stream_descriptor>> Notices;
    std::vector<std::thread> Threads;
    std::unique_ptr<ssl::context> Tls;
    bool Http2 = false;
    int Port = 0;
    bool Active = false;
    // Accepting fails (once logged until an accept succeeds again, at most once a minute).
    std::atomic<bool> AcceptFailing{false};
    std::mutex AcceptLogLock;
    std::chrono::steady_clock::time_point AcceptLogged{};

    // Of all loops only the first to fail logs, since exchange tells it that the flag was still
    // clear. The pauses of a loop run 100, 200, 400, 800 and then 1000 ms, until a successful
    // accept sets its PauseMs back to 0.
    void AcceptFailed(size_t i, const beast::error_code& ec) {
        if (!AcceptFailing.exchange(true)) {
            std::lock_guard<std::mutex> l(AcceptLogLock);
            auto now = std::chrono::steady_clock::now();
            if (AcceptLogged == std::chrono::steady_clock::time_point{} ||
                now - AcceptLogged >= std::chrono::minutes(1)) {
                AcceptLogged = now;
                if (ec.value() == EMFILE || ec.value() == ENFILE)
                    TryWriteLog(
                        "Keine freien Dateideskriptoren: neue Verbindungen werden verzögert angenommen.", 3);
                else
                    TryWriteLog("HTTP-Server: Verbindungen können nicht angenommen werden (" + ec.message() +
                                    "): neue Verbindungen werden verzögert angenommen.",
                                3);
            }
        }
        // Accepting again at once would fail at once: wait, 100 ms at first, up to 1 s.
        PauseMs[i] = PauseMs[i] == 0 ? 100 : std::min(PauseMs[i] * 2, 1000);
        Pauses[i]->expires_after(std::chrono::milliseconds(PauseMs[i]));
        Pauses[i]->async_wait([this, i](beast::error_code e) {
            if (e || State->Stopping) return;
            Accept(i);
        });
    }

    // One accept is pending per loop, and each way out of the handler either starts the next one,
    // starts the pause or ends the chain on purpose. A path that forgets this leaves the loop
    // without new connections. The new socket is bound to this loop.
    void Accept(size_t i) {
        tcp::acceptor& a = *Acceptors[i];
        net::io_context& loop = *Loops[i];
        a.async_accept(loop, [this, i](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec == net::error::operation_aborted || State->Stopping) return;
                return AcceptFailed(i, ec);
            }
            PauseMs[i] = 0;
            // Read first, so that the usual accept does not write to a variable that the loops
            // share.
            if (AcceptFailing.load(std::memory_order_relaxed)) AcceptFailing = false;
            beast::error_code ignored;
            auto ep = socket.remote_endpoint(ignored);
            std::string ip = ignored ? std::string() : ep.address().to_string();
            // A trusted proxy carries many clients, so its own address is not counted; such a slot
            // counts towards the total only until it is keyed to a client.
            TConnectionSlot slot =
                State->Connections->Acquire(ip, !State->Config.TrustedProxies.Contains(ip));
            if (!slot) {
                socket.close(ignored);
                return Accept(i);
            }
            socket.set_option(tcp::no_delay(true), ignored);
            // The session takes over the socket and the slot, so the connection is counted for as
            // long as something there holds the slot.
            StartHttp1Session(std::move(socket), Tls.get(), State, std::move(ip), std::move(slot));
            Accept(i);
        });
    }

    // Waits for the next folder notices; they are counted before what the loop reads after them.
    static void WaitForNotices(net::posix::stream_descriptor& notices) {
        // The handler refers to the descriptor itself, which must therefore stay in place while
        // the loop runs; an error, such as the cancelling when it is closed, ends the chain.
        notices.async_wait(net::posix::stream_descriptor::wait_read, [&notices](beast::error_code ec) {
            if (ec) return;
            // waited for again before the count: a notice after the count wakes the loop once more
            WaitForNotices(notices);
            CountFolderNotices();
        });
    }

    // Timers, acceptors and descriptors refer to their io_context and have to go before Loops. The
    // threads must have ended by then. State stays, so the configuration is there for another
    // Start.
    void Clear() {
        Notices.clear();
        Pauses.clear();
        PauseMs.clear();
        Acceptors.clear();
        Loops.clear();
        Tls.reset();
    }
};

uint64_t RaiseOpenFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) return want.rlim_cur;
        // An unlimited hard limit: the most the kernel allows a process.
        uint64_t most = 0;
        std::string text;
        if (ReadFileBytes("/proc/sys/fs/nr_open", text)) most = TryStrToInt64(Trim(text)).value_or(0);
        // Only a value between the two limits is tried, so the soft limit is never lowered here.
        // If this fails too, the limit stays and is returned unchanged; 0 is returned when it
        // cannot be read at all.
        if (most > r.rlim_cur && most < r.rlim_max) {
            want.rlim_cur = most;
            if (setrlimit(RLIMIT_NOFILE, &want) == 0) return want.rlim_cur;
        }
    }
    return r.rlim_cur;
}

THTTPServer::THTTPServer(THTTPServerConfig config) : FImpl(std::make_unique<TImpl>()) {
    FImpl->State = std::make_shared<TServerState>();
    FImpl->State->Config = std::move(config);
}

// Stop joins the threads; destroying a std::thread that is still joinable would end the program.
// Without a successful Start it returns at once.
THTTPServer::~THTTPServer() {
    Stop();
}

// Binds all acceptors first, then makes the worker pool and only then starts the loops, so no
// request can meet a server without workers. Connections that arrive in between wait in the listen
// queue. A second call while active does nothing.
void THTTPServer::Start() {
    TImpl& m = *FImpl;
    if (m.Active) return;
    const THTTPServerConfig& c = m.State->Config;
    m.State->Stopping = false;
    // Unless set, the reserve is a tenth of MaxConnections: 10000 gives 1000, 5 gives 0. It is
    // kept below MaxConnections, so at least one place is not reserved.
    m.State->Connections = std::make_shared<TConnectionCounter>(
        std::max(1, c.MaxConnections), std::max(1, c.MaxConnectionsPerIP),
        std::clamp(c.SessionReserve > 0 ? c.SessionReserve : c.MaxConnections / 10, 0,
                   std::max(0, c.MaxConnections - 1)));
    m.State->BodyBytes = 0;
    m.AcceptFailing = false;
    m.Http2 = c.HTTP2;
    if (c.TLS) m.Tls = MakeTlsContext(c, &m.Http2);
    // hardware_concurrency may return 0 when the number is unknown; at least one loop is needed.
    int threads = c.Threads > 0 ? c.Threads : int(std::max(1u, std::thread::hardware_concurrency()));
    beast::error_code ec;
    auto address = net::ip::make_address(c.BindAddress, ec);
    if (ec) throw std::runtime_error("HTTP-Server: ungültige Adresse " + c.BindAddress);
    tcp::endpoint ep(address, (unsigned short)c.Port);
    auto portError = [&](const beast::error_code& e) {
        std::string why = e == net::error::address_in_use
                              ? std::string("Der Port wird bereits von einem anderen Programm verwendet.")
                              : e.message();
        return std::runtime_error("HTTP-Server kann Port " + std::to_string(ep.port()) +
                                  " nicht öffnen: " + why);
    };
    if (ep.port() != 0) {
        // SO_REUSEPORT would let another server join our group: a socket without it must bind first.
        net::io_context probeLoop(1);
        tcp::acceptor probe(probeLoop);
        probe.open(ep.protocol(), ec);
        if (!ec) probe.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (ec) {
            m.Tls.reset();
            throw portError(ec);
        }
        // The probe has to let go of the port before the real acceptors bind, because it lacks
        // SO_REUSEPORT and would block them.
        probe.close(ec);
    }
    for (int i = 0; i < threads; ++i) {
        m.Loops.push_back(std::make_unique<net::io_context>(1));
        auto a = std::make_unique<tcp::acceptor>(*m.Loops.back());
        a->open(ep.protocol(), ec);
        if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) a->set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
        if (!ec) a->bind(ep, ec);
        if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            m.Clear();
            throw portError(ec);
        }
        if (i == 0) {
            // With port 0 the system picks a port for the first acceptor only. Writing it into
            // `ep` makes the others bind the same one instead of each getting its own.
            ep.port(a->local_endpoint().port());
            m.Port = ep.port();
        }
        m.Acceptors.push_back(std::move(a));
        m.Pauses.push_back(std::make_unique<net::steady_timer>(*m.Loops.back()));
        m.PauseMs.push_back(0);
        // each loop has its own descriptor of the notices, so that each loop's poll sees them
        const int notices = FolderNoticeDescriptor();
        const int own = notices >= 0 ? ::fcntl(notices, F_DUPFD_CLOEXEC, 0) : -1;
        if (own >= 0) {
            m.Notices.push_back(std::make_unique<net::posix::stream_descriptor>(*m.Loops.back(), own));
            TImpl::WaitForNotices(*m.Notices.back());
        } else {
            // The null entry keeps Notices in step with the other lists; the thread below reads
            // from it whether its loop counts the notices.
            m.Notices.push_back(nullptr);
        }
    }
    m.State->Workers = std::make_unique<TWorkerPool>(
        std::max(1, c.Workers), c.Spinners >= 0 ? c.Spinners : std::max(1, threads / 2), threads);
    for (size_t i = 0; i < m.Loops.size(); ++i) {
        // Queued before the thread exists, so the loop already has its accept waiting when it
        // first runs.
        m.Accept(i);
        m.Threads.emplace_back([loop = m.Loops[i].get(), i, notices = m.Notices[i] != nullptr] {
            tLoopIndex = i;
            SetFolderNoticesCountedByLoop(notices);
            // Keeps run() from returning when the loop has nothing to do, so that only the stop()
            // in Stop ends the thread.
            auto guard = net::make_work_guard(*loop);
            // An error that escapes a handler ends its connection, not the loop.
            for (;;) {
                try {
                    // After an exception run() may simply be called again; the handlers still
                    // queued are carried out then.
                    loop->run();
                    return;
                } catch (const std::exception& e) {
                    TryWriteLog(std::string("HTTP-Server: ") + e.what(), 3);
                } catch (...) {
                    TryWriteLog("HTTP-Server: unbekannter Fehler", 3);
                }
            }
        });
    }
    m.Active = true;
    std::lock_guard<std::mutex> l(gRunningLock);
    gRunning = m.State;
}

// The order matters: accepting ends, the workers finish, the loops stop, their threads are joined,
// and only then are the objects they used destroyed. It must not be called on a loop's own thread,
// which cannot join itself.
void THTTPServer::Stop() {
    TImpl& m = *FImpl;
    if (!m.Active) return;
    // Set before the acceptors close, so that a handler or pause timer that still fires does not
    // accept again.
    m.State->Stopping = true;
    for (size_t i = 0; i < m.Acceptors.size(); ++i) {
        // An acceptor is not made for use from two threads at once, so it is closed on its own
        // loop.
        net::post(*m.Loops[i], [a = m.Acceptors[i].get()] {
            beast::error_code ec;
            a->close(ec);
        });
    }
    RunWebSocketShutdownHandler();
    // Running handlers finish; their answers are still written while the loops run.
    m.State->Workers->Join();
    for (auto& loop : m.Loops) loop->stop();
    for (auto& t : m.Threads) t.join();
    m.Threads.clear();
    m.State->Workers.reset();
    m.Clear();
    m.Active = false;
    std::lock_guard<std::mutex> l(gRunningLock);
    // Another server may have been started since; its entry must stay.
    if (gRunning.lock() == m.State) gRunning.reset();
}

bool THTTPServer::Active() const {
    return FImpl->Active;
}

int THTTPServer::Port() const {
    return FImpl->Port;
}

size_t THTTPServer::Waiting() const {
    const auto& w = FImpl->State->Workers;
    // Workers exists only between Start and Stop; outside that time nothing waits.
    return w ? w->Waiting() : 0;
}

// The lock is held just long enough to take a reference, so Post runs without it. The task is also
// refused once Stop has begun; the caller has to handle false, as the task is then not run.
bool PostToHTTPWorkers(std::function<void()> task) {
    std::shared_ptr<TServerState> s;
    {
        std::lock_guard<std::mutex> l(gRunningLock);
        s = gRunning.lock();
    }
    if (!s || !s->Workers || s->Stopping) return false;
    return s->Workers->Post(std::move(task));
}

size_t HTTPWorkersWaiting() {
    std::shared_ptr<TServerState> s;
    {
        std::lock_guard<std::mutex> l(gRunningLock);
        s = gRunning.lock();
    }
    return s && s->Workers ? s->Workers->Waiting() : 0;
}

} // namespace vyx
