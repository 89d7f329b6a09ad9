/*
 * Compares entity tags for conditional GET and derives a file's tag from its stat data.
 */
#include "core/etag.h"

#include <cstdio>

#include "common/textutil.h"

namespace vyx {

bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag) {
    if (Trim(ifNoneMatch).empty() || etag.empty()) return false;
    for (auto& raw : SplitString(ifNoneMatch, ',')) {
        std::string item = Trim(raw);
        if (item == "*") return true;
        // Only the header's item loses its "W/", so etag must come without one.
        if (StartsText("W/", item)) item.erase(0, 2);
        if (item == etag) return true;
    }
    return false;
}

std::string FileVersionTag(const struct stat& st) {
    char part[64];
    // 16 bytes, modified at 2 s and 5 ns, give "10-77359405".
    std::snprintf(part, sizeof part, "%llx-%llx", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return part;
}

} // namespace vyx
