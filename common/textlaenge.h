#pragma once
// Refuses a text longer than its column before anything is written.

#include <string_view>

namespace vyx {

// Raises "Ungültiger Aufruf: Text zu lang für <Feld> (höchstens N Zeichen)" when `Text` has more than
// `Max` characters.
void PruefeTextLaenge(std::string_view Feld, std::string_view Text, size_t Max);

} // namespace vyx
