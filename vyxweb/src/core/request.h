#pragma once
// The request and response objects that handlers see (no HTTP library types here).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/filedescriptor.h"

namespace vyx {

struct TNameValue {
    std::string Name;
    std::string Value;
};

// Ordered name=value list; lookups ignore case.
class TNameValueList {
public:
    std::vector<TNameValue> Items;
    void Add(std::string name, std::string value) { Items.push_back({std::move(name), std::move(value)}); }
    // The first value of that name, or empty.
    std::string Value(std::string_view name) const;
    const TNameValue* Find(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    // Replaces every entry of that name by one.
    void Set(std::string name, std::string value);
    void Remove(std::string_view name);
    size_t Count() const { return Items.size(); }
    bool Empty() const { return Items.empty(); }
    auto begin() const { return Items.begin(); }
    auto end() const { return Items.end(); }
};

struct TRequestInfo {
    std::string Command;     // "GET", "POST", ...
    std::string Document;    // decoded path without query
    std::string URI;         // raw request target
    std::string QueryString; // raw, without "?"
    TNameValueList Params;   // query and form fields, "+" as blank
    TNameValueList Headers;
    TNameValueList Cookies;
    std::string RemoteIP;
    std::string Body;
    int HTTPMajor = 1;
    bool Secure = false; // came over TLS

    std::string Header(std::string_view name) const { return Headers.Value(name); }
    std::string Cookie(std::string_view name) const { return Cookies.Value(name); }
    std::string UserAgent() const { return Headers.Value("User-Agent"); }
    std::string ContentType() const { return Headers.Value("Content-Type"); }
};

struct TCookie {
    std::string Name;
    std::string Value;
    std::string Path = "/";
    int64_t MaxAge = -1; // -1: session cookie, 0: delete
    bool HttpOnly = true;
    bool Secure = false;
    std::string SameSite = "Lax";
};

// A body produced while the answer is written (a file or a generated stream).
struct TResponseStream {
    virtual ~TResponseStream() = default;
    // Reads up to `size` bytes; 0 at the end.
    virtual size_t Read(char* buf, size_t size) = 0;
    virtual int64_t Size() const { return -1; }
};

struct TResponseInfo {
    int ResponseNo = 200;
    // The reason phrase of the HTTP/1.1 status line (empty: the standard one); no CR or LF.
    std::string ResponseText;
    std::string ContentType;
    std::string CharSet;
    std::string ContentText;
    std::shared_ptr<const std::string> ContentShared; // or bytes kept elsewhere, sent without a copy
    std::string ContentFile;                          // a file to send as the body
    std::shared_ptr<TFileDescriptor> OpenedFile;      // or a file the handler opened (for its own checks):
                                                      // sent from it; its name stays in ContentFile for logs
    std::shared_ptr<TResponseStream> Stream;          // or a stream
    std::string ContentEncoding;
    std::string ETag;
    std::string LastModified;
    std::string CacheControl;
    std::string Location;
    TNameValueList CustomHeaders;
    std::vector<TCookie> Cookies;
    bool NoBody = false; // answer without body (HEAD, 204, 304)

    void Redirect(std::string url) {
        ResponseNo = 302;
        Location = std::move(url);
    }
    void SetCustomHeader(std::string name, std::string value) {
        CustomHeaders.Set(std::move(name), std::move(value));
    }
};

} // namespace vyx
