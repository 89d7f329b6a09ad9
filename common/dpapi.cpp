/*
 * Encrypts short texts with AES-256-GCM under one 32-byte key kept in a file, and returns them as
 * Base64. DPAPIProtect reads the key, creating it if the file is missing, and packs magic, nonce,
 * ciphertext and tag into one blob. DPAPIUnprotect takes the same layout apart and returns the
 * text only if the tag matches. Key helpers return 0 or an error code, which the two public
 * functions turn into a std::runtime_error. Losing or replacing the key file makes every blob
 * written under it unreadable.
 */
#include "common/dpapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/filedescriptor.h"
#include "common/fileutil.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vyx {

namespace {
// Error codes of our layer, numbered as the platform's codes of the same meaning.
constexpr int kErrFileNotFound = 2;
constexpr int kErrAccessDenied = 5;
constexpr int kErrInvalidData = 13;
constexpr int kErrGenFailure = 31;

// Starts each blob and is also authenticated as additional data, so changing it makes existing
// blobs unreadable.
const char kMagic[4] = {'V', 'X', 'D', '\x01'};
// Serialises key reading and creation between threads; between processes the rename in CreateKey
// decides.
std::mutex gKeyLock;

[[noreturn]] void FailProtect(int code) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "CryptProtectData fehlgeschlagen: GetLastError=%d", code);
    throw std::runtime_error(buf);
}
[[noreturn]] void FailUnprotect(int code) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "CryptUnprotectData fehlgeschlagen: GetLastError=%d", code);
    throw std::runtime_error(buf);
}

// Sets `key` only on success. Any read failure other than EACCES counts as "not found", the one
// code that leads DPAPIProtect to create a key.
int ReadKey(std::string& key) {
    std::string data;
    std::string path = MachineKeyPath();
    if (!ReadFileBytes(path, data)) return errno == EACCES ? kErrAccessDenied : kErrFileNotFound;
    if (data.size() != 32) return kErrInvalidData;
    key = data;
    return 0;
}

// Creates the key file once; two programs racing agree on the file that landed first.
int CreateKey(std::string& key) {
    std::string path = MachineKeyPath();
    std::string dir = ExtractFileDir(path);
    if (!dir.empty() && !DirectoryExists(dir)) {
        if (!ForceDirectories(dir, nullptr, 0750)) return kErrAccessDenied;
        if (struct group* g = getgrnam("vyxweb"); g && geteuid() == 0) {
            if (chown(dir.c_str(), 0, g->gr_gid) != 0) { /* stays root's */
            }
        }
    }
    unsigned char fresh[32];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return kErrGenFailure;
    // The temporary file sits beside the target because a rename cannot cross file systems.
    std::string tmp = path + ".new" + std::to_string(getpid());
    TFileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd) return kErrAccessDenied;
    bool ok = WriteAll(fd.Get(), std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh));
    if (struct group* g = getgrnam("vyxweb"); g && geteuid() == 0) {
        if (fchown(fd.Get(), 0, g->gr_gid) != 0) { /* stays root's */
        }
    }
    // The mode given to open is reduced by the umask: under 077, 0640 becomes 0600 and the group
    // could not read the key.
    fchmod(fd.Get(), 0640);
    // The data must reach the disk before the rename gives it the final name. The call stands left
    // of `&&` so that it runs even after a failed write.
    ok = fsync(fd.Get()) == 0 && ok;
    ok = fd.Close() == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return kErrGenFailure;
    }
    int r = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // Saved before unlink can overwrite it. After a successful rename the temporary name is
    // already gone and unlink does nothing.
    int e = errno;
    ::unlink(tmp.c_str());
    if (r != 0 && e != EEXIST) return kErrAccessDenied;
    // Reads the file back instead of returning `fresh`: after EEXIST the valid key is the other
    // program's.
    return ReadKey(key);
}
} // namespace

bool IsDPAPIProtected(std::string_view text) {
    auto blob = Base64Decode(text);
    // Checks only the form; a blob made under another key also passes.
    return blob && blob->size() >= 4 + 12 + 16 && blob->compare(0, 4, kMagic, 4) == 0;
}

std::string MachineKeyPath() {
    const char* env = std::getenv("VYX_MACHINE_KEY");
    return (env && *env) ? std::string(env) : std::string("/etc/vyxweb/machine.key");
}

std::string DPAPIProtect(std::string_view text, bool machineScope) {
    (void)machineScope; // every caller asks for machine scope; the key is the machine's
    if (text.empty()) return std::string();
    std::string key;
    {
        std::lock_guard<std::mutex> l(gKeyLock);
        int err = ReadKey(key);
        // A key file of the wrong length is reported, not replaced.
        if (err == kErrFileNotFound) err = CreateKey(key);
        if (err) FailProtect(err);
    }
    // GCM needs a new nonce for each encryption under the same key, so equal texts give different
    // blobs.
    unsigned char nonce[12];
    if (RAND_bytes(nonce, sizeof nonce) != 1) FailProtect(kErrGenFailure);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::string out(kMagic, 4);
    out.append(reinterpret_cast<char*>(nonce), 12);
    std::string cipher(text.size() + 16, '\0');
    int n = 0, f = 0;
    unsigned char tag[16];
    // The update with a null output buffer feeds the magic in as authenticated data; only the
    // second one produces ciphertext.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic), 4) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        FailProtect(kErrGenFailure);
    cipher.resize(size_t(n) + size_t(f));
    out += cipher;
    // A 5-byte text gives 4 + 12 + 5 + 16 = 37 bytes before Base64.
    out.append(reinterpret_cast<char*>(tag), 16);
    return Base64Encode(out);
}

std::string DPAPIUnprotect(std::string_view text) {
    if (text.empty()) return std::string();
    auto blob = Base64Decode(text);
    if (!blob || blob->size() < 4 + 12 + 16 || blob->compare(0, 4, kMagic, 4) != 0)
        FailUnprotect(kErrInvalidData);
    std::string key;
    {
        std::lock_guard<std::mutex> l(gKeyLock);
        // No key is created here, since a new one could not open an existing blob.
        if (int err = ReadKey(key)) FailUnprotect(err == kErrFileNotFound ? kErrInvalidData : err);
    }
    const unsigned char* nonce = reinterpret_cast<const unsigned char*>(blob->data()) + 4;
    // Cannot wrap below zero, as shorter blobs were refused above; 37 bytes leave 5 of ciphertext.
    size_t clen = blob->size() - 4 - 12 - 16;
    const unsigned char* c = nonce + 12;
    unsigned char tag[16];
    std::memcpy(tag, c + clen, 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::string plain(clen + 16, '\0');
    int n = 0, f = 0;
    // The tag must be set before the final call, which compares it; on a mismatch the decrypted
    // bytes are dropped by the throw.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic), 4) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, c, int(clen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &f) != 1)
        FailUnprotect(kErrInvalidData);
    plain.resize(size_t(n) + size_t(f));
    return plain;
}

} // namespace vyx
