/*
 * Reads a small XML dialect into a tree of elements and converts values between document text and
 * database parameters. ParseEinsatzXML makes one forward pass that checks references but leaves
 * them as written. XMLElementText then trims and unindents that raw text, and DecodeXMLValue
 * resolves the references last, so a blank written as a reference survives the trimming.
 * SetParamFromXMLValue decodes by itself and therefore takes the undecoded value.
 * DecodeTextFileBytes belongs before the parser, which refuses a leading byte-order mark as text
 * outside the root. EscapeXMLValue is the way back into a document.
 */
#include "dokumente/xmlwerte.h"

#include <cstdio>
#include <stdexcept>

#include "common/textutil.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Counts the open elements, the root included. The parser itself does not recurse, but destroying
// a TXMLElement recurses through its children, so the limit also bounds the call stack used there.
constexpr int kMaxDepth = 64;

// pos is an offset into the text counted from 0; the message counts from 1, so a fault at offset 0
// is reported as 1.
[[noreturn]] void Fehlerhaft(size_t pos, const std::string& what) {
    throw TRefusal("Ungültiger Aufruf: Die XML-Datei ist fehlerhaft (Zeichen " + std::to_string(pos + 1) +
                   "): " + what);
}
// For input that ends inside a construct, so that a truncated document gets another message than a
// malformed one.
[[noreturn]] void Unvollstaendig() {
    throw TRefusal("Ungültiger Aufruf: Die XML-Datei ist unvollständig");
}
[[noreturn]] void MitDTD() {
    throw TRefusal("Ungültiger Aufruf: Die XML-Datei enthält eine DTD; sie wird nicht gelesen");
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Takes an unsigned char because std::isalpha is undefined for negative values. Bytes from 0x80 on
// count as letters, which lets names with UTF-8 letters such as "Straße" through without decoding
// them.
bool IsNameStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || std::isdigit(c) || c == '-' || c == '.';
}

// The code point of a reference's body ("#123", "#x7B", "amp" ...); false for an unknown one.
bool ReferenceValue(std::string_view body, uint32_t& cp) {
    if (body == "amp")
        cp = '&';
    else if (body == "lt")
        cp = '<';
    else if (body == "gt")
        cp = '>';
    else if (body == "quot")
        cp = '"';
    else if (body == "apos")
        cp = '\'';
    else if (body.size() >= 2 && body[0] == '#') {
        // A capital X is accepted too, although XML itself allows only the small one.
        bool hex = body[1] == 'x' || body[1] == 'X';
        std::string_view digits = body.substr(hex ? 2 : 1);
        // Eight digits, leading zeros included, keep v within 32 bits: FFFFFFFF is the largest
        // hexadecimal value. The range check after the loop thus never sees a wrapped number.
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            // For "#x7B": 7, then 7 * 16 + 11 = 123.
            v = v * (hex ? 16 : 10) + uint32_t(d);
        }
        // Surrogates (D800 to DFFF) still pass, because DecodeXMLValue joins two such references
        // into one character.
        if (v > 0x10FFFF) return false;
        cp = v;
    } else {
        return false;
    }
    return true;
}

// P is the cursor all methods share: each starts reading at P and leaves it just behind what it
// has consumed. An object serves one Run, since P is never reset, and the text behind the view
// must outlive it.
class TParser {
public:
    explicit TParser(std::string_view t) : T(t) {}

    TXMLElement Run() {
        TXMLElement root;
        bool haveRoot = false;
        // The open elements, root first. The pointers stay valid because only the Children of the
        // innermost open element grow, and the elements moved by such a growth are already closed
        // and no longer on the stack.
        std::vector<TXMLElement*> stack;
        while (P < T.size()) {
            if (stack.empty()) {
                // Outside the root, before or after it, only blanks, comments and processing
                // instructions may stand.
                if (IsBlank(T[P])) {
                    ++P;
                    continue;
                }
                if (T[P] != '<') Fehlerhaft(P, "Text außerhalb des Wurzelelements");
                if (Markup()) continue;
                if (haveRoot) Fehlerhaft(P, "zweites Wurzelelement");
                if (T.compare(P, 2, "</") == 0) Fehlerhaft(P, "Endtag ohne Starttag");
                bool empty = false;
                root.Name = StartTag(empty);
                haveRoot = true;
                // An empty root such as "<a/>" never gets onto the stack; haveRoot alone then
                // tells that the document is complete.
                if (!empty) stack.push_back(&root);
                continue;
            }
            TXMLElement& top = *stack.back();
            if (T[P] == '&') {
                Reference(top.Text);
                continue;
            }
            if (T[P] != '<') {
                // Inside an element the text has to end at a tag or a reference; if neither
                // follows, the end tag is missing. Text around children is joined: "a<b/>c" gives
                // "ac".
                size_t next = T.find_first_of("<&", P);
                if (next == std::string_view::npos) Unvollstaendig();
                top.Text.append(T.substr(P, next - P));
                P = next;
                continue;
            }
            // Has to come before Markup(), which refuses every other "<!" construct as unknown.
            if (T.compare(P, 9, "<![CDATA[") == 0) {
                size_t end = T.find("]]>", P + 9);
                if (end == std::string_view::npos) Unvollstaendig();
                std::string_view data = T.substr(P + 9, end - P - 9);
                for (char c : data) {
                    // Text is kept undecoded, so the literal characters of a CDATA section are
                    // escaped here. "&lt;" inside CDATA becomes "&amp;lt;" and decodes to "&lt;"
                    // again; copied as it stands, it would decode to "<".
                    if (c == '&')
                        top.Text += "&amp;";
                    else if (c == '<')
                        top.Text += "&lt;";
                    else
                        top.Text += c;
                }
                P = end + 3;
                continue;
            }
            if (Markup()) continue;
            if (T.compare(P, 2, "</") == 0) {
                // Kept so that a mismatch is reported at the beginning of the end tag and not
                // behind it.
                const size_t start = P;
                P += 2;
                std::string name = Name();
                while (P < T.size() && IsBlank(T[P])) ++P;
                if (P >= T.size()) Unvollstaendig();
                if (T[P] != '>') Fehlerhaft(P, "'>' erwartet");
                ++P;
                // Start and end tag must agree in case as well, unlike the lookup in
                // XMLChildValue.
                if (name != top.Name)
                    Fehlerhaft(start, "Endtag </" + name + "> passt nicht zu <" + top.Name + ">");
                stack.pop_back();
                continue;
            }
            // With 64 elements open, a further start tag is refused, even that of an empty
            // element.
            if (stack.size() >= size_t(kMaxDepth)) Fehlerhaft(P, "zu tief verschachtelt");
            bool empty = false;
            TXMLElement child;
            child.Name = StartTag(empty);
            top.Children.push_back(std::move(child));
            // The address is taken after the move into Children; the local child is gone after
            // this round.
            if (!empty) stack.push_back(&top.Children.back());
        }
        // Also catches an empty or blank text, which leaves the loop without a root.
        if (!haveRoot || !stack.empty()) Unvollstaendig();
        return root;
    }

private:
    std::string_view T;
    size_t P = 0;

    // Comments and processing instructions are skipped; a document type declaration is refused.
    bool Markup() {
        if (T.compare(P, 4, "<!--") == 0) {
            size_t end = T.find("-->", P + 4);
            if (end == std::string_view::npos) Unvollstaendig();
            P = end + 3;
            return true;
        }
        if (T.compare(P, 2, "<?") == 0) {
            size_t end = T.find("?>", P + 2);
            if (end == std::string_view::npos) Unvollstaendig();
            P = end + 2;
            return true;
        }
        if (T.compare(P, 2, "<!") == 0) {
            // A text cut off within "<!DOCTYPE", for example after "<!DOC", counts as incomplete
            // and not as unknown markup.
            if (T.size() - P < 9 && std::string_view("<!DOCTYPE").substr(0, T.size() - P) == T.substr(P))
                Unvollstaendig();
            // "<!E" and "<!A" cover the ENTITY, ELEMENT and ATTLIST declarations when they stand
            // without a DOCTYPE around them.
            if (T.compare(P, 9, "<!DOCTYPE") == 0 || T.compare(P, 3, "<!E") == 0 ||
                T.compare(P, 3, "<!A") == 0)
                MitDTD();
            Fehlerhaft(P, "unbekannte Auszeichnung");
        }
        return false;
    }

    std::string Name() {
        if (P >= T.size()) Unvollstaendig();
        if (!IsNameStart(static_cast<unsigned char>(T[P]))) Fehlerhaft(P, "Elementname erwartet");
        size_t start = P;
        while (P < T.size() && IsNameChar(static_cast<unsigned char>(T[P]))) ++P;
        // No name can be the last thing in a document, as at least a '>' has to follow; reaching
        // the end here means truncated input.
        if (P >= T.size()) Unvollstaendig();
        return std::string(T.substr(start, P - start));
    }

    // "<name attr="..." ...>" or "/>"; attributes are checked and not kept.
    std::string StartTag(bool& empty) {
        // empty is only ever set to true, for "/>", so the caller has to pass it in as false.
        ++P; // '<'
        std::string name = Name();
        while (true) {
            while (P < T.size() && IsBlank(T[P])) ++P;
            if (P >= T.size()) Unvollstaendig();
            if (T[P] == '>') {
                ++P;
                return name;
            }
            if (T[P] == '/') {
                if (P + 1 >= T.size()) Unvollstaendig();
                if (T[P + 1] != '>') Fehlerhaft(P, "'>' erwartet");
                P += 2;
                empty = true;
                return name;
            }
            Name();
            while (P < T.size() && IsBlank(T[P])) ++P;
            if (P >= T.size()) Unvollstaendig();
            if (T[P] != '=') Fehlerhaft(P, "'=' erwartet");
            ++P;
            while (P < T.size() && IsBlank(T[P])) ++P;
            if (P >= T.size()) Unvollstaendig();
            char q = T[P];
            if (q != '"' && q != '\'') Fehlerhaft(P, "Attributwert erwartet");
            // The value ends at the same kind of quote that opened it; the other kind may occur
            // within.
            size_t end = T.find(q, P + 1);
            if (end == std::string_view::npos) Unvollstaendig();
            std::string ignored;
            for (size_t i = P + 1; i < end;) {
                if (T[i] == '<') Fehlerhaft(i, "'<' im Attributwert");
                if (T[i] == '&') {
                    // Reference() works at P and moves it behind the ';', so P is lent to it and
                    // then restored. A ';' beyond the closing quote yields a body containing that
                    // quote, which is no valid reference and raises, so i cannot run past end.
                    size_t save = P;
                    P = i;
                    Reference(ignored);
                    i = P;
                    P = save;
                } else {
                    ++i;
                }
            }
            P = end + 1;
        }
    }

    // A reference, checked and appended as written.
    void Reference(std::string& out) {
        size_t semi = T.find(';', P + 1);
        if (semi == std::string_view::npos) {
            // The longest accepted reference has 12 characters: '&', a body of 10 and ';'. With no
            // more than that left, the reference may simply have been cut off.
            if (T.size() - P <= 12) Unvollstaendig();
            Fehlerhaft(P, "'&' ohne Referenz");
        }
        std::string_view body = T.substr(P + 1, semi - P - 1);
        uint32_t cp;
        // The code point is only a by-product of the check and is dropped. DecodeXMLValue applies
        // the same limit of 10, so what passes here is also resolved there.
        if (body.size() > 10 || !ReferenceValue(body, cp)) {
            // A body that looks like a name is quoted in the message, such as "&uuml;". For "A &
            // B; C" the body begins with a blank, so the position is reported instead.
            if (!body.empty() && body[0] != '#' && body.size() <= 40 &&
                body.find_first_of(" <&") == body.npos)
                throw TRefusal("Ungültiger Aufruf: Die XML-Datei enthält eine unbekannte Entität (&" +
                               std::string(body) + ";)");
            Fehlerhaft(P, "ungültige Referenz");
        }
        out.append(T.substr(P, semi + 1 - P));
        P = semi + 1;
    }
};

// Does not check bounds: the caller guarantees that at + n lies within s. On false, v holds a
// partial number.
bool Digits(std::string_view s, size_t at, size_t n, int& v) {
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

void AppendHexRef(std::string& out, uint32_t cp, int digits) {
    char buf[16];
    // digits is a minimum width: E4 with 2 gives "&#xE4;", 100 with 4 gives "&#x0100;", 1F600 with
    // 1 gives "&#x1F600;". The longest, "&#x10FFFF;", fits the buffer.
    std::snprintf(buf, sizeof buf, "&#x%0*X;", digits, unsigned(cp));
    out += buf;
}

std::string Utf16ToUtf8(std::string_view b, bool bigEndian) {
    std::string r;
    // A single byte left over at the end is ignored.
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        auto unit = [&](size_t at) -> uint32_t {
            unsigned char x = b[at], y = b[at + 1];
            return bigEndian ? (uint32_t(x) << 8 | y) : (uint32_t(y) << 8 | x);
        };
        uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The low unit is
                // skipped in addition to the normal step.
                AppendUtf8(r, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD; the unit after it is then read on its
        // own.
        AppendUtf8(r, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return r;
}
} // namespace

TXMLElement ParseEinsatzXML(std::string_view text) {
    return TParser(text).Run();
}

std::string DecodeTextFileBytes(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        std::string_view rest = bytes.substr(3);
        // The mark is not taken at its word: when the rest is not valid UTF-8, it is read as
        // Windows-1252.
        return IsValidUtf8(rest) ? std::string(rest) : Cp1252ToUtf8(rest);
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return Utf16ToUtf8(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return Utf16ToUtf8(bytes.substr(2), true);
    return DecodeTextBytes(bytes);
}

std::string XMLElementText(const TXMLElement& element) {
    const std::string& t = element.Text;
    // The cast matters where char is signed: UTF-8 bytes would be negative there and be trimmed as
    // blanks.
    size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= 32) --e;
    std::string s = t.substr(b, e - b);
    if (s.find_first_of("\r\n") == std::string::npos) return s;
    // lines: [start, end) and the break after each
    struct TLine {
        size_t Start, End, Next;
    };
    std::vector<TLine> lines;
    for (size_t p = 0; p <= s.size();) {
        size_t brk = s.find_first_of("\r\n", p);
        if (brk == std::string::npos) {
            // A Next beyond the size marks the last line, which has no break to copy.
            lines.push_back({p, s.size(), s.size() + 1});
            break;
        }
        size_t next = brk + ((s[brk] == '\r' && brk + 1 < s.size() && s[brk + 1] == '\n') ? 2 : 1);
        lines.push_back({p, brk, next});
        p = next;
    }
    // The smallest indentation from the second line on, as the first lost its own in the trimming.
    // Lines of blanks only do not count. "a", "    b", "", "      c" give 4, leaving "a", "b", "",
    // "  c". A tab counts as one character, like a blank.
    size_t indent = std::string::npos;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t n = 0;
        while (lines[i].Start + n < lines[i].End &&
               (s[lines[i].Start + n] == ' ' || s[lines[i].Start + n] == '\t'))
            ++n;
        if (lines[i].Start + n < lines[i].End && n < indent) indent = n;
    }
    if (indent == std::string::npos || indent == 0) return s;
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t from = lines[i].Start;
        if (i > 0)
            for (size_t n = 0; n < indent && from < lines[i].End && (s[from] == ' ' || s[from] == '\t'); ++n)
                ++from;
        r.append(s, from, lines[i].End - from);
        // Copies the break as it was, so CR LF and LF keep their form.
        if (lines[i].Next <= s.size()) r.append(s, lines[i].End, lines[i].Next - lines[i].End);
    }
    return r;
}

std::string XMLChildValue(const std::vector<TXMLElement>& children, std::string_view name,
                          std::string_view def) {
    // Only the first match decides: if it is empty, the default is returned even when a later
    // child of that name has text. The value still has its references undecoded.
    for (const auto& c : children) {
        if (!SameText(c.Name, name)) continue;
        std::string v = XMLElementText(c);
        return v.empty() ? std::string(def) : v;
    }
    return std::string(def);
}

std::string DecodeXMLValue(std::string_view t) {
    if (t.find('&') == std::string_view::npos) return std::string(t);
    std::string r;
    r.reserve(t.size());
    // A high surrogate waiting for its low half; 0 when none waits. "&#xD83D;&#xDE00;" thus
    // becomes U+1F600, while anything else in between turns the waiting half into U+FFFD.
    uint32_t pendingHigh = 0;
    auto flushHigh = [&] {
        if (pendingHigh) AppendUtf8(r, 0xFFFD);
        pendingHigh = 0;
    };
    for (size_t i = 0; i < t.size();) {
        uint32_t cp;
        size_t semi = t[i] == '&' ? t.find(';', i) : std::string_view::npos;
        // What is no valid reference falls through and is copied, its '&' included. Output is not
        // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        if (semi != std::string_view::npos && semi - i <= 11 &&
            ReferenceValue(t.substr(i + 1, semi - i - 1), cp)) {
            i = semi + 1;
            if (cp >= 0xD800 && cp < 0xDC00) {
                flushHigh();
                pendingHigh = cp;
                continue;
            }
            if (cp >= 0xDC00 && cp < 0xE000) {
                if (pendingHigh) {
                    AppendUtf8(r, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
                    pendingHigh = 0;
                } else {
                    AppendUtf8(r, 0xFFFD);
                }
                continue;
            }
            flushHigh();
            AppendUtf8(r, cp);
            continue;
        }
        flushHigh();
        r += t[i++];
    }
    flushHigh();
    return r;
}

std::string EscapeXMLValue(std::string_view s, size_t& dropped) {
    std::string r;
    r.reserve(s.size() + s.size() / 8);
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) { // a byte outside UTF-8 stands for its Latin-1 character
            cp = static_cast<unsigned char>(s[i]);
            n = 1;
        }
        i += n;
        // Inside the switch, continue goes on to the next character; only the default case reaches
        // the range checks below.
        switch (cp) {
        case '&':
            r += "&amp;";
            continue;
        case '<':
            r += "&lt;";
            continue;
        case '>':
            r += "&gt;";
            continue;
        case '"':
            r += "&quot;";
            continue;
        case '\'':
            r += "&apos;";
            continue;
        case '\t':
        case '\n':
            r += char(cp);
            continue;
        case '\r':
            // A reader normalises a bare CR to LF: as a reference it keeps CR LF.
            r += "&#13;";
            continue;
        default:
            break;
        }
        if (cp < 32) {
            // Only incremented, never reset, so a caller can sum over several values but has to
            // start it at 0.
            ++dropped;
        } else if (cp < 128) {
            r += char(cp);
        } else if (cp <= 0xFF) {
            AppendHexRef(r, cp, 2);
        } else if (cp <= 0xFFFF) {
            AppendHexRef(r, cp, 4);
        } else {
            AppendHexRef(r, cp, 1);
        }
    }
    return r;
}

bool TryParseXMLDateTime(std::string_view v, TDateTime& result) {
    // The length comes first, since the fixed positions below are read without further checks.
    if (v.size() != 19 || v[2] != '.' || v[5] != '.' || v[10] != ' ' || v[13] != ':' || v[16] != ':')
        return false;
    int d, m, y, h, n, s;
    if (!Digits(v, 0, 2, d) || !Digits(v, 3, 2, m) || !Digits(v, 6, 4, y) || !Digits(v, 11, 2, h) ||
        !Digits(v, 14, 2, n) || !Digits(v, 17, 2, s))
        return false;
    // The day is held to 1 to 31 whatever the month. "31.02.2024 10:00:00" gets past this line,
    // and TryEncodeDateTime has the last word. On any failure result stays untouched.
    if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1900 || y > 2099 || h > 23 || n > 59 || s > 59)
        return false;
    auto dt = TryEncodeDateTime(y, m, d, h, n, s);
    if (!dt) return false;
    result = *dt;
    return true;
}

void SetParamFromXMLValue(TParam& param, std::string_view value) {
    // Tested before decoding: only a value with no characters at all becomes NULL, while "&#32;"
    // is bound as a blank.
    if (value.empty()) {
        param.Clear();
        return;
    }
    std::string text = DecodeXMLValue(value);
    TDateTime dt;
    if (TryParseXMLDateTime(text, dt))
        param.SetDateTime(dt);
    else
        param.SetString(text);
}

} // namespace vyx
