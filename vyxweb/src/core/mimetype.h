#pragma once
// The content types of served and downloaded files by their extension.

#include <string>
#include <string_view>

namespace vyx {

// The content type for an extension (with the dot, any case, blanks around it ignored);
// "application/octet-stream" for an unknown one. `isText` tells whether the type is text.
std::string GetMimeType(std::string_view extension, bool& isText);

} // namespace vyx
