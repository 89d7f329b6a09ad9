// The check of an RS256 ID token against a key set already in the cache (one core): splitting, the key
// chosen from the JWKS and made a PEM key, the signature and the claims.
#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auth/jwt.h"
#include "auth/oidctoken.h"
#include "common/base64.h"

using namespace vyx;

namespace {
// Checks a signed ID token over and over against a key set held in memory, with no network
// involved. The constructor makes an RSA key, writes its public half into the JWKS and signs the
// token with its private half, so the two match. The benchmark then passes both to the check along
// with the issuer, audience and nonce that the token carries.
struct TFixture {
    std::string Token, Jwks;
    TFixture() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        // Copies the text out, because the memory belongs to the BIO and goes with BIO_free.
        std::string pem(data, size_t(len));
        BIO_free(bio);
        // Both start as null, so OpenSSL allocates the numbers and they have to be freed here.
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        auto bytes = [](BIGNUM* b) {
            std::string s(size_t(BN_num_bytes(b)), '\0');
            BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
            return Base64UrlEncode(s);
        };
        // Both entries hold the same modulus and differ in their kid; the token's header names
        // "a".
        Jwks = "{\"keys\":[{\"kty\":\"RSA\",\"use\":\"sig\",\"alg\":\"RS256\",\"kid\":\"a\",\"n\":\"" +
               bytes(n) + "\",\"e\":\"" + bytes(e) + "\"},{\"kty\":\"RSA\",\"kid\":\"b\",\"n\":\"" +
               bytes(n) + "\",\"e\":\"AQAB\"}]}";
        BN_free(n);
        BN_free(e);
        EVP_PKEY_free(key);
        Token =
            SignJwt("{\"alg\":\"RS256\",\"kid\":\"a\"}",
                    "{\"iss\":\"https://idp.example\",\"aud\":\"vyxweb\",\"sub\":\"id-1\",\"iat\":1700000000,"
                    "\"exp\":1700000300,\"nonce\":\"n-0123456789\"}",
                    pem);
    }
};

void BM_PruefeIDToken(benchmark::State& state) {
    // Static, so the costly key generation happens once and not at every call of the benchmark.
    static TFixture f;
    for (auto _ : state) {
        std::string msg;
        bool kidFehlt = false;
        // The time is passed in as a fixed number, 10 s after iat and 290 s before exp, so the
        // token doesn't expire however late the benchmark runs.
        bool ok = PruefeIDTokenAt(f.Token, "https://idp.example", "vyxweb", "n-0123456789", f.Jwks, 60,
                                  1700000010, msg, kidFehlt);
        if (!ok) state.SkipWithError(msg.c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PruefeIDToken);
} // namespace

BENCHMARK_MAIN();
