/*
 * Condenses the names and contents of a folder's files into one short version string and keeps the
 * current one for other threads. RefreshAssetHash does the slow file reading without the lock,
 * falls back to the service version when there is no hash, and then swaps string and fallback flag
 * together. Readers copy the shared pointer under the lock, so a string in use survives a refresh.
 */
#include "core/assethash.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

namespace {
std::mutex gHashLock;
std::shared_ptr<const std::string> gHash = std::make_shared<const std::string>();
// Starts true because the initial empty string is no content hash either; changes only together
// with gHash.
bool gHashIsFallback = true;

void CollectFiles(const std::string& base, const std::string& folder, std::vector<std::string>& out) {
    for (auto& e : ListDirectory(folder)) {
        std::string full = folder + "/" + e.Name;
        if (!PathIsInside(full, base)) continue; // a link out of the folder
        if (e.IsDir)
            CollectFiles(base, full, out);
        else
            out.push_back(full);
    }
}
} // namespace

std::string ComputeAssetHash(const std::string& folder) {
    std::string base = ExcludeTrailingSlash(SlashPath(folder));
    if (!DirectoryExists(base)) return std::string();
    std::vector<std::string> files;
    CollectFiles(base, base, files);
    if (files.empty()) return std::string();
    std::vector<std::pair<std::string, std::string>> sorted; // (lower-cased path, path)
    sorted.reserve(files.size());
    for (auto& f : files) sorted.emplace_back(Utf8LowerCase(f), f);
    // Directory order can differ between machines and runs; sorting makes the same files give the
    // same hash. The original path breaks ties between names that differ only in case.
    std::sort(sorted.begin(), sorted.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 nicht verfügbar");
    std::vector<char> buf(1 << 16);
    for (auto& [lower, file] : sorted) {
        // Only the part below the folder counts, so the install location does not change the hash:
        // "/srv/public/Css/A.css" under "/srv/public" adds "css/a.css" and a newline. Because the
        // name is included, a rename changes the hash too.
        std::string rel = Utf8LowerCase(file.substr(base.size() + 1)) + "\n";
        EVP_DigestUpdate(ctx.get(), rel.data(), rel.size());
        TFileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw std::runtime_error("Datei kann nicht gelesen werden: " + file);
        ssize_t n;
        while ((n = ::read(fd.Get(), buf.data(), buf.size())) > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
        // A failed read must raise; otherwise a hash over half a file would pass as valid.
        if (n < 0) throw std::runtime_error("Datei kann nicht gelesen werden: " + file);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    // SHA-256 gives 32 bytes, that is 64 hex characters, of which the first 16 are kept.
    return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len)).substr(0, 16);
}

void RefreshAssetHash(Tvyxwebservice& service) {
    std::string hash;
    try {
        hash = ComputeAssetHash(ProgramFolder() + "public");
    } catch (const std::exception& e) {
        // A failure here does not reach the caller; the empty hash leads to the version below.
        hash.clear();
        TryWriteLog(std::string("Asset-Hash konnte nicht gebildet werden: ") + e.what(), 3);
    }
    bool fallback = hash.empty();
    if (fallback) hash = service.Version;
    service.AssetHash = hash;
    {
        std::lock_guard<std::mutex> l(gHashLock);
        gHash = std::make_shared<const std::string>(hash);
        gHashIsFallback = fallback;
    }
    TryWriteLog("Asset-Hash: " + hash, 7);
}

std::string CurrentAssetHash() {
    std::shared_ptr<const std::string> h;
    {
        std::lock_guard<std::mutex> l(gHashLock);
        h = gHash;
    }
    return *h;
}

bool AssetHashIsFallback() {
    std::lock_guard<std::mutex> l(gHashLock);
    return gHashIsFallback;
}

} // namespace vyx
