// HTTP/2 over TLS with libnghttp2: bytes read from the TLS stream are fed to the session, what it
// produces is written back; every complete request stream runs on the worker pool.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <iterator>
#include <map>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "common/textutil.h"
#include "core/http/httpinternal.h"
#include "core/http/httprequest.h"

namespace vyx::httpd {

namespace {

// What the session keeps for one request stream, from its first header block until nghttp2 reports
// the stream closed. The receive callbacks fill Request, Dispatch moves it out to a handler, and
// Respond stores the answer that ReadBody and SendData then send in frames. Dispatched and
// Responded only ever go from false to true, which keeps a request from being handled or answered
// twice. nghttp2 holds a raw pointer to this object while a body is sent, so its address must not
// change.
struct TH2Stream {
    int32_t Id = 0;
    TRequestInfo Request;
    std::string Method, Path, Authority;
    bool TooLarge = false;
    int64_t Announced = -1; // content-length, when given
    TBodyCharge Body;       // the body in the server's budget of body memory, until handled or reset
    size_t HeaderBytes = 0; // of every header block of the stream
    bool HeadersTooLarge = false;
    bool Responded = false;
    bool Dispatched = false;
    std::shared_ptr<TPreparedResponse> Response;
    int64_t Offset = 0;  // bytes of the body sent
    int64_t Written = 0; // of a text body: bytes put into the write buffer
    // A stream body: the piece read last, how much of it went out, the end, a read on a worker.
    std::string Piece;
    size_t PieceOffset = 0;
    bool PieceEnd = false;
    bool Reading = false;
    std::chrono::steady_clock::time_point Begin = std::chrono::steady_clock::now();
};

// All session state is touched only on the stream's executor. Worker jobs get shared copies of
// what they need and post their result back. Every pending operation holds a shared_ptr to the
// session, which is destroyed once the last of them has finished.
class THttp2Session : public std::enable_shared_from_this<THttp2Session> {
public:
    THttp2Session(std::shared_ptr<TServerState> state, TTlsStream stream, std::string ip,
                  TConnectionSlot slot)
        : FState(std::move(state)), FStream(std::move(stream)), FRemoteIP(std::move(ip)),
          FSlot(std::move(slot)), FIdle(FStream.get_executor()) {
        // A connection that carries every request of its client keeps its TLS buffers instead of
        // taking new ones for each read and write.
        SSL_clear_mode(FStream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    ~THttp2Session() {
        if (FSession) nghttp2_session_del(FSession);
        for (auto& [id, s] : FStreams)
            if (s->Response) ReleaseOnWorkers(*FState, std::move(s->Response->Stream));
    }

    // Needs the session to be owned by a shared_ptr already, since ArmIdle, Read and Flush call
    // shared_from_this; this is why the work is not done in the constructor.
    void Run() {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
        nghttp2_session_callbacks_set_send_data_callback(cb, &SendData);
        // The session copies the callback table, so cb can be deleted right after. The last
        // argument comes back as the user pointer of each callback, and Self turns it into the
        // session again.
        nghttp2_session_server_new(&FSession, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MaxStreams},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MaxRequestHeaderBytes}};
        nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // The setting above covers single streams only, so the connection's window (stream 0) has
        // to be raised on its own: 1 << 20 gives each stream 1048576 bytes, 4 << 20 gives all of
        // them together 4194304.
        nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, 4 << 20);
        ArmIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(FState->Config.ReadTimeoutMs));
        Read();
        Flush();
    }

private:
    // Open streams, and requests in the worker pool (also of streams the client reset meanwhile).
    static constexpr uint32_t MaxStreams = 100;

    std::shared_ptr<TServerState> FState;
    TTlsStream FStream;
    std::string FRemoteIP;
    TConnectionSlot FSlot;
    // Built from FStream's executor, so it must stay declared after FStream: members are
    // initialised in the order of their declaration.
    net::steady_timer FIdle;
    nghttp2_session* FSession = nullptr;
    // Held by unique_ptr so that a stream can be handed to nghttp2 as a raw pointer. A TH2Stream
    // reference is good only until OnStreamClose erases the entry, so work that finishes later
    // keeps the id and calls Find again.
    std::map<int32_t, std::unique_ptr<TH2Stream>> FStreams;
    char FReadBuf[16384];
    // Belongs to the pending async_write while FWriting is set. Only Flush, and SendData called
    // from within it, may change it, and Flush returns at once during a write.
    std::string FWriteBuf;
    // what one write takes at most before the next is begun
    static constexpr size_t kWriteBufBytes = 65536;
    bool FWriting = false;
    bool FClosed = false;
    // Counts handlers and reads of stream bodies alike. While it is above zero the connection is
    // not closed as quiet, and at MaxStreams new streams are refused.
    int FRunning = 0; // requests in the worker pool
    std::chrono::steady_clock::time_point FLastRead = std::chrono::steady_clock::now();
    // The last time a stream began or ended (frames such as PING alone keep no connection open).
    std::chrono::steady_clock::time_point FLastStream = std::chrono::steady_clock::now();

    static THttp2Session& Self(void* p) { return *static_cast<THttp2Session*>(p); }

    TH2Stream* Find(int32_t id) {
        auto it = FStreams.find(id);
        return it == FStreams.end() ? nullptr : it->second.get();
    }

    // One timer for the connection's time-outs: quiet for the read time-out while nothing runs (or
    // without streams, whatever else arrives), and requests past their deadline.
    void ArmIdle(std::chrono::steady_clock::time_point at) {
        FIdle.expires_at(at);
        FIdle.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->FClosed) self->OnIdleTimer();
        });
    }

    void OnIdleTimer() {
        using clock = std::chrono::steady_clock;
        auto now = clock::now();
        const auto timeout = std::chrono::milliseconds(FState->Config.ReadTimeoutMs);
        auto next = now + timeout;
        if (FRunning == 0) {
            auto quiet = FLastRead + timeout;
            // Without streams the earlier of the two times counts. With a time-out of 30 s, a last
            // PING at 50 s and a last stream ended at 20 s, quiet is min(80, 50) = 50 s, so the
            // PING gains the connection nothing.
            if (FStreams.empty()) quiet = std::min(quiet, FLastStream + timeout);
            if (now >= quiet) {
                nghttp2_session_terminate_session(FSession, NGHTTP2_NO_ERROR);
                Flush();
                Close();
                return;
            }
            next = std::min(next, quiet);
        }
        bool reset = false;
        for (auto& [id, s] : FStreams) {
            // Only requests still being received have a deadline here. A running handler or an
            // answer on its way is not cut off by this loop.
            if (s->Dispatched || s->Responded) continue;
            auto deadline = RequestDeadline(FState->Config, s->Begin, s->Request.Body.size());
            if (now < deadline) {
                next = std::min(next, deadline);
                continue;
            }
            nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            // Keeps the next timer run from resetting the stream again and a late Dispatch or
            // Respond from acting on it.
            s->Responded = true;
            reset = true;
        }
        // Must stay behind the loop: sending the RST_STREAM makes nghttp2 call OnStreamClose,
        // which erases from FStreams and would invalidate the iterator.
        if (reset) Flush();
        // At least 10 ms ahead, so that a deadline just about to pass does not make the timer fire
        // in a tight loop.
        ArmIdle(std::max(next, now + std::chrono::milliseconds(10)));
    }

    // One read is pending at a time, as they all share FReadBuf; the next begins only after
    // nghttp2 has consumed the bytes. Once a read fails or the session is closed no further one is
    // started.
    void Read() {
        if (FClosed) return;
        FStream.async_read_some(net::buffer(FReadBuf), [self = shared_from_this()](beast::error_code ec,
                                                                                   std::size_t n) {
            if (ec) return self->Close();
            self->FLastRead = std::chrono::steady_clock::now();
            // Runs the On... callbacks before it returns. They only queue frames, so the Flush
            // below is what sends the answers made in them.
            ssize_t rv =
                nghttp2_session_mem_recv(self->FSession, reinterpret_cast<const uint8_t*>(self->FReadBuf), n);
            if (rv < 0) return self->Close();
            self->Flush();
            if (self->FState->Stopping) {
                nghttp2_session_terminate_session(self->FSession, NGHTTP2_NO_ERROR);
                self->Flush();
            }
            self->Read();
        });
    }

    // Collects frames until the buffer is full or nghttp2 has nothing more, then writes them in
    // one go. The write's completion calls Flush again, so whatever is queued during a write goes
    // out without further calls. Whoever submits something to the session outside a receive
    // callback has to call Flush afterwards.
    void Flush() {
        if (FWriting || FClosed) return;
        FWriteBuf.clear();
        // Checked before a frame is added, not after, so the buffer can end above the limit: at
        // 65535 bytes one more frame is still taken.
        while (FWriteBuf.size() < kWriteBufBytes) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(FSession, &data);
            if (n < 0) return Close();
            if (n == 0) break;
            // Copied at once, because the memory behind data is valid only until the next
            // nghttp2_session_mem_send. Text bodies do not come this way; SendData appends them to
            // the same buffer during the call, which keeps the frames in order.
            FWriteBuf.append(reinterpret_cast<const char*>(data), size_t(n));
        }
        if (FWriteBuf.empty()) {
            // With nothing left to read or write the session is over, for example after a GOAWAY
            // once the last stream has ended.
            if (!nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession)) Close();
            return;
        }
        FWriting = true;
        beast::get_lowest_layer(FStream).expires_after(
            std::chrono::milliseconds(FState->Config.WriteTimeoutMs));
        net::async_write(FStream, net::buffer(FWriteBuf),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // Lifts the write's deadline, so that it does not carry over to
                             // operations begun later. Quiet connections are the business of
                             // FIdle.
                             beast::get_lowest_layer(self->FStream).expires_never();
                             self->FWriting = false;
                             if (ec) return self->Close();
                             self->Flush();
                         });
    }

    // May be called repeatedly; only the first call acts. Pending operations then complete with an
    // error and their handlers let go of the session, so the object outlives this call until the
    // last of them has run.
    void Close() {
        if (FClosed) return;
        FClosed = true;
        FIdle.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(FStream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(FStream).close();
    }

    // Queues the answer without sending it. A second answer for the same stream is dropped, so a
    // handler's late result cannot follow a refusal.
    void Respond(TH2Stream& s, std::shared_ptr<TPreparedResponse> p) {
        if (s.Responded) return;
        s.Responded = true;
        s.Response = std::move(p);
        TPreparedResponse& r = *s.Response;
        std::vector<std::pair<std::string, std::string>> lines;
        lines.reserve(r.Headers.size() + 2);
        lines.emplace_back(":status", std::to_string(r.Status));
        for (auto& [name, value] : r.Headers) {
            // HTTP/2 requires lower-case field names and forbids the connection-specific fields
            // skipped here. content-length is skipped as well because it is written anew from
            // r.Size, so it cannot appear twice.
            std::string n = LowerCase(name);
            if (n == "connection" || n == "proxy-connection" || n == "keep-alive" ||
                n == "transfer-encoding" || n == "upgrade" || n == "content-length")
                continue;
            lines.emplace_back(n, value);
        }
        if (r.LengthHeader) lines.emplace_back("content-length", std::to_string(r.Size));
        // Holds pointers into the strings of lines, so it is filled only when lines no longer
        // grows. nghttp2 copies names and values on submit, and both vectors may then go.
        std::vector<nghttp2_nv> nv;
        nv.reserve(lines.size());
        for (auto& [n, v] : lines)
            nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider;
        provider.source.ptr = &s;
        provider.read_callback = &ReadBody;
        // Without a provider the header block itself ends the stream.
        nghttp2_submit_response(FSession, s.Id, nv.data(), nv.size(), r.HasBody ? &provider : nullptr);
    }

    // The next piece of a stream body, read on a worker; DATA frames resume when it is there.
    void ReadStreamPiece(TH2Stream& s) {
        s.Reading = true;
        ++FRunning;
        auto self = shared_from_this();
        // The worker's own reference, as the client may reset the stream and have its TH2Stream
        // erased while the read runs.
        std::shared_ptr<TResponseStream> body = s.Response->Stream;
        const int32_t id = s.Id;
        bool posted = FState->Workers->Post(
            [self, body, id] {
                auto data = std::make_shared<std::string>();
                bool end = false;
                bool ok = ReadStreamChunk(*body, *data, end);
                net::post(self->FStream.get_executor(), [self, body, id, data, ok, end] {
                    --self->FRunning;
                    TH2Stream* st = self->FClosed ? nullptr : self->Find(id);
                    // The stream or the connection ended during the read, so nobody is left to
                    // take the piece and only the body has to be let go.
                    if (!st) return ReleaseOnWorkers(*self->FState, body);
                    st->Reading = false;
                    if (!ok) {
                        nghttp2_submit_rst_stream(self->FSession, NGHTTP2_FLAG_NONE, id,
                                                  NGHTTP2_INTERNAL_ERROR);
                    } else {
                        st->Piece = std::move(*data);
                        st->PieceOffset = 0;
                        st->PieceEnd = end;
                        nghttp2_session_resume_data(self->FSession, id);
                    }
                    self->Flush();
                });
            },
            tLoopIndex);
        if (!posted) {
            --FRunning;
            s.Reading = false;
            // Called from ReadBody, thus inside Flush's loop, so the reset is queued for that loop
            // or the next Flush to send.
            nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    // Called by nghttp2 when it can send body bytes, with length as the most it takes. Stream
    // bodies come from Piece, files are read straight into buf, and for text only the count is
    // returned while SendData adds the bytes.
    static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
        TH2Stream& s = *static_cast<TH2Stream*>(source->ptr);
        TPreparedResponse& r = *s.Response;
        if (r.Stream) {
            // With a piece of 20000 bytes and a length of 16384, the calls return 16384 and 3616
            // bytes; the third finds the piece used up and has the next one read, unless PieceEnd
            // was set.
            if (s.PieceOffset < s.Piece.size()) {
                size_t n = std::min(length, s.Piece.size() - s.PieceOffset);
                // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes of a body, no text
                std::memcpy(buf, s.Piece.data() + s.PieceOffset, n);
                s.PieceOffset += n;
                if (s.PieceOffset >= s.Piece.size() && s.PieceEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return ssize_t(n);
            }
            if (s.PieceEnd) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            if (!s.Reading) Self(user).ReadStreamPiece(s);
            // Takes the stream out of sending until nghttp2_session_resume_data is called; other
            // streams go on meanwhile.
            return NGHTTP2_ERR_DEFERRED;
        }
        size_t left = size_t(r.Size - s.Offset);
        size_t n = std::min(length, left);
        if (r.File) {
            ssize_t got = n ? ::pread(r.File->Get(), buf, n, s.Offset) : 0;
            // No bytes before r.Size is reached means the file became shorter than announced. This
            // error resets the one stream and leaves the connection open.
            if (got < 0 || (n && got == 0)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            n = size_t(got);
        } else {
            // a text body goes from the answer into the write buffer at once (SendData)
            *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        }
        // Runs ahead of Written, as it advances when a frame is planned and Written when its bytes
        // are in the buffer. For a text of 40000 bytes in frames of 16384, both end at 40000 after
        // a last frame of 7232.
        s.Offset += int64_t(n);
        if (s.Offset >= r.Size) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    // A DATA frame of a text body: frame header, padding length, the body's next bytes, padding.
    static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user) {
        std::string& out = Self(user).FWriteBuf;
        // Makes nghttp2_session_mem_send return 0 and keep the frame. Flush then writes the full
        // buffer, and the frame is offered here again after that.
        if (out.size() >= kWriteBufBytes) return NGHTTP2_ERR_WOULDBLOCK; // again after the write
        TH2Stream& s = *static_cast<TH2Stream*>(source->ptr);
        const std::string_view text = s.Response->Body();
        if (s.Written < 0 || size_t(s.Written) + length > text.size()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        // padlen includes the length byte itself: 5 gives a byte of value 4 followed by 4 zero
        // bytes.
        const size_t pad = frame->data.padlen;
        out.append(reinterpret_cast<const char*>(framehd), 9);
        if (pad > 0) out.push_back(char(pad - 1));
        out.append(text.substr(size_t(s.Written), length));
        if (pad > 1) out.append(pad - 1, '\0');
        s.Written += int64_t(length);
        return 0;
    }

    // Turns the received stream into a request and runs it inline, refuses it as busy, or posts it
    // to a worker. It is called from OnFrame, so inline and busy answers are sent by the Flush
    // that follows in Read.
    void Dispatch(TH2Stream& s) {
        if (s.Dispatched || s.Responded) return;
        s.Dispatched = true;
        TRequestInfo& r = s.Request;
        r.Command = s.Method;
        SetRequestTarget(r, s.Path);
        if (!s.Authority.empty() && !r.Headers.Has("Host")) r.Headers.Add("Host", s.Authority);
        r.RemoteIP = ClientAddress(FState->Config, FRemoteIP, r.Headers);
        r.Secure = true;
        r.HTTPMajor = 2;
        CompleteRequest(r);
        // Leaves s.Request moved-from; from here on the stream only waits for its answer.
        auto request = std::make_shared<TRequestInfo>(std::move(r));
        // held by the request until its handler is done (also when the client resets the stream)
        auto charge = std::make_shared<TBodyCharge>(std::move(s.Body));
        int32_t id = s.Id;
        if (FState->Config.RunInline && FState->Config.RunInline(*request)) {
            Respond(s, RunHandler(*FState, *request));
            return;
        }
        if (WorkersFull(*FState)) return Respond(s, RunBusy(*FState, *request));
        ++FRunning;
        auto self = shared_from_this();
        FState->Workers->Post(
            [self, request, charge, id] {
                auto prepared = RunHandler(*self->FState, *request);
                // The memory is freed before its charge is given back, so the budget never counts
                // as free what is still in use.
                request->Body.clear();
                request->Body.shrink_to_fit();
                charge->Release();
                net::post(self->FStream.get_executor(), [self, prepared, id] {
                    --self->FRunning;
                    if (self->FClosed) return;
                    if (TH2Stream* st = self->Find(id)) self->Respond(*st, prepared);
                    self->Flush();
                });
            },
            tLoopIndex);
    }

    static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        // Trailers arrive as HEADERS of another category and must not replace the stream's entry.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        // The client's limit on open streams is not enough: a reset frees its place there while
        // the handler still runs. A refused stream gets no entry, so the other callbacks find
        // nothing for its id and ignore it.
        if (Self(user).FRunning >= int(MaxStreams)) {
            // The client may try again later; the stream's fields are decoded and dropped.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto s = std::make_unique<TH2Stream>();
        s->Id = frame->hd.stream_id;
        s->Request.Headers.Items.reserve(16);
        s->Body = TBodyCharge(*Self(user).FState);
        Self(user).FLastStream = s->Begin;
        Self(user).FStreams[s->Id] = std::move(s);
        return 0;
    }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        TH2Stream* s = Self(user).Find(frame->hd.stream_id);
        if (!s || s->HeadersTooLarge) return 0;
        // HTTP/2 counts 32 bytes on top of each field for the header list size, so ":method" with
        // "GET" takes 7 + 3 + 32 = 42.
        s->HeaderBytes += namelen + valuelen + 32;
        if (s->HeaderBytes > MaxRequestHeaderBytes) {
            // Answered 431 at the block's end; nothing more of it is kept.
            s->HeadersTooLarge = true;
            s->Request.Headers = TNameValueList();
            return 0;
        }
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method")
            s->Method = v;
        else if (n == ":path")
            s->Path = v;
        else if (n == ":authority")
            s->Authority = v;
        else if (!n.empty() && n[0] == ':')
            return 0;
        else {
            if (n == "content-length") {
                auto len = TryStrToInt64(v);
                // Only noted here; OnFrame answers once the header block is complete.
                if (len && *len > Self(user).FState->Config.MaxBodyBytes) s->TooLarge = true;
                if (len && *len >= 0) s->Announced = *len;
            }
            s->Request.Headers.Add(n, v);
        }
        return 0;
    }

    static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        THttp2Session& self = Self(user);
        TH2Stream* s = self.Find(id);
        if (!s || s->TooLarge || s->Responded) return 0;
        // Tested before the chunk is kept: with a limit of 1000 and 900 bytes held, a chunk of 200
        // is answered with 413. This also covers bodies sent without a content-length.
        if (int64_t(s->Request.Body.size() + len) > self.FState->Config.MaxBodyBytes) {
            s->TooLarge = true;
            s->Request.Body.clear();
            s->Body.Release();
            self.Respond(*s, PlainStatus(413));
            return 0;
        }
        // Charge is given the total the body will have, not the size of the chunk.
        if (!s->Body.Charge(s->Request.Body.size() + len)) {
            self.RefuseBody(*s);
            return 0;
        }
        s->Request.Body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    void RefuseBody(TH2Stream& s) {
        s.Request.Body.clear();
        s.Request.Body.shrink_to_fit();
        s.Body.Release();
        TRequestInfo request;
        request.Command = s.Method;
        Respond(s, RefuseBodyBudget(request, FRemoteIP));
    }

    // Runs after OnHeader or OnData have seen all of the frame's content. The refusals come before
    // the END_STREAM test, so an oversized request never reaches a handler, even when its headers
    // end the stream.
    static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        THttp2Session& self = Self(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        TH2Stream* s = self.Find(frame->hd.stream_id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && s->HeadersTooLarge) {
            self.Respond(*s, PlainStatus(431));
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && s->TooLarge) {
            // Refused before the body is read.
            self.Respond(*s, PlainStatus(413));
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && s->Announced > 0 &&
            !s->Body.Charge(uint64_t(s->Announced))) {
            // Refused before the body is read, as the announced length does not fit.
            self.RefuseBody(*s);
            return 0;
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->TooLarge) self.Dispatch(*s);
        return 0;
    }

    // Runs inside nghttp2's receive or send calls, for finished and reset streams alike. The body
    // stream is handed to the workers before the entry is erased; a handler still running is not
    // stopped, and its result is dropped when Find returns null.
    static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        Self(user).FLastStream = std::chrono::steady_clock::now();
        if (TH2Stream* s = Self(user).Find(id))
            if (s->Response) ReleaseOnWorkers(*Self(user).FState, std::move(s->Response->Stream));
        Self(user).FStreams.erase(id);
        return 0;
    }
};

} // namespace

// Expects a stream whose TLS handshake is done, as Run starts reading at once. The shared_ptr made
// here is temporary; the operations begun by Run keep the session alive.
void StartHttp2Session(std::shared_ptr<TServerState> state, TTlsStream stream, std::string remoteIP,
                       TConnectionSlot slot) {
    std::make_shared<THttp2Session>(std::move(state), std::move(stream), std::move(remoteIP), std::move(slot))
        ->Run();
}

} // namespace vyx::httpd
