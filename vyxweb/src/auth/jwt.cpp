/*
 * Signs RSA tokens and checks them with OpenSSL, working on PEM texts and compact token strings. A
 * check runs SplitJwt first, then the digest and algorithm test, and only then loads the key and
 * verifies the bytes as they were sent. Signing takes the same digest lookup and a private key,
 * and joins the encoded parts. Both directions get their keys through process-wide caches guarded
 * by a mutex, so calls from several threads may overlap. A bad token gives false and a reason,
 * while an unusable key raises an exception.
 */
#include "auth/jwt.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>

#include "common/base64.h"

namespace vyx {

namespace {
using TPKey = std::shared_ptr<EVP_PKEY>;

// Keys come from the PEM readers first: a key of OSSL_DECODER verified about a quarter slower.
// Parsed keys by their PEM text; a few keys are in use at once (api, websocket, jwt_external, OIDC).
class TKeyCache {
public:
    // Hands out a shared copy of the pointer, so a caller can go on using its key after Add has
    // emptied the map.
    TPKey Find(const std::string& pem) {
        std::lock_guard<std::mutex> l(FLock);
        auto it = FKeys.find(pem);
        return it == FKeys.end() ? nullptr : it->second;
    }
    void Add(const std::string& pem, TPKey key) {
        std::lock_guard<std::mutex> l(FLock);
        // The whole map is dropped at 32 entries instead of tracking their age; keys still in use
        // are simply parsed again at their next lookup.
        if (FKeys.size() >= 32) FKeys.clear(); // renewed key files leave old entries behind
        FKeys[pem] = std::move(key);
    }

private:
    std::mutex FLock;
    std::map<std::string, TPKey> FKeys;
};

// Public and private keys have separate caches, so a text parsed for one purpose is never returned
// for the other.
TKeyCache& PublicKeys() {
    static TKeyCache cache;
    return cache;
}
TKeyCache& PrivateKeys() {
    static TKeyCache cache;
    return cache;
}

// Takes over the caller's reference; EVP_PKEY_free runs when the last shared copy is gone.
TPKey Wrap(EVP_PKEY* key) {
    return TPKey(key, EVP_PKEY_free);
}

// Fallback for PEM forms the plain readers do not take. The selection says whether a public key or
// a key pair is wanted. The caller owns the returned key; null means that nothing could be
// decoded.
EVP_PKEY* DecodePem(const std::string& pem, int selection) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
    if (!ctx) return nullptr;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    if (OSSL_DECODER_from_data(ctx, &data, &len) != 1) {
        // EVP_PKEY_free accepts null, so this holds whether or not the decoder had already set a
        // key.
        EVP_PKEY_free(key);
        key = nullptr;
        ERR_clear_error();
    }
    OSSL_DECODER_CTX_free(ctx);
    return key;
}

// Compares the base id, so an EC key or a key restricted to RSA-PSS is refused as well: the RS
// algorithms need a plain RSA key.
void RequireRsa(const TPKey& key) {
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error("Der Schlüssel ist kein RSA-Schlüssel");
}

// Tries the cache, then three readings of the text in turn: a "PUBLIC KEY" block, the decoder, and
// a certificate. Each one runs only if those before it gave no key.
TPKey PublicKey(const std::string& pem) {
    if (TPKey k = PublicKeys().Find(pem)) return k;
    EVP_PKEY* raw = nullptr;
    {
        // The memory BIO reads the text in place without copying it, so pem must outlive it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        if (bio) raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    }
    if (!raw) raw = DecodePem(pem, EVP_PKEY_PUBLIC_KEY); // PKCS #1
    if (!raw) {                                          // a certificate names its key
        // A fresh BIO is needed because the first one has already been read through.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        if (bio) {
            std::unique_ptr<X509, decltype(&X509_free)> cert(
                PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
            // X509_get_pubkey returns a reference of its own, so the key stays valid when the
            // certificate is freed at the end of this block.
            if (cert) raw = X509_get_pubkey(cert.get());
        }
    }
    if (!raw) {
        ERR_clear_error();
        throw std::runtime_error("Der öffentliche Schlüssel konnte nicht gelesen werden");
    }
    // Wrapping comes before the RSA test so that the key is freed if the test throws; caching
    // comes after it, so the cache holds RSA keys only.
    TPKey key = Wrap(raw);
    RequireRsa(key);
    PublicKeys().Add(pem, key);
    return key;
}

TPKey PrivateKey(const std::string& pem) {
    if (TPKey k = PrivateKeys().Find(pem)) return k;
    EVP_PKEY* raw = nullptr;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        if (bio) raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
    if (!raw) raw = DecodePem(pem, EVP_PKEY_KEYPAIR);
    if (!raw) throw std::runtime_error("Der private Schlüssel konnte nicht gelesen werden");
    TPKey key = Wrap(raw);
    RequireRsa(key);
    PrivateKeys().Add(pem, key);
    return key;
}

// Digests fetched once: an implicit fetch at every signature costs a few percent of a check.
const EVP_MD* DigestOf(const std::string& alg) {
    // Function statics are initialised once even with several threads. The digests are kept for
    // the life of the process, so callers must not free the returned pointer.
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (alg == "RS256") return sha256;
    if (alg == "RS384") return sha384;
    if (alg == "RS512") return sha512;
    return nullptr;
}

// Strict base64url without padding (the JWS compact form); false for any other character.
bool DecodeBase64UrlPart(std::string_view s, std::string& out) {
    static const auto table = [] {
        std::array<int8_t, 256> t;
        t.fill(-1);
        std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
        return t;
    }();
    // One leftover character carries 6 bits, too few for a byte, so no valid encoding has such a
    // length.
    if (s.size() % 4 == 1) return false;
    out.resize(s.size() * 3 / 4);
    size_t n = 0;
    // Collects 6 bits per character and writes a byte once 8 are there. For "QUI" the values are
    // 16, 20 and 8: after two characters 12 bits give 65 ("A") and 4 remain, after the third 10
    // bits give 66 ("B"). At most 12 bits are ever pending, so older bits shifted out of acc do
    // not matter.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = char((acc >> bits) & 0xFF);
        }
    }
    out.resize(n);
    return true;
}

using TMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
} // namespace

const std::vector<std::string>& RsaJwtAlgorithms() {
    static const std::vector<std::string> algs{"RS256", "RS384", "RS512"};
    return algs;
}

bool SplitJwt(std::string_view token, TJwtParts& parts, std::string& reason) {
    // Cleared first, so a failed split never leaves parts of an earlier token behind.
    parts = TJwtParts();
    size_t first = token.find('.');
    // Without a first dot the search must not go on, because npos + 1 wraps to 0 and would start
    // again at the beginning.
    size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        reason = "Das Token besteht nicht aus drei durch Punkt getrennten Teilen";
        return false;
    }
    std::string_view h = token.substr(0, first), p = token.substr(first + 1, second - first - 1),
                     s = token.substr(second + 1);
    std::string header, payload, signature;
    // An empty signature passes here, since splitting alone does not judge it; VerifyJwt refuses
    // it.
    if (h.empty() || p.empty() || !DecodeBase64UrlPart(h, header) || !DecodeBase64UrlPart(p, payload) ||
        !DecodeBase64UrlPart(s, signature)) {
        reason = "Das Token ist nicht Base64url-kodiert";
        return false;
    }
    // With exceptions switched off a syntax error yields a discarded value, which is_object() then
    // rejects like any other non-object.
    nlohmann::json hj = nlohmann::json::parse(header, nullptr, false);
    if (!hj.is_object()) {
        reason = "Der Kopf des Tokens ist kein JSON-Objekt";
        return false;
    }
    auto alg = hj.find("alg");
    if (alg == hj.end() || !alg->is_string()) {
        reason = "Der Kopf des Tokens nennt keinen Algorithmus";
        return false;
    }
    // The text is kept exactly as received because the signature covers these characters; encoding
    // the decoded parts again could give others. For "a.b.c" it is "a.b".
    parts.SigningInput = std::string(token.substr(0, second));
    parts.Header = std::move(header);
    parts.Payload = std::move(payload);
    parts.Signature = std::move(signature);
    parts.Alg = alg->get<std::string>();
    return true;
}

std::string SignJwt(std::string_view headerJson, std::string_view payloadJson,
                    const std::string& privateKeyPem, const std::string& alg) {
    const EVP_MD* md = DigestOf(alg);
    if (!md) throw std::runtime_error("Der Algorithmus \"" + alg + "\" ist nicht zugelassen");
    TPKey key = PrivateKey(privateKeyPem);
    std::string input = Base64UrlEncode(headerJson) + "." + Base64UrlEncode(payloadJson);
    TMdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        throw std::runtime_error("Das Token konnte nicht signiert werden");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        throw std::runtime_error("Das Token konnte nicht signiert werden");
    sig.resize(len);
    return input + "." + Base64UrlEncode(sig);
}

bool VerifyJwt(std::string_view token, const std::string& publicKeyPem,
               const std::vector<std::string>& allowedAlgs, TJwtParts& parts, std::string& reason) {
    // The parts are filled before the signature is checked, so a caller may rely on them only
    // after a true result.
    if (!SplitJwt(token, parts, reason)) return false;
    const EVP_MD* md = DigestOf(parts.Alg);
    // The name must be known to DigestOf and also be in the caller's list; the token's own header
    // alone never decides which algorithm is used.
    if (!md || std::find(allowedAlgs.begin(), allowedAlgs.end(), parts.Alg) == allowedAlgs.end()) {
        reason = "Der Algorithmus \"" + parts.Alg + "\" ist nicht zugelassen";
        return false;
    }
    // Loaded before the empty signature test, so an unreadable key raises even for an unsigned
    // token.
    TPKey key = PublicKey(publicKeyPem);
    if (parts.Signature.empty()) {
        reason = "Das Token hat keine Signatur";
        return false;
    }
    TMdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
        throw std::runtime_error("Die Signaturprüfung konnte nicht eingerichtet werden");
    int rc = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(parts.Signature.data()), parts.Signature.size(),
        reinterpret_cast<const unsigned char*>(parts.SigningInput.data()), parts.SigningInput.size());
    // Only 1 means a match. 0 and negative results both count as a refusal, and the thread's
    // OpenSSL error queue is emptied so that later calls do not find these errors.
    if (rc != 1) {
        ERR_clear_error();
        reason = "Die Signatur ist ungültig";
        return false;
    }
    return true;
}

std::string JwtWithoutSignature(std::string_view token) {
    size_t dot = token.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(token.substr(0, dot));
}

} // namespace vyx
