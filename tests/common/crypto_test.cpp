/*
 * Checks the pass-phrase encryption of strings and the protection of values under a machine key.
 * The AES tests treat the openssl command as a second implementation: padded plain text goes into
 * a file, a small shell script encrypts it, and the result is joined behind its IV and
 * Base64-encoded, the form AESDecryptString reads. The DPAPI tests depend on the key file named by
 * VYX_MACHINE_KEY; that variable belongs to the whole process, so a test that points it elsewhere
 * has to put it back.
 */
#include <array>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/aes.h"
#include "common/base64.h"
#include "common/dpapi.h"
#include "common/textutil.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// The AES key is the SHA-256 of the pass phrase's bytes, without salt or iteration: 32 bytes,
// printed as the 64 hex digits that openssl's -K takes for a 256-bit key.
std::string KeyHex(const std::string& pass) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), d);
    return HexEncode(std::string(reinterpret_cast<char*>(d), 32));
}
} // namespace

// The openssl command makes the cipher text independently; our decryption must read it.
TEST(AES, ReadsWhatOpensslWrote) {
    test::TTempDir dir;
    const std::string pass = "Geheimes Wort ä";
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    for (std::string text : {"EINSATZ|UPDATE|4711|", "", "exactly16bytes!!", "Grüße aus der Leitstelle"}) {
        // openssl does not pad in CFB mode: the PKCS #7 padding is added here
        std::string padded = text;
        // Gives 1 to 16, not 0: the 20-byte text gets 12 bytes, the 16-byte text a whole block
        // more, and the empty text 16 bytes of value 16.
        size_t pad = 16 - padded.size() % 16;
        padded.append(pad, char(pad));
        dir.Write("plain.bin", padded);
        std::string cmd = "openssl enc -aes-256-cfb -nopad -K " + KeyHex(pass) + " -iv " + iv + " -in " +
                          dir.File("plain.bin");
        dir.Write("cmd.sh", cmd + " > " + dir.File("cipher.bin"));
        ASSERT_EQ(std::system(("sh " + dir.File("cmd.sh")).c_str()), 0);
        std::string blob = *HexDecode(iv) + dir.Read("cipher.bin");
        // CFB keeps the length, so the blob is the 16-byte IV plus exactly the padded text.
        ASSERT_EQ(blob.size(), 16 + padded.size());
        EXPECT_EQ(AESDecryptString(Base64Encode(blob), pass), text);
    }
}

TEST(AES, RoundTripAndRefusals) {
    std::string a = AESEncryptString("exactly16bytes!!", "pw");
    std::string b = AESEncryptString("exactly16bytes!!", "pw");
    // Equal text and pass phrase must still give different results, so the IV has to change from
    // call to call.
    EXPECT_NE(a, b);
    // 16 bytes IV, 16 bytes text and a full block of padding.
    EXPECT_EQ(Base64Decode(a)->size(), 48u);
    EXPECT_EQ(AESDecryptString(a, "pw"), "exactly16bytes!!");
    EXPECT_EQ(AESDecryptString(AESEncryptString("Umlaute äöü", "x"), "x"), "Umlaute äöü");
    EXPECT_THROW(AESDecryptString("!!!", "pw"), std::runtime_error);
    // Sixteen bytes are an IV with nothing behind it; even an empty text would bring one block of
    // padding.
    EXPECT_THROW(AESDecryptString(Base64Encode(std::string(16, 'a')), "pw"), std::runtime_error);
    // a wrong pass phrase fails or gives something else
    try {
        EXPECT_NE(AESDecryptString(a, "other"), "exactly16bytes!!");
    } catch (const std::runtime_error&) {
    }
}

TEST(AES, RefusesBadPadding) {
    // Cipher texts whose last plain byte is 0, 17, or padding bytes that differ.
    test::TTempDir dir;
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    // Each text is one full block, so the padding is what gets refused. In the last one the final
    // byte announces three padding bytes, but the two before it are 1 and 2. The zero byte is
    // built with a count because a literal would end at it.
    for (std::string padded : {std::string(15, 'a') + std::string(1, '\0'), std::string(15, 'a') + "\x11",
                               std::string(13, 'a') + "\x01\x02\x03"}) {
        dir.Write("plain.bin", padded);
        dir.Write("cmd.sh", "openssl enc -aes-256-cfb -nopad -K " + KeyHex("pw") + " -iv " + iv + " -in " +
                                dir.File("plain.bin") + " > " + dir.File("cipher.bin"));
        ASSERT_EQ(std::system(("sh " + dir.File("cmd.sh")).c_str()), 0);
        std::string blob = *HexDecode(iv) + dir.Read("cipher.bin");
        EXPECT_THROW(AESDecryptString(Base64Encode(blob), "pw"), std::runtime_error);
    }
}

TEST(DPAPI, RoundTripUnderTheMachineKey) {
    EXPECT_EQ(DPAPIProtect(""), "");
    EXPECT_EQ(DPAPIUnprotect(""), "");
    std::string p = DPAPIProtect("Passwört mit Ümlauten");
    EXPECT_NE(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              0u); // Base64 text
    EXPECT_EQ(p.find('\n'), std::string::npos);
    EXPECT_EQ(DPAPIUnprotect(p), "Passwört mit Ümlauten");
}

TEST(DPAPI, AnotherMachineCannotRead) {
    std::string p = DPAPIProtect("geheim");
    test::TTempDir other;
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    std::string saved = getenv("VYX_MACHINE_KEY");
    setenv("VYX_MACHINE_KEY", other.File("machine.key").c_str(), 1);
    // no key on that machine: unprotect creates none
    try {
        DPAPIUnprotect(p);
        FAIL() << "lesbar ohne Schlüssel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CryptUnprotectData fehlgeschlagen: GetLastError=13");
    }
    EXPECT_FALSE(std::ifstream(other.File("machine.key")).good());
    DPAPIProtect("x"); // makes that machine's key
    try {
        // Now a key exists but is a different one; the error is the same as without a key.
        DPAPIUnprotect(p);
        FAIL() << "fremder Wert lesbar";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CryptUnprotectData fehlgeschlagen: GetLastError=13");
    }
    // Has to come before the last checks, which need the first key again.
    setenv("VYX_MACHINE_KEY", saved.c_str(), 1);
    EXPECT_EQ(DPAPIUnprotect(p), "geheim");
    EXPECT_THROW(DPAPIUnprotect("kein base64!"), std::runtime_error);
}
