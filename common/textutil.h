#pragma once
// Text helpers: case-insensitive comparison, trimming, integer conversion, UTF-8 handling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// ASCII lower/upper case (what the original's LowerCase/UpperCase do).
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Lower case that also folds the Latin-1 letters of UTF-8 (Ä, Ö, Ü, À ...).
std::string Utf8LowerCase(std::string_view s);

bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool ContainsText(std::string_view s, std::string_view sub);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);
// Position of sub in s ignoring ASCII case, or npos.
size_t PosText(std::string_view sub, std::string_view s, size_t from = 0);

std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceAllText(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceFirstText(std::string_view s, std::string_view from, std::string_view to);

std::vector<std::string> SplitString(std::string_view s, char delim);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Integers: decimal, or hexadecimal with "0x" or "$" (optionally signed).
std::optional<int64_t> TryStrToInt64(std::string_view s);
std::optional<int32_t> TryStrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
std::string IntToStr(int64_t v);

// UTF-8
// The code point at s[i] and the number of its bytes; 0 for a byte that begins no valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);
bool IsValidUtf8(std::string_view s);
std::string Cp1252ToUtf8(std::string_view s);
// Text read from a file without BOM: UTF-8 when valid, else Windows-1252.
std::string DecodeTextBytes(std::string_view bytes);
// Number of characters (code points).
size_t Utf8Length(std::string_view s);
// The first n characters.
std::string Utf8Copy(std::string_view s, size_t n);
// Replaces every code point outside ISO-8859-1 by an XML character reference.
std::string Utf8ToXmlLatin1Refs(std::string_view s);
void AppendUtf8(std::string& out, uint32_t cp);

std::string HexEncode(std::string_view bytes, bool upper = false);
std::optional<std::string> HexDecode(std::string_view hex);

std::string HTMLEscape(std::string_view s);
std::string URLDecode(std::string_view s, bool plusIsBlank = true);
std::string URLEncode(std::string_view s);

} // namespace vyx
