/*
 * Turns request paths into files on disk and takes in uploads. ResolveDocumentPath maps "/",
 * /html, /file and /public to a path, and CheckedPageFile runs the checks on it and keeps the
 * result for up to a second. The kept pages live in 16 shards, each with its own lock, and one
 * generation counter makes them all stale at once. On the upload side ParseMultipartUpload splits
 * a body into files and form fields, while the other helpers check names and extensions and create
 * temporary files.
 */
#include "core/requestfiles.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/session.h"
#include "core/speicherplatz.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// The level becomes a segment of a path, so dots and slashes are refused: "..", "a/b" and the
// empty text fail. The unsigned char matters, as isalnum is undefined for negative values.
bool IsFolderName(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

// The file below base for a relative path: looked up without regard to case; a path that leaves
// base raises as a missing file; a missing file gives its normalised path.
std::string FileBelow(const std::string& base, const std::string& rel, const std::string& document) {
    std::string exact = NormalizePath(base + "/" + rel);
    const std::string b = NormalizePath(base);
    // The slash after b keeps a neighbour such as /srv/public2 from passing as part of
    // /srv/public. The text test comes first, then LiesInside looks at the path with links
    // resolved. The base folder itself counts as missing too.
    if (exact == b || !StartsStr(b + "/", exact) || !LiesInside(exact, b))
        throw std::runtime_error("Datei nicht gefunden: " + document);
    if (FileExists(exact)) return exact;
    std::string found = FindBelowNoCase(b, rel);
    return found.empty() ? exact : found;
}

// The page folder of a user level; levels are compared without regard to case, so "Default" finds
// html/default.
std::string LevelFolder(const std::string& html, const std::string& level) {
    std::string exact = html + "/" + level;
    if (DirectoryExists(exact)) return exact;
    std::string found = FindBelowNoCase(html, level);
    return found.empty() ? exact : found;
}

// The part of a header block after `key="` up to the next quote; `skipFile` ignores the key when it
// is the end of "filename=".
bool QuotedHeaderValue(const std::string& headers, std::string_view key, bool skipFile, std::string& value) {
    size_t from = 0;
    while (true) {
        size_t at = PosText(key, headers, from);
        if (at == std::string::npos) return false;
        from = at + key.size();
        // name=" also occurs inside filename=". In filename="a.txt"; name="f" the first hit is at
        // 4, with "file" in the four characters before it, so the search goes on from 10 and finds
        // the real name.
        if (skipFile && at >= 4 && SameText(std::string_view(headers).substr(at - 4, 4), "file")) continue;
        size_t end = headers.find('"', from);
        if (end == std::string::npos) return false;
        value = headers.substr(from, end - from);
        return true;
    }
}
} // namespace

// "/" is first rewritten to a page path and then runs through the /html branch like any other
// page. A path that fits no branch gives an empty string, whereas a wrong path below a known
// prefix raises or leads to a file name that need not exist; callers therefore run their checks on
// the result.
std::string ResolveDocumentPath(TRequestInfo& request, TSession* session) {
    std::string path = SlashPath(request.Document);
    const std::string P = ExcludeTrailingSlash(ProgramFolder());
    int state = GetLoginState(session);
    if (path == "/") {
        if (state == 1 || state == 2) {
            std::string level = LoginContext(session).Userlevel;
            int einsatz = 0;
            std::string rufname = LoginContext(session).Rufname;
            if (!rufname.empty() && IsFolderName(level) && access::TryGetEinsatzmittel(rufname, einsatz) &&
                einsatz != 0 &&
                !FindBelowNoCase(LevelFolder(P + "/html", level), "einsatzinfo/einsatzinfo.html").empty()) {
                path = "/html/einsatzinfo/einsatzinfo";
                // The request itself is changed here, so the page sees the number as if it had
                // been in the query. That is why CheckedPageFile does not keep this case.
                request.Params.Add("einsatznummer", std::to_string(einsatz));
            } else {
                path = "/html/start";
            }
        } else {
            path = "/html/anmelden";
        }
    }
    // the route table compares the prefixes without regard to case, and so does the mapping
    if (StartsText("/html", path)) {
        std::string base = P + "/html";
        // With state -1 the page is looked up in html itself; any other state uses the folder of
        // the user level below it.
        if (state != -1) {
            std::string level = LoginContext(session).Userlevel;
            if (!IsFolderName(level)) return std::string();
            base = LevelFolder(base, level);
        }
        // Only a leading "/html/" is cut off: "/htmlstart" names the page "htmlstart".
        std::string rest = path.size() > 5 && path[5] == '/' ? path.substr(6) : path.substr(1);
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        // The ending is optional in the address: /html/start and /html/start.html both lead to
        // start.html.
        if (!EndsText(".html", rest)) rest += ".html";
        return FileBelow(base, rest, request.Document);
    }
    // What follows the prefix is a token, not a path: /file/abc and /fileabc both hand "abc" to
    // DecodeFileToken.
    if (StartsText("/file", path)) {
        std::string token = path.substr(5);
        if (StartsStr("/", token)) token.erase(0, 1);
        return access::DecodeFileToken(token);
    }
    if (StartsText("/public", path)) {
        std::string rest = path.substr(7);
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        // Only a whole segment counts as the prefix: /publicity is reported as missing instead of
        // being read as "ity" below public.
        if (path.size() > 7 && path[7] != '/')
            throw std::runtime_error("Datei nicht gefunden: " + request.Document);
        return FileBelow(P + "/public", rest, request.Document);
    }
    return std::string();
}

namespace {
std::atomic<uint64_t> gPageFilesGeneration{0};

struct TCheckedPage {
    std::chrono::steady_clock::time_point Checked;
    uint64_t Generation = 0;
    std::string File;
};
// The alignment puts each shard on cache lines of its own (64 bytes on common processors), so
// threads that lock different shards do not slow each other down.
struct alignas(64) TCheckedPageShard {
    std::mutex Lock;
    std::unordered_map<std::string, TCheckedPage> Map;
};
TCheckedPageShard gCheckedPages[16];

// The zero bytes keep the fields apart: without them level "a" with document "bc" and level "ab"
// with document "c" would share a key. State and level belong in it because the same address leads
// to different files for different users.
std::string CheckedPageKey(int state, const std::string& level, const std::string& document) {
    const std::string& P = ProgramFolder();
    std::string key;
    key.reserve(P.size() + level.size() + document.size() + 8);
    key.append(P).append(1, '\0').append(std::to_string(state)).append(1, '\0').append(level);
    key.append(1, '\0').append(document);
    return key;
}

// The kept file of the key, when it was checked less than a second ago in this generation.
bool KeptCheckedPage(const std::string& key, std::chrono::steady_clock::time_point now, std::string& file) {
    TCheckedPageShard& shard = gCheckedPages[std::hash<std::string>()(key) % 16];
    std::lock_guard<std::mutex> l(shard.Lock);
    auto it = shard.Map.find(key);
    // The clock is steady, so setting the system time does not stretch or cut the second. A page
    // checked at 10.0 s is still used at 10.9 s and resolved again from 11.0 s on.
    if (it == shard.Map.end() || it->second.Generation != CheckedPageFilesGeneration() ||
        now - it->second.Checked >= std::chrono::seconds(1))
        return false;
    file = it->second.File;
    return true;
}
} // namespace

// Only reads the cache, under the key for no session and an empty level; false means nothing fresh
// is kept. CheckedPageFile is what fills it.
bool KeptPageFile(const TRequestInfo& request, std::string& file) {
    return KeptCheckedPage(CheckedPageKey(GetLoginState(nullptr), std::string(), request.Document),
                           std::chrono::steady_clock::now(), file);
}

std::string CheckedPageFile(TRequestInfo& request, TSession* session) {
    const int state = GetLoginState(session);
    const std::string level = LoginContext(session).Userlevel;
    // "/" of a logged-in session may lead to its unit's incident
    const bool cacheable = !(request.Document == "/" && (state == 1 || state == 2) && session &&
                             !session->Context().Rufname.empty());
    // This path resolves anew each time: the target depends on the unit's current incident, and
    // resolving may add a parameter to the request, which a kept file name could not do.
    if (!cacheable) {
        std::string file = ResolveDocumentPath(request, session);
        access::CheckAbteilungRequest(session, request);
        CheckFileAccess(session, file);
        CheckFileExists(file);
        return file;
    }
    const std::string key = CheckedPageKey(state, level, request.Document);
    TCheckedPageShard& shard = gCheckedPages[std::hash<std::string>()(key) % 16];
    // Generation and time are read before the file is resolved. If ForgetCheckedPageFiles runs in
    // between, the entry is stored with the old generation and is not used.
    const uint64_t generation = CheckedPageFilesGeneration();
    const auto now = std::chrono::steady_clock::now();
    std::string file;
    if (KeptCheckedPage(key, now, file) && !file.empty()) {
        // Needed on a hit as well, because this check looks at the session and the request, of
        // which the key holds only a part.
        access::CheckAbteilungRequest(session, request);
        return file;
    }
    file = ResolveDocumentPath(request, session);
    access::CheckAbteilungRequest(session, request);
    CheckFileAccess(session, file);
    CheckFileExists(file);
    // Reached only when no check has raised, so refused or missing pages are not kept. The lock is
    // not held while resolving: two threads may do the same work, and the later result stays.
    std::lock_guard<std::mutex> l(shard.Lock);
    // Emptying the whole shard keeps it small without tracking age: it holds at most 257 entries,
    // since the test comes before the insert.
    if (shard.Map.size() > 256) shard.Map.clear();
    shard.Map[key] = TCheckedPage{now, generation, file};
    return file;
}

// Nothing is erased here. Kept entries carry an older number and no longer match, until they are
// overwritten or their shard is cleared.
void ForgetCheckedPageFiles() {
    gPageFilesGeneration.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t CheckedPageFilesGeneration() {
    return gPageFilesGeneration.load(std::memory_order_acquire);
}

// Both kinds of slash end a folder part, so "C:\\docs\\a.txt" and "../a.txt" both give "a.txt".
// What remains must be a usable name: "a/" leaves nothing and is refused, as is a final dot or
// blank. Bytes above 127 pass, which lets umlauts through.
std::string SafeFileName(std::string_view name) {
    std::string s = ReplaceAll(name, "/", "\\");
    size_t slash = s.rfind('\\');
    std::string bare = slash == std::string::npos ? s : s.substr(slash + 1);
    bool ok = !bare.empty() && bare != "." && bare != ".." && bare.back() != '.' && bare.back() != ' ';
    for (unsigned char c : bare) {
        if (c < 32 || c == 127 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
            c == '?' || c == '\\' || c == '|')
            ok = false;
    }
    if (!ok) throw TRefusal("Ungültiger Dateiname: " + std::string(name), 400);
    return bare;
}

void CheckUploadExtension(std::string_view fileName, std::string_view folder) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"anhang", {".pptx", ".txt", ".pdf", ".docx", ".xlsx", ".png", ".jpg", ".jpeg", ".csv"}},
        {"fotos", {".jfif", ".pjpeg", ".jpeg", ".pjp", ".jpg", ".png"}},
        {"einsatzimport", {".xml", ".json"}},
    };
    // Only the last extension counts, and in lower case: "Foto.JPG" passes for fotos. A folder
    // that is not in the lists ends in the same refusal as a wrong extension.
    std::string ext = LowerCase(ExtractFileExt(fileName));
    for (auto& [kind, exts] : lists) {
        if (kind != folder) continue;
        for (auto& e : exts)
            if (e == ext) return;
    }
    throw TRefusal("Ungültige Dateiendung: " + ext, 400);
}

// Returns the path of an empty file that already exists; the caller fills it and has to remove it.
// The name holds 32 random hex digits and the extension of the uploaded name, which is checked
// first and may raise.
std::string TempUploadFileName(std::string_view uploadedName) {
    std::string ext = ExtractFileExt(SafeFileName(uploadedName));
    // made here, only by us and only for us: nobody can put a file or link in its place first
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = TempDirectory() + "/vyxweb-upload-" + HexEncode(RandomBytes(16)) + ext;
        TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::fchmod(fd.Get(), 0600); // whatever the umask
            return path;
        }
        // Saved at once, since building the message may change errno. Only a name already taken
        // leads to another try; any other error would come back and raises right away.
        const int error = errno;
        if (error != EEXIST)
            RaiseWriteFailure("Temporäre Datei konnte nicht angelegt werden: " + path + " (" +
                                  std::strerror(error) + ")",
                              error);
    }
    throw std::runtime_error("Temporäre Datei konnte nicht angelegt werden: " + TempDirectory());
}

// Files go to memStreams and fileNames, where equal indexes belong together; other named parts
// become parameters. Parts are handed over as they are read, so those before a broken one are
// already in place when it raises.
void ParseMultipartUpload(TRequestInfo& request, std::vector<std::string>& memStreams,
                          std::vector<std::string>& fileNames) {
    std::string contentType = request.ContentType();
    if (!ContainsText(contentType, "multipart/form-data"))
        throw std::runtime_error("Ungültiger Aufruf: Keine Datei hochgeladen");
    TryWriteLog("multipart/form-data empfangen.", 7);
    size_t at = PosText("boundary=", contentType);
    std::string boundary;
    if (at != std::string::npos) {
        boundary = contentType.substr(at + 9);
        // Further parameters are cut off before the quotes are removed: boundary="abc";
        // charset=utf-8 gives abc, and the delimiter is --abc.
        size_t end = boundary.find_first_of(";|$");
        if (end != std::string::npos) boundary.erase(end);
        boundary = Trim(boundary);
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
    }
    if (boundary.empty()) throw std::runtime_error("Ungültiger Aufruf: multipart/form-data ohne Boundary");

    const std::string& body = request.Body;
    const std::string delimiter = "--" + boundary;
    const std::string broken = "Ungültiger Aufruf: multipart/form-data unvollständig";
    size_t pos = body.find(delimiter);
    if (pos == std::string::npos) throw std::runtime_error(broken);
    pos += delimiter.size();
    while (true) {
        // pos stands right behind a delimiter on each round. At the end of the body the comparison
        // simply fails, and the missing line end below raises.
        if (body.compare(pos, 2, "--") == 0) return; // closing delimiter
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) throw std::runtime_error(broken);
        size_t headEnd = body.find("\r\n\r\n", eol);
        std::string headers;
        size_t dataStart;
        // Here the blank line begins at eol itself, so headEnd equals eol and the length headEnd -
        // eol - 2 would wrap around to a huge number.
        if (body.compare(eol, 4, "\r\n\r\n") == 0) { // a part without headers
            dataStart = eol + 4;
        } else {
            if (headEnd == std::string::npos) throw std::runtime_error(broken);
            headers = body.substr(eol + 2, headEnd - eol - 2);
            dataStart = headEnd + 4;
        }
        // The line break before a delimiter belongs to the delimiter, not to the data; a file that
        // ends in a line break of its own keeps it.
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) throw std::runtime_error(broken);
        std::string_view data(body.data() + dataStart, next - dataStart);
        TryWriteLog("Header: " + headers, 7);

        std::string fileName, fieldName;
        if (QuotedHeaderValue(headers, "filename=\"", false, fileName)) fileName = URLDecode(fileName, false);
        // A file field left empty arrives as filename="" and is treated as a plain field, under
        // its name. The size limit holds for each file, not the whole body, and is tested before
        // the bytes are copied.
        if (!fileName.empty()) {
            if (data.size() > MaxUploadFileSize)
                throw std::runtime_error("Ungültiger Aufruf: Datei " + fileName +
                                         " zu groß. Maximale Größe: 20 MB");
            memStreams.emplace_back(data);
            fileNames.push_back(fileName);
            TryWriteLog("Datei " + fileName + " empfangen.", 7);
        } else if (QuotedHeaderValue(headers, "name=\"", true, fieldName) && !fieldName.empty()) {
            request.Params.Add(fieldName, DecodeTextBytes(data));
        }
        // Skips the line break and the delimiter: with boundary abc and next = 100, pos becomes
        // 100 + 2 + 5 = 107.
        pos = next + 2 + delimiter.size();
    }
}

} // namespace vyx
