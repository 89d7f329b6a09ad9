#include "module/wikimarkup.h"

namespace vyx {

// Placeholder until the markup rules land: the source as it stands.
std::string FormatWikiPage(std::string_view source, std::string_view escapedAddress) {
    (void)escapedAddress;
    return std::string(source);
}

std::string ExpandWikiIncludes(std::string_view text) {
    return std::string(text);
}

} // namespace vyx
