#pragma once
// The small XML of the incident documents: elements and text only. The reader keeps each element's
// text as written (references undecoded) and checks every reference while it parses; it never reads a
// DTD and knows no entity beyond the five of XML and character references. The writer escapes values
// into plain ASCII.

#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"

namespace vyx {

struct TXMLElement {
    std::string Name;
    std::string Text; // the text between the tags, references undecoded
    std::vector<TXMLElement> Children;
};

// The root element of a document; raises "Ungültiger Aufruf: ..." for a document that is not well formed,
// holds a DTD or an unknown entity, or nests deeper than 64 levels.
TXMLElement ParseEinsatzXML(std::string_view text);

// The text of a file: by its byte-order mark (UTF-8, UTF-16), else UTF-8 when valid, else Windows-1252.
std::string DecodeTextFileBytes(std::string_view bytes);

// The element's value: the text without leading and trailing blanks and control characters, and the
// common indentation of its further lines removed.
std::string XMLElementText(const TXMLElement& element);
// The value of the first child of that name (any case); the default when missing or empty.
std::string XMLChildValue(const std::vector<TXMLElement>& children, std::string_view name,
                          std::string_view def);
// The five entities and character references decoded (a surrogate pair of references is one character).
std::string DecodeXMLValue(std::string_view text);

// A value escaped for the document: the five markup characters as entities, characters from 128 on as
// hexadecimal references (two digits up to 255, four up to U+FFFF, one reference above); tab, line feed
// and carriage return stay; the other control characters, which XML forbids, are dropped and counted.
std::string EscapeXMLValue(std::string_view text, size_t& dropped);

// Binds a value: empty as NULL, "DD.MM.YYYY hh:nn:ss" that converts as a date-time, otherwise as text.
void SetParamFromXMLValue(TParam& param, std::string_view value);
// True for "DD.MM.YYYY hh:nn:ss" with its fields in range, and the date-time it names.
bool TryParseXMLDateTime(std::string_view value, TDateTime& result);

} // namespace vyx
