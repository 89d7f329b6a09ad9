#include "lagekarte/maptiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/db.h"
#include "common/filedescriptor.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/etag.h"
#include "core/filewatch.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/session.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

constexpr uint32_t kTileQuelleTTL = 120000;
constexpr size_t kTileQuelleMax = 1024;

// A cached source. Within the last second of its lifetime one request reads it again (`Loading`) and
// keeps what it read as `Next`, which takes over when `Current` expires: the others are answered from
// `Current` meanwhile, no source is answered from a read older than its lifetime, and an expiry does not
// send every request of the moment to the database at once.
struct TQuelleEntry {
    TTileQuelle Current;
    std::optional<TTileQuelle> Next;
    bool Loading = false;
    std::list<std::string>::iterator Age;
};

struct TCacheState {
    std::mutex Lock;
    std::condition_variable Loaded;
    std::unordered_map<std::string, TQuelleEntry> Entries;
    std::list<std::string> Order; // oldest first
    uint32_t (*Tick)() = nullptr;
    // Counts the changes of the entries (under the lock): a thread's copy of an entry made at the
    // same count is what the entry holds.
    std::atomic<uint64_t> Generation{0};
};

// A thread's copy of the source it asked for last, taken while it had more than a second to live:
// while no entry changed it is answered from here without the cache's lock.
struct TQuelleMemo {
    std::string Key;
    uint64_t Generation = ~uint64_t{0};
    TTileQuelle Quelle;
    bool Expired = false; // kept although expired, while another thread reads the next one
};
thread_local TQuelleMemo tQuelleMemo;

TCacheState& Cache() {
    static TCacheState state;
    return state;
}

uint32_t CurrentTick() {
    auto* tick = Cache().Tick;
    return tick ? tick() : static_cast<uint32_t>(MonotonicMSec());
}

// Plain decimal digits, no sign, no leading zero (except "0"), within int.
bool ParseTileNumber(std::string_view s, int& v) {
    if (s.empty() || s.size() > 9) return false;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (s.size() > 1 && s[0] == '0') return false;
    v = n;
    return true;
}

// The bytes of recently sent tile files, each valid while its file's identity (device, inode, size,
// modification and status-change time) is what a stat of the path shows. The stat is made at most
// once a second per tile while its folder has no change notice: a changed, replaced or removed file
// counts at the next request all the same.
constexpr size_t kTileBytesMax = size_t{256} * 1024; // larger files are not kept
constexpr size_t kTileShardBytes = 2u << 20;         // per shard (16 shards: 32 MB)
constexpr size_t kTileShards = 16;

// A kept tile: its bytes and its entity tag.
struct TKeptTile {
    std::string Bytes, ETag;
};

struct TTileBytes {
    struct stat St {};
    std::shared_ptr<const TKeptTile> Tile;
    std::list<std::string>::iterator Age;
    std::shared_ptr<TFolderWatch> Watch; // none: the file is looked at every time
    uint64_t Changes = 0;                // the folder's notices when the file was last looked at
    int64_t CheckedMs = 0;               // then
};

constexpr int64_t kTileCheckMs = 1000;

// The folder of a tile file.
std::string FolderOf(const std::string& file) {
    size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

struct TTileShard {
    std::mutex Lock;
    std::unordered_map<std::string, TTileBytes> Files;
    std::list<std::string> Order; // oldest first
    size_t Bytes = 0;
};

TTileShard& ShardOf(const std::string& file) {
    static TTileShard shards[kTileShards];
    return shards[std::hash<std::string>()(file) % kTileShards];
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File times are coarse: a file written within the last two seconds may be written again without a
// new time, so it is neither kept nor taken from what was kept.
bool Settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec - st.st_mtim.tv_sec >= 2;
}

// Forgets a kept tile (the shard's lock is held).
void DropKept(TTileShard& s, std::unordered_map<std::string, TTileBytes>::iterator it) {
    s.Bytes -= it->second.Tile->Bytes.size();
    s.Order.erase(it->second.Age);
    s.Files.erase(it);
}

// The kept tile this thread sent last, valid as its entry was then (the same check without the
// shard's lock); small tiles only, so that what the threads hold stays small.
constexpr size_t kTileMemoBytesMax = size_t{64} * 1024;
struct TKeptMemo {
    std::string File;
    std::shared_ptr<const TKeptTile> Tile;
    std::shared_ptr<TFolderWatch> Watch;
    uint64_t Changes = 0;
    int64_t CheckedMs = 0;
};
thread_local TKeptMemo tKeptMemo;

// The kept bytes of a tile looked at within the last second, while its folder had no notice since.
std::shared_ptr<const TKeptTile> KeptTileUnchecked(const std::string& file) {
    TakeFolderNotices();
    const int64_t now = MonotonicMSec();
    TKeptMemo& m = tKeptMemo;
    if (m.Tile && m.File == file && m.Watch->Changes.load() == m.Changes && now - m.CheckedMs < kTileCheckMs)
        return m.Tile;
    TTileShard& s = ShardOf(file);
    std::lock_guard<std::mutex> l(s.Lock);
    auto it = s.Files.find(file);
    if (it == s.Files.end()) return nullptr;
    const TTileBytes& e = it->second;
    if (!e.Watch || e.Watch->Changes.load() != e.Changes || now - e.CheckedMs >= kTileCheckMs) return nullptr;
    s.Order.splice(s.Order.end(), s.Order, it->second.Age);
    if (e.Tile->Bytes.size() <= kTileMemoBytesMax) {
        m.File = file;
        m.Tile = e.Tile;
        m.Watch = e.Watch;
        m.Changes = e.Changes;
        m.CheckedMs = e.CheckedMs;
    }
    return e.Tile;
}

// The kept bytes of a tile whose file the stat `st` shows; `watch` and `changes` as before the stat.
std::shared_ptr<const TKeptTile> KeptTile(const std::string& file, const struct stat& st,
                                          const std::shared_ptr<TFolderWatch>& watch, uint64_t changes) {
    if (!Settled(st)) return nullptr;
    TTileShard& s = ShardOf(file);
    std::lock_guard<std::mutex> l(s.Lock);
    auto it = s.Files.find(file);
    if (it == s.Files.end()) return nullptr;
    if (!SameIdentity(it->second.St, st)) {
        DropKept(s, it);
        return nullptr;
    }
    it->second.Watch = watch;
    it->second.Changes = changes;
    it->second.CheckedMs = MonotonicMSec();
    s.Order.splice(s.Order.end(), s.Order, it->second.Age);
    return it->second.Tile;
}

void KeepTile(const std::string& file, const struct stat& st, std::shared_ptr<const TKeptTile> tile,
              std::shared_ptr<TFolderWatch> watch, uint64_t changes) {
    if (tile->Bytes.size() > kTileBytesMax || !Settled(st)) return;
    TTileShard& s = ShardOf(file);
    std::lock_guard<std::mutex> l(s.Lock);
    auto it = s.Files.find(file);
    if (it != s.Files.end()) DropKept(s, it);
    const size_t size = tile->Bytes.size();
    while (s.Bytes + size > kTileShardBytes && !s.Order.empty()) DropKept(s, s.Files.find(s.Order.front()));
    s.Order.push_back(file);
    s.Bytes += size;
    s.Files.emplace(file, TTileBytes{st, std::move(tile), std::prev(s.Order.end()), std::move(watch), changes,
                                     MonotonicMSec()});
}

// The whole file from an open descriptor, or false.
bool ReadWhole(int fd, size_t size, std::string& out) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return got == size;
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

namespace {
uint32_t AgeOf(const TTileQuelle& q, uint32_t now) {
    return static_cast<uint32_t>(now - q.Zeitstempel);
}

// The entry's current source, `Next` taking over once `Current` has expired (under the cache's lock).
const TTileQuelle& CurrentOf(TQuelleEntry& e, uint32_t now) {
    if (e.Next && AgeOf(e.Current, now) >= kTileQuelleTTL) {
        e.Current = std::move(*e.Next);
        e.Next.reset();
        Cache().Generation.fetch_add(1);
    }
    return e.Current;
}

// Reads the source with the entry marked as loading; the mark is gone afterwards, also on failure.
TTileQuelle LoadMarked(TCacheState& c, std::unique_lock<std::mutex>& l, const std::string& key,
                       const std::string& art, int id) {
    auto unmark = [&] {
        auto it = c.Entries.find(key);
        if (it != c.Entries.end()) it->second.Loading = false;
        c.Loaded.notify_all();
    };
    l.unlock();
    TTileQuelle q;
    try {
        q = LoadTileQuelle(art, id);
    } catch (...) {
        l.lock();
        unmark();
        // a thread's copy of the expired one ends with the read, also with a failed one (a read that
        // succeeds changes the entry)
        c.Generation.fetch_add(1);
        throw;
    }
    l.lock();
    unmark();
    return q;
}
} // namespace

namespace {
std::string QuelleKey(const std::string& art, int id) {
    return art + "#" + std::to_string(id);
}

// Whether this thread's copy answers for the key at `now` (more than a second before its expiry).
bool MemoAnswers(const std::string& key, uint32_t now) {
    const TQuelleMemo& m = tQuelleMemo;
    return m.Generation == Cache().Generation.load() && m.Key == key &&
           (m.Expired || AgeOf(m.Quelle, now) < kTileQuelleTTL - 1000);
}

// Keeps the entry's current source as this thread's copy (under the cache's lock); an expired one only
// when `expired` says so (it answers until the read under way is done).
void Memorize(const std::string& key, const TTileQuelle& q, uint32_t now, bool expired = false) {
    if (!expired && AgeOf(q, now) >= kTileQuelleTTL - 1000) return;
    TQuelleMemo& m = tQuelleMemo;
    m.Key = key;
    m.Quelle = q;
    m.Expired = expired;
    m.Generation = Cache().Generation.load();
}
} // namespace

bool TTileQuellenCache::Fresh(const std::string& AArt, int AID) {
    std::string key = QuelleKey(AArt, AID);
    if (MemoAnswers(key, CurrentTick())) return true;
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    auto it = c.Entries.find(key);
    if (it == c.Entries.end()) return false;
    const uint32_t now = CurrentTick();
    const TTileQuelle& cur = CurrentOf(it->second, now);
    const uint32_t age = AgeOf(cur, now);
    Memorize(key, cur, now);
    // within the last second: fresh once a read of the next one is under way or done
    if (age < kTileQuelleTTL - 1000 || (age < kTileQuelleTTL && (it->second.Loading || it->second.Next)))
        return true;
    // expired while another request reads it: the requests of that moment are answered on this thread
    // from the expired one (its copy, taken here, answers until the read is done) instead of all going
    // to the workers at once to wait for it there
    if (!it->second.Loading) return false;
    Memorize(key, cur, now, true);
    return true;
}

const TTileQuelle& TTileQuellenCache::GetForThread(const std::string& AArt, int AID) {
    thread_local std::string key;
    key.assign(AArt).append("#").append(std::to_string(AID));
    if (MemoAnswers(key, CurrentTick())) return tQuelleMemo.Quelle;
    thread_local TTileQuelle read;
    read = Get(AArt, AID);
    return read;
}

TTileQuelle TTileQuellenCache::Get(const std::string& AArt, int AID) {
    std::string key = QuelleKey(AArt, AID);
    auto& c = Cache();
    std::unique_lock<std::mutex> l(c.Lock);
    for (;;) {
        auto it = c.Entries.find(key);
        if (it == c.Entries.end()) break;
        TQuelleEntry& e = it->second;
        const uint32_t now = CurrentTick();
        const TTileQuelle& cur = CurrentOf(e, now);
        const uint32_t age = AgeOf(cur, now);
        if (age < kTileQuelleTTL - 1000) {
            Memorize(key, cur, now);
            return cur;
        }
        if (age < kTileQuelleTTL && (e.Loading || e.Next)) return cur;
        if (age < kTileQuelleTTL) {
            // the last second: this request reads the next one and is answered from the current
            TTileQuelle current = cur;
            e.Loading = true;
            TTileQuelle next = LoadMarked(c, l, key, AArt, AID);
            auto again = c.Entries.find(key);
            if (again != c.Entries.end()) {
                again->second.Next = std::move(next);
                c.Generation.fetch_add(1);
            }
            return current;
        }
        if (!e.Loading) {
            e.Loading = true;
            TTileQuelle q = LoadMarked(c, l, key, AArt, AID);
            auto again = c.Entries.find(key);
            if (again != c.Entries.end()) {
                again->second.Current = q;
                again->second.Next.reset();
                c.Generation.fetch_add(1);
            }
            return q;
        }
        // expired while another request reads it: its read is awaited
        c.Loaded.wait(l);
    }
    l.unlock();
    TTileQuelle q = LoadTileQuelle(AArt, AID);
    l.lock();
    c.Generation.fetch_add(1);
    auto it = c.Entries.find(key);
    if (it != c.Entries.end()) {
        it->second.Current = q;
        it->second.Next.reset();
    } else {
        while (c.Entries.size() >= kTileQuelleMax && !c.Order.empty()) {
            c.Entries.erase(c.Order.front());
            c.Order.pop_front();
        }
        c.Order.push_back(key);
        TQuelleEntry e;
        e.Current = q;
        e.Age = std::prev(c.Order.end());
        c.Entries.emplace(key, std::move(e));
    }
    return q;
}

void TTileQuellenCache::Clear() {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    c.Generation.fetch_add(1);
    c.Entries.clear();
    c.Order.clear();
}

size_t TTileQuellenCache::Count() {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    return c.Entries.size();
}

void TTileQuellenCache::SetTickSource(uint32_t (*source)()) {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.Lock);
    c.Tick = source;
    c.Generation.fetch_add(1);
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
    // "/tiles/<art>/<id>/<z>/<x>/<y>.png": seven parts between slashes, the first empty
    std::string_view parts[7];
    size_t count = 0, start = 0;
    const std::string_view p(path);
    for (;;) {
        size_t pos = p.find('/', start);
        if (count == 7) return false;
        parts[count++] =
            p.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (count != 7 || !parts[0].empty() || !SameText(parts[1], "tiles")) return false;
    if (SameText(parts[2], "map"))
        art = "map";
    else if (SameText(parts[2], "overlay"))
        art = "overlay";
    else
        return false;
    const std::string_view file = parts[6];
    size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot != file.size() - 4 || !SameText(file.substr(dot), ".png"))
        return false;
    if (!ParseTileNumber(parts[3], id) || id <= 0) return false;
    return ParseTileNumber(parts[4], z) && ParseTileNumber(parts[5], x) &&
           ParseTileNumber(file.substr(0, file.size() - 4), y);
}

std::string TileRelativePath(int z, int x, int y) {
    std::string path;
    AppendTileRelativePath(path, z, x, y);
    return path;
}

void AppendTileRelativePath(std::string& path, int z, int x, int y) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%d/%d/%d.png", z, x, y);
    path.append(buf, size_t(n));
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
    const TTileQuelle& quelle = TTileQuellenCache::GetForThread(art, id);
    if (!quelle.Vorhanden) {
        response.ResponseNo = 404;
        return;
    }
    bool develop = vyxwebservice && vyxwebservice->IniOptions.Develop.Active;
    // The tile is looked at first (its kept bytes while the file is unchanged, else the file opened):
    // only when it is not there is the zoom folder looked at, and what was read is what is sent.
    // the path is built in a buffer of this thread (no allocation once it has grown)
    thread_local std::string file;
    file.assign(quelle.Basispfad);
    AppendTileRelativePath(file, z, x, y);
    std::string etag;
    std::shared_ptr<const TKeptTile> kept = KeptTileUnchecked(file);
    std::shared_ptr<TFolderWatch> watch;
    uint64_t changes = 0;
    if (!kept) {
        // the folder's notices are counted from before the file is looked at
        watch = WatchFolder(FolderOf(file));
        if (watch) changes = watch->Changes.load();
        struct stat seen;
        if (::stat(file.c_str(), &seen) == 0 && S_ISREG(seen.st_mode))
            kept = KeptTile(file, seen, watch, changes);
    }
    int fd = kept ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int openError = fd < 0 && !kept ? errno : 0;
    if (kept) {
        etag = kept->ETag;
        response.ContentShared = std::shared_ptr<const std::string>(kept, &kept->Bytes);
    } else if (fd < 0 && (openError == ENOENT || openError == ENOTDIR)) {
        if (ResolveTileFile(quelle.Basispfad, z, x, y, file) == TTileResolve::Nothing) {
            response.ResponseNo = 404;
            return;
        }
        // zoom folder only (or the tile appeared since: the next request sends it)
        response.ContentText = EmptyTilePNG();
    } else {
        auto opened = fd >= 0 ? std::make_shared<TFileDescriptor>(fd) : nullptr;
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
        auto tile = std::make_shared<TKeptTile>();
        if (size_t(st.st_size) <= kTileBytesMax && ReadWhole(fd, size_t(st.st_size), tile->Bytes)) {
            tile->ETag = etag;
            response.ContentShared = std::shared_ptr<const std::string>(tile, &tile->Bytes);
            KeepTile(file, st, std::move(tile), std::move(watch), changes);
        } else {
            response.ContentFile = file;
            response.OpenedFile = std::move(opened);
        }
    }
    response.ContentType = "image/png";
    if (!develop && !etag.empty()) {
        // a tile file is revalidated by its size and modification time, as public files are
        response.ETag = std::move(etag);
        if (request.Headers.Has("If-None-Match") &&
            IfNoneMatchMatches(request.Header("If-None-Match"), response.ETag)) {
            response.ResponseNo = 304;
            response.NoBody = true;
            response.ContentFile.clear();
            response.OpenedFile.reset();
            response.ContentText.clear();
            response.ContentShared.reset();
        }
    }
    response.CacheControl =
        develop ? "no-store, no-cache, must-revalidate, max-age=0" : "max-age=86400, private";
}

} // namespace vyx
