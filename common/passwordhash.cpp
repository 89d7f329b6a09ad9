/*
 * Builds one salted text from user name and password, narrows it to single bytes and returns its
 * MD5 digest as hex.
 */
#include "common/passwordhash.h"

#include <openssl/evp.h>

#include "common/textutil.h"

namespace vyx {

namespace {
// One byte per UTF-16 code unit: ASCII as is, everything else "?".
std::string NarrowText(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            r += char(c);
            ++i;
            continue;
        }
        size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        r += n == 4 ? "??" : "?";
        i += n;
    }
    return r;
}
} // namespace

std::string HashPassword(std::string_view benutzer, std::string_view passwort) {
    // Only the user name is lower-cased, so case counts in the password.
    std::string text = NarrowText(std::string(kPasswordSaltPrefix) + LowerCase(benutzer) + ":" +
                                  std::string(passwort) + kPasswordSaltSuffix);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    return HexEncode(std::string(reinterpret_cast<char*>(md), len));
}

} // namespace vyx
