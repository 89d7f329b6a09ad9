/*
 * Two limit checks, one by characters and one by bytes, raise the same message through Refuse, and
 * a limit of 0 switches either off.
 */
#include "common/textlaenge.h"

#include <stdexcept>
#include <string>

#include "common/textutil.h"
#include "common/vyxerror.h"

namespace vyx {

std::string TextZuLangMeldung(std::string_view feld, size_t hoechstens) {
    return "Ungültiger Aufruf: Text zu lang für " + std::string(feld) + " (höchstens " +
           std::to_string(hoechstens) + " Zeichen)";
}

namespace {
[[noreturn]] void TextZuLang(std::string_view feld, size_t hoechstens) {
    Refuse(TextZuLangMeldung(feld, hoechstens));
}
} // namespace

void CheckTextLaenge(std::string_view feld, std::string_view text, size_t maxZeichen) {
    // A text has at least as many bytes as characters, so one that fits in bytes needs no count;
    // "Ä" (2 bytes) against a limit of 1 does.
    if (maxZeichen == 0 || text.size() <= maxZeichen || Utf8Length(text) <= maxZeichen) return;
    TextZuLang(feld, maxZeichen);
}

void CheckTextBytes(std::string_view feld, std::string_view text, size_t maxBytes) {
    if (maxBytes != 0 && text.size() > maxBytes) TextZuLang(feld, maxBytes);
}

} // namespace vyx
