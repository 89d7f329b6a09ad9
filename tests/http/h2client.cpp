/*
 * Runs an HTTP/2 client session over one blocking TLS socket to the loopback address. The
 * constructor connects, negotiates "h2" and creates the nghttp2 session; if a step fails FSession
 * stays null, so callers check Connected() before submitting. The submit methods, Ping and Reset
 * only queue frames, and Send or RunUntil writes them out. RunUntil also feeds received bytes to
 * nghttp2, whose callbacks fill Streams, and ends when a condition over that state holds. There is
 * no locking, so one thread has to make all calls.
 */
#include "h2client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx::test {

// nghttp2 takes plain function pointers, so these are static and get the connection back from the
// user pointer given at session creation. The type is a friend because Send needs the private
// FSsl.
struct TH2Callbacks {
    static TH2Connection& Self(void* p) { return *static_cast<TH2Connection*>(p); }

    // May write less than asked; nghttp2 then calls again with the rest. A failure here makes
    // nghttp2_session_send fail, and with it TH2Connection::Send.
    static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        int n = SSL_write(Self(user).FSsl, data, int(length));
        return n > 0 ? ssize_t(n) : ssize_t(NGHTTP2_ERR_CALLBACK_FAILURE);
    }
    static int Frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        TH2Connection& c = Self(user);
        // An acknowledgement carries no values, and later SETTINGS frames are ignored so that
        // ServerSettings keeps the first ones.
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.GotSettings) {
            c.GotSettings = true;
            for (size_t i = 0; i < frame->settings.niv; ++i)
                c.ServerSettings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
        }
        return 0;
    }
    static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        // Other headers are dropped. A later header block with a status overwrites the earlier
        // one, so after an interim answer the final status remains.
        if (std::string(reinterpret_cast<const char*>(name), namelen) == ":status")
            Self(user).Streams[frame->hd.stream_id].Status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    static int Data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        Self(user).Streams[id].Body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    // Called while sending, not while submitting. With 20000 bytes and a buffer of 16384 it
    // returns 16384, then 3616 together with the EOF flag. An empty body sets EOF at the first
    // call.
    static ssize_t Body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source*, void* user) {
        auto& s = Self(user).Streams[id];
        const size_t n = std::min(length, s.Out.size() - s.OutOffset);
        std::memcpy(buf, s.Out.data() + s.OutOffset, n);
        s.OutOffset += n;
        if (s.OutOffset >= s.Out.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // EOF alone would end the stream; this flag lets the data finish while the stream
            // stays open.
            if (!s.OutEnd) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return ssize_t(n);
    }
    // The entry stays in Streams, so status and body can still be read after the end.
    static int Close(nghttp2_session*, int32_t id, uint32_t error, void* user) {
        auto& s = Self(user).Streams[id];
        s.Closed = true;
        s.ErrorCode = error;
        return 0;
    }
};

TH2Connection::TH2Connection(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The early returns leave cleaning up to the destructor, which frees whatever was already
    // created.
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    FCtx = SSL_CTX_new(TLS_client_method());
    // ALPN names are preceded by their length: one byte 2, then "h2". The terminating zero of the
    // literal is not part of the list, hence sizeof minus 1, which is 3.
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(FCtx, alpn, sizeof alpn - 1);
    FSsl = SSL_new(FCtx);
    SSL_set_fd(FSsl, FFd);
    if (SSL_connect(FSsl) != 1) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(FSsl, &proto, &len);
    // A server that ignores ALPN leaves the length at 0. The name has no terminating zero, so the
    // length is compared first.
    if (len != 2 || std::string(reinterpret_cast<const char*>(proto), 2) != "h2") return;

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &TH2Callbacks::Send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &TH2Callbacks::Frame);
    nghttp2_session_callbacks_set_on_header_callback(cb, &TH2Callbacks::Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &TH2Callbacks::Data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &TH2Callbacks::Close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Header blocks far beyond what a server accepts are the point of this client.
    nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
    // nghttp2 copies the callbacks and options, so both can be deleted right away. It keeps
    // "this", however, so the object must stay at its address.
    nghttp2_session_client_new2(&FSession, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 requires a SETTINGS frame, even an empty one, as the client's first frame.
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, nullptr, 0);
    Send();
}

TH2Connection::~TH2Connection() {
    if (FSession) nghttp2_session_del(FSession);
    if (FSsl) SSL_free(FSsl);
    if (FCtx) SSL_CTX_free(FCtx);
    // SSL_set_fd does not pass ownership of the socket to OpenSSL, so it is closed here.
    if (FFd >= 0) ::close(FFd);
}

int32_t TH2Connection::Submit(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    // Pseudo-headers have to precede all others. The nv entries only point into these strings,
    // which must therefore live until the submit call has copied them.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all)
        nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    int32_t id = nghttp2_submit_request(FSession, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    // Creates the entry at once, with Status 0 and not closed. A negative id is an nghttp2 error
    // and gets none.
    if (id > 0) Streams[id];
    return id;
}

int32_t TH2Connection::SubmitOpen(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all)
        nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // The -1 asks for a new stream. Without the END_STREAM flag the server keeps waiting for a
    // body.
    int32_t id =
        nghttp2_submit_headers(FSession, NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(), nv.size(), nullptr);
    if (id > 0) Streams[id];
    return id;
}

int32_t TH2Connection::SubmitPost(const std::string& path, std::string body, bool end, bool announce) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (announce) all.emplace_back("content-length", std::to_string(body.size()));
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all)
        nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &TH2Callbacks::Body;
    int32_t id = nghttp2_submit_request(FSession, nullptr, nv.data(), nv.size(), &provider, nullptr);
    if (id > 0) {
        // The body is read only at the next Send, so it can be stored after submitting, when the
        // id is known.
        auto& s = Streams[id];
        s.Out = std::move(body);
        s.OutEnd = end;
    }
    return id;
}

void TH2Connection::Ping() {
    nghttp2_submit_ping(FSession, NGHTTP2_FLAG_NONE, nullptr);
}

void TH2Connection::Reset(int32_t id) {
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

bool TH2Connection::Send() {
    return FSession && nghttp2_session_send(FSession) == 0;
}

// Sends before each check, so that replies nghttp2 has queued itself, such as acknowledgements and
// window updates, go out too. A condition that already holds returns without waiting.
bool TH2Connection::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FSession && !PeerClosed) {
        if (!Send()) return false;
        if (done()) return true;
        // Bytes already decrypted inside OpenSSL are invisible to poll, which would wait for the
        // time-out although data is there.
        if (SSL_pending(FSsl) == 0) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
        }
        unsigned char buf[16384];
        int n = SSL_read(FSsl, buf, sizeof buf);
        if (n <= 0) {
            if (SSL_get_error(FSsl, n) == SSL_ERROR_WANT_READ) continue;
            PeerClosed = true;
            // Asked once more, since the condition may be about PeerClosed itself.
            return done();
        }
        if (nghttp2_session_mem_recv(FSession, buf, size_t(n)) < 0) return false;
    }
    return false;
}

bool TH2Connection::Finish(int32_t id, int timeoutMs) {
    // A reset or refused stream counts as ended too; ErrorCode tells the difference. An unknown id
    // gets an empty entry and runs into the time-out.
    return RunUntil([&] { return Streams[id].Closed; }, timeoutMs);
}

} // namespace vyx::test
