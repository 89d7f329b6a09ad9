/*
 * Works on text as bytes and decodes UTF-8 only where a code point matters. The plain case
 * functions, comparisons and PosText fold ASCII letters alone, so they leave multi-byte characters
 * intact and keep every byte position. DecodeUtf8 is the strict decoder under Utf8LowerCase,
 * IsValidUtf8 and Utf8ToXmlLatin1Refs, and AppendUtf8 is its counterpart for writing. The integer
 * readers all end in TryStrToInt64, and the percent coding builds on the hex pair. Nothing here
 * keeps state between calls.
 */
#include "common/textutil.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vyx {

namespace {
inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}
// The unsigned parameter matters: as a negative signed char, a UTF-8 byte from 0x80 up would count
// as blank and be trimmed away. Control characters such as tab, CR and LF do count as blank.
inline bool IsBlank(unsigned char c) {
    return c <= ' ';
}

// Windows-1252 code points for 0x80..0x9F.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

// The caller must keep i below s.size(). After a return of 0, cp may be unset or hold a partial
// value and must not be used.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    // The smallest code point that needs this many bytes. The pair C0 80 decodes to 0, which is
    // below 0x80, and is refused as overlong.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text is invalid, and this test also keeps the loop from
    // reading past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Writes the shortest form and does not check cp for surrogates or the upper limit. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = AsciiLower(c);
    return r;
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = AsciiUpper(c);
    return r;
}

std::string Utf8LowerCase(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) {
            // An invalid byte is copied as it is, and moving on by one byte keeps the loop from
            // standing still.
            r += s[i++];
            continue;
        }
        // In Latin-1 the small letter lies 32 above the capital, so Ä (0xC4) becomes ä (0xE4).
        // 0xD7 is the multiplication sign and has no small form.
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 32;
        AppendUtf8(r, cp);
        i += n;
    }
    return r;
}

bool SameText(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so texts of different size can't be equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool StartsStr(std::string_view prefix, std::string_view s) {
    // substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool EndsStr(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t PosText(std::string_view sub, std::string_view s, size_t from) {
    // An empty sub matches right at from, even at the very end of s. The replace functions must
    // therefore treat an empty search text themselves.
    if (sub.empty()) return from <= s.size() ? from : std::string_view::npos;
    if (s.size() < sub.size()) return std::string_view::npos;
    for (size_t i = from; i + sub.size() <= s.size(); ++i) {
        size_t k = 0;
        while (k < sub.size() && AsciiLower(s[i + k]) == AsciiLower(sub[k])) ++k;
        if (k == sub.size()) return i;
    }
    return std::string_view::npos;
}

bool ContainsText(std::string_view s, std::string_view sub) {
    return PosText(sub, s) != std::string_view::npos;
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty search text would be found at pos again and again without pos moving, and the loop
    // would not end.
    if (from.empty()) return std::string(s);
    std::string r;
    r.reserve(s.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        r.append(s.substr(pos, hit - pos));
        r.append(to);
        // The search goes on behind the match in the source, so inserted text is not searched
        // again. Replacing "aa" by "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    r.append(s.substr(pos));
    return r;
}

std::string ReplaceAllText(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string r;
    size_t pos = 0;
    for (;;) {
        size_t hit = PosText(from, s, pos);
        if (hit == std::string_view::npos) break;
        r.append(s.substr(pos, hit - pos));
        r.append(to);
        pos = hit + from.size();
    }
    r.append(s.substr(pos));
    return r;
}

std::string ReplaceFirstText(std::string_view s, std::string_view from, std::string_view to) {
    size_t hit = PosText(from, s);
    // PosText reports an empty from at position 0, which would put to in front of the text.
    if (from.empty() || hit == std::string_view::npos) return std::string(s);
    std::string r(s.substr(0, hit));
    r.append(to);
    r.append(s.substr(hit + from.size()));
    return r;
}

// Empty parts are kept, so n delimiters give n + 1 parts: "a..b" split at '.' gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> SplitString(std::string_view s, char delim) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(delim, pos);
        if (hit == std::string_view::npos) {
            parts.emplace_back(s.substr(pos));
            break;
        }
        parts.emplace_back(s.substr(pos, hit - pos));
        pos = hit + 1;
    }
    return parts;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r.append(sep);
        r.append(parts[i]);
    }
    return r;
}

// Blanks around the number are ignored, and the sign comes before the hex prefix: "-$10" is -16.
// The digits are read as unsigned, so a second sign as in "--5" is refused, as is anything left
// over behind the digits.
std::optional<int64_t> TryStrToInt64(std::string_view in) {
    std::string t = Trim(in);
    std::string_view s = t;
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" has no digits behind the prefix; it stays decimal and then fails at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (base == 16 && !neg) return static_cast<int64_t>(v); // hex may fill all 64 bits
    if (neg) {
        if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
        // The lowest value has no positive counterpart in int64_t, so it is returned directly
        // instead of being negated.
        return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    }
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<int32_t> TryStrToInt(std::string_view s) {
    auto v = TryStrToInt64(s);
    if (!v) return std::nullopt;
    bool hex = s.find_first_of("xX$") != std::string_view::npos;
    // Hex may fill all 32 bits and then wraps into the sign: "$FFFFFFFF" gives -1, while the
    // decimal 4294967295 is out of range.
    if (hex && *v >= 0 && *v <= int64_t(UINT32_MAX)) return static_cast<int32_t>(static_cast<uint32_t>(*v));
    if (*v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    return TryStrToInt(s).value_or(def);
}
int64_t StrToInt64Def(std::string_view s, int64_t def) {
    return TryStrToInt64(s).value_or(def);
}
std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

bool IsValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Bytes from 0xA0 up equal their code points and only 0x80 to 0x9F need the table: 0x80 becomes
// U+20AC. Every input byte has a result, so this can't fail.
std::string Cp1252ToUtf8(std::string_view s) {
    std::string r;
    r.reserve(s.size() + s.size() / 4);
    for (unsigned char c : s) {
        if (c < 0x80)
            r += char(c);
        else if (c < 0xA0)
            AppendUtf8(r, kCp1252High[c - 0x80]);
        else
            AppendUtf8(r, c);
    }
    return r;
}

// The order decides: a UTF-8 BOM settles the encoding without a validity check and is dropped.
// Windows-1252 comes last because its conversion accepts any bytes and would garble real UTF-8.
std::string DecodeTextBytes(std::string_view bytes) {
    if (bytes.size() >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
        (unsigned char)bytes[2] == 0xBF)
        return std::string(bytes.substr(3));
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return Cp1252ToUtf8(bytes);
}

size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string Utf8Copy(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (((unsigned char)s[i] & 0xC0) != 0x80) {
            // The cut falls before the first byte of character n + 1, so no character is split:
            // for "Äb" and n = 1 it is at byte 2 and leaves "Ä".
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

// The result is still UTF-8. Code points up to 0xFF keep their bytes and higher ones become
// decimal references, "€" for example "&#8364;". Markup characters are not escaped here.
std::string Utf8ToXmlLatin1Refs(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) {
            r += s[i++];
            continue;
        }
        if (cp > 0xFF) {
            r += "&#" + std::to_string(cp) + ";";
        } else {
            r.append(s.substr(i, n));
        }
        i += n;
    }
    return r;
}

std::string HexEncode(std::string_view bytes, bool upper) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* d = upper ? up : lo;
    std::string r;
    r.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// An odd length or a single wrong digit refuses the whole text; an empty text gives an empty
// result, not nullopt.
std::optional<std::string> HexDecode(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string r;
    r.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = val(hex[i]), b = val(hex[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        r += char(a * 16 + b);
    }
    return r;
}

std::string HTMLEscape(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// Each escape is decoded once, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// behind it stays as it is, as in "100%".
std::string URLDecode(std::string_view s, bool plusIsBlank) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plusIsBlank) {
            r += ' ';
        } else if (c == '%' && i + 2 < s.size()) {
            auto h = HexDecode(s.substr(i + 1, 2));
            if (h) {
                r += *h;
                i += 2;
            } else {
                r += c;
            }
        } else {
            r += c;
        }
    }
    return r;
}

// Works byte by byte, so "ä" becomes "%C3%A4". A blank becomes "%20", which URLDecode reads back
// whatever plusIsBlank says.
std::string URLEncode(std::string_view s) {
    std::string r;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            r += char(c);
        } else {
            r += '%';
            r += HexEncode(std::string_view(reinterpret_cast<char*>(&c), 1), true);
        }
    }
    return r;
}

} // namespace vyx
