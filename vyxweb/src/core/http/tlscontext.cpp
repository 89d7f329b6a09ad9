// The TLS context of the listener: protocol versions, ciphers, certificate and key, client certificates
// and ALPN.

#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/http/httpinternal.h"

namespace vyx::httpd {

namespace {

// Picks the protocol in the server's order, not the client's: the outer loop tries h2 first, the
// inner one walks the client's list of length-prefixed names. With h2 off, the 12 bytes of 2 "h2"
// 8 "http/1.1" are passed at i = 0 and matched at i = 3, where 3 + 1 + 8 just fits inlen. A length
// reaching past the end stops the walk.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
    bool h2 = *static_cast<const bool*>(arg);
    for (const char* want : {"h2", "http/1.1"}) {
        if (!h2 && std::strcmp(want, "h2") == 0) continue;
        size_t wlen = std::strlen(want);
        for (unsigned i = 0; i < inlen;) {
            unsigned l = in[i];
            if (i + 1 + l > inlen) break;
            if (l == wlen && std::memcmp(in + i + 1, want, l) == 0) {
                *out = in + i + 1;
                *outlen = (unsigned char)l;
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + l;
        }
    }
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not described by a stale entry.
std::string OpenSSLError() {
    unsigned long e = ERR_get_error();
    if (!e) return "unbekannter Fehler";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

} // namespace

// Throws on the first setting that cannot be applied, so a caller gets a complete context or none.
// The callback reads http2 at each handshake through the pointer, so the bool must outlive the
// context.
std::unique_ptr<ssl::context> MakeTlsContext(const THTTPServerConfig& c, const bool* http2) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* s = ctx->native_handle();
    SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(s, TLS1_3_VERSION);
    SSL_CTX_set_options(s, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // OpenSSL sets TLS 1.3 suites through a call of their own, so the one configured list is
    // split. "AEAD-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256" puts the first name, translated,
    // into tls13 and the second into tls12. A group left empty keeps the library's defaults.
    std::vector<std::string> tls12, tls13;
    for (auto& raw : SplitString(c.CipherList, ':')) {
        std::string n = Trim(raw);
        if (n.empty()) continue;
        if (n == "AEAD-AES128-GCM-SHA256")
            tls13.push_back("TLS_AES_128_GCM_SHA256");
        else if (n == "AEAD-AES256-GCM-SHA384")
            tls13.push_back("TLS_AES_256_GCM_SHA384");
        else if (n == "AEAD-CHACHA20-POLY1305-SHA256")
            tls13.push_back("TLS_CHACHA20_POLY1305_SHA256");
        else if (StartsStr("TLS_", n))
            tls13.push_back(n);
        else
            tls12.push_back(n);
    }
    if (!tls12.empty() && SSL_CTX_set_cipher_list(s, JoinStrings(tls12, ":").c_str()) != 1)
        throw std::runtime_error("SSL-Cipherliste ungültig: " + OpenSSLError());
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(s, JoinStrings(tls13, ":").c_str()) != 1)
        throw std::runtime_error("SSL-Cipherliste ungültig: " + OpenSSLError());
    if (c.CertFile.empty() || !FileExists(c.CertFile))
        throw std::runtime_error("SSL-Zertifikat nicht gefunden: " + c.CertFile);
    if (SSL_CTX_use_certificate_chain_file(s, c.CertFile.c_str()) != 1)
        throw std::runtime_error("SSL-Zertifikat kann nicht geladen werden: " + OpenSSLError());
    if (c.KeyFile.empty() || !FileExists(c.KeyFile))
        throw std::runtime_error("SSL-Schlüssel nicht gefunden: " + c.KeyFile);
    // Loaded after the certificate, because the key is checked against the one already in the
    // context.
    if (SSL_CTX_use_PrivateKey_file(s, c.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(s) != 1)
        throw std::runtime_error("SSL-Schlüssel kann nicht geladen werden: " + OpenSSLError());
    // OpenSSL needs a session ID context to resume sessions when client certificates are verified.
    // The - 1 leaves out the terminating zero.
    static const unsigned char sidContext[] = "vyxweb";
    SSL_CTX_set_session_id_context(s, sidContext, sizeof sidContext - 1);
    if (!c.RootFile.empty()) {
        if (SSL_CTX_load_verify_locations(s, c.RootFile.c_str(), nullptr) != 1)
            throw std::runtime_error("Root-Zertifikat kann nicht geladen werden: " + OpenSSLError());
        // Loading the trust store does not announce the accepted issuers to clients, so their
        // names are set separately. The context takes ownership of the list, which must not be
        // freed here.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.RootFile.c_str()))
            SSL_CTX_set_client_CA_list(s, names);
        SSL_CTX_set_verify(s, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_verify_depth(s, c.VerifyDepth);
    }
    SSL_CTX_set_alpn_select_cb(s, AlpnSelect, const_cast<bool*>(http2));
    return ctx;
}

} // namespace vyx::httpd
