/*
 * Sends one HTTPS request to the provider per call and hands back status and body. Get and
 * PostForm both end in Send, which checks the configuration, builds a fresh curl handle, runs the
 * transfer and turns a failed one into an EOIDCHttpError. Only the process-wide curl setup is
 * shared between calls. The text helpers build form bodies and Basic headers and shorten URLs for
 * the error messages.
 */
#include "auth/oidchttp.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/textutil.h"

namespace vyx {

namespace {
constexpr long kConnectTimeoutMs = 5000;
constexpr long kReadTimeoutSec = 10;
constexpr long kMaxRedirects = 3;
constexpr int kVerifyDepth = 9;
// A provider document far larger than any real one is refused rather than held in memory.
constexpr size_t kMaxBody = 8u << 20;

// The static instance in Send runs this once, on the first request; C++ guards such statics
// against concurrent first calls.
struct TCurlInit {
    TCurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct TBody {
    std::string Text;
    bool TooLarge = false;
};

// Returning fewer bytes than were offered makes curl abort the transfer. TooLarge then lets Send
// name the size limit instead of curl's general write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* b = static_cast<TBody*>(user);
    size_t n = size * count;
    if (b->Text.size() + n > kMaxBody) {
        b->TooLarge = true;
        return 0;
    }
    b->Text.append(data, n);
    return n;
}

// Curl calls this with the OpenSSL context before the handshake, as it has no option of its own
// for the chain depth.
CURLcode SetVerifyDepth(CURL*, void* sslctx, void*) {
    SSL_CTX_set_verify_depth(static_cast<SSL_CTX*>(sslctx), kVerifyDepth);
    return CURLE_OK;
}

bool FileExistsPlain(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

std::string UrlKodiere(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    r.reserve(text.size() * 3);
    // The unsigned type matters: a negative char would make c >> 4 index outside the hex table.
    // The two bytes of "ü" become "%C3%BC", a space "%20".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            r += char(c);
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

std::string MaskiereURL(std::string_view url) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, q)) + "?...";
}

std::string BaueFormular(const std::vector<std::string>& fields) {
    std::string body;
    for (const std::string& line : fields) {
        // Only the first "=" separates, so "a=b=c" becomes "a=b%3Dc". A line without one is sent
        // as a name with an empty value.
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (!body.empty()) body += '&';
        body += UrlKodiere(name) + "=" + UrlKodiere(value);
    }
    return body;
}

// Encoding comes before joining, so a colon inside the user name turns into "%3A" and the one left
// is the separator.
std::string BasicAuthHeader(const std::string& user, const std::string& pass) {
    return "Basic " + Base64Encode(UrlKodiere(user) + ":" + UrlKodiere(pass));
}

TOIDCHttpResponse TOIDCHttpClient::Get(const std::string& url) {
    return Send(url, false, std::string(), std::string());
}

TOIDCHttpResponse TOIDCHttpClient::PostForm(const std::string& url, const std::vector<std::string>& fields,
                                            const std::string& basicUser, const std::string& basicPass) {
    return Send(url, true, BaueFormular(fields),
                basicUser.empty() ? std::string() : BasicAuthHeader(basicUser, basicPass));
}

TOIDCHttpResponse TOIDCHttpClient::Send(const std::string& url, bool post, const std::string& body,
                                        const std::string& authorization) {
    static TCurlInit init;
    if (!StartsText("https://", url))
        throw EOIDCHttpError("OIDC-Adresse ist kein HTTPS: " + MaskiereURL(url) +
                             ". Discovery-Dokument und die Werte unter [OIDC] auf \"https://\" umstellen.");
    // Checked up front so that a wrong path is reported by its configuration entry rather than as
    // a curl error.
    if (FTLSVerify && !FTLSCABundle.empty() && !FileExistsPlain(FTLSCABundle))
        throw EOIDCHttpError("CA-Datei aus [OIDC] TLSCABundle nicht gefunden: \"" + FTLSCABundle +
                             "\". Pfad korrigieren oder den Eintrag leeren, wenn der Provider ein öffentlich "
                             "ausgestelltes Zertifikat verwendet.");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        throw EOIDCHttpError("OIDC-Provider nicht erreichbar: " + MaskiereURL(url) +
                             " - ECurlError: kein Client.");
    CURL* c = curl.get();
    TBody received;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    if (post) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    if (!authorization.empty())
        headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    // An empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for an interim
    // reply before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vyxweb");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Gives up once the transfer stays below 1 byte per second for kReadTimeoutSec seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kReadTimeoutSec);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, FTLSVerify ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, FTLSVerify ? 2L : 0L);
    if (FTLSVerify && !FTLSCABundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FTLSCABundle.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetVerifyDepth);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // Curl keeps the pointer and does not copy, so body must outlive curl_easy_perform; the
        // same holds for the header list and received.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
        // A redirect answer to a POST comes back as its 3xx status, so the form and the
        // Authorization header are not sent on to another address.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    CURLcode rc = curl_easy_perform(c);
    // Only a failed transfer lands here. A 404 or 500 still gives CURLE_OK and is returned as a
    // status.
    if (rc != CURLE_OK) {
        std::string detail =
            received.TooLarge ? std::string("Antwort größer als 8 MiB") : curl_easy_strerror(rc);
        std::string hint =
            FTLSVerify
                ? "Erreichbarkeit und Zertifikat des Providers prüfen. Nutzt der Provider ein eigenes "
                  "Zertifikat, muss [OIDC] TLSCABundle auf die zugehörige CA-Datei zeigen " +
                      (FTLSCABundle.empty() ? std::string("(derzeit nicht gesetzt)")
                                            : "(derzeit \"" + FTLSCABundle + "\")") +
                      ". Nur zur Fehlersuche lässt sich die Prüfung mit [OIDC] TLSVerify=0 abschalten."
                : std::string("Die Zertifikatsprüfung ist über [OIDC] TLSVerify=0 abgeschaltet, die Ursache "
                              "liegt daher an der Verbindung selbst (DNS, Firewall, Proxy).");
        throw EOIDCHttpError("OIDC-Provider nicht erreichbar: " + MaskiereURL(url) +
                             " - ECurlError: " + detail + ". " + hint);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return {int(status), std::move(received.Text)};
}

} // namespace vyx
