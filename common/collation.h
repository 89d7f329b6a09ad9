#pragma once
// Text comparison as the database's collation utf8mb4_general_ci does it: case and accents of Latin
// letters ignored ("ä" = "A", "ß" = "s"), trailing blanks ignored.

#include <string>
#include <string_view>

namespace vyx {

// The text the collation compares.
std::string CollationKey(std::string_view s);
bool SameCollatedText(std::string_view a, std::string_view b);

} // namespace vyx
