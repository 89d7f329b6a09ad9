/*
 * Converts symbol texts between UTF-8, the Base64 identifier form and the ISO-8859-1 of the
 * finished SVG. TZPathToSVG cuts the Base64 out of the path, DecodeTZBase64 and Latin1ToUtf8 make
 * UTF-8 of it for the generator, and SVGToLatin1 recodes the drawing. EncodeTZIdentifier builds
 * identifiers in the opposite direction and shares AppendHexRef with SVGToLatin1 for characters
 * above U+00FF. The functions keep no state between calls.
 */
#include "lagekarte/tztext.h"

#include <stdexcept>

#include "common/base64.h"
#include "common/textutil.h"
#include "lagekarte/tzgenerator.h"

namespace vyx {

namespace {

// Digits are stored lowest first, padded to four and then read backwards: U+20AC is held as C, A,
// 0, 2 and appended as "&#x20AC;". The eight places of buf hold any 32-bit value.
void AppendHexRef(std::string& out, uint32_t cp) {
    static const char kHex[] = "0123456789ABCDEF";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[cp & 15];
        cp >>= 4;
    } while (cp);
    while (n < 4) buf[n++] = '0';
    out += "&#x";
    while (n) out += buf[--n];
    out += ';';
}

} // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string r;
    r.reserve(bytes.size() + 8);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            r += char(c);
        } else {
            // Two bytes are enough for 0x80 to 0xFF: 0xE4 becomes 0xC3 0xA4.
            r += char(0xC0 | (c >> 6));
            r += char(0x80 | (c & 0x3F));
        }
    }
    return r;
}

std::string DecodeTZBase64(std::string_view base64) {
    auto bytes = Base64Decode(base64);
    if (!bytes) throw std::runtime_error("Ungültige Base64-Daten im Taktischen Zeichen");
    return Latin1ToUtf8(*bytes);
}

std::string DecodeTZText(std::string_view sTZ) {
    if (sTZ.size() >= 6 && StartsText("vyxtz_", sTZ)) {
        std::string_view rest = sTZ.substr(6);
        if (EndsText(".svg", rest)) rest.remove_suffix(4);
        return DecodeTZBase64(rest);
    }
    // Stored texts are UTF-8; bytes that are not are read as Windows-1252.
    if (IsValidUtf8(sTZ)) return std::string(sTZ);
    return DecodeTextBytes(sTZ);
}

std::string EncodeTZIdentifier(std::string_view text) {
    std::string latin1;
    latin1.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) {
            // A byte that cannot be decoded is taken over unchanged; advancing by one keeps the
            // loop from standing still.
            latin1 += text[i++];
            continue;
        }
        if (cp <= 0xFF)
            latin1 += char(cp);
        else
            AppendHexRef(latin1, cp);
        i += n;
    }
    return "VYXTZ_" + Base64Encode(latin1);
}

std::string SVGToLatin1(std::string_view svg) {
    std::string r;
    r.reserve(svg.size() + 32);
    size_t run = 0;
    for (size_t i = 0; i < svg.size();) {
        if (static_cast<unsigned char>(svg[i]) < 0x80) {
            ++i;
            continue;
        }
        // ASCII is copied in whole runs: this appends the run before the current character, run
        // restarts behind it, and the append after the loop takes the last one.
        r.append(svg.substr(run, i - run));
        uint32_t cp;
        size_t n = DecodeUtf8(svg, i, cp);
        if (n == 0) {
            r += svg[i]; // not UTF-8: kept as the ISO-8859-1 byte it is
            n = 1;
        } else {
            switch (cp) {
            case 0xC4:
                r += "&#x00C4;";
                break;
            case 0xE4:
                r += "&#x00E4;";
                break;
            case 0xF6:
                r += "&#x00f6;";
                break;
            case 0xD6:
                r += "&#x00D6;";
                break;
            case 0xDC:
                r += "&#x00DC;";
                break;
            case 0xFC:
                r += "&#x00FC;";
                break;
            case 0xDF:
                r += "&#x00DF;";
                break;
            default:
                if (cp <= 0xFF)
                    r += char(cp);
                else
                    AppendHexRef(r, cp);
            }
        }
        i += n;
        run = i;
    }
    r.append(svg.substr(run));
    return r;
}

std::string TZPathToSVG(std::string_view document, bool V2025) {
    const std::string path = ReplaceAllText(document, ".svg", "");
    const size_t p = PosText("vyxtz_", path);
    if (p == std::string::npos) throw std::runtime_error("Kein Taktisches Zeichen im Pfad");
    // The 6 is the length of "vyxtz_".
    TVyxTaktZeichen zeichen(DecodeTZBase64(std::string_view(path).substr(p + 6)), 100, V2025);
    return SVGToLatin1(zeichen.getSVG());
}

} // namespace vyx
