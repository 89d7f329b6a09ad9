#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/fileutil.h"
#include "core/crypto.h"
#include "support/testenv.h"

using namespace vyx;
using vyx::test::TTempDir;

TEST(Keys, RandomBytesAndSecrets) {
    try {
        RandomBytes(15);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Interner Fehler: 15 Zufallsbytes sind zu wenig (mindestens 16).");
    }
    EXPECT_EQ(RandomBytes(16).size(), 16u);
    std::string a = RandomSecret(), b = RandomSecret();
    EXPECT_EQ(a.size(), 128u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// The real 4096-bit generation, once.
TEST(Keys, RSAKeyPairFiles) {
    TTempDir dir;
    GenerateRSAKeyPair(dir.Path(), "api");
    std::string priv = dir.Read("api_private.pem"), pub = dir.Read("api_public.pem");
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(dir.File("api_private.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    BIO* bio = BIO_new_mem_buf(pub.data(), int(pub.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 4096);
    EVP_PKEY_free(key);
    BIO_free(bio);
    DeleteRSAKeyPair(dir.Path(), "api");
    EXPECT_FALSE(FileExists(dir.File("api_private.pem")));
    EXPECT_FALSE(FileExists(dir.File("api_public.pem")));
}

TEST(Keys, SelfSignedCertificate) {
    TTempDir dir;
    CreateSelfSignedCertificate(dir.File("ssl.cer"), dir.File("ssl.key"), "leitstelle",
                                "DNS:leitstelle,DNS:localhost,IP:127.0.0.1", 3650);
    std::string pem = dir.Read("ssl.cer");
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_FALSE(BN_is_zero(bn));
    BN_free(bn);
    char cn[64];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "leitstelle");
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
    EVP_PKEY* pk = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pk), EVP_PKEY_EC);
    X509_free(x);
    BIO_free(bio);
    EXPECT_EQ(dir.Read("ssl.key").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    CreateSelfSignedCertificate(dir.File("b.cer"), dir.File("b.key"), "ohne", "", 1);
    std::string pem2 = dir.Read("b.cer");
    BIO* bio2 = BIO_new_mem_buf(pem2.data(), int(pem2.size()));
    X509* x2 = PEM_read_bio_X509(bio2, nullptr, nullptr, nullptr);
    EXPECT_EQ(X509_get_ext_by_NID(x2, NID_subject_alt_name, -1), -1);
    X509_free(x2);
    BIO_free(bio2);
}
