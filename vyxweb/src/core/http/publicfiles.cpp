/*
 * Answers requests for static files by picking the plain, Brotli or gzip form and setting cache
 * headers and an entity tag around it. HandlePublicFile asks CheckedPublicFile for the path's
 * checks, which are kept per path for one second together with the bytes of small files.
 * Accept-Encoding then chooses the form, the asset hash and that form make the tag, and a matching
 * If-None-Match ends in 304 before a body is set. The kept entries sit in locked shards shared by
 * the request threads; in develop mode they are neither read nor written.
 */
#include "core/http/publicfiles.h"

#include "core/http/errorhandler.h"
#include "core/http/httprequest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/assethash.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/requestfiles.h"
#include "core/service.h"

namespace vyx {

namespace {
// Calls f for every part of the text between the separators (without copies).
template <typename F> void ForEachPart(std::string_view s, char separator, F&& f) {
    // f returns false to stop. Empty parts are passed on too: "a," gives "a" and "", and an empty
    // text gives one call with "", so callers skip blanks themselves.
    for (size_t pos = 0;;) {
        size_t hit = s.find(separator, pos);
        if (!f(s.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos))) return;
        if (hit == std::string_view::npos) return;
        pos = hit + 1;
    }
}
} // namespace

// The result stays 1 when q is missing, empty or malformed, so "br" and "br;q=x" both count as
// wanted. It is not limited to 1; AcceptsEncoding only asks whether it is above 0.
double GetQValue(std::string_view entry) {
    double result = 1;
    bool first = true;
    ForEachPart(entry, ';', [&](std::string_view part) {
        if (first) {
            first = false;
            return true;
        }
        size_t eq = part.find('=');
        std::string_view name = TrimmedView(eq == std::string_view::npos ? part : part.substr(0, eq));
        if (!SameText(name, "q")) return true;
        if (eq == std::string_view::npos) return false;
        std::string_view value = TrimmedView(part.substr(eq + 1));
        if (value.empty()) return false;
        // "." is the separator, whatever the locale: parse by hand.
        double r = 0, scale = 1;
        // For "0.25" the 0 leaves r at 0, the dot switches over, 2 adds 2 * 0.1 and 5 adds 5 *
        // 0.01. A second dot or another sign ends the parse with the result still 1.
        bool dot = false, digits = false;
        for (char c : value) {
            if (c >= '0' && c <= '9') {
                digits = true;
                if (dot) {
                    scale /= 10;
                    r += (c - '0') * scale;
                } else {
                    r = r * 10 + (c - '0');
                }
            } else if (c == '.' && !dot) {
                dot = true;
            } else {
                return false;
            }
        }
        result = digits ? r : 1;
        return false;
    });
    return result;
}

// An entry naming the coding decides alone, wherever a "*" stands: "*, gzip;q=0" refuses gzip but
// accepts br. An empty header accepts nothing, so the plain file is sent.
bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
    if (TrimmedView(acceptEncoding).empty() || coding.empty()) return false;
    bool star = false, found = false, accepted = false;
    double starQ = 0;
    ForEachPart(acceptEncoding, ',', [&](std::string_view item) {
        if (TrimmedView(item).empty()) return true;
        size_t semi = item.find(';');
        std::string_view name = TrimmedView(semi == std::string_view::npos ? item : item.substr(0, semi));
        if (SameText(name, coding)) {
            found = true;
            accepted = GetQValue(item) > 0;
            return false;
        }
        if (name == "*") {
            star = true;
            starQ = GetQValue(item);
        }
        return true;
    });
    if (found) return accepted;
    return star && starQ > 0;
}

// Brotli wins whenever it exists and is accepted, even if gzip has the higher q. hasVariant is set
// even when neither is chosen, so a caller can still tell caches that the answer depends on
// Accept-Encoding.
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

// Each form gets its own tag, as the bytes differ: hash abc gives "abc", "abc-br" or "abc-gzip",
// quotes included. Without a hash there is no tag at all.
std::string MakeETag(std::string_view hash, TContentEncodingKind kind) {
    if (hash.empty()) return std::string();
    std::string tag = "\"" + std::string(hash);
    if (kind == ceBrotli || kind == ceGzip) tag += "-" + EncodingName(kind);
    return tag + "\"";
}

namespace {
// What the checks of a public path found, kept for a second: the public folder is fixed for a run
// (its hash, computed at start, is every file's entity tag), so a short reuse changes no answer.
struct TPublicEntry {
    std::chrono::steady_clock::time_point Checked;
    std::string File;
    bool Br = false, Gz = false;
    // Contents of small files (plain, .br, .gz), when read.
    std::shared_ptr<const std::string> Plain, BrText, GzText;
    std::string Error; // the refusal, when the path was refused
};
constexpr size_t kCachedFileMax = size_t{256} * 1024;
// Entries are not changed after Keep stores them and readers hold them by shared_ptr. The lock
// therefore covers only the map, and a cleared entry lives until its last reader is done.
struct TShard {
    std::mutex Lock;
    std::unordered_map<std::string, std::shared_ptr<const TPublicEntry>> Map;
};
TShard gShards[32];
TShard& ShardOf(const std::string& key) {
    return gShards[std::hash<std::string>()(key) % 32];
}

void Keep(const std::string& key, std::shared_ptr<const TPublicEntry> e) {
    TShard& sh = ShardOf(key);
    std::lock_guard<std::mutex> l(sh.Lock);
    // Bounds the memory: entries are not removed one by one, so an insert that finds 513 of them
    // empties the map first.
    if (sh.Map.size() > 512) sh.Map.clear();
    sh.Map[key] = std::move(e);
}

// Null means the caller must send from the path: the file is missing, not regular, too large or
// unreadable.
std::shared_ptr<const std::string> SmallFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kCachedFileMax)
        return nullptr;
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) return nullptr;
    return std::make_shared<const std::string>(std::move(bytes));
}

// A fresh refusal throws, while a kept one comes back as an entry with Error set and File empty,
// so the caller must test Error first. Threads that miss at the same time each do the checks, and
// the last Keep stands.
std::shared_ptr<const TPublicEntry> CheckedPublicFile(TRequestInfo& request, bool useCache) {
    auto now = std::chrono::steady_clock::now();
    if (useCache) {
        std::shared_ptr<const TPublicEntry> hit;
        {
            TShard& sh = ShardOf(request.Document);
            std::lock_guard<std::mutex> l(sh.Lock);
            auto it = sh.Map.find(request.Document);
            if (it != sh.Map.end() && now - it->second->Checked < std::chrono::seconds(1)) hit = it->second;
        }
        if (hit) return hit; // a kept refusal carries its message in Error
    }
    auto e = std::make_shared<TPublicEntry>();
    e->Checked = now;
    try {
        e->File = ResolveDocumentPath(request, nullptr);
        CheckFileAccess(nullptr, e->File);
        CheckFileExists(e->File);
        std::string ext = ExtractFileExt(e->File);
        // A variant is not served under its own name: app.js.gz is refused when app.js exists,
        // while a lone archive.gz is sent.
        if ((SameText(ext, ".br") || SameText(ext, ".gz")) &&
            FileExists(e->File.substr(0, e->File.size() - ext.size())))
            throw std::runtime_error("Datei nicht gefunden: " + e->File);
    } catch (const std::exception& error) {
        if (useCache) {
            auto refused = std::make_shared<TPublicEntry>();
            refused->Checked = now;
            refused->Error = error.what();
            Keep(request.Document, refused);
        }
        throw;
    }
    e->Br = FileExists(e->File + ".br");
    e->Gz = FileExists(e->File + ".gz");
    if (useCache) {
        e->Plain = SmallFile(e->File);
        if (e->Br) e->BrText = SmallFile(e->File + ".br");
        if (e->Gz) e->GzText = SmallFile(e->File + ".gz");
        Keep(request.Document, e);
    }
    return e;
}
} // namespace

void HandlePublicFile(TRequestInfo& request, TResponseInfo& response) {
    if (!StartsText("/public", request.Document))
        throw std::runtime_error("Public Route wurde fälschlicherweise aufgerufen");
    if (!SameText(request.Command, "GET") && !SameText(request.Command, "HEAD"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    bool develop = vyxwebservice && vyxwebservice->IniOptions.Develop.Active;
    auto entry = CheckedPublicFile(request, !develop);
    if (!entry->Error.empty()) {
        // the same answer as the raised refusal, without unwinding for every request of a missing file
        TErrorHandler::Handle(std::runtime_error(entry->Error), &request, &response);
        return;
    }
    const std::string& file = entry->File;
    bool isText = false;
    std::string type = GetMimeType(ExtractFileExt(file), isText);
    // SelectPrecompressed on the variants found.
    const std::string& acceptEncoding = request.Header("Accept-Encoding");
    TContentEncodingKind kind = ceNone;
    std::string sendPath = file;
    // Null in develop mode or if the file was too large to keep; ContentFile takes over below.
    std::shared_ptr<const std::string> text = entry->Plain;
    if (entry->Br && AcceptsEncoding(acceptEncoding, "br")) {
        kind = ceBrotli;
        sendPath = file + ".br";
        text = entry->BrText;
    } else if (entry->Gz && AcceptsEncoding(acceptEncoding, "gzip")) {
        kind = ceGzip;
        sendPath = file + ".gz";
        text = entry->GzText;
    }
    // Set for the plain form as well, because a cache must not hand one client's form to another
    // that cannot read it.
    if (entry->Br || entry->Gz) response.SetCustomHeader("Vary", "Accept-Encoding");
    std::string etag;
    if (develop) {
        response.CacheControl = "no-store, no-cache, must-revalidate, max-age=0";
    } else {
        response.CacheControl = "max-age=31536000, public";
        if (!request.Params.Value("v").empty() || !request.Params.Value("version").empty())
            response.CacheControl += ", immutable";
        std::string tag = CurrentAssetHash();
        if (AssetHashIsFallback()) {
            // no hash of the contents: the file's size and modification time tell a changed file
            struct stat st;
            // This looks at the chosen form, the one that is sent. If it fails, the empty tag
            // makes MakeETag return nothing and the 304 test below is skipped.
            if (::stat(sendPath.c_str(), &st) == 0) {
                tag += "-" + FileVersionTag(st);
            } else {
                tag.clear();
            }
        }
        etag = MakeETag(tag, kind);
        response.ETag = etag;
    }
    // Cache-Control, ETag and Vary are already set here, so the 304 carries them too; type and
    // encoding belong to a body and come after.
    if (!etag.empty() && IfNoneMatchMatches(request.Header("If-None-Match"), etag)) {
        response.ResponseNo = 304;
        response.NoBody = true;
        return;
    }
    response.ContentType = type;
    if (isText) response.CharSet = "utf-8";
    if (kind != ceNone) response.ContentEncoding = EncodingName(kind);
    if (text)
        response.ContentShared = std::move(text);
    else
        response.ContentFile = sendPath;
}

} // namespace vyx
