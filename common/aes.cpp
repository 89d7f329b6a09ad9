/*
 * Turns text into a Base64 token under a pass phrase and back again. Encryption pads the text,
 * draws a random IV, runs the cipher and puts the IV in front; decryption takes these steps in
 * reverse and checks length and padding on the way. Both directions share one key derivation and
 * one cipher routine, and no state is kept between calls.
 */
#include "common/aes.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdexcept>

#include "common/base64.h"

namespace vyx {

namespace {
struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void KeyOf(std::string_view pass, unsigned char key[32]) {
    SHA256(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), key);
}

std::string Cfb(bool encrypt, const unsigned char key[32], const unsigned char iv[16], std::string_view in) {
    std::unique_ptr<EVP_CIPHER_CTX, TCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("AES: Verschlüsselung konnte nicht initialisiert werden.");
    // Leaves one spare block for the cipher calls; the resize below cuts the buffer to the bytes
    // they report.
    std::string out(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                         reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
        throw std::runtime_error("AES: Verschlüsselung fehlgeschlagen.");
    out.resize(size_t(n1) + size_t(n2));
    return out;
}
} // namespace

std::string AESEncryptString(std::string_view text, std::string_view passphrase) {
    unsigned char key[32], iv[16];
    KeyOf(passphrase, key);
    if (RAND_bytes(iv, sizeof iv) != 1)
        throw std::runtime_error("AES: Kein Zufall für den Initialisierungsvektor.");
    std::string padded(text);
    // The count runs from 1 to 16: 5 bytes get 11 more, while 16 bytes get a whole extra block. So
    // the last byte of padded text is a pad count even for empty text.
    size_t pad = 16 - padded.size() % 16;
    padded.append(pad, char(pad));
    std::string out(reinterpret_cast<char*>(iv), 16);
    out += Cfb(true, key, iv, padded);
    return Base64Encode(out);
}

std::string AESDecryptString(std::string_view text, std::string_view passphrase) {
    auto raw = Base64Decode(text);
    if (!raw) throw std::runtime_error("AES-Entschlüsselung fehlgeschlagen: ungültiges Base64.");
    // The shortest token holds the IV and one padded block, 32 bytes. This check also ensures that
    // plain.back() below has a byte to read.
    if (raw->size() < 32 || raw->size() % 16 != 0)
        throw std::runtime_error("AES-Entschlüsselung fehlgeschlagen: ungültige Länge.");
    unsigned char key[32], iv[16];
    KeyOf(passphrase, key);
    std::copy(raw->begin(), raw->begin() + 16, iv);
    std::string plain = Cfb(false, key, iv, std::string_view(*raw).substr(16));
    unsigned char pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > 16)
        throw std::runtime_error("AES-Entschlüsselung fehlgeschlagen: ungültiges Padding.");
    for (size_t i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad)
            throw std::runtime_error("AES-Entschlüsselung fehlgeschlagen: ungültiges Padding.");
    plain.resize(plain.size() - pad);
    return plain;
}

} // namespace vyx
