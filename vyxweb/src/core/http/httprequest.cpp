/*
 * Fills a TRequestInfo from the raw request target, the headers and the body, and masks secret
 * values in text meant for the log. SetRequestTarget and ParseFormBody both append to Params, so a
 * name in the query and in the form stays there twice, in the order of the calls. CompleteRequest
 * reads Headers and Body and therefore runs after both are filled. The masking functions change
 * none of this: they build new strings and decode a name only to judge it.
 */
#include "core/http/httprequest.h"

#include "common/textutil.h"

namespace vyx {

void ParseQueryText(std::string_view text, TNameValueList& list) {
    size_t pos = 0;
    // "<=" lets an empty text or a trailing "&" yield one last empty item, which is skipped below
    // before the loop breaks.
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        std::string_view item =
            text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!item.empty()) {
            // Only the first "=" splits, and decoding follows the split: "a=b%26c=d" gives the
            // name "a" and the value "b&c=d".
            size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                list.Add(URLDecode(item, true), std::string());
            else
                list.Add(URLDecode(item.substr(0, eq), true), URLDecode(item.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
}

void SetRequestTarget(TRequestInfo& request, std::string_view target) {
    request.URI = std::string(target);
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    // An absolute form ("http://host/path") is reduced to its path.
    if (StartsText("http://", path) || StartsText("https://", path)) {
        size_t slash = path.find('/', path.find("//") + 2);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    request.Document = URLDecode(path, false);
    request.QueryString = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    // A fragment is cut before the parameters are parsed, else "?a=1#x" would give "a" the value
    // "1#x". URI keeps it.
    size_t hash = request.QueryString.find('#');
    if (hash != std::string::npos) request.QueryString.erase(hash);
    ParseQueryText(request.QueryString, request.Params);
}

std::string_view TrimmedView(std::string_view s) {
    // The unsigned cast keeps UTF-8 bytes from 0x80 up, which would be negative as signed char and
    // count as blanks. The result points into the caller's text and is valid only as long as that
    // is.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

void ParseRequestCookies(TRequestInfo& request) {
    for (auto& h : request.Headers) {
        if (!SameText(h.Name, "Cookie")) continue;
        std::string_view rest = h.Value;
        while (!rest.empty()) {
            const size_t semicolon = rest.find(';');
            std::string_view item = TrimmedView(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            const size_t eq = item.find('=');
            // An item without "=" is no cookie and is dropped; an empty value ("a=") is kept.
            if (item.empty() || eq == std::string_view::npos) continue;
            std::string_view value = TrimmedView(item.substr(eq + 1));
            // Needs two characters, since a lone quote is both front and back and size() - 2 would
            // wrap around.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            request.Cookies.Add(std::string(TrimmedView(item.substr(0, eq))), std::string(value));
        }
    }
}

void ParseFormBody(TRequestInfo& request) {
    if (request.Body.empty()) return;
    // A substring test, so a type followed by "; charset=utf-8" matches too.
    if (!ContainsText(request.ContentType(), "application/x-www-form-urlencoded")) return;
    ParseQueryText(request.Body, request.Params);
}

void CompleteRequest(TRequestInfo& request) {
    ParseRequestCookies(request);
    ParseFormBody(request);
}

bool IsSecretParamName(std::string_view name) {
    std::string n = LowerCase(Trim(name));
    // These match anywhere in the name ("access_token"), the short ones below only as a whole, so
    // "zipcode" stays readable.
    for (const char* part : {"passw", "kennwort", "secret", "token"})
        if (n.find(part) != std::string::npos) return true;
    return n == "code" || n == "state" || n == "totp" || n == "jwt";
}

std::string MaskSecretParams(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find_first_of("&;", pos);
        std::string_view item =
            text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        size_t eq = item.find('=');
        // Judged by the decoded name but written as received: "p%61ssword=x" becomes
        // "p%61ssword=***".
        if (eq != std::string_view::npos && IsSecretParamName(URLDecode(item.substr(0, eq), true))) {
            out.append(item.substr(0, eq));
            out += "=***";
        } else {
            out.append(item);
        }
        if (amp == std::string_view::npos) break;
        // Puts back the separator that was found: "a=1;token=x&b" becomes "a=1;token=***&b".
        out += text[amp];
        pos = amp + 1;
    }
    return out;
}

std::string MaskURI(std::string_view uri) {
    size_t q = uri.find('?');
    if (q == std::string_view::npos) return std::string(uri);
    return std::string(uri.substr(0, q + 1)) + MaskSecretParams(uri.substr(q + 1));
}

std::string MaskParamList(const TNameValueList& params) {
    std::string out;
    for (auto& p : params) {
        if (!out.empty()) out += '&';
        // a value such as "a;passwort=b" of a list split at "&" only is masked like its own items
        out += IsSecretParamName(p.Name) ? p.Name + "=***" : MaskSecretParams(p.Name + "=" + p.Value);
    }
    return out;
}

std::string URIWithoutQuery(std::string_view uri) {
    return std::string(uri.substr(0, uri.find_first_of("?#")));
}

bool QueryCarriesSecret(std::string_view queryString) {
    size_t pos = 0;
    while (pos <= queryString.size()) {
        size_t end = queryString.find_first_of("&;", pos);
        std::string_view item = queryString.substr(pos, end == std::string_view::npos ? end : end - pos);
        // Without "=" the whole item is the name, so a bare "jwt" counts as well.
        std::string name = LowerCase(Trim(URLDecode(item.substr(0, item.find('=')), true)));
        if (name == "passwort" || name == "jwt") return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

bool IsWebSocketUpgrade(const TRequestInfo& request) {
    return ContainsText(request.Header("Upgrade"), "websocket");
}

} // namespace vyx
