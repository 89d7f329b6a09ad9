// TLS in the server: versions, the self-signed certificate, client certificates, HTTP/2 by ALPN.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "common/netinfo.h"
#include "httptestenv.h"

using namespace vyx;

namespace {
// A CA and a client certificate signed by it, made with the openssl command.
struct TClientPKI {
    // The directory holds all keys and certificates. The requests name them by path, so this
    // object must outlive the requests that use it.
    test::TTempDir Dir{"pki"};
    // The steps are joined with &&, so the first failing openssl call ends the chain and one check
    // of the result covers them all.
    bool Make() {
        std::string d = Dir.Path();
        // The order matters: ca.key and ca.cer must exist before client.csr can be signed with
        // them. other.cer is self-signed under its own key, so it has no chain to TestCA.
        std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=TestCA "
            "-keyout ca.key -out ca.cer"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=client "
            "-keyout client.key -out client.csr"
            " && openssl x509 -req -in client.csr -CA ca.cer -CAkey ca.key -CAcreateserial -days 2 -out "
            "client.cer"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=Fremd "
            "-keyout other.key -out other.cer";
        return test::RunCommand(cmd);
    }
};
} // namespace

TEST(Tls, SelfSignedCertificateVersionsAndHsts) {
    // HTTP2=0 is set for the end of the test, where a client that offers h2 must still get
    // HTTP/1.1.
    auto server = test::StartFixtureServer(test::HttpIni("SSL=1\nHTTP2=0\n"));
    ASSERT_TRUE(server);
    std::string log = server->LogText();
    // Without a computer name the expected list starts with localhost twice. With a name such as
    // "srv1" it reads DNS:srv1,DNS:localhost,IP:127.0.0.1.
    std::string name = ComputerName().empty() ? "localhost" : ComputerName();
    EXPECT_NE(log.find("Kein SSL-Zertifikat gefunden - self-signed Zertifikat für \"" + name +
                       "\" erzeugt (SAN: DNS:" + name + ",DNS:localhost,IP:127.0.0.1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HTTP-Server an Port " + std::to_string(server->Port()) + " gestartet."),
              std::string::npos);
    EXPECT_TRUE(FileExists(server->Folder().File("ssl.cer")));
    EXPECT_TRUE(FileExists(server->Folder().File("ssl.key")));
    std::string text;
    // openssl reads the written file, so curve and address are checked in the certificate itself
    // and not just in the log message.
    ASSERT_TRUE(test::RunCommand("openssl x509 -noout -text -in " + server->Folder().File("ssl.cer"), &text));
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);

    test::THttpClient http(test::BaseURL(*server, true));
    auto r = http.Get("/public/js/app.js");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Body, "console.log('app');\n");
    EXPECT_EQ(r.HttpVersion, 11);
    EXPECT_EQ(r.Header("strict-transport-security"), "max-age=31536000");
    // Each row pins both ends of the range: exactly 1.2, exactly 1.3, then 1.0 to 1.1, which must
    // fail.
    struct {
        long Min, Max;
        bool Ok;
    } versions[] = {
        {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2, true},
        {CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3, true},
        {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1, false},
    };
    for (auto& v : versions) {
        test::THttpOptions o;
        o.MinTls = v.Min;
        o.MaxTls = v.Max;
        // A new client per row forces a new handshake; a reused connection would keep the version
        // agreed on before.
        test::THttpClient c(test::BaseURL(*server, true));
        EXPECT_EQ(c.Request("/public/css/site.css", o).Ok, v.Ok) << v.Min;
    }
    // No h2 while the setting is off.
    test::THttpOptions h2;
    h2.Http2 = true;
    r = http.Request("/public/js/app.js", h2);
    EXPECT_EQ(r.HttpVersion, 11);
    // Plain HTTP on the TLS port gets nothing.
    test::TRawConnection raw(server->Port());
    // No handshake is made here. Just the absence of "200 OK" is checked, so silence, a closed
    // connection or a TLS alert all pass.
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.Receive(3000).find("200 OK"), std::string::npos);
}

TEST(Tls, OnlyTheKeyFileMakesNoCertificate) {
    // The server is built by hand because ssl.key has to be in the folder before Start, and
    // because Start is expected to fail.
    test::TTestServer server(test::HttpIni("SSL=1\n"));
    test::WriteFixtureFiles(server.Folder());
    // A lone key file must stop the start with the "certificate not found" message instead of
    // leading to a new self-signed pair.
    server.Folder().Write("ssl.key", "kein Schlüssel");
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(FileExists(server.Folder().File("ssl.cer")));
    EXPECT_EQ(server.LogText().find("self-signed"), std::string::npos);
    EXPECT_NE(server.LogText().find("VYXweb konnte nicht gestartet werden! (SSL-Zertifikat nicht gefunden"),
              std::string::npos);
}

TEST(Tls, Http2ByAlpn) {
    // MaxBodyMB=1 sets the limit that the last POST exceeds by one byte.
    auto server = test::StartFixtureServer(test::HttpIni("SSL=1\nHTTP2=1\nMaxBodyMB=1\n"));
    ASSERT_TRUE(server);
    // One client serves the whole test, so that later requests can reuse its open connection.
    test::THttpClient http(test::BaseURL(*server, true));
    test::THttpOptions o;
    o.Http2 = true;
    auto r = http.Request("/public/js/app.js", o);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.HttpVersion, 2);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "console.log('app');\n");
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    // HTTP/2 forbids these connection-specific headers, so none may slip through from the HTTP/1.1
    // side.
    for (const char* h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
        EXPECT_FALSE(r.HasHeader(h)) << h;
    // The entity tag is the asset hash plus the encoding, here "-br", so it has to be paired with
    // Accept-Encoding: br to match.
    o.Headers = {"If-None-Match: \"" + server->Service().AssetHash + "-br\"", "Accept-Encoding: br"};
    r = http.Request("/public/js/app.js", o);
    EXPECT_EQ(r.Status, 304);
    // Zero new connections shows that this request ran over the h2 connection opened by the first
    // one.
    EXPECT_EQ(r.NewConnections, 0);
    // The assignment replaces the whole header list. If-None-Match is gone, so a full body comes
    // back instead of 304.
    o.Headers = {"Accept-Encoding: gzip"};
    r = http.Request("/public/js/app.js", o);
    EXPECT_EQ(r.Body, "GZIP-BYTES");
    EXPECT_EQ(r.Header("content-encoding"), "gzip");
    // Error pages, methods and a large file over h2.
    EXPECT_EQ(http.Request("/public/fehlt.css", o).Status, 404);
    // 3 << 20 is 3145728 bytes. At HTTP/2's default frame limit of 16384 bytes that takes 192 DATA
    // frames.
    server->Folder().Write("public/gross.bin", std::string(3 << 20, 'q'));
    r = http.Request("/public/gross.bin", o);
    EXPECT_EQ(r.Body.size(), size_t(3 << 20));
    test::THttpOptions opt = o;
    opt.Method = "OPTIONS";
    r = http.Request("/x", opt);
    EXPECT_EQ(r.Status, 204);
    opt.Method = "HEAD";
    // HEAD has to announce the size that GET would deliver, 2048 bytes.
    r = http.Request("/public/page2k.html", opt);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-length"), "2048");
    test::THttpOptions post = o;
    post.Method = "POST";
    post.HasBody = true;
    // 100000 bytes are under the limit, so the route itself answers with 400. The next body has
    // 1048577 bytes, one more than 1 MiB, and gets 413.
    post.Body = std::string(100000, 'p');
    EXPECT_EQ(http.Request("/html/start", post).Status, 400); // the page route takes GET only
    post.Body = std::string((1 << 20) + 1, 'p');
    EXPECT_EQ(http.Request("/html/start", post).Status, 413);
    // HTTP/1.1 stays for clients that do not ask for h2.
    r = http.Get("/public/js/app.js");
    EXPECT_EQ(r.HttpVersion, 11);
}

TEST(Tls, RootCertificateRequiresClientCertificates) {
    TClientPKI pki;
    ASSERT_TRUE(pki.Make());
    // Only the CA certificate goes into the server's folder, as root.cer. The client certificates
    // stay with the client.
    auto server =
        test::StartFixtureServer(test::HttpIni("SSL=1\nHTTP2=1\n"), [&](test::TTestProgramFolder& f) {
            std::string ca;
            ReadFileBytes(pki.Dir.File("ca.cer"), ca);
            f.Write("root.cer", ca);
        });
    ASSERT_TRUE(server);
    EXPECT_NE(
        server->LogText().find(
            "Root-Zertifikat hinterlegt, VYXweb erfordert für die Nutzung ein passendes Client-Zertifikat."),
        std::string::npos);
    test::THttpOptions none;
    EXPECT_FALSE(test::THttpClient(test::BaseURL(*server, true)).Request("/public/js/app.js", none).Ok);
    test::THttpOptions other;
    // This pair is valid in itself but not signed by TestCA, so the refusal shows that the issuer
    // is checked and not just the presence of a certificate.
    other.ClientCert = pki.Dir.File("other.cer");
    other.ClientKey = pki.Dir.File("other.key");
    EXPECT_FALSE(test::THttpClient(test::BaseURL(*server, true)).Request("/public/js/app.js", other).Ok);
    // The client certificate has to work with both protocols. Each round uses a new client and
    // thus a new handshake.
    for (bool h2 : {false, true}) {
        test::THttpOptions good;
        good.ClientCert = pki.Dir.File("client.cer");
        good.ClientKey = pki.Dir.File("client.key");
        good.Http2 = h2;
        auto r = test::THttpClient(test::BaseURL(*server, true)).Request("/public/js/app.js", good);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.HttpVersion, h2 ? 2 : 11);
    }
}

TEST(Tls, NoTlsLogsTheWarning) {
    auto server = test::StartFixtureServer(test::HttpIni("", "[Logging]\nDebug=1\n[Session]\nExpire=20\n"));
    ASSERT_TRUE(server);
    EXPECT_NE(
        server->LogText().find(
            "Achtung: SSL Verschlüsselung ist nicht aktiv. Es ist dringend empfohlen, diese zu aktivieren."),
        std::string::npos);
    // This line carries port 0, while the start message checked in the first test names
    // server->Port().
    EXPECT_NE(server->LogText().find("HTTP-Server Port: 0"), std::string::npos);
    EXPECT_NE(server->LogText().find("Session-Timeout: 20 Minuten"), std::string::npos);
}
