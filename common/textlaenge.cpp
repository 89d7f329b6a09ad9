#include "common/textlaenge.h"

#include <stdexcept>
#include <string>

#include "common/textutil.h"

namespace vyx {

void PruefeTextLaenge(std::string_view Feld, std::string_view Text, size_t Max) {
    if (Utf8Length(Text) > Max)
        throw std::runtime_error("Ungültiger Aufruf: Text zu lang für " + std::string(Feld) + " (höchstens " +
                                 std::to_string(Max) + " Zeichen)");
}

} // namespace vyx
