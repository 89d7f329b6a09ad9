/*
 * Creates RSA key files, self-signed certificates and random values with OpenSSL. Key material is
 * built completely in memory first; only then does OpenForWrite replace the files, so a failed
 * generation leaves existing ones untouched. Failed checks go through Fail, which raises, and the
 * unique_ptr deleters free what was built up to that point. The secrets and GUIDs draw on
 * RandomBytes, which raises when it cannot deliver.
 */
#include "core/crypto.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"

namespace vyx {

namespace {
struct TBioFree {
    // Also closes the file, because OpenForWrite hands the stream over with BIO_CLOSE.
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct TPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct TX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct TBnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

[[noreturn]] void Fail(const std::string& msg) {
    throw std::runtime_error(msg);
}

TBio OpenForWrite(const std::string& path, unsigned mode) {
    // O_EXCL below fails on an existing path, so the old file has to go first. The mode then
    // belongs to a new file and is not inherited from the old one.
    DeleteFileIfExists(path);
    // Created with its final mode, so a private key is never readable by others, not even briefly.
    TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    FILE* f = fd ? ::fdopen(fd.Get(), "wb") : nullptr;
    if (!f) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "Die Datei \"%s\" konnte nicht erstellt werden.", path.c_str());
        Fail(buf);
    }
    // Without the release the descriptor would be closed twice, once by the guard and once by the
    // stream.
    const int raw = fd.Release(); // the stream owns it now
    fchmod(raw, mode);            // the umask may have narrowed the public key's mode
    return TBio(BIO_new_fp(f, BIO_CLOSE));
}

std::string KeyFolder(const std::string& folder) {
    // An empty folder means the folder of the executable, not the current directory.
    std::string f = folder.empty() ? ExtractFileDir(ExecutablePath()) : SlashPath(folder);
    return IncludeTrailingSlash(f);
}
} // namespace

std::string RSAKeyFileName(const std::string& folder, const std::string& prefix, const std::string& kind) {
    // Prefix "web" and kind "private" give "web_private.pem"; an empty prefix gives "private.pem".
    return KeyFolder(folder) + (prefix.empty() ? kind + ".pem" : prefix + "_" + kind + ".pem");
}

void GenerateRSAKeyPair(const std::string& folder, const std::string& prefix, int bits) {
    std::unique_ptr<BIGNUM, TBnFree> e(BN_new());
    if (!e) Fail("BIGNUM konnte nicht erzeugt werden.");
    // RSA_F4 is 65537, the usual public exponent.
    if (BN_set_word(e.get(), RSA_F4) != 1) Fail("Fehler beim Setzen des öffentlichen Exponenten.");
    std::unique_ptr<EVP_PKEY_CTX, TCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    // The order matters: init, then size and exponent, then generation. The chain stops at the
    // first failure, and raw gets an owner only after success.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        Fail("Fehler bei der Schlüsselerzeugung.");
    std::unique_ptr<EVP_PKEY, TPkeyFree> key(raw);
    {
        // The block closes the private key file before the public one is opened. This call writes
        // the traditional RSA form ("BEGIN RSA PRIVATE KEY"), unlike the certificate key below, so
        // a reader must accept that header.
        TBio bio = OpenForWrite(RSAKeyFileName(folder, prefix, "private"), 0600);
        if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1)
            Fail("Fehler beim Schreiben des privaten Schlüssels.");
    }
    {
        TBio bio = OpenForWrite(RSAKeyFileName(folder, prefix, "public"), 0644);
        if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
            Fail("Fehler beim Schreiben des öffentlichen Schlüssels.");
    }
}

void DeleteRSAKeyPair(const std::string& folder, const std::string& prefix) {
    // Finds the files only with the same folder and prefix that were used to create them.
    DeleteFileIfExists(RSAKeyFileName(folder, prefix, "private"));
    DeleteFileIfExists(RSAKeyFileName(folder, prefix, "public"));
}

// Builds a P-256 key and a certificate that names itself as issuer and is signed with that same
// key. Both files are written only after signing has worked, the key first.
void CreateSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::string& commonName, const std::string& altNames, int days) {
    std::unique_ptr<EVP_PKEY_CTX, TCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0 ||
        EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0)
        Fail("EC-Schluessel (P-256) konnte nicht angelegt werden.");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) Fail("EC-Schluesselerzeugung fehlgeschlagen.");
    std::unique_ptr<EVP_PKEY, TPkeyFree> key(raw);
    if (!key) Fail("EVP_PKEY konnte nicht erzeugt werden.");
    std::unique_ptr<X509, TX509Free> x(X509_new());
    if (!x) Fail("X.509-Struktur konnte nicht erzeugt werden.");
    // The field counts from zero: 2 means X.509 v3, which the alternative names extension
    // requires.
    X509_set_version(x.get(), 2);
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) Fail("Zufallszahl fuer Seriennummer nicht verfuegbar.");
    // Clears the top bit, for example 0xF3 becomes 0x73. With it set, the encoding would need an
    // extra leading zero byte to keep the number positive.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, TBnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Counted in seconds from now: 365 days are 31536000.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), long(days) * 86400L);
    if (X509_set_pubkey(x.get(), key.get()) != 1) Fail("Public-Key konnte nicht gesetzt werden.");
    // Points into the certificate, which keeps ownership: entries added here change it directly,
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                   0) != 1)
        Fail("CN konnte nicht gesetzt werden.");
    // Copies the subject, so it has to follow the CN entry; set earlier, the issuer would lack the
    // CN and differ from the subject.
    if (X509_set_issuer_name(x.get(), name) != 1) Fail("Issuer konnte nicht gesetzt werden.");
    if (!altNames.empty()) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
        // Expects OpenSSL's own notation with a type before each name, such as "DNS:localhost"; a
        // bare host name fails here.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
        if (!ext) Fail("SAN-Extension konnte nicht erzeugt werden.");
        int ok = X509_add_ext(x.get(), ext, -1);
        // The certificate holds its own copy, so this one is freed before the result is checked,
        // on success and failure alike.
        X509_EXTENSION_free(ext);
        if (ok != 1) Fail("SAN-Extension konnte nicht hinzugefuegt werden.");
    }
    // Must come last, since the signature covers all fields set above.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) Fail("Zertifikat konnte nicht signiert werden.");
    {
        TBio bio = OpenForWrite(keyFile, 0600);
        if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            Fail("Fehler beim Schreiben des privaten Schluessels.");
    }
    {
        TBio bio = OpenForWrite(certFile, 0644);
        if (PEM_write_bio_X509(bio.get(), x.get()) != 1) Fail("Fehler beim Schreiben des Zertifikats.");
    }
}

std::string RandomBytes(int count) {
    // Also stops zero and negative counts before the cast to size_t below.
    if (count < 16) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "Interner Fehler: %d Zufallsbytes sind zu wenig (mindestens 16).",
                      count);
        Fail(buf);
    }
    std::string r(size_t(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), count) != 1) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "Kryptografischer Zufall steht nicht zur Verfügung (BCryptGenRandom, NTSTATUS 0x%.8x).",
                      unsigned(ERR_get_error() & 0xFFFFFFFFu));
        Fail(buf);
    }
    return r;
}

std::string RandomSecret() {
    // Two draws of 32 bytes give 128 hex characters.
    return HexEncode(RandomBytes(32)) + HexEncode(RandomBytes(32));
}

std::string NewGuid() {
    std::string b = RandomBytes(16);
    // Keeps the low four bits and forces the high ones: 0xA7 becomes 0x47. In the same way 0xE5
    // becomes 0xA5 on the next line.
    b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40); // version 4
    b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80); // RFC 4122 variant
    std::string hex = HexEncode(b, true);
    // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12, which makes 36 characters with the
    // hyphens.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

} // namespace vyx
