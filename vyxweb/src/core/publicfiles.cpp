/*
 * Answers requests for static files and keeps the hash that their cache headers rest on.
 * HandlePublicFile resolves and checks the path, picks a content type and a .br or .gz sibling the
 * client accepts, then fills in either a 304 or the name of the file to send. Entity tags come
 * from one hash over the whole public folder, so a change to a single file renews the tag of each
 * file. RefreshAssetHash puts that hash into gHash under gHashLock, and request threads read it
 * through CurrentAssetHash; until the first refresh it is empty and no tag is sent.
 */
#include "core/publicfiles.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/service.h"
#include "dokumente/filemanagement.h"
#include "dokumente/requestfiles.h"

namespace vyx {

namespace {
std::mutex gHashLock;
std::shared_ptr<const std::string> gHash = std::make_shared<const std::string>();

struct TMime {
    const char* Ext;
    const char* Type;
    bool Text;
};
// Scanned from the top by GetMimeType, which lower-cases its input first: an entry needs its dot
// and must be in lower case to be found. Text decides whether the answer carries the charset
// utf-8.
const TMime kMime[] = {
    {".html", "text/html", true},
    {".htm", "text/html", true},
    {".css", "text/css", true},
    {".js", "text/javascript", true},
    {".mjs", "text/javascript", true},
    {".json", "application/json", true},
    {".map", "application/json", true},
    {".webmanifest", "application/manifest+json", true},
    {".xml", "text/xml", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain", true},
    {".csv", "text/csv", true},
    {".ico", "image/x-icon", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".png", "image/png", false},
    {".gif", "image/gif", false},
    {".webp", "image/webp", false},
    {".avif", "image/avif", false},
    {".bmp", "image/bmp", false},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
    {".ttf", "font/ttf", false},
    {".otf", "font/otf", false},
    {".eot", "application/vnd.ms-fontobject", false},
    {".mp3", "audio/mpeg", false},
    {".wav", "audio/wav", false},
    {".ogg", "audio/ogg", false},
    {".mp4", "video/mp4", false},
    {".webm", "video/webm", false},
    {".pdf", "application/pdf", false},
    {".zip", "application/zip", false},
    {".wasm", "application/wasm", false},
};

void CollectFiles(const std::string& base, const std::string& folder, std::vector<std::string>& out) {
    for (auto& e : ListDirectory(folder)) {
        std::string full = folder + "/" + e.Name;
        // Checked before the descent as well, so a linked folder that leads out of base is not
        // walked and its files do not count in the hash.
        if (!PathIsInside(full, base)) continue; // a link out of the folder
        if (e.IsDir)
            CollectFiles(base, full, out);
        else
            out.push_back(full);
    }
}
} // namespace

std::string GetMimeType(std::string_view extension, bool& isText) {
    std::string ext = LowerCase(Trim(extension));
    for (auto& m : kMime) {
        if (ext == m.Ext) {
            isText = m.Text;
            return m.Type;
        }
    }
    isText = false;
    return "application/octet-stream";
}

// Reads the weight of one list entry such as "gzip;q=0.5". The first part is the coding name, so
// the search starts at index 1. A missing, empty or unreadable q counts as 1, that is, as fully
// accepted.
double GetQValue(std::string_view entry) {
    auto parts = SplitString(entry, ';');
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        std::string name = Trim(eq == std::string::npos ? parts[i] : parts[i].substr(0, eq));
        if (!SameText(name, "q")) continue;
        if (eq == std::string::npos) return 1;
        std::string value = Trim(parts[i].substr(eq + 1));
        if (value.empty()) return 1;
        // "." is the separator, whatever the locale: parse by hand.
        double r = 0, scale = 1;
        bool dot = false, digits = false;
        for (char c : value) {
            if (c >= '0' && c <= '9') {
                digits = true;
                // Digits before the dot shift r by ten, those after it add ever smaller tenths:
                // "0.25" gives 0, then 0 + 2 * 0.1, then 0.2 + 5 * 0.01 = 0.25.
                if (dot) {
                    scale /= 10;
                    r += (c - '0') * scale;
                } else {
                    r = r * 10 + (c - '0');
                }
            } else if (c == '.' && !dot) {
                dot = true;
            } else {
                return 1;
            }
        }
        return digits ? r : 1;
    }
    return 1;
}

// An entry that names the coding decides at once, wherever it stands; "*" is only noted and counts
// when no such entry follows. With "*;q=1, br;q=0" the answer is false for br and true for gzip.
bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
    if (Trim(acceptEncoding).empty() || coding.empty()) return false;
    bool star = false;
    double starQ = 0;
    for (auto& item : SplitString(acceptEncoding, ',')) {
        if (Trim(item).empty()) continue;
        size_t semi = item.find(';');
        std::string name = Trim(semi == std::string::npos ? item : item.substr(0, semi));
        if (SameText(name, coding)) return GetQValue(item) > 0;
        if (name == "*") {
            star = true;
            starQ = GetQValue(item);
        }
    }
    return star && starQ > 0;
}

// Brotli wins over gzip whenever both files exist and both are accepted; the weights are not
// compared, so "gzip;q=1, br;q=0.1" still gives br. hasVariant tells that a variant exists even if
// this client takes none, because the caller needs that for the Vary header.
TContentEncodingKind SelectPrecompressed(const std::string& path, std::string_view acceptEncoding,
                                         std::string& sendPath, bool& hasVariant) {
    sendPath = path;
    bool br = FileExists(path + ".br"), gz = FileExists(path + ".gz");
    hasVariant = br || gz;
    if (br && AcceptsEncoding(acceptEncoding, "br")) {
        sendPath = path + ".br";
        return ceBrotli;
    }
    if (gz && AcceptsEncoding(acceptEncoding, "gzip")) {
        sendPath = path + ".gz";
        return ceGzip;
    }
    return ceNone;
}

std::string EncodingName(TContentEncodingKind kind) {
    return kind == ceBrotli ? "br" : kind == ceGzip ? "gzip" : "";
}

// The variant becomes part of the tag, since the bytes sent differ: hash 12ab gives "12ab" for the
// plain file and "12ab-br" for Brotli, quotes included. An empty hash gives no tag at all, not a
// pair of quotes.
std::string MakeETag(std::string_view hash, TContentEncodingKind kind) {
    if (hash.empty()) return std::string();
    std::string tag = "\"" + std::string(hash);
    if (kind == ceBrotli || kind == ceGzip) tag += "-" + EncodingName(kind);
    return tag + "\"";
}

bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag) {
    if (Trim(ifNoneMatch).empty() || etag.empty()) return false;
    for (auto& raw : SplitString(ifNoneMatch, ',')) {
        std::string item = Trim(raw);
        if (item == "*") return true;
        // Weak comparison: W/"12ab" from the client matches our "12ab". The quotes stay on both
        // sides and are compared too.
        if (StartsText("W/", item)) item.erase(0, 2);
        if (item == etag) return true;
    }
    return false;
}

std::string ComputeAssetHash(const std::string& folder) {
    std::string base = ExcludeTrailingSlash(SlashPath(folder));
    if (!DirectoryExists(base)) return std::string();
    std::vector<std::string> files;
    CollectFiles(base, base, files);
    if (files.empty()) return std::string();
    // Sorting makes the hash independent of the order in which the folder is listed. The real path
    // stands second in the pair, so two names that differ only in case still get a fixed order.
    std::vector<std::pair<std::string, std::string>> sorted; // (lower-cased path, path)
    sorted.reserve(files.size());
    for (auto& f : files) sorted.emplace_back(Utf8LowerCase(f), f);
    std::sort(sorted.begin(), sorted.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 nicht verfügbar");
    std::vector<char> buf(1 << 16);
    for (auto& [lower, file] : sorted) {
        // The relative name goes into the digest ahead of the content, so a renamed or an empty
        // file changes the hash as well. base has no trailing slash, hence the + 1 to skip the
        // separator.
        std::string rel = Utf8LowerCase(file.substr(base.size() + 1)) + "\n";
        EVP_DigestUpdate(ctx.get(), rel.data(), rel.size());
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("Datei kann nicht gelesen werden: " + file);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
        ::close(fd);
        // read gives 0 at the end of the file and -1 on an error; an error raises, so that no hash
        // over half a file is returned.
        if (n < 0) throw std::runtime_error("Datei kann nicht gelesen werden: " + file);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    // 16 hex characters are the first 8 of the 32 digest bytes.
    return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len)).substr(0, 16);
}

void RefreshAssetHash(Tvyxwebservice& service) {
    std::string hash;
    try {
        hash = ComputeAssetHash(ProgramFolder() + "public");
    } catch (const std::exception& e) {
        // A failed hash does not stop the caller: it is logged, and the version below takes its
        // place.
        hash.clear();
        TryWriteLog(std::string("Asset-Hash konnte nicht gebildet werden: ") + e.what(), 3);
    }
    if (hash.empty()) hash = service.Version;
    service.AssetHash = hash;
    {
        std::lock_guard<std::mutex> l(gHashLock);
        gHash = std::make_shared<const std::string>(hash);
    }
    TryWriteLog("Asset-Hash: " + hash, 7);
}

std::string CurrentAssetHash() {
    std::shared_ptr<const std::string> h;
    {
        std::lock_guard<std::mutex> l(gHashLock);
        h = gHash;
    }
    // The string is copied after the lock is released; h keeps it alive even if RefreshAssetHash
    // swaps gHash in the meantime.
    return *h;
}

void HandlePublicFile(TRequestInfo& request, TResponseInfo& response) {
    if (!StartsStr("/public", request.Document))
        throw std::runtime_error("Public Route wurde fälschlicherweise aufgerufen");
    if (!SameText(request.Command, "GET") && !SameText(request.Command, "HEAD"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    std::string file = ResolveDocumentPath(request, nullptr);
    CheckFileAccess(nullptr, file);
    CheckFileExists(file);
    std::string ext = ExtractFileExt(file);
    // A variant is not served under its own name while its plain file exists: app.js.br counts as
    // missing next to app.js. A lone .gz without such a sibling is served as an ordinary file.
    if ((SameText(ext, ".br") || SameText(ext, ".gz")) &&
        FileExists(file.substr(0, file.size() - ext.size())))
        throw std::runtime_error("Datei nicht gefunden: " + file);
    bool isText = false;
    std::string type = GetMimeType(ext, isText);
    std::string sendPath;
    bool hasVariant = false;
    TContentEncodingKind kind =
        SelectPrecompressed(file, request.Header("Accept-Encoding"), sendPath, hasVariant);
    // Set before the 304 branch and also when the plain file is sent, so that a shared cache keeps
    // the answers for different Accept-Encoding values apart.
    if (hasVariant) response.SetCustomHeader("Vary", "Accept-Encoding");
    std::string etag;
    bool develop = vyxwebservice && vyxwebservice->IniOptions.Develop.Active;
    // In develop mode etag stays empty, which also switches off the 304 below: the file is sent
    // anew each time.
    if (develop) {
        response.CacheControl = "no-store, no-cache, must-revalidate, max-age=0";
    } else {
        response.CacheControl = "max-age=31536000, public";
        // A request with a non-empty v or version parameter names one state of the file, so
        // browsers may skip revalidation for it.
        if (!request.Params.Value("v").empty() || !request.Params.Value("version").empty())
            response.CacheControl += ", immutable";
        etag = MakeETag(CurrentAssetHash(), kind);
        response.ETag = etag;
    }
    if (!etag.empty() && IfNoneMatchMatches(request.Header("If-None-Match"), etag)) {
        response.ResponseNo = 304;
        response.NoBody = true;
        return;
    }
    response.ContentType = type;
    if (isText) response.CharSet = "utf-8";
    if (kind != ceNone) response.ContentEncoding = EncodingName(kind);
    response.ContentFile = sendPath;
}

} // namespace vyx
