// The HTTP/1.1 connection on a plain socket or a TLS stream (ALPN "h2" goes on to HTTP/2).

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <openssl/ssl.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "common/textutil.h"
#include "core/http/httpinternal.h"
#include "core/http/httprequest.h"
#include "core/http/httpstream.h"
#include "core/logging.h"

namespace vyx::httpd {

namespace http = beast::http;

namespace {

bool IsClosedError(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == net::error::eof || ec == http::error::end_of_stream ||
           ec == net::error::connection_reset || ec == net::error::operation_aborted ||
           ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated ||
           ec == http::error::partial_message;
}

// The status that refuses a request's framing, 0 when it may go on: HTTP/1.1 needs one Host; a body's
// length comes from Content-Length or a lone chunked coding, nothing else (no transfer coding in
// HTTP/1.0 or beside Content-Length, 501 for a coding unknown to HTTP). The connection is closed after
// such an answer.
int RefusedFraming(const http::request<http::string_body>& req) {
    size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return 400;
    if (req.count(http::field::transfer_encoding) == 0) return 0;
    if (req.version() < 11 || req.count(http::field::content_length) > 0) return 400;
    std::vector<std::string> codings;
    auto range = req.equal_range(http::field::transfer_encoding);
    for (auto f = range.first; f != range.second; ++f)
        for (const std::string& part : SplitString(std::string(f->value()), ',')) {
            std::string c = LowerCase(Trim(part.substr(0, part.find(';'))));
            if (!c.empty()) codings.push_back(c);
        }
    if (codings.size() == 1 && codings[0] == "chunked") return 0;
    for (const std::string& c : codings)
        if (c != "chunked" && c != "gzip" && c != "x-gzip" && c != "deflate" && c != "compress" &&
            c != "x-compress" && c != "identity")
            return 501;
    return 400;
}

enum class THeaderScan { More, Complete, Folded };

// Whether the bytes hold a whole header block (up to the empty line), and whether a line of it
// begins with a blank (a continuation line, or white space before the first field).
THeaderScan ScanHeaderBlock(std::string_view bytes) {
    size_t start = 0;
    while (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n') start += 2;
    for (size_t i = start; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 >= bytes.size()) return THeaderScan::More;
        char next = bytes[i + 1];
        if (next == ' ' || next == '\t') return THeaderScan::Folded;
        if (next == '\n' || (next == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n'))
            return THeaderScan::Complete;
        if (next == '\r' && i + 2 >= bytes.size()) return THeaderScan::More;
    }
    return THeaderScan::More;
}

// After an answer to a request whose body was not read whole, the client may still be sending it: a
// socket closed with unread bytes is reset, and the reset can discard the answer at the client before it
// was read. So the send side is shut first and what arrives is read and dropped, for at most two seconds
// and 8 MB, before the socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t(8) << 20;

class TLinger : public std::enable_shared_from_this<TLinger> {
public:
    TLinger(beast::tcp_stream& stream, std::shared_ptr<void> owner)
        : FStream(stream), FOwner(std::move(owner)) {}
    void Start() {
        FStream.expires_after(kLingerTime);
        Read();
    }

private:
    void Read() {
        FStream.async_read_some(net::buffer(FBuf),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->FTotal += n;
                                    if (ec || self->FTotal >= kLingerBytes) return self->FStream.close();
                                    self->Read();
                                });
    }
    beast::tcp_stream& FStream;
    std::shared_ptr<void> FOwner; // keeps the connection, and so the stream, while this reads
    std::array<char, 16384> FBuf{};
    size_t FTotal = 0;
};

// Ends the connection on `stream`: lingers (TLinger, kept by `owner`) when asked and the send side could be
// shut, else closes at once.
void ShutOrLinger(beast::tcp_stream& stream, bool linger, std::shared_ptr<void> owner) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) return std::make_shared<TLinger>(stream, std::move(owner))->Start();
    stream.close();
}

template <class Body> struct TOut {
    http::response<Body> Msg;
    std::optional<http::response_serializer<Body>> Sr;
};

// One HTTP/1.1 connection (plain or TLS), kept alive by the operations in flight.
template <class Derived> class THttp1Session {
protected:
    std::shared_ptr<TServerState> FState;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::string FRemoteIP;
    TConnectionSlot FSlot;
    bool FSecure;
    bool FProxied;         // from a trusted proxy: the slot counts each request's client
    std::string FClientIP; // the client of the request read last, when FProxied
    bool FKeepAlive = true;
    unsigned FVersion = 11;
    std::chrono::steady_clock::time_point FRequestStart;
    TBodyCharge FBody; // this request's body in the server's body budget
    std::chrono::steady_clock::time_point FAnswerStart;
    uint64_t FAnswerBytes = 0; // of the answer being written, handed to writes so far
    std::string FSmallAnswer;  // header block and body of a small answer over TLS, while it is written
    static constexpr size_t kKeptAnswerBytes = size_t{16} * 1024; // kept for the next answer
    // Requests parsed and answered within this thread's call chain (a worker may go on with the
    // connection while the loop's chain unwinds, so the count is the thread's, not the connection's).
    static inline thread_local int tNested = 0;
    static constexpr int kMaxNestedRequests = 8;

    Derived& Self() { return static_cast<Derived&>(*this); }
    auto& Lowest() { return beast::get_lowest_layer(Self().Stream()); }
    std::chrono::milliseconds ReadTimeout() const {
        return std::chrono::milliseconds(FState->Config.ReadTimeoutMs);
    }
    std::chrono::milliseconds WriteTimeout() const {
        return std::chrono::milliseconds(FState->Config.WriteTimeoutMs);
    }

    // Counts the body read so far (`total` bytes) in the server's budget; false beyond it.
    bool ChargeBody(uint64_t total) { return FBody.Charge(total); }
    void UnchargeBody() { FBody.Release(); }
    void RefuseBody() {
        UnchargeBody();
        TRequestInfo request;
        request.Command = std::string(FParser->get().method_string());
        FKeepAlive = false;
        Write(RefuseBodyBudget(request, FRemoteIP));
    }

    // The next write of an answer: within the write time-out, and the whole answer within the time-out
    // plus one second for every MinAnswerBytesPerSecond bytes handed to its writes so far.
    void StartAnswer() {
        FAnswerStart = std::chrono::steady_clock::now();
        FAnswerBytes = 0;
    }
    void ArmAnswerWrite(uint64_t bytesAhead) {
        FAnswerBytes += bytesAhead;
        const auto now = std::chrono::steady_clock::now();
        auto at = now + WriteTimeout();
        const int64_t rate = FState->Config.MinAnswerBytesPerSecond;
        if (rate > 0)
            at = std::min(at, FAnswerStart + WriteTimeout() +
                                  std::chrono::milliseconds(int64_t(FAnswerBytes) * 1000 / rate));
        Lowest().expires_at(at);
    }

public:
    THttp1Session(std::shared_ptr<TServerState> state, std::string remoteIP, TConnectionSlot slot,
                  bool secure)
        : FState(std::move(state)), FRemoteIP(std::move(remoteIP)), FSlot(std::move(slot)), FSecure(secure),
          FProxied(FState->Config.TrustedProxies.Contains(FRemoteIP)), FBody(*FState) {}
    ~THttp1Session() { UnchargeBody(); }

    void DoRead() {
        if (FState->Stopping) return Self().DoClose();
        FParser.emplace();
        FParser->header_limit(uint32_t(MaxRequestHeaderBytes));
        FParser->body_limit(uint64_t(FState->Config.MaxBodyBytes));
        FRequestStart = std::chrono::steady_clock::now();
        // One deadline for the whole header block.
        Lowest().expires_after(ReadTimeout());
        ReadHeaderBlock();
    }

    // The header block is looked at as bytes before it is parsed: the parser would join a folded
    // line (obs-fold) to the one before it, which RFC 9112 lets a server refuse, and this one does.
    void ReadHeaderBlock() {
        switch (ScanHeaderBlock(
            std::string_view(static_cast<const char*>(FBuffer.data().data()), FBuffer.size()))) {
        case THeaderScan::Folded:
            FKeepAlive = false;
            return Write(PlainStatus(400));
        case THeaderScan::More:
            if (FBuffer.size() < MaxRequestHeaderBytes) {
                Self().Stream().async_read_some(
                    FBuffer.prepare(8192),
                    [self = Self().shared_from_this()](beast::error_code ec, std::size_t n) {
                        if (ec) return self->Fail(ec);
                        self->FBuffer.commit(n);
                        self->ReadHeaderBlock();
                    });
                return;
            }
            break; // the parser refuses the size
        case THeaderScan::Complete:
            // The whole block is here: parse it now rather than through a posted completion. A
            // client that sends many requests at once is parsed through the loop every few, so that
            // answers sent at once do not nest without end.
            if (tNested < kMaxNestedRequests) return ParseHeaderNow();
            break;
        }
        http::async_read_header(
            Self().Stream(), FBuffer, *FParser,
            [self = Self().shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void ParseHeaderNow() {
        beast::error_code ec;
        FBuffer.consume(FParser->put(FBuffer.data(), ec));
        if (!ec && !FParser->is_header_done()) ec = http::error::need_more;
        if (ec == http::error::need_more) {
            http::async_read_header(
                Self().Stream(), FBuffer, *FParser,
                [self = Self().shared_from_this()](beast::error_code e, std::size_t) { self->OnHeader(e); });
            return;
        }
        ++tNested;
        OnHeader(ec);
        --tNested;
    }

    void Fail(const beast::error_code& ec) {
        if (IsClosedError(ec)) return Self().DoClose();
        FKeepAlive = false;
        int status = 400;
        if (ec == http::error::header_limit)
            status = 431;
        else if (ec == http::error::body_limit)
            status = 413;
        Write(PlainStatus(status));
    }

    void OnHeader(beast::error_code ec) {
        if (ec) return Fail(ec);
        auto& req = FParser->get();
        FVersion = req.version();
        if (int refused = RefusedFraming(req)) {
            FKeepAlive = false;
            return Write(PlainStatus(refused));
        }
        if (!AdoptClient(req)) return;
        auto length = FParser->content_length();
        if (length && *length > uint64_t(FState->Config.MaxBodyBytes)) {
            // Refused before the body is read.
            FKeepAlive = false;
            return Write(PlainStatus(413));
        }
        if (length && !ChargeBody(*length)) return RefuseBody();
        if (ContainsText(std::string(req[http::field::upgrade]), "websocket") && FParser->is_done()) {
            if (auto handler = GetWebSocketUpgradeHandler()) {
                TRequestInfo info = MakeRequest(http::request<http::string_body>(req));
                if (!ReserveAdmits(info)) return Write(RunRefusal(info, 503, HTTPServerReserveText));
                Lowest().expires_never();
                auto up = std::make_shared<THttpUpgrade>();
                Self().MoveInto(*up);
                up->Slot = FSlot;
                up->Buffer = std::move(FBuffer);
                up->Request = FParser->release();
                handler(up, info);
                return;
            }
        }
        if (SameText(std::string(req[http::field::expect]), "100-continue") && !FParser->is_done()) {
            auto cont =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            Lowest().expires_after(WriteTimeout());
            http::async_write(Self().Stream(), *cont,
                              [self = Self().shared_from_this(), cont](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Self().DoClose();
                                  self->ReadBody();
                              });
            return;
        }
        if (FParser->is_done()) return OnRequest();
        ReadBody();
    }

    void ReadBody() {
        // Every read within the read time-out, the whole request within its deadline.
        auto deadline = RequestDeadline(FState->Config, FRequestStart, FParser->get().body().size());
        Lowest().expires_at(std::min(std::chrono::steady_clock::now() + ReadTimeout(), deadline));
        http::async_read_some(Self().Stream(), FBuffer, *FParser,
                              [self = Self().shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Fail(ec);
                                  if (!self->ChargeBody(self->FParser->get().body().size()))
                                      return self->RefuseBody();
                                  if (self->FParser->is_done()) return self->OnRequest();
                                  self->ReadBody();
                              });
    }

    TRequestInfo MakeRequest(http::request<http::string_body>&& req) {
        TRequestInfo r;
        r.Command = std::string(req.method_string());
        r.Headers.Items.reserve(16);
        SetRequestTarget(r, std::string_view(req.target().data(), req.target().size()));
        for (auto& f : req) r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
        r.Body = std::move(req.body());
        r.RemoteIP = FProxied ? FClientIP : FRemoteIP;
        r.Secure = FSecure;
        r.HTTPMajor = int(req.version() / 10);
        CompleteRequest(r);
        return r;
    }

    // Behind a trusted proxy the connection counts for the client of a request from its header until
    // the last bytes of its answer are handed to the socket (ClientServed), and for the client of a
    // WebSocket as long as that lives; a client at MaxConnectionsPerIP is answered 503 and the
    // connection closed (false).
    bool AdoptClient(const http::request<http::string_body>& req) {
        if (!FProxied) return true;
        TNameValueList forwarded;
        auto range = req.equal_range("X-Forwarded-For");
        for (auto f = range.first; f != range.second; ++f)
            forwarded.Add("X-Forwarded-For", std::string(f->value()));
        FClientIP = ClientAddress(FState->Config, FRemoteIP, forwarded);
        if (FState->Connections->Rekey(FSlot, FClientIP)) return true;
        FKeepAlive = false;
        auto busy = PlainStatus(503);
        busy->Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        busy->Text = HTTPServerBusyText;
        busy->Size = int64_t(busy->Text.size());
        busy->HasBody = true;
        Write(busy);
        return false;
    }

    // The request's answer is out but for what the socket holds: the proxy's connection no longer counts
    // for its client, which may already send the next request on another connection.
    void ClientServed() {
        if (FProxied) FState->Connections->Unkey(FSlot);
    }

    void OnRequest() {
        Lowest().expires_never();
        Self().RequestRead();
        http::request<http::string_body> req = FParser->release();
        FKeepAlive = req.keep_alive() && FState->Config.KeepAlive;
        auto request = std::make_shared<TRequestInfo>(MakeRequest(std::move(req)));
        auto self = Self().shared_from_this();
        if (!ReserveAdmits(*request)) {
            UnchargeBody();
            return Write(RunRefusal(*request, 503, HTTPServerReserveText));
        }
        if (FState->Config.RunInline && FState->Config.RunInline(*request)) {
            auto prepared = RunHandler(*FState, *request);
            UnchargeBody();
            return Write(prepared);
        }
        if (WorkersFull(*FState)) {
            UnchargeBody();
            return Write(RunBusy(*FState, *request));
        }
        FState->Workers->Post(
            [self, request] {
                auto prepared = RunHandler(*self->FState, *request);
                request->Body.clear();
                request->Body.shrink_to_fit();
                self->UnchargeBody();
                if constexpr (Derived::SendFromWorker) {
                    if (!prepared->File && !prepared->Stream) return self->SendNow(*prepared);
                }
                net::post(self->Self().Stream().get_executor(), [self, prepared] { self->Write(prepared); });
            },
            tLoopIndex);
    }

    // Appends what the serializer writes: the header block only when headerOnly.
    template <class Body>
    static void Serialize(http::response<Body>& m, std::string& out, bool headerOnly = false) {
        http::response_serializer<Body> sr(m);
        sr.split(headerOnly);
        beast::error_code ec;
        while (!ec && !(headerOnly ? sr.is_header_done() : sr.is_done())) {
            sr.next(ec, [&](beast::error_code&, const auto& buffers) {
                size_t n = 0;
                for (auto b : beast::buffers_range_ref(buffers)) {
                    out.append(static_cast<const char*>(b.data()), b.size());
                    n += b.size();
                }
                sr.consume(n);
            });
        }
    }

    // The header block as the serializer writes it for Fill and a known length: status line, the
    // fields in their order, the Connection field that keep-alive asks for, Content-Length. False (and
    // nothing is to be used) for fields that the serializer's rules would change.
    bool AppendHead(const TPreparedResponse& p, bool withLength, uint64_t length, std::string& out) const {
        for (auto& [name, value] : p.Headers)
            if (SameText(name, "Connection") || SameText(name, "Transfer-Encoding") ||
                SameText(name, "Content-Length"))
                return false;
        if (p.Status < 100 || p.Status > 999 || (FVersion != 10 && FVersion != 11)) return false;
        out.reserve(256 + p.Headers.size() * 48);
        out += FVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(p.Status);
        out += ' ';
        if (!p.Reason.empty()) {
            out += p.Reason;
        } else {
            auto reason = http::obsolete_reason(http::int_to_status(unsigned(p.Status)));
            out.append(reason.data(), reason.size());
        }
        out += "\r\n";
        for (auto& [name, value] : p.Headers) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        if (FVersion == 11 && !FKeepAlive) out += "Connection: close\r\n";
        if (FVersion == 10 && FKeepAlive) out += "Connection: keep-alive\r\n";
        if (withLength) {
            out += "Content-Length: ";
            out += std::to_string(length);
            out += "\r\n";
        }
        out += "\r\n";
        return true;
    }

    // The header block of a text answer or one without body (its length from the body, else as told).
    bool AppendAnswerHead(const TPreparedResponse& p, std::string& out) const {
        return p.HasBody ? AppendHead(p, true, p.Body().size(), out)
                         : AppendHead(p, p.LengthHeader, uint64_t(std::max<int64_t>(p.Size, 0)), out);
    }

    // An answer on its way out from the worker: the header block and the body as they go on the wire.
    struct TSendOut {
        std::string Head, Body;
        std::shared_ptr<const std::string> Shared; // the body instead, when it is kept elsewhere
        size_t Sent = 0;                           // of Head, then of the body
        std::string_view BodyView() const {
            return Shared ? std::string_view(*Shared) : std::string_view(Body);
        }
        size_t Size() const { return Head.size() + BodyView().size(); }
    };

    // On the worker, for a plain connection: the answer goes straight to the socket, and the next
    // request is read from here, so that the network loop is not woken for the answer. What the
    // socket does not take at once is written by the network loop. The body is not copied: header
    // block and body go out as two buffers of one write; the header block is built in a buffer of
    // this thread and copied only when the socket does not take it all at once.
    void SendNow(TPreparedResponse& p) {
        if (p.Close) FKeepAlive = false;
        StartAnswer();
        ClientServed();
        thread_local std::string block;
        block.clear();
        std::string serialized; // the body as the serializer wrote it, when it did
        bool own = false;       // the body is `serialized`, not the answer's
        const bool direct = AppendAnswerHead(p, block);
        if (!direct && p.HasBody) {
            block.clear();
            http::response<http::string_body> m;
            Fill(m, p);
            m.body() = p.TakeText();
            m.prepare_payload();
            if (m.chunked()) {
                Serialize(m, block);
            } else {
                Serialize(m, block, true);
                serialized = std::move(m.body());
            }
            own = true;
        } else if (!direct) {
            block.clear();
            http::response<http::empty_body> m;
            Fill(m, p);
            if (p.LengthHeader) m.content_length(uint64_t(p.Size));
            Serialize(m, block);
        }
        const std::string_view body =
            own ? std::string_view(serialized) : (p.HasBody ? p.Body() : std::string_view());
        const size_t total = block.size() + body.size();
        const int fd = Lowest().socket().native_handle();
        size_t sent = 0;
        while (sent < total) {
            iovec iov[2];
            int count = 0;
            if (sent < block.size()) iov[count++] = {block.data() + sent, block.size() - sent};
            const size_t bodySent = sent > block.size() ? sent - block.size() : 0;
            if (bodySent < body.size())
                iov[count++] = {const_cast<char*>(body.data()) + bodySent, body.size() - bodySent};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = size_t(count);
            ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return Self().DoClose();
            }
        }
        std::shared_ptr<TSendOut> out;
        if (sent < total) {
            out = std::make_shared<TSendOut>();
            out->Head = block;
            out->Sent = sent;
            if (own) {
                out->Body = std::move(serialized);
            } else if (p.HasBody) {
                out->Body = std::move(p.Text);
                out->Shared = std::move(p.Shared);
            }
        }
        // a chunked body written with its header block is not kept by the thread
        if (block.capacity() > kKeptAnswerBytes) std::string().swap(block);
        if (!out) return Next();
        net::post(Self().Stream().get_executor(), [self = Self().shared_from_this(), out] {
            const size_t sent = out->Sent, head = out->Head.size();
            const std::array<net::const_buffer, 2> rest{net::buffer(out->Head) + std::min(sent, head),
                                                        net::buffer(out->BodyView()) +
                                                            (sent > head ? sent - head : 0)};
            self->ArmAnswerWrite(out->Size() - out->Sent);
            net::async_write(self->Self().Stream(), rest, [self, out](beast::error_code ec, std::size_t) {
                if (ec) return self->Self().DoClose();
                self->Next();
            });
        });
    }

    // A connection of the reserve serves only requests with a session.
    bool ReserveAdmits(const TRequestInfo& request) const {
        if (!TConnectionCounter::Reserved(FSlot)) return true;
        return FState->Config.HasSession && FState->Config.HasSession(request);
    }

    // After an answer: the next request, or the end of the connection (lingering while the request
    // answered may still be arriving).
    void Next() {
        if (FKeepAlive && !FState->Stopping) return DoRead();
        Self().DoClose(FParser && !FParser->is_done());
    }

    // A stream body: chunked on HTTP/1.1 (without length on HTTP/1.0, ended by closing), one piece read
    // on a worker while nothing else is in flight.
    struct TStreamOut {
        std::shared_ptr<TResponseStream> Body;
        std::string Buf;   // being written
        std::string Next;  // being read (framed), while Reading; ready when NextReady
        std::string Piece; // the bytes read last
        bool Chunked = true;
        bool Writing = false, Reading = false, NextReady = false;
        bool NextOk = true, NextEnd = false, Ended = false, Failed = false;
    };

    void WriteStream(const std::shared_ptr<TPreparedResponse>& p) {
        auto out = std::make_shared<TStreamOut>();
        out->Body = std::move(p->Stream);
        out->Chunked = FVersion >= 11;
        if (!out->Chunked) FKeepAlive = false;
        http::response<http::empty_body> m;
        Fill(m, *p);
        if (out->Chunked) m.chunked(true);
        Serialize(m, out->Buf, true);
        StartStreamWrite(out);
        ReadStreamPiece(std::move(out));
    }

    void EndStream(const std::shared_ptr<TStreamOut>& out) {
        if (out->Failed) return;
        out->Failed = true;
        // A read still running keeps the body; the last reference is dropped on a worker.
        ReleaseOnWorkers(*FState, std::move(out->Body));
        Self().DoClose();
    }

    // Writes Buf; the next piece is read meanwhile.
    void StartStreamWrite(const std::shared_ptr<TStreamOut>& out) {
        out->Writing = true;
        ArmAnswerWrite(out->Buf.size());
        net::async_write(Self().Stream(), net::buffer(out->Buf),
                         [self = Self().shared_from_this(), out](beast::error_code ec, std::size_t) {
                             out->Writing = false;
                             if (out->Failed) return;
                             if (ec) return self->EndStream(out);
                             if (out->Ended) {
                                 ReleaseOnWorkers(*self->FState, std::move(out->Body));
                                 return self->Next();
                             }
                             self->StreamStep(out);
                         });
    }

    // On the loop: the next piece goes out once it is read and the previous one is written.
    void StreamStep(const std::shared_ptr<TStreamOut>& out) {
        if (out->Failed || out->Writing || !out->NextReady) return;
        out->NextReady = false;
        if (!out->NextOk) return EndStream(out);
        out->Buf.swap(out->Next);
        out->Ended = out->NextEnd;
        if (out->Ended) ClientServed();
        StartStreamWrite(out);
        if (!out->Ended) ReadStreamPiece(out);
    }

    void ReadStreamPiece(std::shared_ptr<TStreamOut> out) {
        auto self = Self().shared_from_this();
        out->Reading = true;
        bool posted = FState->Workers->Post(
            [self, out] {
                // The buffers stay with the answer, so that the pieces reuse their memory.
                std::string& data = out->Piece;
                bool end = false;
                bool ok = out->Body && ReadStreamChunk(*out->Body, data, end);
                out->Next.clear();
                if (ok && !data.empty()) {
                    if (out->Chunked) {
                        char size[24];
                        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                        out->Next += size;
                        out->Next += data;
                        out->Next += "\r\n";
                    } else {
                        out->Next += data;
                    }
                }
                if (ok && end && out->Chunked) out->Next += "0\r\n\r\n";
                out->NextOk = ok;
                out->NextEnd = end;
                net::post(self->Self().Stream().get_executor(), [self, out] {
                    out->Reading = false;
                    out->NextReady = true;
                    if (out->Failed) return ReleaseOnWorkers(*self->FState, std::move(out->Body));
                    self->StreamStep(out);
                });
            },
            tLoopIndex);
        if (!posted) {
            out->Reading = false;
            EndStream(out);
        }
    }

    // A file body on a plain connection: the header block, then the file by sendfile, the socket
    // waited for whenever it takes no more.
    struct TFileOut {
        std::string Head;
        size_t HeadSent = 0;
        TFileDescriptor File;
        off_t Offset = 0;
        int64_t Size = 0;
        std::optional<net::steady_timer> Timer;
    };

    void SendFileBody(std::shared_ptr<TFileOut> out) {
        auto& socket = Lowest().socket();
        beast::error_code ec;
        if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
        if (ec) return Self().DoClose();
        const int fd = socket.native_handle();
        for (;;) {
            ssize_t n;
            if (out->HeadSent < out->Head.size()) {
                n = ::send(fd, out->Head.data() + out->HeadSent, out->Head.size() - out->HeadSent,
                           MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
                if (n > 0) {
                    out->HeadSent += size_t(n);
                    continue;
                }
            } else if (out->Offset < out->Size) {
                n = ::sendfile(fd, out->File.Get(), &out->Offset, size_t(out->Size - out->Offset));
                if (n > 0) continue;
                if (n == 0) {
                    // the file became shorter than its announced length
                    TryWriteLog("HTTP-Server: Datei wurde beim Senden kürzer", 3);
                    return Self().DoClose();
                }
            } else {
                return Next();
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Self().DoClose();
            break;
        }
        if (!out->Timer) out->Timer.emplace(Self().Stream().get_executor());
        out->Timer->expires_after(WriteTimeout());
        out->Timer->async_wait([self = Self().shared_from_this()](beast::error_code e) {
            if (!e) self->Lowest().socket().cancel();
        });
        socket.async_wait(tcp::socket::wait_write,
                          [self = Self().shared_from_this(), out](beast::error_code e) {
                              out->Timer->cancel();
                              if (e) return self->Self().DoClose();
                              self->SendFileBody(out);
                          });
    }

    void Write(std::shared_ptr<TPreparedResponse> p) {
        if (p->Close) FKeepAlive = false;
        if constexpr (Derived::SendFromWorker) {
            // a plain connection: straight to the socket, as from a worker
            if (!p->File && !p->Stream) return SendNow(*p);
        }
        StartAnswer();
        if (!(p->HasBody && p->Stream)) ClientServed();
        if constexpr (Derived::SendFromWorker) {
            if (p->HasBody && p->File && !p->Stream) {
                auto out = std::make_shared<TFileOut>();
                if (AppendHead(*p, true, uint64_t(p->Size), out->Head)) {
                    out->File = std::move(*p->File);
                    out->Size = p->Size;
                    return SendFileBody(std::move(out));
                }
            }
        } else {
            // TLS, a small answer: header block and body in one buffer and one write (the stream would
            // copy them together anyway)
            if (!p->File && !p->Stream && p->Body().size() <= size_t{64} * 1024) {
                // the connection's buffer: one answer is written at a time
                std::string& out = FSmallAnswer;
                out.clear();
                if (AppendAnswerHead(*p, out)) {
                    if (p->HasBody) out.append(p->Body());
                    ArmAnswerWrite(out.size());
                    net::async_write(Self().Stream(), net::buffer(out),
                                     [self = Self().shared_from_this()](beast::error_code ec, std::size_t) {
                                         // an idle connection holds no large buffer
                                         if (self->FSmallAnswer.capacity() > kKeptAnswerBytes)
                                             std::string().swap(self->FSmallAnswer);
                                         if (ec) return self->Self().DoClose();
                                         self->Next();
                                     });
                    return;
                }
            }
        }
        if (p->HasBody && p->Stream) {
            WriteStream(p);
        } else if (p->HasBody && p->File) {
            auto out = std::make_shared<TOut<http::file_body>>();
            Fill(out->Msg, *p);
            beast::file f;
            f.native_handle(p->File->Release());
            beast::error_code ec;
            out->Msg.body().reset(std::move(f), ec);
            out->Msg.prepare_payload();
            Send(out);
        } else if (p->HasBody) {
            auto out = std::make_shared<TOut<http::string_body>>();
            Fill(out->Msg, *p);
            out->Msg.body() = p->TakeText();
            out->Msg.prepare_payload();
            Send(out);
        } else {
            auto out = std::make_shared<TOut<http::empty_body>>();
            Fill(out->Msg, *p);
            if (p->LengthHeader) out->Msg.content_length(uint64_t(p->Size));
            Send(out);
        }
    }

    template <class Body> void Fill(http::response<Body>& m, const TPreparedResponse& p) {
        m.version(FVersion);
        m.result(unsigned(p.Status));
        if (!p.Reason.empty()) m.reason(p.Reason);
        for (auto& [name, value] : p.Headers) m.insert(name, value);
        m.keep_alive(FKeepAlive);
    }

    template <class Body> void Send(std::shared_ptr<TOut<Body>> out) {
        out->Sr.emplace(out->Msg);
        // the header block counts as a few kilobytes
        FAnswerBytes += 4096 + out->Msg.payload_size().value_or(0);
        WriteSome(std::move(out));
    }

    template <class Body> void WriteSome(std::shared_ptr<TOut<Body>> out) {
        ArmAnswerWrite(0);
        auto& sr = *out->Sr;
        http::async_write_some(Self().Stream(), sr,
                               [self = Self().shared_from_this(), out](beast::error_code ec, std::size_t) {
                                   if (ec) return self->Self().DoClose();
                                   if (!out->Sr->is_done()) return self->WriteSome(out);
                                   self->Next();
                               });
    }
};

class TPlainSession : public THttp1Session<TPlainSession>,
                      public std::enable_shared_from_this<TPlainSession> {
    beast::tcp_stream FStream;

public:
    static constexpr bool SendFromWorker = true;
    TPlainSession(tcp::socket&& socket, std::shared_ptr<TServerState> state, std::string ip,
                  TConnectionSlot slot)
        : THttp1Session(std::move(state), std::move(ip), std::move(slot), false), FStream(std::move(socket)) {
    }
    beast::tcp_stream& Stream() { return FStream; }
    void RequestRead() {}
    void Run() { DoRead(); }
    void MoveInto(THttpUpgrade& up) { up.Plain.emplace(std::move(FStream)); }
    void DoClose(bool linger = false) { ShutOrLinger(FStream, linger, shared_from_this()); }
};

class TTlsSession : public THttp1Session<TTlsSession>, public std::enable_shared_from_this<TTlsSession> {
    TTlsStream FStream;
    bool FClosed = false;
    int FRequests = 0;
    bool FKeepsBuffers = false;
    // Connections of the server that keep their TLS buffers (about 34 KB each).
    static inline std::atomic<int> gKeepingBuffers{0};
    static constexpr int kMaxKeepingBuffers = 256;

    void ReleaseBuffers() {
        if (!FKeepsBuffers) return;
        FKeepsBuffers = false;
        SSL_set_mode(FStream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        gKeepingBuffers.fetch_sub(1, std::memory_order_relaxed);
    }

public:
    static constexpr bool SendFromWorker = false;
    TTlsSession(tcp::socket&& socket, ssl::context& ctx, std::shared_ptr<TServerState> state, std::string ip,
                TConnectionSlot slot)
        : THttp1Session(std::move(state), std::move(ip), std::move(slot), true),
          FStream(std::move(socket), ctx) {}
    ~TTlsSession() {
        if (FKeepsBuffers) gKeepingBuffers.fetch_sub(1, std::memory_order_relaxed);
    }
    TTlsStream& Stream() { return FStream; }
    // From its second request on, a connection keeps its TLS read and write buffers instead of taking
    // new ones for every read and write, while fewer than kMaxKeepingBuffers connections do so.
    void RequestRead() {
        if (++FRequests != 2) return;
        if (gKeepingBuffers.fetch_add(1, std::memory_order_relaxed) >= kMaxKeepingBuffers) {
            gKeepingBuffers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        FKeepsBuffers = true;
        SSL_clear_mode(FStream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
    // A WebSocket lives long and mostly idle: it takes its buffers per read and write again.
    void MoveInto(THttpUpgrade& up) {
        ReleaseBuffers();
        up.Tls.emplace(std::move(FStream));
    }
    void Run() {
        beast::get_lowest_layer(FStream).expires_after(ReadTimeout());
        FStream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return beast::get_lowest_layer(self->FStream).close();
            const unsigned char* proto = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(self->FStream.native_handle(), &proto, &len);
            if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
                beast::get_lowest_layer(self->FStream).expires_never();
                StartHttp2Session(self->FState, std::move(self->FStream), self->FRemoteIP, self->FSlot);
                return;
            }
            self->DoRead();
        });
    }
    void DoClose(bool linger = false) {
        if (FClosed) return;
        FClosed = true;
        beast::get_lowest_layer(FStream).expires_after(std::chrono::seconds(2));
        FStream.async_shutdown([self = shared_from_this(), linger](beast::error_code) {
            ShutOrLinger(beast::get_lowest_layer(self->FStream), linger, self);
        });
    }
};

} // namespace

void StartHttp1Session(tcp::socket&& socket, ssl::context* tls, std::shared_ptr<TServerState> state,
                       std::string remoteIP, TConnectionSlot slot) {
    if (tls)
        std::make_shared<TTlsSession>(std::move(socket), *tls, std::move(state), std::move(remoteIP),
                                      std::move(slot))
            ->Run();
    else
        std::make_shared<TPlainSession>(std::move(socket), std::move(state), std::move(remoteIP),
                                        std::move(slot))
            ->Run();
}

} // namespace vyx::httpd
