#pragma once
// Refuses a text longer than its column before anything is written (the web server and the desktop
// programs).

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx {

// "Ungültiger Aufruf: Text zu lang für <feld> (höchstens N Zeichen)", the refusal of a text longer than
// its column.
std::string TextZuLangMeldung(std::string_view feld, size_t hoechstens);
// Raises "Ungültiger Aufruf: Text zu lang für <feld> (höchstens N Zeichen)" when `text` has more than
// `maxZeichen` characters; 0 means no limit (a column that is no text).
void CheckTextLaenge(std::string_view feld, std::string_view text, size_t maxZeichen);
// The same for a column whose limit counts bytes (TEXT, MEDIUMTEXT): more than `maxBytes` bytes raise the
// same text with that number.
void CheckTextBytes(std::string_view feld, std::string_view text, size_t maxBytes);

} // namespace vyx
