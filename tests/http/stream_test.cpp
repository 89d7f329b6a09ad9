// Stream bodies go out as they are read: chunked on HTTP/1.1, until the close on HTTP/1.0, DATA frames
// on HTTP/2; a read that raises ends the answer early, never as a complete one.
#include <atomic>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <stdexcept>
#include <thread>

#include "core/http/httpserver.h"
#include "h2client.h"
#include "support/capturedlog.h"
#include "support/httpclient.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Total bytes of the letter of its position ('a' + piece), given out in pieces; raises once FailAfter
// bytes are out (when not negative).
struct TPieceStream : TResponseStream {
    size_t Total, Piece;
    int64_t FailAfter;
    size_t Sent = 0;
    // Counts the streams still in existence. The counter belongs to the test, so it must outlive
    // every stream that points to it.
    std::atomic<int>* Alive;
    TPieceStream(size_t total, size_t piece, int64_t failAfter, std::atomic<int>* alive)
        : Total(total), Piece(piece), FailAfter(failAfter), Alive(alive) {
        ++*Alive;
    }
    ~TPieceStream() override { --*Alive; }
    size_t Read(char* buf, size_t size) override {
        // The limit is checked only on entry, so a read that starts below it may run past it. With
        // FailAfter 150000 and pieces of 7000, a read starting at 147000 can still deliver up to
        // 154000 bytes, and the next one raises.
        if (FailAfter >= 0 && Sent >= size_t(FailAfter)) throw std::runtime_error("Lesefehler im Datenstrom");
        // A read stops at the buffer's end, the stream's end or the next piece boundary, whichever
        // is nearest: at Sent 10000 with Piece 7000 at most 4000 bytes go out. Once Sent reaches
        // Total the result is 0. Piece must not be 0.
        size_t n = std::min({size, Total - Sent, Piece - Sent % Piece});
        // The letter depends on the absolute position, not on how the reads were cut, so lost,
        // doubled or swapped data shows up. With pieces of 7000 the letters start over at byte
        // 182000.
        for (size_t i = 0; i < n; ++i) buf[i] = char('a' + (Sent + i) / Piece % 26);
        Sent += n;
        return n;
    }
};

// Must use the same formula as TPieceStream::Read, or the body comparisons fail.
std::string Expected(size_t total, size_t piece) {
    std::string s;
    for (size_t i = 0; i < total; ++i) s += char('a' + i / piece % 26);
    return s;
}

void StreamHandler(TRequestInfo& req, TResponseInfo& res, std::atomic<int>& alive) {
    res.ContentType = "application/json";
    if (req.Document == "/gut")
        res.Stream = std::make_shared<TPieceStream>(300000, 7000, -1, &alive);
    else if (req.Document == "/leer")
        res.Stream = std::make_shared<TPieceStream>(0, 7000, -1, &alive);
    else if (req.Document == "/kaputt")
        res.Stream = std::make_shared<TPieceStream>(300000, 7000, 150000, &alive);
    else
        res.ContentText = "text";
}

// Polls for about five seconds at most, then asks once more so that the result is the latest
// state.
template <class F> bool WaitFor(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

TEST(HTTPStream, Http11ChunkedHttp10UntilCloseAndAFailureEndsTheAnswerEarly) {
    // Declared before the server and so destroyed after it, because the handler and the streams
    // keep referring to it.
    std::atomic<int> alive{0};
    test::TTestProgramFolder home;
    test::TCapturedLog log(home);
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.Threads = 1;
    c.Workers = 2;
    c.Handler = [&](TRequestInfo& req, TResponseInfo& res) { StreamHandler(req, res, alive); };
    THTTPServer server(c);
    server.Start();
    {
        test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
        auto r = http.Get("/gut");
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
        EXPECT_FALSE(r.HasHeader("content-length"));
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_EQ(r.Body, Expected(300000, 7000));
        // The connection stays open for the next request.
        auto empty = http.Get("/leer");
        EXPECT_EQ(empty.Status, 200);
        EXPECT_EQ(empty.Body, "");
        EXPECT_EQ(empty.NewConnections, 0);
        auto broken = http.Get("/kaputt");
        // Either a reported error or a short body will do; only a complete-looking answer fails.
        EXPECT_FALSE(broken.Ok && broken.Body.size() == 300000) << broken.Body.size();
        auto after = http.Get("/anders");
        EXPECT_EQ(after.Body, "text");
        // The lambda is called on the spot, just to build the options in place.
        auto head = http.Request("/gut", [] {
            test::THttpOptions o;
            o.Method = "HEAD";
            return o;
        }());
        EXPECT_EQ(head.Status, 200);
        EXPECT_EQ(head.Body, "");
    }
    {
        // Raw: the failed answer has no last chunk, and the connection is closed.
        test::TRawConnection raw(server.Port());
        raw.Send("GET /kaputt HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = raw.Receive(5000);
        // The status is still 200 because the read fails only after the header has gone out.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(answer.find("\r\n\r\n"), std::string::npos);
        // The body holds only letters, so this sequence can only be the closing zero-size chunk.
        EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos);
        // At most 154000 body bytes are read before the raise, which leaves ample room for the
        // header and the chunk framing.
        EXPECT_LT(answer.size(), 200000u);
    }
    {
        test::TRawConnection raw(server.Port());
        raw.Send("GET /gut HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = raw.Receive(5000, "\r\n0\r\n\r\n");
        EXPECT_EQ(answer.substr(answer.size() - 7), "\r\n0\r\n\r\n");
    }
    {
        // HTTP/1.0 knows no chunks: the body runs until the server closes.
        test::TRawConnection raw(server.Port());
        raw.Send("GET /gut HTTP/1.0\r\n\r\n");
        std::string answer = raw.Receive(5000);
        size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos);
        // An exact match also shows that no chunk sizes got mixed into the body.
        EXPECT_EQ(answer.substr(body + 4), Expected(300000, 7000));
    }
    // Every body was let go, also those of the broken answers.
    EXPECT_TRUE(WaitFor([&] { return alive == 0; })) << alive;
    server.Stop();
    EXPECT_NE(log.Text().find("HTTP-Server: Antwort vorzeitig beendet: Lesefehler im Datenstrom"),
              std::string::npos);
}

TEST(HTTPStream, Http2SendsDataFramesAndResetsTheStreamOnAFailure) {
    std::atomic<int> alive{0};
    test::TTempDir dir("h2stream");
    // Makes a throwaway self-signed certificate; -nodes leaves the key without a passphrase. The
    // test needs the openssl command line tool.
    ASSERT_TRUE(test::RunCommand("cd " + dir.Path() +
                                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                 "-days 2 -subj /CN=localhost -keyout ssl.key -out ssl.cer 2>/dev/null"));
    THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    c.Threads = 1;
    c.Workers = 2;
    c.TLS = true;
    c.HTTP2 = true;
    c.CertFile = dir.File("ssl.cer");
    c.KeyFile = dir.File("ssl.key");
    c.Handler = [&](TRequestInfo& req, TResponseInfo& res) { StreamHandler(req, res, alive); };
    THTTPServer server(c);
    server.Start();
    {
        test::TH2Connection h2(server.Port());
        ASSERT_TRUE(h2.Connected());
        // All three requests are submitted before any is waited for, so the failing one shares the
        // connection with the others and must not disturb them.
        int32_t good = h2.Submit("/gut");
        int32_t broken = h2.Submit("/kaputt");
        int32_t empty = h2.Submit("/leer");
        ASSERT_TRUE(h2.Finish(good, 10000));
        ASSERT_TRUE(h2.Finish(broken, 10000));
        ASSERT_TRUE(h2.Finish(empty, 10000));
        EXPECT_EQ(h2.Streams[good].Status, 200);
        EXPECT_EQ(h2.Streams[good].ErrorCode, 0u);
        EXPECT_EQ(h2.Streams[good].Body, Expected(300000, 7000));
        EXPECT_EQ(h2.Streams[broken].Status, 200);
        // With the 200 already sent, the reset code is what tells the client that the body is
        // incomplete.
        EXPECT_EQ(h2.Streams[broken].ErrorCode, uint32_t(NGHTTP2_INTERNAL_ERROR));
        EXPECT_LT(h2.Streams[broken].Body.size(), 300000u);
        EXPECT_EQ(h2.Streams[empty].Body, "");
        EXPECT_EQ(h2.Streams[empty].ErrorCode, 0u);
        // The connection serves on.
        int32_t more = h2.Submit("/anders");
        ASSERT_TRUE(h2.Finish(more));
        EXPECT_EQ(h2.Streams[more].Body, "text");
    }
    EXPECT_TRUE(WaitFor([&] { return alive == 0; })) << alive;
    server.Stop();
}
