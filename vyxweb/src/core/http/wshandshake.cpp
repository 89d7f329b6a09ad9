/*
 * Answers a WebSocket upgrade request and supplies the close codes and reasons the connection uses
 * later. HandshakeAnswer tests the request step by step and returns the whole response as text: a
 * refusal at the first failed test, otherwise a 101 with the accept key and, if NegotiateDeflate
 * finds a usable offer, the compression parameters. The window settled on comes back in
 * deflateBits, where 0 means uncompressed messages. Nothing here keeps state between calls.
 */
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/textutil.h"
#include "core/http/wsinternal.h"

namespace vyx::ws {

namespace beast = boost::beast;

namespace {

std::string Base64(const unsigned char* data, size_t n) {
    // Four characters for every three bytes begun: the 20 bytes of a SHA-1 digest give 28.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(size_t(len));
    return out;
}

std::string AcceptKey(beast::string_view key) {
    // The key is hashed as the header's text, not decoded first; the GUID appended is the one RFC
    // 6455 fixes for all servers.
    const std::string s = std::string(key.data(), key.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    return Base64(digest, sizeof digest);
}

beast::string_view Unquoted(beast::string_view v) {
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// Window bits as a parameter value: 8 to 15, else -1.
int WindowBits(beast::string_view v) {
    v = Unquoted(v);
    // Two digits keep n at 99 or less. A quoted "12" gives 12, while "16" and "010" both give -1.
    if (v.empty() || v.size() > 2) return -1;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n >= 8 && n <= 15 ? n : -1;
}

// The first permessage-deflate offer the server can take, answered without context takeover on
// either side; `bits` gets the server's window. Empty when there is none.
std::string NegotiateDeflate(const http::request<http::string_body>& req, int& bits) {
    bits = 0;
    // The header may occur several times, and each may list several offers; they are tried in the
    // order the client sent them.
    for (auto range = req.equal_range(http::field::sec_websocket_extensions); range.first != range.second;
         ++range.first) {
        for (auto const& ext : http::ext_list{range.first->value()}) {
            if (!beast::iequals(ext.first, "permessage-deflate")) continue;
            bool ok = true, seenServerBits = false, seenClientBits = false, seenServerNct = false,
                 seenClientNct = false;
            int serverBits = TWSConnection::kDeflateServerWindowBits, clientBits = -1;
            for (auto const& param : ext.second) {
                if (beast::iequals(param.first, "server_max_window_bits")) {
                    const int b = WindowBits(param.second);
                    // zlib writes no raw stream with a window of 256 bytes
                    ok = ok && !seenServerBits && b >= 9;
                    seenServerBits = true;
                    // An invalid b of -1 can land here, but ok is false by then and the value is
                    // not used.
                    serverBits = std::min(serverBits, b);
                } else if (beast::iequals(param.first, "client_max_window_bits")) {
                    // Without a value the client only says that it understands the parameter,
                    // which counts as the full 15.
                    const int b = param.second.empty() ? 15 : WindowBits(param.second);
                    ok = ok && !seenClientBits && b > 0;
                    seenClientBits = true;
                    clientBits = std::min(b, TWSConnection::kDeflateWindowBits);
                } else if (beast::iequals(param.first, "server_no_context_takeover")) {
                    ok = ok && !seenServerNct && param.second.empty();
                    seenServerNct = true;
                } else if (beast::iequals(param.first, "client_no_context_takeover")) {
                    ok = ok && !seenClientNct && param.second.empty();
                    seenClientNct = true;
                } else {
                    ok = false;
                }
            }
            // An unsuitable offer rules out only itself; the client may have sent a simpler one
            // after it.
            if (!ok) continue;
            bits = serverBits;
            std::string answer = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
            if (seenServerBits || serverBits < 15)
                answer += "; server_max_window_bits=" + std::to_string(serverBits);
            // Named only when the client offered the parameter, since otherwise it has not said
            // that it understands it.
            if (seenClientBits) answer += "; client_max_window_bits=" + std::to_string(clientBits);
            return answer;
        }
    }
    return {};
}

std::string HandshakeRefusal(unsigned version, int status, const char* reason, const char* text) {
    std::string v = version == 10 ? "1.0" : "1.1";
    std::string body = std::string(text) + "\n";
    std::string head = "HTTP/" + v + " " + std::to_string(status) + " " + reason + "\r\nServer: VYXweb\r\n";
    if (status == 426) head += "Sec-WebSocket-Version: 13\r\n";
    return head + "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The close codes a peer may send (1000 to 4999 without the reserved ones).
bool PeerCloseCodeKnown(unsigned code) {
    if (code < 1000 || code >= 5000) return false;
    if (code >= 1004 && code <= 1006) return false;
    // So 1013 and 3000 pass, while 1014 to 2999 do not.
    return code < 1014 || code >= 3000;
}

} // namespace

std::string HandshakeAnswer(const http::request<http::string_body>& req, bool& ok, int& deflateBits) {
    ok = false;
    deflateBits = 0;
    const unsigned version = req.version();
    auto refuse = [&](const char* text) { return HandshakeRefusal(version, 400, "Bad Request", text); };
    if (version != 11) return refuse("WebSocket braucht HTTP/1.1");
    if (req.method() != http::verb::get) return refuse("WebSocket braucht GET");
    if (req.find(http::field::host) == req.end()) return refuse("Host fehlt");
    auto conn = req.find(http::field::connection);
    // The token is looked for in a list and without regard to case, so "keep-alive, Upgrade"
    // passes.
    if (conn == req.end() || !http::token_list{conn->value()}.exists("upgrade"))
        return refuse("Connection: upgrade fehlt");
    auto up = req.find(http::field::upgrade);
    if (up == req.end() || !http::token_list{up->value()}.exists("websocket"))
        return refuse("Upgrade: websocket fehlt");
    auto key = req.find(http::field::sec_websocket_key);
    // A key is 16 bytes in Base64, which makes 24 characters; a longer one is refused before it is
    // hashed.
    if (key == req.end() || key->value().empty() || key->value().size() > 24)
        return refuse("Sec-WebSocket-Key fehlt oder ist ungültig");
    auto ver = req.find(http::field::sec_websocket_version);
    if (ver == req.end()) return refuse("Sec-WebSocket-Version fehlt");
    if (ver->value() != "13")
        return HandshakeRefusal(version, 426, "Upgrade Required", "Nur Sec-WebSocket-Version 13");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         AcceptKey(key->value()) + "\r\n";
    const std::string ext = NegotiateDeflate(req, deflateBits);
    if (!ext.empty()) answer += "Sec-WebSocket-Extensions: " + ext + "\r\n";
    // Set last, so that every early return leaves it false; the session then sends the refusal and
    // tears the connection down.
    ok = true;
    return answer + "Server: VYXweb\r\n\r\n";
}

std::string CloseReasonText(const std::string& reason) {
    if (reason.size() <= 123) return reason;
    // A control frame holds 125 bytes, two of them the code. reason[123] is the first byte cut
    // off, and while it continues a character the cut moves back: a three-byte character at 122 to
    // 124 gives n = 122 and is dropped whole.
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

unsigned CloseAnswer(const std::string& payload) {
    if (payload.empty()) return 1000;
    if (payload.size() < 2) return 1002;
    // The code comes high byte first: 0x03 0xE8 is 1000. The casts keep bytes from 0x80 up from
    // turning negative.
    const unsigned code =
        (unsigned(static_cast<unsigned char>(payload[0])) << 8) | static_cast<unsigned char>(payload[1]);
    if (!PeerCloseCodeKnown(code)) return 1002;
    if (!IsValidUtf8(std::string_view(payload).substr(2))) return 1007;
    return code;
}

} // namespace vyx::ws
