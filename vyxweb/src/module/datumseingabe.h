#pragma once
// Birth dates typed at a desk: the short forms of the forms turned into "dd.mm.yyyy".

#include <string>
#include <string_view>

#include "common/sysformat.h"

namespace vyx {

// "h" today, "+" to "+++" and "-" to "---" days from today, "mo" ... "so" the next such weekday,
// digits without dots ("010190", "01011990") as day, month and year. Texts with dots and without a comma
// come back unchanged and unchecked. Raises "'<text>' ist kein gültiges Datum" for a text that reaches
// the final parse and is no date.
std::string NormalizeDateInput(std::string_view text);
// The same with `today` as the current date.
std::string NormalizeDateInput(std::string_view text, TDateTime today);

} // namespace vyx
