#pragma once
// The two forms of a symbol text and the encoding of the SVG that declares ISO-8859-1.

#include <string>
#include <string_view>

namespace vyx {

// Each byte one character (ISO-8859-1) as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// The plain symbol text of `sTZ`: for the identifier form ("VYXTZ_" in any letter case, Base64 of the
// text in ISO-8859-1, optionally followed by ".svg") the decoded text, else `sTZ` itself. Raises
// std::runtime_error for Base64 that does not decode.
std::string DecodeTZText(std::string_view sTZ);

// The Base64 of an identifier decoded as ISO-8859-1 text (UTF-8 result); raises for broken Base64.
std::string DecodeTZBase64(std::string_view base64);

// The identifier form of a plain symbol text (UTF-8): "VYXTZ_" + Base64 of its ISO-8859-1 bytes;
// characters outside ISO-8859-1 travel as character references.
std::string EncodeTZIdentifier(std::string_view text);

// The SVG text (UTF-8) in the encoding its header declares, ISO-8859-1: the German letters Ä ä ö Ö Ü ü
// ß as the character references "&#x00C4;" "&#x00E4;" "&#x00f6;" "&#x00D6;" "&#x00DC;" "&#x00FC;"
// "&#x00DF;", the other characters up to U+00FF as one byte each, every character beyond as "&#x...;".
std::string SVGToLatin1(std::string_view svg);

// The route's SVG for a document path: every ".svg" removed, the Base64 after the first "vyxtz_" (any
// letter case) decoded as ISO-8859-1 text and drawn, the result in ISO-8859-1. Raises std::runtime_error.
std::string TZPathToSVG(std::string_view document, bool V2025);

} // namespace vyx
