/*
 * Holds two ways to talk to a server under test. THttpClient sets up one curl handle anew for each
 * Request; while curl_easy_perform runs, OnHeader and OnBody fill the result, and Get and Post
 * only prepare the options. TRawConnection goes past curl to a bare socket, with FFd at -1 when
 * there is no connection, and its timed reads wait in poll before they call recv. MultipartBody
 * builds a form body to pass to Post or Request.
 */
#include "support/httpclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx::test {

namespace {
// Global set-up of curl belongs to the process, so the first client does it for those that follow.
std::once_flag gCurlInit;

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // curl takes a return value other than the number of bytes offered as an error and breaks off
    // the transfer.
    return size * count;
}

// A large body is appended without growing the string step by step (a hint: an encoded body may
// be longer once decoded).
void ReserveBody(THttpResult& r, const std::string& length) {
    // 256 MiB; a larger announced length reserves nothing, and the body then grows as it arrives.
    constexpr unsigned long long MaxReserve = 256ull << 20;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(length.c_str(), &end, 10);
    // Text without a number leaves `end` at the start and an overflow sets errno; both skip the
    // reserve. "-1" wraps to a huge value and fails the limit.
    if (errno == 0 && end != length.c_str() && n <= MaxReserve) r.Body.reserve(r.Body.size() + size_t(n));
}

// curl calls this once per header line, the status line and the closing empty line included.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<THttpResult*>(user);
    // The data has no terminating zero, so the length must come from the arguments.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        r->Headers.clear(); // a new response (after 100 Continue)
        return size * count;
    }
    size_t colon = line.find(':');
    // Lines without a colon, such as the empty one that ends the headers, are passed over. The
    // first colon splits, so "x-range: 1:2" keeps "1:2" as its value.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The cast matters: tolower is undefined for negative char values.
        for (auto& c : name) c = char(std::tolower((unsigned char)c));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") ReserveBody(*r, value);
        r->Headers.emplace(name, value);
    }
    return size * count;
}
} // namespace

// The comparison is exact and OnHeader stores names in lower case, so `name` must be in lower case
// here and in Header.
bool THttpResult::HasHeader(const std::string& name) const {
    return Headers.count(name) > 0;
}

std::string THttpResult::Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
}

THttpClient::THttpClient(std::string base) : FBase(std::move(base)) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    FCurl = curl_easy_init();
}

THttpClient::~THttpClient() {
    curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

THttpResult THttpClient::Request(const std::string& path, const THttpOptions& o) {
    CURL* c = static_cast<CURL*>(FCurl);
    // Clears the options of the previous request, so no method, body or certificate carries over,
    // but keeps open connections for reuse.
    curl_easy_reset(c);
    THttpResult r;
    std::string url = FBase + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.Body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.TimeoutMs);
    curl_easy_setopt(c, CURLOPT_INTERFACE, o.LocalAddress.empty() ? nullptr : o.LocalAddress.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Without this curl would shorten "/a/../b" to "/b" before sending.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, o.PathAsIs ? 1L : 0L);
    // The 2TLS setting asks for HTTP/2 on https only; a plain http address stays with HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, o.Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // One option carries both limits: the lowest version in the low 16 bits, the highest above
    // them, so they are joined with an or. MaxTls 0 adds no upper limit.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, (o.MinTls ? o.MinTls : long(CURL_SSLVERSION_DEFAULT)) | o.MaxTls);
    if (!o.ClientCert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, o.ClientCert.c_str());
    if (!o.ClientKey.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, o.ClientKey.c_str());
    if (!FCookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, FCookie.c_str());
    if (o.Method == "HEAD") {
        // With HEAD merely as a custom method curl would wait for the body that Content-Length
        // announces and that never comes.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (o.Method != "GET" || o.HasBody) {
        // Setting POSTFIELDS below makes the request a POST, so a GET with a body needs its method
        // named as well.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.Method.c_str());
    }
    if (o.HasBody) {
        // curl keeps only the pointer, so o.Body must stay unchanged until the transfer ends. The
        // explicit size lets the body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.Body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(o.Body.size()));
    }
    curl_slist* headers = nullptr;
    for (auto& h : o.Headers) headers = curl_slist_append(headers, h.c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    // Must wait until the transfer is over, as curl reads the list during it. The handle still
    // holds the pointer until the reset in the next Request.
    if (headers) curl_slist_free_all(headers);
    // A transfer can fail after the status line, for instance by time-out within the body; Status
    // may then be 200 and Body partly filled while Ok stays false.
    if (rc != CURLE_OK) {
        r.Error = curl_easy_strerror(rc);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
        return r;
    }
    r.Ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    // HTTP/1.0 is reported as 10; anything other than 2 and 1.0 counts as 11.
    r.HttpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.NewConnections);
    return r;
}

THttpResult THttpClient::Get(const std::string& path, const std::vector<std::string>& headers) {
    THttpOptions o;
    o.Headers = headers;
    return Request(path, o);
}

THttpResult THttpClient::Post(const std::string& path, const std::string& body,
                              const std::string& contentType, const std::vector<std::string>& headers) {
    THttpOptions o;
    o.Method = "POST";
    o.Body = body;
    o.HasBody = true;
    o.Headers = headers;
    o.Headers.push_back("Content-Type: " + contentType);
    return Request(path, o);
}

// Each part opens with "--" and the boundary, and the same with a further "--" closes the body.
// The data is not searched for the boundary, so the caller must pick one that does not occur in
// it.
std::string MultipartBody(const std::string& boundary, const std::vector<TMultipartPart>& parts) {
    std::string b;
    for (auto& p : parts) {
        b += "--" + boundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + p.Name + "\"";
        // WithFileName and an empty name give filename="" without a Content-Type line, unlike a
        // part with a real name.
        if (!p.FileName.empty() || p.WithFileName) b += "; filename=\"" + p.FileName + "\"";
        b += "\r\n";
        if (!p.FileName.empty()) b += "Content-Type: application/octet-stream\r\n";
        b += "\r\n" + p.Data + "\r\n";
    }
    b += "--" + boundary + "--\r\n";
    return b;
}

TRawConnection::TRawConnection(int port, const std::string& localAddress, int receiveBuffer) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scaling is agreed during the handshake.
    if (FFd >= 0 && receiveBuffer > 0)
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (FFd >= 0 && !localAddress.empty()) {
        // The port stays 0, so the system picks a free one. If the address is malformed or cannot
        // be bound, the object is left unconnected.
        sockaddr_in l{};
        l.sin_family = AF_INET;
        if (::inet_pton(AF_INET, localAddress.c_str(), &l.sin_addr) != 1 ||
            ::bind(FFd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
            ::close(FFd);
            FFd = -1;
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(FFd);
        FFd = -1;
    }
}

bool TRawConnection::ReadSome(int timeoutMs, size_t& got) {
    if (FFd < 0) return false;
    pollfd p{FFd, POLLIN, 0};
    // Nothing within the time is not a close: the result is true and `got` stays as it was, so the
    // caller can simply try again.
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got += size_t(n);
    return true;
}

TRawConnection::~TRawConnection() {
    if (FFd >= 0) ::close(FFd);
}

// Has no time-out: it blocks until the peer closes or the connection fails. Without a connection
// it returns 0 at once.
size_t TRawConnection::Drain() {
    char buf[65536];
    size_t total = 0;
    for (;;) {
        ssize_t n = FFd >= 0 ? ::recv(FFd, buf, sizeof buf, 0) : 0;
        if (n <= 0) return total;
        total += size_t(n);
    }
}

bool TRawConnection::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a connection closed by the peer into a false result; otherwise SIGPIPE could end
        // the test process.
        ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string TRawConnection::Receive(int timeoutMs, const std::string& until) {
    std::string out;
    // One deadline for all reads, so a peer that sends in small pieces cannot stretch the time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Searches all that was received, so a marker split over two reads is found. Bytes that
        // arrived behind it in the same read are returned too.
        if (!until.empty() && out.find(until) != std::string::npos) break;
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        if (left <= 0) break;
        pollfd p{FFd, POLLIN, 0};
        // A time-out, like a close, returns what has come so far; the result does not tell the two
        // apart.
        if (::poll(&p, 1, left) <= 0) break;
        char buf[8192];
        ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

bool TRawConnection::WaitClosed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        if (left <= 0) return false;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[8192];
        ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        // An end of stream and a reset both count as closed. Data that arrives earlier is thrown
        // away, so a Receive for it must come before this call.
        if (n <= 0) return true;
    }
}

} // namespace vyx::test
