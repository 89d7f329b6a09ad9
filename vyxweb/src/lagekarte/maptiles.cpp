#include "lagekarte/maptiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/db.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/etag.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/session.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

constexpr uint32_t kTileQuelleTTL = 120000;
constexpr size_t kTileQuelleMax = 1024;

struct TCacheState {
    std::mutex Lock;
    std::unordered_map<std::string, std::pair<TTileQuelle, std::list<std::string>::iterator>> Entries;
    std::list<std::string> Order; // oldest first
    uint32_t (*Tick)() = nullptr;
};

TCacheState& Cache() {
    static TCacheState state;
    return state;
}

uint32_t CurrentTick() {
    auto* tick = Cache().Tick;
    return tick ? tick() : static_cast<uint32_t>(MonotonicMSec());
}

// Plain decimal digits, no sign, no leading zero (except "0"), within int.
bool ParseTileNumber(const std::string& s, int& v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    if (s.size() > 1 && s[0] == '0') return false;
    v = std::stoi(s);
    return true;
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

const std::string& EmptyTilePNG() {
    static const std::string png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00"
                                 "\x00\x01\x00\x00\x00\x01\x08\x06"
                                 "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
                                 "\x60\x60\x60\x60\x00\x00\x00\x05"
                                 "\x00\x01\xa5\xf6\x45\x40\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                                 70);
    return png;
}

bool TTileQuellenCache::Fresh(const std::string& AArt, int AID) {
    std::string key = AArt + "#" + std::to_string(AID);
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    auto it = c.Entries.find(key);
    return it != c.Entries.end() &&
           static_cast<uint32_t>(CurrentTick() - it->second.first.Zeitstempel) < kTileQuelleTTL - 1000;
}

TTileQuelle TTileQuellenCache::Get(const std::string& AArt, int AID) {
    std::string key = AArt + "#" + std::to_string(AID);
    auto& c = Cache();
    {
        std::lock_guard<std::mutex> l(c.Lock);
        auto it = c.Entries.find(key);
        if (it != c.Entries.end() &&
            static_cast<uint32_t>(CurrentTick() - it->second.first.Zeitstempel) < kTileQuelleTTL)
            return it->second.first;
    }
    TTileQuelle q = LoadTileQuelle(AArt, AID);
    std::lock_guard<std::mutex> l(c.Lock);
    auto it = c.Entries.find(key);
    if (it != c.Entries.end()) {
        it->second.first = q;
    } else {
        while (c.Entries.size() >= kTileQuelleMax && !c.Order.empty()) {
            c.Entries.erase(c.Order.front());
            c.Order.pop_front();
        }
        c.Order.push_back(key);
        c.Entries.emplace(key, std::make_pair(q, std::prev(c.Order.end())));
    }
    return q;
}

void TTileQuellenCache::Clear() {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    c.Entries.clear();
    c.Order.clear();
}

size_t TTileQuellenCache::Count() {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    return c.Entries.size();
}

void TTileQuellenCache::SetTickSource(uint32_t (*source)()) {
    Cache().Tick = source;
}

TTileQuelle LoadTileQuelle(const std::string& art, int id) {
    TTileQuelle q;
    q.Zeitstempel = CurrentTick();
    auto conn = GetDBConnection();
    TQuery sql(*conn, art == "map" ? "SELECT CACHE_WEB FROM MAP_SRC_MAPS WHERE ID=:id AND ENABLED_WEB=1"
                                   : "SELECT CACHE_WEB FROM MAP_SRC_OVERLAYS WHERE ID=:id AND ENABLED_WEB=1");
    sql.ParamByName("id").SetInteger(id);
    sql.Open();
    if (sql.Eof()) return q;
    std::string path = Trim(sql.FieldByName("CACHE_WEB").AsString());
    if (path.empty()) return q;
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    std::filesystem::path p(path);
    if (!p.is_absolute()) p = std::filesystem::path(ProgramFolder()) / p;
    std::string full = p.lexically_normal().string();
    if (full.empty()) throw std::runtime_error("Ungültiger Kachelpfad: " + path);
    if (full.back() != '/') full += '/';
    q.Basispfad = full;
    q.Vorhanden = true;
    return q;
}

bool ParseTilePath(const std::string& path, std::string& art, int& id, int& z, int& x, int& y) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = path.find('/', start);
        parts.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    if (parts.size() != 7 || !parts[0].empty() || !SameText(parts[1], "tiles")) return false;
    art = LowerCase(parts[2]);
    if (art != "map" && art != "overlay") return false;
    const std::string& file = parts[6];
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || !SameText(file.substr(dot), ".png") || dot != file.size() - 4)
        return false;
    if (!ParseTileNumber(parts[3], id) || id <= 0) return false;
    return ParseTileNumber(parts[4], z) && ParseTileNumber(parts[5], x) &&
           ParseTileNumber(file.substr(0, file.size() - 4), y);
}

std::string TileRelativePath(int z, int x, int y) {
    return std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
}

TTileResolve ResolveTileFile(const std::string& basis, int z, int x, int y, std::string& file) {
    file = basis + TileRelativePath(z, x, y);
    if (EntryExists(file)) return TTileResolve::Found;
    if (IsFolder(basis + std::to_string(z))) return TTileResolve::ZoomFolderOnly;
    return TTileResolve::Nothing;
}

bool TileNeedsNoDatabase(const TRequestInfo& request) {
    std::string art;
    int id, z, x, y;
    return !ParseTilePath(request.Document, art, id, z, x, y) || TTileQuellenCache::Fresh(art, id);
}

void HandleTiles(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "GET"))
        throw std::runtime_error("Ungültige Request-Methode: Tiles können nur per GET abgerufen werden");
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        return;
    }
    std::string art;
    int id, z, x, y;
    if (!ParseTilePath(request.Document, art, id, z, x, y)) {
        response.ResponseNo = 400;
        return;
    }
    TTileQuelle quelle = TTileQuellenCache::Get(art, id);
    if (!quelle.Vorhanden) {
        response.ResponseNo = 404;
        return;
    }
    bool develop = vyxwebservice && vyxwebservice->IniOptions.Develop.Active;
    // The tile is opened first: only when it is not there is the zoom folder looked at, and the open
    // file is what the server sends.
    std::string file = quelle.Basispfad + TileRelativePath(z, x, y), etag;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int openError = fd < 0 ? errno : 0;
    if (fd < 0 && (openError == ENOENT || openError == ENOTDIR)) {
        if (ResolveTileFile(quelle.Basispfad, z, x, y, file) == TTileResolve::Nothing) {
            response.ResponseNo = 404;
            return;
        }
        // zoom folder only (or the tile appeared since: the next request sends it)
        response.ContentText = EmptyTilePNG();
    } else {
        auto opened = fd >= 0 ? std::make_shared<TOpenedFile>(fd) : nullptr;
        std::string failure;
        struct stat st;
        if (!opened)
            failure = std::strerror(openError);
        else if (::fstat(fd, &st) != 0)
            failure = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            failure = "keine Datei";
        if (!failure.empty()) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "Kachel %s#%d %d/%d/%d nicht lesbar: %s", art.c_str(), id, z, x, y,
                          failure.c_str());
            LogError(buf);
            response.ResponseNo = 503;
            return;
        }
        etag = "\"" + FileVersionTag(st) + "\"";
        response.ContentFile = file;
        response.OpenedFile = std::move(opened);
    }
    response.ContentType = "image/png";
    if (!develop && !etag.empty()) {
        // a tile file is revalidated by its size and modification time, as public files are
        response.ETag = etag;
        if (IfNoneMatchMatches(request.Header("If-None-Match"), etag)) {
            response.ResponseNo = 304;
            response.NoBody = true;
            response.ContentFile.clear();
            response.OpenedFile.reset();
        }
    }
    response.CacheControl =
        develop ? "no-store, no-cache, must-revalidate, max-age=0" : "max-age=86400, private";
}

} // namespace vyx
