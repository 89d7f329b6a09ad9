/*
 * Finds tags and blocks in page text by regular expression and rewrites the page around them. The
 * IF and FILE passes work alike: a quick FindText test, then FindHTMLTags, then the result for
 * each tag, and last ReplaceTagsInPlace, which builds the new text from the offsets the search
 * stored. Tags therefore fit only the text they were found in. A FILE tag goes through a folder
 * check and a scheme or existence check before FileRow fills its row template. The folders and
 * folder sources are shared state under one mutex, and the rights object supplies the tokens for
 * local files.
 */
#include "core/pages/templatetags.h"

#include "core/pages/templaterechte.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/regex.h"

namespace vyx {

// The keys of Attributes are lower case, so the name is lowered before the search: "VALUE1" finds
// value1.
bool THTMLTag::HasAttribute(std::string_view name) const {
    return Attributes.find(LowerCase(name)) != Attributes.end();
}

// Absent and empty attributes both give an empty string; a caller that must tell them apart, as
// StaysInFolder must, asks HasAttribute first.
std::string THTMLTag::Attribute(std::string_view name) const {
    auto it = Attributes.find(LowerCase(name));
    return it == Attributes.end() ? std::string() : it->second;
}

// --- character references ------------------------------------------------------

namespace {
// Name is the text between "&" and ";", Code the code point that AppendUtf8 writes for it.
struct TEntity {
    const char* Name;
    uint32_t Code;
};

// The usual named references: the five of XML, the Latin-1 set and the common typographic ones.
const TEntity kEntities[] = {
    {"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},    {"apos", '\''},
    {"nbsp", 160},    {"iexcl", 161},   {"cent", 162},    {"pound", 163},   {"curren", 164},
    {"yen", 165},     {"brvbar", 166},  {"sect", 167},    {"uml", 168},     {"copy", 169},
    {"ordf", 170},    {"laquo", 171},   {"not", 172},     {"shy", 173},     {"reg", 174},
    {"macr", 175},    {"deg", 176},     {"plusmn", 177},  {"sup2", 178},    {"sup3", 179},
    {"acute", 180},   {"micro", 181},   {"para", 182},    {"middot", 183},  {"cedil", 184},
    {"sup1", 185},    {"ordm", 186},    {"raquo", 187},   {"frac14", 188},  {"frac12", 189},
    {"frac34", 190},  {"iquest", 191},  {"Agrave", 192},  {"Aacute", 193},  {"Acirc", 194},
    {"Atilde", 195},  {"Auml", 196},    {"Aring", 197},   {"AElig", 198},   {"Ccedil", 199},
    {"Egrave", 200},  {"Eacute", 201},  {"Ecirc", 202},   {"Euml", 203},    {"Igrave", 204},
    {"Iacute", 205},  {"Icirc", 206},   {"Iuml", 207},    {"ETH", 208},     {"Ntilde", 209},
    {"Ograve", 210},  {"Oacute", 211},  {"Ocirc", 212},   {"Otilde", 213},  {"Ouml", 214},
    {"times", 215},   {"Oslash", 216},  {"Ugrave", 217},  {"Uacute", 218},  {"Ucirc", 219},
    {"Uuml", 220},    {"Yacute", 221},  {"THORN", 222},   {"szlig", 223},   {"agrave", 224},
    {"aacute", 225},  {"acirc", 226},   {"atilde", 227},  {"auml", 228},    {"aring", 229},
    {"aelig", 230},   {"ccedil", 231},  {"egrave", 232},  {"eacute", 233},  {"ecirc", 234},
    {"euml", 235},    {"igrave", 236},  {"iacute", 237},  {"icirc", 238},   {"iuml", 239},
    {"eth", 240},     {"ntilde", 241},  {"ograve", 242},  {"oacute", 243},  {"ocirc", 244},
    {"otilde", 245},  {"ouml", 246},    {"divide", 247},  {"oslash", 248},  {"ugrave", 249},
    {"uacute", 250},  {"ucirc", 251},   {"uuml", 252},    {"yacute", 253},  {"thorn", 254},
    {"yuml", 255},    {"OElig", 338},   {"oelig", 339},   {"Scaron", 352},  {"scaron", 353},
    {"Yuml", 376},    {"fnof", 402},    {"circ", 710},    {"tilde", 732},   {"ensp", 8194},
    {"emsp", 8195},   {"thinsp", 8201}, {"zwnj", 8204},   {"zwj", 8205},    {"lrm", 8206},
    {"rlm", 8207},    {"ndash", 8211},  {"mdash", 8212},  {"lsquo", 8216},  {"rsquo", 8217},
    {"sbquo", 8218},  {"ldquo", 8220},  {"rdquo", 8221},  {"bdquo", 8222},  {"dagger", 8224},
    {"Dagger", 8225}, {"bull", 8226},   {"hellip", 8230}, {"permil", 8240}, {"prime", 8242},
    {"Prime", 8243},  {"lsaquo", 8249}, {"rsaquo", 8250}, {"euro", 8364},   {"trade", 8482},
    {"larr", 8592},   {"uarr", 8593},   {"rarr", 8594},   {"darr", 8595},   {"harr", 8596},
    {"minus", 8722},  {"le", 8804},     {"ge", 8805},     {"ne", 8800},
};

// The comparison keeps case because case tells references apart: "Auml" is 196 and "auml" is 228,
// while "AMP" is not in the table and gives nothing.
std::optional<uint32_t> NamedEntity(std::string_view name) {
    for (const auto& e : kEntities)
        if (name == e.Name) return e.Code;
    return std::nullopt;
}

// The range test does not depend on the locale and also holds for negative char values, for which
// isdigit is undefined.
bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
} // namespace

// Going byte by byte is enough, as neither character can be part of a longer UTF-8 sequence: "5%
// {a}" becomes "5&#37; &#123;a}". The "}" may stay, since it opens nothing.
void AppendPlaceholderSafe(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '%')
            out += "&#37;";
        else if (c == '{')
            out += "&#123;";
        else
            out += c;
    }
}

// One pass from left to right decodes each reference once: "&amp;lt;" becomes "&lt;" and not "<",
// because the scan goes on behind the semicolon.
std::string DecodeHTMLEntities(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string r;
    r.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c != '&') {
            r += c;
            ++i;
            continue;
        }
        size_t semi = s.find(';', i + 1);
        // This allows 32 characters between "&" and ";". Without a semicolon that near, the "&" is
        // plain text.
        if (semi == std::string_view::npos || semi - i > 33) {
            r += c;
            ++i;
            continue;
        }
        std::string_view ref = s.substr(i + 1, semi - i - 1);
        std::optional<uint32_t> code;
        if (ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            // Eight digits at most keep the value within 32 bits: 99999999 and hexadecimal
            // FFFFFFFF both fit. With more digits v may wrap, but ok is already false and v is not
            // used.
            bool ok = !digits.empty() && digits.size() <= 8;
            uint32_t v = 0;
            for (char d : digits) {
                if (!(hex ? IsHexDigit(d) : IsAsciiDigit(d))) {
                    ok = false;
                    break;
                }
                // Setting bit 5 lowers a letter, so "F" and "f" both give 15. For "#x2F" v is
                // first 2, then 2 * 16 + 15 = 47, the slash.
                v = v * (hex ? 16 : 10) + uint32_t(IsAsciiDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
            }
            // Zero, surrogates and values above 0x10FFFF become the replacement character U+FFFD;
            // the latter two have no valid UTF-8 form. With ok false, code stays empty and the
            // reference stays as written.
            if (ok) code = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : v;
        } else {
            code = NamedEntity(ref);
        }
        // Just the "&" is copied and the scan resumes at the next character. In "a & b &lt; c" the
        // first "&" pairs with the only semicolon and is unknown, yet "&lt;" is still decoded when
        // the scan reaches it.
        if (!code) {
            r += c;
            ++i;
            continue;
        }
        AppendUtf8(r, *code);
        i = semi + 1;
    }
    return r;
}

// --- finding tags ------------------------------------------------------------------

std::map<std::string, std::string> ParseTagAttributes(std::string_view attributeText) {
    // Group 1 is the name, group 2 the value with its quotes. Unquoted values and bare names do
    // not match and are left out. A value may hold the other kind of quote, and text like b='c'
    // inside a double-quoted value is not read as an attribute, since the match has passed over
    // it.
    static const TRegex attrRe(R"re(([A-Za-z_:][-A-Za-z0-9:._]*)\s*=\s*("[^"]*"|'[^']*'))re");
    std::map<std::string, std::string> attrs;
    if (attributeText.find('=') == std::string_view::npos) return attrs;
    for (const auto& m : attrRe.Matches(attributeText)) {
        std::string name = LowerCase(m.Group(attributeText, 1));
        std::string_view quoted = m.Group(attributeText, 2);
        // Drops the two quotes. An empty pair has length 2 and gives an empty value, so the
        // attribute is present but empty.
        std::string_view value = quoted.size() > 1 ? quoted.substr(1, quoted.size() - 2) : quoted;
        // emplace does not overwrite, and its false result shows the duplicate. Names are lowered
        // before this, so ID and id in one tag raise too.
        if (!attrs.emplace(name, DecodeHTMLEntities(value)).second)
            throw std::runtime_error("Das Attribut \"" + name + "\" ist in einem Tag mehrfach angegeben.");
    }
    return attrs;
}

namespace {
// Returns the offset behind the last match, or 0 without one, which leaves the caller an empty
// search area. An empty match moves on by one more character; otherwise the loop would find the
// same one again and not end.
size_t EndOfLastMatch(std::string_view text, const TRegex& re) {
    size_t end = 0;
    for (size_t from = 0;;) {
        auto m = re.Match(text, from);
        if (!m) return end;
        end = m->End();
        from = m->Len ? m->End() : m->End() + 1;
    }
}
} // namespace

// An opening tag is paired with the first closing tag of its name behind it, so tags of one name
// cannot nest: with one IF inside another, the match runs from the outer opening tag to the inner
// closing tag. Nested conditions therefore need other names, such as innerif. Matches do not
// overlap.
std::vector<THTMLTag> FindHTMLTags(std::string_view text, std::string_view tagName) {
    std::vector<THTMLTag> tags;
    // Quick test: no "<" followed by anything of the name means no tag.
    if (text.find('<') == std::string_view::npos) return tags;
    // Quoted values are consumed whole, so a ">" inside one does not end the tag. The back
    // reference asks for the name that was opened, which matters when tagName has alternatives.
    // The possessive quantifiers give nothing back, so an opening tag without its closing tag
    // fails without trying shorter runs.
    std::string pattern =
        "<\\s*(?<tag>" + std::string(tagName) +
        ")\\b(?<attrs>(?:[^\"'>]++|\"[^\"]*+\"|'[^']*+')*+)\\s*>"
        // the shortest inner text: runs without "<", and every "<" that does not close the tag
        "(?<content>(?:[^<]++|<(?!\\s*/\\s*\\k<tag>\\s*>))*+)<\\s*/\\s*\\k<tag>\\s*>";
    const TRegex& re = CachedRegex(pattern, roIgnoreCase | roSingleLine);
    // Groups are looked up by name because tagName may bring groups of its own, which would shift
    // the numbers.
    const int gTag = re.GroupNumber("tag"), gAttrs = re.GroupNumber("attrs"),
              gContent = re.GroupNumber("content");
    // An opening tag behind the last closing tag cannot match: search only up to it.
    std::string_view subject =
        text.substr(0, EndOfLastMatch(text, CachedRegex("<\\s*/\\s*(?:" + std::string(tagName) + ")\\s*>",
                                                        roIgnoreCase | roSingleLine)));
    // subject is a prefix of text, so the offsets of its matches hold for text as well.
    for (const auto& m : re.Matches(subject)) {
        THTMLTag t;
        t.Name = std::string(m.Group(text, gTag));
        t.Content = std::string(m.Group(text, gContent));
        t.HTML = std::string(text.substr(m.Pos, m.Len));
        t.Pos = m.Pos;
        t.AttrPos = m.Groups[gAttrs].Pos;
        t.AttrLen = m.Groups[gAttrs].Len;
        t.ContentPos = m.Groups[gContent].Pos;
        t.Attributes = ParseTagAttributes(text.substr(t.AttrPos, t.AttrLen));
        tags.push_back(std::move(t));
    }
    return tags;
}

// A brace that does not close the open block belongs to its content. With the pattern A|B, the
// text {A}x{B}y{/B}z{/A} gives one block A with the content x{B}y{/B}z; the inner block is not
// reported.
std::vector<TCustomTag> FindCustomTags(std::string_view text, std::string_view namePattern) {
    std::vector<TCustomTag> tags;
    if (text.find('{') == std::string_view::npos) return tags;
    std::string pattern = "\\{(?<name>" + std::string(namePattern) +
                          ")\\}(?<content>(?:[^{]++|\\{(?!/\\k<name>\\}))*+)\\{/\\k<name>\\}";
    const TRegex& re = CachedRegex(pattern, roIgnoreCase | roSingleLine);
    int gName = re.GroupNumber("name");
    // Without a closing block this area is empty and the search finds nothing.
    std::string_view subject =
        text.substr(0, EndOfLastMatch(text, CachedRegex("\\{/(?:" + std::string(namePattern) + ")\\}",
                                                        roIgnoreCase | roSingleLine)));
    int gContent = re.GroupNumber("content");
    for (const auto& m : re.Matches(subject)) {
        TCustomTag t;
        t.Name = std::string(m.Group(text, gName));
        t.Content = std::string(m.Group(text, gContent));
        t.HTML = std::string(text.substr(m.Pos, m.Len));
        t.Pos = m.Pos;
        tags.push_back(std::move(t));
    }
    return tags;
}

namespace {
// Bytes from 128 up stay as they are, so letters such as umlauts must match exactly.
inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
} // namespace

size_t FindText(std::string_view text, std::string_view what, size_t from) {
    if (what.empty()) return from <= text.size() ? from : std::string_view::npos;
    // Behind this line from <= lastStart holds, and the subtraction for lastStart cannot wrap.
    if (from > text.size() || text.size() - from < what.size()) return std::string_view::npos;
    const unsigned char first = FoldAscii(static_cast<unsigned char>(what[0]));
    const char* base = text.data();
    const size_t lastStart = text.size() - what.size();
    // Begins at 1, because both loops below have already compared the first byte.
    auto matchesAt = [&](size_t at) {
        for (size_t k = 1; k < what.size(); ++k)
            if (FoldAscii(static_cast<unsigned char>(base[at + k])) !=
                FoldAscii(static_cast<unsigned char>(what[k])))
                return false;
        return true;
    };
    size_t i = from;
#if defined(__SSE2__)
    // Sixteen starts at a time: a letter matches in either case (the byte with bit 5 set), any other
    // byte as it is.
    const bool letter = first >= 'a' && first <= 'z';
    const __m128i want = _mm_set1_epi8(static_cast<char>(first));
    // Only the two cases of a letter give that letter once bit 5 is set. Other first bytes must
    // not be folded: with bit 5 set, "[" would pass for "{".
    const __m128i fold = _mm_set1_epi8(letter ? 0x20 : 0);
    // All sixteen starts must be valid, which also keeps the load inside the text. With 40 bytes
    // and a two-byte what, lastStart is 38: blocks begin at 0 and 16, and the loop below takes 32
    // to 38.
    for (; i + 16 <= lastStart + 1; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block, fold), want)));
        // Each set bit is a candidate start. The lowest is tried first and then cleared, so the
        // hit returned is the leftmost one.
        for (; mask; mask &= mask - 1) {
            size_t at = i + size_t(__builtin_ctz(mask));
            if (matchesAt(at)) return at;
        }
    }
#endif
    // Takes the starts that fill no block of sixteen, or the whole search without SSE2.
    for (; i <= lastStart; ++i)
        if (FoldAscii(static_cast<unsigned char>(base[i])) == first && matchesAt(i)) return i;
    return std::string_view::npos;
}

std::string ReplaceText(std::string_view text, std::string_view what, std::string_view with) {
    size_t hit = FindText(text, what);
    // An empty what must leave here: it would be found at pos again and again without moving on.
    if (what.empty() || hit == std::string_view::npos) return std::string(text);
    std::string r;
    r.reserve(text.size());
    size_t pos = 0;
    while (hit != std::string_view::npos) {
        r.append(text.substr(pos, hit - pos));
        r.append(with);
        pos = hit + what.size();
        // Continues behind the occurrence in the source, so inserted text is not searched:
        // replacing innerif by if turns innerinnerif into innerif, not into if.
        hit = FindText(text, what, pos);
    }
    r.append(text.substr(pos));
    return r;
}

// write receives the element of tags itself and not a copy; ProcessIfPass and ProcessFileTags work
// out its index from its address.
std::string ReplaceTagsInPlace(std::string_view text, const std::vector<THTMLTag>& tags,
                               const std::function<void(const THTMLTag& tag, std::string& out)>& write) {
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const auto& tag : tags) {
        // A tag that begins inside the one before it, or reaches beyond the text, is skipped and
        // its text stays in the output.
        if (tag.Pos < last || tag.Pos + tag.HTML.size() > text.size()) continue;
        out.append(text.substr(last, tag.Pos - last));
        write(tag, out);
        last = tag.Pos + tag.HTML.size();
    }
    out.append(text.substr(last));
    return out;
}

size_t ReplaceFirstOccurrence(std::string& text, std::string_view what, std::string_view with, size_t from,
                              bool ignoreCase) {
    auto find = [&](size_t start) {
        return ignoreCase ? FindText(text, what, start) : text.find(what, start);
    };
    size_t pos = from <= text.size() ? find(from) : std::string::npos;
    // The second search covers the whole text, so the hit may lie before from. With from 0 it
    // would only repeat the first search.
    if (pos == std::string::npos && from > 0) pos = find(0);
    if (pos == std::string::npos) return std::string::npos;
    text.replace(pos, what.size(), with);
    return pos + with.size();
}

// --- IF ------------------------------------------------------------------------------

namespace {
// "=" and "!=" compare the values as text, so "1" and "01" differ. Operator names are matched with
// case, and an unknown one raises.
bool EvaluateIf(const THTMLTag& tag) {
    if (!tag.HasAttribute("value1") || !tag.HasAttribute("value2") || !tag.HasAttribute("operator"))
        throw std::runtime_error("Ungültiger Aufruf: IF-Tag hat nicht alle erforderlichen Attribute");
    std::string v1 = tag.Attribute("value1"), v2 = tag.Attribute("value2"), op = tag.Attribute("operator");
    if (op == "=" || op == "eq") return v1 == v2;
    if (op == "!=" || op == "neq") return v1 != v2;
    // These four compare numbers: 10 gt 9 is true, although as text "10" sorts before "9".
    if (op == "gt" || op == "lt" || op == "ge" || op == "le") {
        auto a = TryStrToInt(v1), b = TryStrToInt(v2);
        if (!a || !b)
            throw std::runtime_error(
                "Ungültiger Aufruf: Ungültige Werte für Vergleichsoperator. Values müssen Zahlen sein");
        if (op == "gt") return *a > *b;
        if (op == "lt") return *a < *b;
        if (op == "ge") return *a >= *b;
        return *a <= *b;
    }
    throw std::runtime_error("Ungültiger Aufruf: Unbekannter Operator");
}
} // namespace

void ProcessIfPass(std::string& text) {
    if (FindText(text, "if") == std::string::npos) return;
    std::vector<THTMLTag> tags = FindHTMLTags(text, "IF");
    if (tags.empty()) return;
    std::vector<bool> keep;
    keep.reserve(tags.size());
    // All conditions are evaluated before the text changes, so a tag that raises leaves the text
    // as this pass found it.
    for (const auto& tag : tags) keep.push_back(EvaluateIf(tag));
    const THTMLTag* first = tags.data();
    text = ReplaceTagsInPlace(text, tags, [&](const THTMLTag& tag, std::string& out) {
        // The distance from the first element is the index in keep. A dropped tag appends nothing,
        // and its nested tags vanish unevaluated.
        if (keep[size_t(&tag - first)]) out += tag.Content;
    });
}

bool HasNestedIfTag(std::string_view text) {
    // an opening or closing tag whose name ends in the lower-case word "innerif"; "innerif" in plain
    // text or in values is none
    static const TRegex nestedTag(R"(<\s*/?\s*(?i:inner)*innerif\b)");
    // The byte search rules out text without the word before the regular expression has to run.
    return ::memmem(text.data(), text.size(), "innerif", 7) && nestedTag.IsMatch(text);
}

// Conditions are settled from the outside in: innerinnerif becomes innerif after the first pass
// and if after the second, and the third evaluates it. Each renaming shortens the text and no pass
// lengthens it, so the loop ends.
void ProcessIfTags(std::string& text) {
    // Another pass runs while the text holds a nested IF tag.
    for (;;) {
        ProcessIfPass(text);
        if (!HasNestedIfTag(text)) return;
        text = ReplaceText(text, "innerif", "if");
    }
}

// --- FILE ----------------------------------------------------------------------------

namespace {
std::string EncodeToken(const std::string& path) {
    // The pointer is read once, so the check and the call use the same object.
    const TTemplateRechte* rechte = TemplateRechte();
    if (!rechte) throw std::runtime_error("Dateilinks sind nicht verfügbar: keine Dateiliste eingerichtet.");
    return rechte->FileToken(path);
}

// A path of a FILE tag as a local path: shares through their mount point, relative paths below the
// program folder. Empty when a share is not connected.
std::string LocalFilePath(const std::string& path) {
    // The two backslashes are looked for in the path as written, before SlashPath is applied.
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return ResolveUNCPath(path);
    std::string p = SlashPath(path);
    // An empty path is not passed on to ResolveAppPath; callers take the empty result as no path.
    if (p.empty()) return p;
    if (p[0] == '/') return NormalizePath(p);
    return NormalizePath(ResolveAppPath(p));
}

// "://" counts anywhere in the path, not only behind a scheme, so such a path is not looked up on
// disk by FileTagRows.
bool IsURL(std::string_view path) {
    return path.find("://") != std::string_view::npos;
}

// The schemes a URL entry may have; any other (such as "javascript://") is not linked.
bool HasListedScheme(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://", "ftp://", "file://"})
        if (StartsText(scheme, url)) return true;
    return false;
}

// A copy of the row template with "%FILE_LINK%" and "%FILE_CAPTION%" (without regard to case) replaced
// in one pass, so that neither inserted text is searched again.
std::string FileRow(std::string_view row, std::string_view link, std::string_view caption) {
    static constexpr std::string_view kLink = "%FILE_LINK%", kCaption = "%FILE_CAPTION%";
    std::string out;
    out.reserve(row.size() + link.size() + caption.size());
    size_t last = 0;
    for (size_t p = row.find('%'); p != std::string_view::npos; p = row.find('%', p + 1)) {
        std::string_view rest = row.substr(p);
        std::string_view with, name;
        if (StartsText(kLink, rest)) {
            name = kLink;
            with = link;
        } else if (StartsText(kCaption, rest)) {
            name = kCaption;
            with = caption;
        } else {
            // A "%" that begins neither name stays in the row: last does not move, so the next
            // append copies it.
            continue;
        }
        out.append(row.substr(last, p - last));
        out.append(with);
        last = p + name.size();
        // The loop step adds 1 and so resumes exactly at last. With %FILE_LINK% (11 characters) at
        // offset 9, last is 20, p becomes 19 and the next search begins at 20.
        p = last - 1;
    }
    out.append(row.substr(last));
    return out;
}

// Guards the two vectors below.
std::mutex gFoldersLock;
std::vector<std::string> gReadableFolders;
std::vector<TFileTagFolderSource> gFolderSources;

// True when the local path lies inside one of the folders FILE tags may read.
bool InReadableFolder(const std::string& local) {
    std::vector<std::string> folders;
    std::vector<TFileTagFolderSource> sources;
    {
        // The lock is released before the sources run, so a slow source blocks no other thread,
        // and a source that calls AddFileTagFolderSource does not lock the mutex twice.
        std::lock_guard<std::mutex> l(gFoldersLock);
        folders = gReadableFolders;
        sources = gFolderSources;
    }
    for (const auto& source : sources) {
        // A source that raises is logged and skipped; the folders of the other sources still
        // count.
        try {
            for (auto& folder : source()) folders.push_back(std::move(folder));
        } catch (const std::exception& e) {
            TryWriteLog(std::string("Ordner für Dateilinks nicht ermittelt: ") + e.what(), 3);
        }
    }
    for (const auto& folder : folders) {
        std::string base = LocalFilePath(folder);
        // A folder without a local path, such as a share that is not connected, admits nothing.
        if (!base.empty() && PathIsInside(local, base)) return true;
    }
    return false;
}

// False when a path that took request or session values leaves the folder the template gave it; a path
// without a folder of its own (path="%PFAD%") must lie inside the folders FILE tags may read.
bool StaysInFolder(const THTMLTag& tag, const std::string& path) {
    if (!tag.HasAttribute(FileTagFolderAttribute)) return true;
    std::string base = tag.Attribute(FileTagFolderAttribute);
    if (base.empty()) {
        if (IsURL(path)) return false;
        std::string local = LocalFilePath(path);
        return !local.empty() && InReadableFolder(local);
    }
    if (IsURL(base)) return IsURL(path);
    // A value that turns a local path into a URL counts as leaving the folder.
    if (IsURL(path)) return false;
    std::string localBase = LocalFilePath(base), local = LocalFilePath(path);
    // If either side has no local path, the answer is no.
    if (localBase.empty() || local.empty()) return false;
    return PathIsInside(local, localBase);
}

// A folder is listed once per mask, in this order; a path that names a single file is not compared
// with them.
const char* const kFileMasks[] = {"*.pdf",  "*.txt", "*.csv", "*.docx", "*.xlsx",
                                  "*.pptx", "*.jpg", "*.png", "*.gif"};
} // namespace

// Replaces the whole list; sources added with AddFileTagFolderSource stay.
void SetFileTagFolders(std::vector<std::string> folders) {
    std::lock_guard<std::mutex> l(gFoldersLock);
    gReadableFolders = std::move(folders);
}

// Sources add up and none is removed. They are called without the lock, so a source must bear
// calls from several threads at once.
void AddFileTagFolderSource(TFileTagFolderSource source) {
    std::lock_guard<std::mutex> l(gFoldersLock);
    gFolderSources.push_back(std::move(source));
}

namespace {
// The rows of one FILE tag.
std::string FileTagRows(const THTMLTag& tag) {
    if (!tag.HasAttribute("path")) throw std::runtime_error("FILE-Tag hat kein path Attribut");
    std::string path = tag.Attribute("path");
    // The folder check comes before the existence tests, so a path that leaves its folder is
    // logged as such whether or not it exists. The empty result removes the tag from the page.
    if (!StaysInFolder(tag, path)) {
        std::string base = tag.Attribute(FileTagFolderAttribute);
        TryWriteLog(
            "Der Filelink \"" + path + "\" liegt außerhalb " +
                (base.empty() ? std::string("der Ordner für Dateilinks") : "des Ordners \"" + base + "\"") +
                " und wird nicht angezeigt.",
            3);
        return std::string();
    }
    bool url = IsURL(path);
    if (url && !HasListedScheme(path)) {
        TryWriteLog("Der Filelink \"" + path +
                        "\" ist keine erlaubte Adresse (http, https, ftp, file) und wird nicht angezeigt.",
                    3);
        return std::string();
    }
    // An empty local path makes both tests below false without asking the disk.
    std::string local = url ? std::string() : LocalFilePath(path);
    bool folder = !url && !local.empty() && DirectoryExists(local);
    bool file = !url && !folder && !local.empty() && FileExists(local);
    if (!url && !folder && !file) {
        TryWriteLog("Der Filelink \"" + path +
                        "\" ist nicht vorhanden / enthält keine Dateien und wird daher nicht angezeigt. "
                        "Bei Verwendung des Marnel kann dieser Logeintrag erscheinen, wenn für "
                        "Wiki-Kategorien keine Dateien hinterlegt sind und hat dann keinen Fehlerwert.",
                    6);
        return std::string();
    }
    if (url) {
        // the attribute value was decoded: as page text the URL is escaped again
        std::string escaped = HTMLEscape(path);
        // The URL serves as link and caption and takes no token, so it works without a rights
        // object.
        return FileRow(tag.Content, escaped, escaped);
    }
    std::vector<std::string> entries;
    if (folder) {
        for (const char* mask : kFileMasks) ListFiles(local, entries, false, mask, false, false, false);
    } else {
        entries.push_back(local);
    }
    std::string rows;
    // The tag's content is repeated for each entry: a folder with a.txt and b.pdf gives the row of
    // b.pdf first, because the mask *.pdf comes first.
    for (const auto& entry : entries)
        rows += FileRow(tag.Content, "/file/" + EncodeToken(entry), HTMLEscape(ExtractFileName(entry)));
    return rows;
}
} // namespace

// The rows of all tags are ready before the text changes, so a raise, for instance for a missing
// path attribute, leaves the page text as it was.
void ProcessFileTags(std::string& text) {
    if (FindText(text, "file") == std::string::npos) return;
    std::vector<THTMLTag> tags = FindHTMLTags(text, "FILE");
    if (tags.empty()) return;
    std::vector<std::string> rows;
    rows.reserve(tags.size());
    for (const auto& tag : tags) rows.push_back(FileTagRows(tag));
    const THTMLTag* first = tags.data();
    // rows has one element per tag in the same order, so a tag's distance from the first is the
    // index of its rows.
    text = ReplaceTagsInPlace(
        text, tags, [&](const THTMLTag& tag, std::string& out) { out += rows[size_t(&tag - first)]; });
}

} // namespace vyx
