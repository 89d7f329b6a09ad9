#pragma once
// The wiki markup: page source to HTML, and the includes of other pages expanded before it.

#include <string>
#include <string_view>

namespace vyx {

// The HTML of a page source; `escapedAddress` is "category:page" after HTMLEscapeFieldValue.
std::string FormatWikiPage(std::string_view source, std::string_view escapedAddress);
// The page text with the includes of other pages expanded.
std::string ExpandWikiIncludes(std::string_view text);

} // namespace vyx
