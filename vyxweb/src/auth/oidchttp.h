#pragma once
// The HTTPS client of the OpenID Connect login: a GET or a form POST to the provider, certificate checked
// unless switched off, the status and body handed back. HTTP error statuses are results; every connection
// problem is an EOIDCHttpError with a German message that names what to check.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct TOIDCHttpResponse {
    int StatusCode = 0;
    std::string Body;
};

class EOIDCHttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IOIDCHttpClient {
public:
    virtual ~IOIDCHttpClient() = default;
    virtual TOIDCHttpResponse Get(const std::string& url) = 0;
    // fields: lines "name=value"; basicUser empty: no Authorization header.
    virtual TOIDCHttpResponse PostForm(const std::string& url, const std::vector<std::string>& fields,
                                       const std::string& basicUser, const std::string& basicPass) = 0;
};

class TOIDCHttpClient : public IOIDCHttpClient {
public:
    TOIDCHttpClient(bool tlsVerify, std::string tlsCABundle)
        : FTLSVerify(tlsVerify), FTLSCABundle(std::move(tlsCABundle)) {}
    TOIDCHttpResponse Get(const std::string& url) override;
    TOIDCHttpResponse PostForm(const std::string& url, const std::vector<std::string>& fields,
                               const std::string& basicUser, const std::string& basicPass) override;

private:
    TOIDCHttpResponse Send(const std::string& url, bool post, const std::string& body,
                           const std::string& authorization);
    bool FTLSVerify;
    std::string FTLSCABundle;
};

// Percent-encoding of the UTF-8 bytes; only the unreserved characters of RFC 3986 stay.
std::string UrlKodiere(std::string_view text);
// The URL with everything from its first "?" replaced by "?...".
std::string MaskiereURL(std::string_view url);
// The form body of PostForm's field lines.
std::string BaueFormular(const std::vector<std::string>& fields);
// "Basic " + Base64 of the percent-encoded user and password (RFC 6749 section 2.3.1).
std::string BasicAuthHeader(const std::string& user, const std::string& pass);

} // namespace vyx
