#pragma once
// Key material: RSA key pairs as PEM files, a self-signed EC certificate, random bytes and secrets.

#include <string>

namespace vyx {

// RSA-4096, exponent 65537: "<prefix>_private.pem" (PKCS #1, mode 0600) and "<prefix>_public.pem".
void GenerateRSAKeyPair(const std::string& folder, const std::string& prefix, int bits = 4096);
void DeleteRSAKeyPair(const std::string& folder, const std::string& prefix);
std::string RSAKeyFileName(const std::string& folder, const std::string& prefix, const std::string& kind);
// EC P-256 key (PKCS #8) and self-signed X.509 v3 certificate; the key file is written first.
void CreateSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::string& commonName, const std::string& altNames, int days);
std::string RandomBytes(int count);
// 128 lower-case hex characters.
std::string RandomSecret();
// A new random GUID, 36 upper-case characters in the groups 8-4-4-4-12.
std::string NewGuid();

} // namespace vyx
