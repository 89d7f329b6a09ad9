#include "common/collation.h"

#include "common/textutil.h"

namespace vyx {

namespace {
// Base letters of U+00C0 to U+017F as utf8mb4_general_ci weighs them (upper case; 0: the character
// itself).
constexpr const char* kLatinBase = "AAAAAAACEEEEIIII"  // C0
                                   "DNOOOOO\0OUUUUYTS" // D0 (D7 multiplication sign keeps its weight)
                                   "AAAAAAACEEEEIIII"  // E0
                                   "DNOOOOO\0OUUUUYTY" // F0 (F7 division sign)
                                   "AAAAAACCCCCCCCDD"  // 100
                                   "DDEEEEEEEEEEGGGG"  // 110
                                   "GGGGHHHHIIIIIIII"  // 120
                                   "IIJJJJKKKLLLLLLL"  // 130
                                   "LLLNNNNNNNNNOOOO"  // 140
                                   "OOOOOORRRRRRSSSS"  // 150
                                   "SSSSTTTTTTUUUUUU"  // 160
                                   "UUUUUUWWYYYZZZZZ"; // 170
} // namespace

std::string CollationKey(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) {
            r += s[i++];
            continue;
        }
        i += n;
        if (cp >= 'a' && cp <= 'z') {
            r += char(cp - 32);
        } else if (cp >= 0xC0 && cp <= 0x17F && kLatinBase[cp - 0xC0] != '\0') {
            r += kLatinBase[cp - 0xC0];
        } else if (cp == 0xB5) {
            AppendUtf8(r, 0x39C); // micro sign as Greek Mu
        } else {
            AppendUtf8(r, cp);
        }
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
}

bool SameCollatedText(std::string_view a, std::string_view b) {
    return CollationKey(a) == CollationKey(b);
}

} // namespace vyx
