#pragma once
// AES text encryption: Base64 of a fresh 16-byte IV followed by AES-256-CFB128 over the UTF-8 text
// padded by PKCS #7; the key is SHA-256 of the pass phrase.

#include <string>
#include <string_view>

namespace vyx {

std::string AESEncryptString(std::string_view text, std::string_view passphrase);
// Raises std::runtime_error on bad Base64, a wrong length or bad padding.
std::string AESDecryptString(std::string_view text, std::string_view passphrase);

} // namespace vyx
