// Tokens with RSA-4096 keys: the check of an API token and the issue of one, beside OpenSSL's own
// sign and verify of the same key (the floor both can reach).
#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "auth/sessions.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/crypto.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// The server with its real 4096-bit key pairs and one API user.
test::TTestServer& Server() {
    // Shared by all four benchmarks, so the slow generation of 4096-bit keys happens once and
    // outside their timed loops.
    static std::unique_ptr<test::TTestServer> server;
    if (server) return *server;
    server = std::make_unique<test::TTestServer>(test::DefaultIni("[API]\nAktiv=1\n"));
    server->Start([](Tvyxwebservice& s) {
        // Set in the callback handed to Start, so that the server makes its key pairs with 4096
        // bits through this generator.
        s.KeyPairGenerator = [](const std::string& folder, const std::string& prefix) {
            GenerateRSAKeyPair(folder, prefix, 4096);
        };
    });
    test::TruncateTables({"benutzer"});
    // The user the benchmarks issue their tokens for; the name must match the "sync" passed to
    // CreateApiToken.
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, API_USER, API_ORTSFELD) VALUES ('sync', '" +
        HashPassword("sync", "geheim") + "', 1, 'Nord')");
    return *server;
}

using TPKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// Loads one half of the "api" key pair: "private" gives the private key, any other text the public
// one. Callers run Server() first, and the returned pointer owns the key.
TPKey Key(const std::string& kind) {
    std::string pem;
    ReadFileBytes(JwtKeyPath("api", kind == "private"), pem);
    // The BIO reads from pem without copying it, so pem has to stay alive and unchanged until
    // BIO_free. The parsed key does not depend on either.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* k = kind == "private" ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                    : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return TPKey(k, EVP_PKEY_free);
}

void BM_ValidateJwt(benchmark::State& state) {
    Server();
    // Issued before the loop, so only the check is timed.
    const std::string token = CreateApiToken("sync");
    std::string payload;
    for (auto _ : state) {
        if (!ValidateJwt(token, "api", payload)) state.SkipWithError("Token ungültig");
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CreateApiToken(benchmark::State& state) {
    Server();
    for (auto _ : state) benchmark::DoNotOptimize(CreateApiToken("sync"));
    state.SetItemsProcessed(state.iterations());
}

// The same work for OpenSSL alone: one RS256 signature check and one signature over a token's text.
void BM_OpenSSLVerify(benchmark::State& state) {
    Server();
    const std::string token = CreateApiToken("sync");
    TJwtParts parts;
    std::string reason;
    // Yields the signature and the text it covers in the form EVP_DigestVerify takes, which keeps
    // the splitting out of the timed loop.
    SplitJwt(token, parts, reason);
    TPKey key = Key("public");
    for (auto _ : state) {
        // A fresh context per signature belongs to the measured work.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
        int rc = EVP_DigestVerify(
            ctx, reinterpret_cast<const unsigned char*>(parts.Signature.data()), parts.Signature.size(),
            reinterpret_cast<const unsigned char*>(parts.SigningInput.data()), parts.SigningInput.size());
        EVP_MD_CTX_free(ctx);
        // EVP_DigestVerify returns 1 only for a matching signature; 0 means a mismatch and a
        // negative value an error.
        if (rc != 1) state.SkipWithError("Signatur ungültig");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSLSign(benchmark::State& state) {
    Server();
    const std::string token = CreateApiToken("sync");
    // A token is header.payload.signature. Cutting at the last dot leaves header.payload, the text
    // that is signed.
    const std::string input = token.substr(0, token.rfind('.'));
    TPKey key = Key("private");
    // An RSA-4096 signature takes 512 bytes, so the buffer is large enough.
    unsigned char sig[1024];
    for (auto _ : state) {
        // Goes in as the buffer size and comes out as the signature length, so it is set again for
        // every call.
        size_t len = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
} // namespace

// Registered in pairs, ours and then OpenSSL's. Checks are shown in microseconds and signatures in
// milliseconds, because the RSA private key operation is far slower than the public one.
BENCHMARK(BM_ValidateJwt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSLVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateApiToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLSign)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
