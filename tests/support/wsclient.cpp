#include "support/wsclient.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace vyx::test {

struct TWSClient::TImpl {
    int Fd = -1;
    SSL_CTX* Ctx = nullptr;
    SSL* Ssl = nullptr;
    std::string In; // bytes read and not yet used

    // SSL_set_fd leaves the descriptor with its caller, so freeing Ssl does not close it and the
    // close here is the only one.
    ~TImpl() {
        if (Ssl) SSL_free(Ssl);
        if (Ctx) SSL_CTX_free(Ctx);
        if (Fd >= 0) ::close(Fd);
    }

    void WriteAll(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            long n;
            // Both calls may take only part of the data, so the loop moves on by n. MSG_NOSIGNAL
            // turns a write to a closed peer into an error instead of a SIGPIPE that ends the test
            // process.
            if (Ssl)
                n = SSL_write(Ssl, data.data() + off, int(data.size() - off));
            else
                n = ::send(Fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("WebSocket: Schreiben fehlgeschlagen");
            off += size_t(n);
        }
    }

    // Appends what arrives within the time; false on time-out or end of stream.
    bool ReadSome(int timeoutMs) {
        char buf[16384];
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could time out
        // although data is ready.
        if (!(Ssl && SSL_pending(Ssl) > 0)) {
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
        }
        long n = Ssl ? SSL_read(Ssl, buf, sizeof buf) : ::recv(Fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        In.append(buf, size_t(n));
        return true;
    }
};

namespace {
// One byte left over gives two characters and "==": "A" (0x41) becomes v = 0x410000, twice index
// 16, so "QQ==".
std::string Base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Raw deflate of one message without context takeover; the flush's 00 00 FF FF left off.
std::string Deflate(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("WebSocket: zlib");
    // deflateBound plus a reserve for the flush makes the buffer large enough for the single
    // deflate call below.
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (out.size() >= 4) out.resize(out.size() - 4);
    return out;
}

std::string Inflate(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("WebSocket: zlib");
    // The length 4 is needed because the literal begins with NUL bytes; these are the four bytes
    // the sender cut off.
    std::string in = data + std::string("\0\0\xff\xff", 4), out;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    char buf[16384];
    int rc = Z_OK;
    z.avail_out = 0;
    // A full buffer may mean more output is waiting inside zlib although the input is used up,
    // hence the second condition. Starting with avail_out at 0 lets the first pass in.
    while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // Z_BUF_ERROR only says that a further pass found nothing to do, as can happen when the text
    // ends exactly at 16384 bytes.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw std::runtime_error("WebSocket: Nachricht nicht entpackbar");
    return out;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// A throw in here still releases the socket and the TLS objects: FImpl is already built, so its
// destructor runs.
TWSClient::TWSClient(int port, TOptions options) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!options.LocalAddress.empty()) {
        // The port stays 0, so the system picks a free one for the given address.
        sockaddr_in l{};
        l.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.LocalAddress.c_str(), &l.sin_addr) != 1 ||
            ::bind(FImpl->Fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0)
            throw std::runtime_error("WebSocket: Adresse " + options.LocalAddress + " nicht verfügbar");
    }
    if (::connect(FImpl->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("WebSocket: Verbindung fehlgeschlagen");
    int one = 1;
    ::setsockopt(FImpl->Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.Tls) {
        FImpl->Ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(FImpl->Ctx, SSL_VERIFY_NONE, nullptr);
        FImpl->Ssl = SSL_new(FImpl->Ctx);
        SSL_set_fd(FImpl->Ssl, FImpl->Fd);
        if (SSL_connect(FImpl->Ssl) != 1) throw std::runtime_error("WebSocket: TLS fehlgeschlagen");
    }
    // The 16 random bytes become 24 Base64 characters: five groups of three, then one byte with
    // "==".
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    std::string req = "GET " + options.Path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: " +
                      Base64(std::string(reinterpret_cast<char*>(key), sizeof key)) + "\r\n";
    for (auto& [n, v] : options.Headers) req += n + ": " + v + "\r\n";
    req += "\r\n";
    FImpl->WriteAll(req);
    int64_t end = NowMs() + options.TimeoutMs;
    size_t headerEnd;
    while ((headerEnd = FImpl->In.find("\r\n\r\n")) == std::string::npos) {
        if (!FImpl->ReadSome(int(std::max<int64_t>(1, end - NowMs()))))
            throw std::runtime_error("WebSocket: keine Antwort auf den Handshake");
    }
    std::string head = FImpl->In.substr(0, headerEnd);
    // Only the head and its blank line go; a first frame that arrived in the same read stays in In
    // for ReadFrame.
    FImpl->In.erase(0, headerEnd + 4);
    FHandshake = head;
    // Header names have no fixed case, so the search runs on a lower-case copy; the status line is
    // then compared in its original spelling.
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    FDeflate = head.find("sec-websocket-extensions: permessage-deflate") != std::string::npos;
    head = FHandshake;
    if (head.compare(0, 12, "HTTP/1.1 101") != 0)
        throw std::runtime_error("WebSocket: Handshake abgelehnt: " + head.substr(0, head.find("\r\n")));
}

TWSClient::~TWSClient() = default;

// A final text frame starts with 0x81, a compressed one with 0xC1. The length takes the shortest
// form: 200 bytes give FE 00 C8, 70000 give FF and eight bytes ending in 01 11 70.
void TWSClient::SendFrame(int opcode, const std::string& payload, bool fin, bool rsv1) {
    std::string f;
    f += char((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
    size_t n = payload.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n < 65536) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
    }
    unsigned char mask[4];
    RAND_bytes(mask, 4);
    f.append(reinterpret_cast<char*>(mask), 4);
    size_t start = f.size();
    f += payload;
    for (size_t i = 0; i < n; ++i) f[start + i] = char(f[start + i] ^ mask[i % 4]);
    FImpl->WriteAll(f);
}

// Does not look at FDeflate, so a test can also send RSV1 to a server that did not take the
// extension.
void TWSClient::SendCompressed(const std::string& text) {
    SendFrame(0x1, Deflate(text), true, true);
}

void TWSClient::SendRaw(const std::string& bytes) {
    FImpl->WriteAll(bytes);
}

bool TWSClient::ReceiveFrame(int& opcode, std::string& payload, int timeoutMs) {
    return ReadFrame(opcode, payload, timeoutMs);
}

void TWSClient::Send(const std::string& text) {
    SendFrame(0x1, text);
}

void TWSClient::SendBinary(const std::string& data) {
    SendFrame(0x2, data);
}

// Nothing leaves In before the whole frame is there, so after a time-out the next call starts
// again at the same header.
bool TWSClient::ReadFrame(int& opcode, std::string& payload, int timeoutMs, bool* rsv1) {
    int64_t end = NowMs() + timeoutMs;
    auto need = [&](size_t bytes) {
        // The floor of 1 ms keeps the wait from going negative, which poll would take as waiting
        // without end.
        while (FImpl->In.size() < bytes)
            if (!FImpl->ReadSome(int(std::max<int64_t>(1, end - NowMs())))) return false;
        return true;
    };
    if (!need(2)) return false;
    const std::string& in = FImpl->In;
    opcode = in[0] & 0x0F;
    if (rsv1) *rsv1 = (in[0] & 0x40) != 0;
    uint64_t len = in[1] & 0x7F;
    size_t pos = 2;
    if (len == 126) {
        if (!need(4)) return false;
        len = (uint64_t((unsigned char)in[2]) << 8) | (unsigned char)in[3];
        pos = 4;
    } else if (len == 127) {
        if (!need(10)) return false;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | (unsigned char)in[2 + i];
        pos = 10;
    }
    if (!need(pos + len)) return false;
    payload = FImpl->In.substr(pos, len);
    FImpl->In.erase(0, pos + len);
    return true;
}

bool TWSClient::Receive(std::string& text, int timeoutMs) {
    // One deadline covers the whole call, so pings in between do not extend it.
    int64_t end = NowMs() + timeoutMs;
    while (!FClosed) {
        int opcode;
        bool compressed = false;
        std::string payload;
        if (!ReadFrame(opcode, payload, int(std::max<int64_t>(1, end - NowMs())), &compressed)) return false;
        if (opcode == 0x1 || opcode == 0x2) {
            if (compressed && !FDeflate) throw std::runtime_error("WebSocket: RSV1 ohne Deflate");
            FLastCompressed = compressed;
            text = compressed ? Inflate(payload) : std::move(payload);
            return true;
        }
        if (opcode == 0x8) {
            FClosed = true;
            // The payload is optional; without it the code stays 0. The code is big-endian: 03 E8
            // is 1000.
            if (payload.size() >= 2) {
                FCloseCode = ((unsigned char)payload[0] << 8) | (unsigned char)payload[1];
                FCloseReason = payload.substr(2);
            }
            // The server may have closed the connection already, so a failed echo of the code is
            // no error.
            try {
                SendFrame(0x8, payload.substr(0, 2));
            } catch (...) {
            }
            return false;
        }
        if (opcode == 0x9) SendFrame(0xA, payload); // ping
    }
    return false;
}

bool TWSClient::WaitClosed(int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    std::string text;
    while (!FClosed && NowMs() < end) {
        // False without FClosed means a time-out or an end of stream without a close frame.
        if (!Receive(text, int(std::max<int64_t>(1, end - NowMs()))) && !FClosed) return false;
    }
    return FClosed;
}

void TWSClient::Drop() {
    // The descriptor stays open for the destructor; later reads see the end of the stream.
    if (FImpl->Fd >= 0) ::shutdown(FImpl->Fd, SHUT_RDWR);
}

} // namespace vyx::test
