#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks) and the URL-safe form without padding.

#include <optional>
#include <string>
#include <string_view>

namespace vyx {

std::string Base64Encode(std::string_view bytes);
// Strict decoding of the standard form; line breaks and blanks are skipped.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

} // namespace vyx
