#pragma once
// An HTTP client for tests over loopback (libcurl): HTTP/1.1 and HTTP/2 over TLS, any method, headers,
// bodies, cookies and client certificates; and a raw TCP connection for bytes no client would send.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vyx::test {

struct THttpResult {
    bool Ok = false;   // a response arrived
    std::string Error; // curl's message otherwise
    long Status = 0;
    long HttpVersion = 0; // 11 or 2 (HTTP/2)
    std::string Body;
    // Header names in lower case; a repeated header keeps every value in order.
    std::multimap<std::string, std::string> Headers;
    long NewConnections = 0; // connections curl opened for this request (0: reused)

    bool HasHeader(const std::string& name) const;
    std::string Header(const std::string& name) const; // first value, or ""
};

struct THttpOptions {
    std::string Method = "GET";
    std::vector<std::string> Headers; // "Name: value"
    std::string Body;
    bool HasBody = false;
    bool Http2 = false;     // ask for h2 (over TLS through ALPN)
    bool PathAsIs = true;   // send ".." as written
    std::string ClientCert; // PEM files
    std::string ClientKey;
    long MaxTls = 0; // 0: any; else CURL_SSLVERSION_MAX_* value
    long MinTls = 0; // CURL_SSLVERSION_* value
    long TimeoutMs = 15000;
    std::string LocalAddress; // bind the client to this address (127.0.0.2 ...); empty: any
};

class THttpClient {
public:
    // base: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; certificates are not verified.
    explicit THttpClient(std::string base);
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    THttpResult Request(const std::string& path, const THttpOptions& options = THttpOptions());
    THttpResult Get(const std::string& path, const std::vector<std::string>& headers = {});
    THttpResult Post(const std::string& path, const std::string& body, const std::string& contentType,
                     const std::vector<std::string>& headers = {});
    // Cookies sent with every later request ("name=value").
    void SetCookie(const std::string& cookie) { FCookie = cookie; }

private:
    std::string FBase;
    std::string FCookie;
    void* FCurl; // one handle, so connections are reused (keep-alive)
};

// "multipart/form-data" bodies.
struct TMultipartPart {
    std::string Name;
    std::string FileName; // empty: a plain field
    std::string Data;
    bool WithFileName = false; // send filename="" even when empty
};
std::string MultipartBody(const std::string& boundary, const std::vector<TMultipartPart>& parts);

// A plain TCP connection to 127.0.0.1 (from `localAddress` when given, such as 127.0.0.2; with a
// receive buffer of `receiveBuffer` bytes when given, for a client that reads slowly).
class TRawConnection {
public:
    explicit TRawConnection(int port, const std::string& localAddress = std::string(), int receiveBuffer = 0);
    ~TRawConnection();
    bool Connected() const { return FFd >= 0; }
    bool Send(const std::string& bytes);
    // Reads until the peer closes, `until` appears, or the time-out passes.
    std::string Receive(int timeoutMs, const std::string& until = std::string());
    // True when the peer closed the connection within the time.
    bool WaitClosed(int timeoutMs);
    // Reads until the peer closes and keeps nothing (a client of a large answer); the bytes read.
    size_t Drain();
    // One read of what has arrived within the time, added to `got`; false once the peer closed.
    bool ReadSome(int timeoutMs, size_t& got);

private:
    int FFd = -1;
};

} // namespace vyx::test
