/*
 * Decides from request headers whether a request came from this server's own pages. Sec-Fetch-Site
 * can refuse at once; otherwise Origin, or without it Referer, is reduced to host and port and
 * compared with Host. CheckOwnOrigin turns a negative answer into a log line and a 403.
 */
#include "core/origin.h"

#include "common/textutil.h"
#include "core/logging.h"
#include "core/vyxerror.h"

namespace vyx {

const char* const ForeignOriginText =
    "Keine Berechtigung: Die Anfrage kam von einer fremden Seite und wurde nicht ausgeführt.";

namespace {

// "host[:port]" in lower case without the scheme's default port, or "" when it is none.
std::string Authority(const std::string& host, const std::string& scheme) {
    std::string a = LowerCase(Trim(host));
    // A user part such as "user@host" also ends here, and the empty result makes NamesOwnHost
    // answer false.
    if (a.empty() || a.find_first_of("/\\@?# ") != std::string::npos) return {};
    const std::string defaultPort = scheme == "https" ? "443" : "80";
    size_t colon = a.rfind(':'), bracket = a.rfind(']');
    // A colon inside brackets is part of an IPv6 address, not a port: with https "[::1]:443"
    // becomes "[::1]", and "[::1]" stays whole.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        a.substr(colon + 1) == defaultPort)
        a.resize(colon);
    return a;
}

// Whether a URL (an Origin or a Referer) names the request's own host and port.
bool NamesOwnHost(const std::string& url, const TRequestInfo& request) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) return false; // "null" and the like
    std::string scheme = LowerCase(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::string rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string host = Authority(rest.substr(0, end), scheme);
    return !host.empty() && host == Authority(request.Header("Host"), scheme);
}

} // namespace

bool FromOwnOrigin(const TRequestInfo& request) {
    const std::string site = LowerCase(Trim(request.Header("Sec-Fetch-Site")));
    if (site == "cross-site" || site == "same-site") return false;
    // An Origin that is present settles the matter, even "null", which is refused without a look
    // at Referer.
    if (request.Headers.Has("Origin")) return NamesOwnHost(Trim(request.Header("Origin")), request);
    if (request.Headers.Has("Referer")) return NamesOwnHost(Trim(request.Header("Referer")), request);
    return true;
}

void CheckOwnOrigin(const TRequestInfo& request) {
    if (FromOwnOrigin(request)) return;
    std::string from = request.Headers.Has("Origin") ? request.Header("Origin") : request.Header("Referer");
    if (from.empty()) from = "Sec-Fetch-Site: " + request.Header("Sec-Fetch-Site");
    // TryWriteLog cannot raise, so a missing log does not replace the 403 below with another
    // error.
    TryWriteLog("Anfrage einer fremden Seite abgewiesen: " + request.Command + " " + request.Document +
                    " von " + request.RemoteIP + " (" + from.substr(0, 200) + ")",
                5);
    throw TRefusal(ForeignOriginText, 403);
}

} // namespace vyx
