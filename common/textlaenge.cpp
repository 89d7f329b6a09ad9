#include "common/textlaenge.h"

#include <stdexcept>
#include <string>

#include "common/textutil.h"

namespace vyx {

void CheckTextLaenge(std::string_view feld, std::string_view text, size_t maxZeichen) {
    if (maxZeichen == 0 || text.size() <= maxZeichen || Utf8Length(text) <= maxZeichen) return;
    throw std::runtime_error("Ungültiger Aufruf: Text zu lang für " + std::string(feld) + " (höchstens " +
                             std::to_string(maxZeichen) + " Zeichen)");
}

} // namespace vyx
