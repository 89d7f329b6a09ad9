#pragma once
// The password hash every program of the product makes the same way: lower-case hex MD5 of
// prefix salt + user name in lower case + ":" + password + suffix salt, one byte per character
// (characters from 128 on as "?").

#include <string>
#include <string_view>

namespace vyx {

inline constexpr const char* kPasswordSaltPrefix = "q8#";
inline constexpr const char* kPasswordSaltSuffix = "&%5";

std::string HashPassword(std::string_view benutzer, std::string_view passwort);

} // namespace vyx
