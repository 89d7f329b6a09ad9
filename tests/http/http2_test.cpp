// HTTP/2 streams with header blocks and stream sequences beyond the server's limits.
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <thread>

#include "core/http/httpserver.h"
#include "h2client.h"
#include "support/httpclient.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {
// A server with TLS and HTTP/2 on a certificate the test makes.
struct TH2Server {
    test::TTempDir Dir{"h2"};
    std::atomic<bool> Release{true};
    std::atomic<int> Started{0};
    std::unique_ptr<THTTPServer> Server;

    explicit TH2Server(int workers = 4, const std::function<void(THTTPServerConfig&)>& configure = {}) {
        EXPECT_TRUE(
            test::RunCommand("cd " + Dir.Path() +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                             "-days 2 -subj /CN=localhost -keyout ssl.key -out ssl.cer 2>/dev/null"));
        THTTPServerConfig c;
        c.BindAddress = "127.0.0.1";
        c.Threads = 1;
        c.Workers = workers;
        c.TLS = true;
        c.HTTP2 = true;
        c.CertFile = Dir.File("ssl.cer");
        c.KeyFile = Dir.File("ssl.key");
        c.Handler = [this](TRequestInfo& req, TResponseInfo& res) {
            ++Started;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (req.Document == "/warten" && !Release && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            res.ContentText = req.Document + ":" + std::to_string(req.Headers.Count());
        };
        if (configure) configure(c);
        Server = std::make_unique<THTTPServer>(c);
        Server->Start();
    }
    ~TH2Server() {
        Release = true;
        Server->Stop();
    }
    int Port() const { return Server->Port(); }
};
} // namespace

TEST(HTTP2, HeaderListAboveTheLimitIsAnswered431AndTheLimitIsAdvertised) {
    TH2Server server;
    test::TH2Connection h2(server.Port());
    ASSERT_TRUE(h2.Connected());
    ASSERT_TRUE(h2.RunUntil([&] { return h2.GotSettings; }));
    EXPECT_EQ(h2.ServerSettings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 65536u);
    EXPECT_EQ(h2.ServerSettings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 100u);

    // One large field in the HPACK table, then short references to it: a small block that decodes large.
    // Each field counts 7 + 2000 + 32 bytes, the pseudo-header fields 179: 32 fit into 64 KiB, 33 do not.
    const std::string big(2000, 'x');
    struct {
        int Count;
        int Status;
    } cases[] = {{32, 200}, {33, 431}, {200, 431}, {5, 200}};
    for (auto& k : cases) {
        std::vector<std::pair<std::string, std::string>> headers(size_t(k.Count), {"x-gross", big});
        int32_t id = h2.Submit("/kopf", headers);
        ASSERT_TRUE(h2.Finish(id)) << k.Count;
        EXPECT_EQ(h2.Streams[id].Status, k.Status) << k.Count;
        // (the handler sees the authority as Host besides the fields sent)
        if (k.Status == 200) {
            EXPECT_EQ(h2.Streams[id].Body, "/kopf:" + std::to_string(k.Count + 1)) << k.Count;
        }
    }
}

TEST(HTTP2, StreamsResetWhileTheirHandlersRunStillCountAgainstTheStreamLimit) {
    TH2Server server(2);
    server.Release = false;
    test::TH2Connection h2(server.Port());
    ASSERT_TRUE(h2.Connected());
    std::vector<int32_t> waiting;
    for (int i = 0; i < 100; ++i) waiting.push_back(h2.Submit("/warten"));
    ASSERT_TRUE(h2.Send());
    for (int32_t id : waiting) h2.Reset(id);
    std::vector<int32_t> more;
    for (int i = 0; i < 5; ++i) more.push_back(h2.Submit("/schnell"));
    for (int32_t id : more) {
        ASSERT_TRUE(h2.Finish(id, 3000)) << id;
        EXPECT_EQ(h2.Streams[id].Status, 0);
        EXPECT_EQ(h2.Streams[id].ErrorCode, uint32_t(NGHTTP2_REFUSED_STREAM));
    }
    server.Release = true;
    // Once the handlers are done, new streams are served.
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        int32_t id = h2.Submit("/schnell");
        ASSERT_TRUE(h2.Finish(id));
        served = h2.Streams[id].Status == 200;
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

TEST(HTTP2, RequestsMustArriveWithinTheDeadlineAndPingsKeepNoConnectionOpen) {
    TH2Server server(2, [](THTTPServerConfig& c) {
        c.ReadTimeoutMs = 300;
        c.RequestTimeoutMs = 600;
    });
    {
        // A request whose body never comes, while the client keeps the connection busy.
        test::TH2Connection h2(server.Port());
        ASSERT_TRUE(h2.Connected());
        int32_t id = h2.SubmitOpen("/langsam");
        auto end = std::chrono::steady_clock::now() + 3s;
        while (!h2.Streams[id].Closed && !h2.PeerClosed && std::chrono::steady_clock::now() < end) {
            h2.Ping();
            h2.RunUntil([&] { return h2.Streams[id].Closed; }, 100);
        }
        EXPECT_TRUE(h2.Streams[id].Closed);
        EXPECT_EQ(h2.Streams[id].ErrorCode, uint32_t(NGHTTP2_CANCEL));
        EXPECT_FALSE(h2.PeerClosed);
    }
    {
        // Pings alone: the connection without streams ends after the read time-out.
        test::TH2Connection h2(server.Port());
        ASSERT_TRUE(h2.Connected());
        int32_t id = h2.Submit("/schnell");
        ASSERT_TRUE(h2.Finish(id));
        EXPECT_EQ(h2.Streams[id].Status, 200);
        auto end = std::chrono::steady_clock::now() + 3s;
        while (!h2.PeerClosed && std::chrono::steady_clock::now() < end) {
            h2.Ping();
            h2.RunUntil([] { return false; }, 100);
        }
        EXPECT_TRUE(h2.PeerClosed);
    }
}

// Text bodies of many sizes (kept by the answer or elsewhere) on one connection at once, beyond a frame, the
// write buffer and the client's flow-control window: each arrives whole and unmixed.
TEST(HTTP2, TextBodiesOfManySizesArriveWholeOnOneConnection) {
    auto pattern = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + n) % 26);
        return s;
    };
    TH2Server server(4, [&](THTTPServerConfig& c) {
        c.Handler = [&](TRequestInfo& req, TResponseInfo& res) {
            const size_t n = std::stoul(req.Document.substr(1));
            // bodies of odd size are kept elsewhere and sent from there
            if (n % 2)
                res.ContentShared = std::make_shared<const std::string>(pattern(n));
            else
                res.ContentText = pattern(n);
        };
    });
    test::TH2Connection h2(server.Port());
    ASSERT_TRUE(h2.Connected());
    const size_t sizes[] = {1, 9, 16383, 16384, 16385, 65535, 65536, 70000, 100000, 300000, 12288, 0};
    std::map<int32_t, size_t> want;
    for (size_t n : sizes) want[h2.Submit("/" + std::to_string(n))] = n;
    ASSERT_TRUE(h2.Send());
    ASSERT_TRUE(h2.RunUntil(
        [&] {
            for (auto& [id, n] : want)
                if (!h2.Streams[id].Closed) return false;
            return true;
        },
        20000));
    for (auto& [id, n] : want) {
        EXPECT_EQ(h2.Streams[id].Status, 200) << n;
        EXPECT_EQ(h2.Streams[id].Body.size(), n);
        EXPECT_TRUE(h2.Streams[id].Body == pattern(n)) << n;
    }
    // the same over HTTP/1.1 with TLS (one buffer up to 64 KB, the serializer beyond), and HEAD
    test::THttpClient http("https://127.0.0.1:" + std::to_string(server.Port()));
    for (size_t n : sizes) {
        auto r = http.Get("/" + std::to_string(n));
        EXPECT_EQ(r.HttpVersion, 11);
        EXPECT_EQ(r.Body.size(), n);
        EXPECT_TRUE(r.Body == pattern(n)) << n;
        test::THttpOptions head;
        head.Method = "HEAD";
        r = http.Request("/" + std::to_string(n), head);
        EXPECT_EQ(r.Header("content-length"), std::to_string(n));
        EXPECT_EQ(r.Body, "");
    }
}

// Bodies of HTTP/2 streams count in the one budget of body memory with those of HTTP/1.1: a body beyond it is
// answered 503 with the text, announced or sent, and a stream's share is free again once its handler is done
// or the client resets the stream.
TEST(HTTP2, RequestBodiesShareTheBodyMemoryBudgetWithHTTP1) {
    TH2Server server(4, [](THTTPServerConfig& c) { c.BodyBudgetBytes = 1 << 20; });
    const std::string text =
        "Der Server nimmt zurzeit keine weiteren Daten an. Bitte versuchen Sie es gleich noch einmal.";
    test::TH2Connection h2(server.Port());
    ASSERT_TRUE(h2.Connected());
    auto post = [&](std::string body, bool announce) {
        int32_t id = h2.SubmitPost("/daten", std::move(body), true, announce);
        EXPECT_TRUE(h2.Finish(id, 10000));
        return h2.Streams[id];
    };
    for (bool announce : {true, false}) {
        auto big = post(std::string(2 << 20, 'a'), announce);
        EXPECT_EQ(big.Status, 503) << announce;
        EXPECT_EQ(big.Body, text) << announce;
    }
    // a stream that holds 600 KB and does not end: a second one, and an HTTP/1.1 body, do not fit beside it
    int32_t held = h2.SubmitPost("/daten", std::string(600 << 10, 'h'), false);
    ASSERT_TRUE(h2.RunUntil([&] { return h2.Streams[held].OutOffset == h2.Streams[held].Out.size(); }));
    auto beside = post(std::string(600 << 10, 'b'), false);
    EXPECT_EQ(beside.Status, 503);
    EXPECT_EQ(beside.Body, text);
    test::THttpClient http("https://127.0.0.1:" + std::to_string(server.Port()));
    auto h1 = http.Post("/daten", std::string(600 << 10, 'c'), "application/octet-stream");
    EXPECT_EQ(h1.Status, 503) << h1.Error;
    EXPECT_EQ(h1.Body, text);
    // the reset frees the held share; a handled body frees its own
    h2.Reset(held);
    for (size_t kb : {600, 900, 900}) {
        auto fits = post(std::string(kb << 10, 'f'), kb == 900);
        EXPECT_EQ(fits.Status, 200) << kb;
    }
    test::THttpClient again("https://127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(again.Post("/daten", std::string(900 << 10, 'g'), "application/octet-stream").Status, 200);
}
