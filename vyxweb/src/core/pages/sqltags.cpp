/*
 * Turns each SQL tag of a page into the rows its query gives. Values from outside travel through
 * the text as markers between two control characters; BindMarkersInSQL swaps them for named
 * parameters just before the statement is set, and BindParamsFromText resolves them in the params
 * attribute. ExpandTags drives this: for each tag it binds, opens the query, fills the row
 * template once per row and calls itself for nested tags. An indexed marker can be read only
 * through the TSqlTagValues that issued it, so one object has to go through all levels. The PRESQL
 * pass also wraps row values in marks of its own, and SealRowValues decides at the end what each
 * one becomes.
 */
#include "core/pages/sqltags.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/dbpool.h"
#include "common/textutil.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"

namespace vyx {

// --- markers ------------------------------------------------------------------------

namespace {
// A marker is \x01, then a decimal index or "=" with hex digits, then \x02. As "=" is no digit,
// MarkerAt tells the two forms apart by the character after \x01.
constexpr char kMarkerBegin = '\x01';
constexpr char kMarkerEnd = '\x02';
constexpr char kStoredMarker = '='; // after kMarkerBegin: the value follows in hexadecimal
// Around the values that a PRESQL pass puts into rows, until the pass decides what each one becomes.
constexpr char kValueBegin = '\x03';
constexpr char kValueEnd = '\x04';

// Accepts the lower-case digits that StoredMarker writes; an upper-case "A" gives -1, and MarkerAt
// then rejects the marker.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

// Two hex digits per byte, so "A1" becomes \x01=4131\x02. No quote, "%", "{" or control character
// of the value shows in the text, so the passes in between neither match nor cut it. The loop
// takes unsigned char because a negative char would index kHex out of range.
std::string TSqlTagValues::StoredMarker(std::string_view value) {
    static const char kHex[] = "0123456789abcdef";
    std::string m;
    m.reserve(value.size() * 2 + 3);
    m += kMarkerBegin;
    m += kStoredMarker;
    for (unsigned char c : value) {
        m += kHex[c >> 4];
        m += kHex[c & 15];
    }
    m += kMarkerEnd;
    return m;
}

// The marker holds the position in FValues: the first value gives \x01 0 \x02 without the blanks.
// Entries are never removed or reordered, so markers already issued stay valid as more are added;
// adding equal text twice makes two entries.
std::string TSqlTagValues::Add(const std::string& splicedText) {
    // The attribute parser decodes character references of attribute values: so does the value.
    FValues.push_back(DecodeHTMLEntities(splicedText));
    return std::string(1, kMarkerBegin) + std::to_string(FValues.size() - 1) + kMarkerEnd;
}

// On false, `length` and `value` are left as they were, and the caller treats the character at
// `pos` as ordinary text.
bool TSqlTagValues::MarkerAt(std::string_view text, size_t pos, size_t& length, std::string& value) const {
    if (pos >= text.size() || text[pos] != kMarkerBegin) return false;
    if (pos + 1 < text.size() && text[pos + 1] == kStoredMarker) {
        size_t end = text.find(kMarkerEnd, pos + 2);
        // The distance is 2 plus the number of hex digits, so an odd one means half a byte. For
        // \x01=4131\x02 it is 6, giving two bytes; with no digits it is 2, a valid marker of an
        // empty value.
        if (end == std::string_view::npos || (end - pos) % 2 != 0) return false;
        std::string v;
        v.reserve((end - pos - 2) / 2);
        for (size_t i = pos + 2; i < end; i += 2) {
            int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v += char(hi * 16 + lo);
        }
        length = end + 1 - pos;
        value = std::move(v);
        return true;
    }
    size_t i = pos + 1;
    size_t index = 0;
    // At most nine digits are read, so the index cannot overflow. A tenth digit then stands where
    // the end mark is expected, and the marker is rejected.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - pos <= 9) {
        index = index * 10 + size_t(text[i] - '0');
        ++i;
    }
    // An index beyond the list is refused instead of read out of bounds, as with a marker of
    // another object that holds more values.
    if (i == pos + 1 || i >= text.size() || text[i] != kMarkerEnd || index >= FValues.size()) return false;
    length = i + 1 - pos;
    value = FValues[index];
    return true;
}

// Copies on after each inserted value without scanning it, so a value that contains marker
// characters is not resolved a second time. A begin mark without a valid marker stays as it is.
std::string TSqlTagValues::Resolve(std::string_view text) const {
    if (!HasMarker(text)) return std::string(text);
    std::string r;
    for (size_t i = 0; i < text.size();) {
        size_t len;
        std::string v;
        if (MarkerAt(text, i, len, v)) {
            r += v;
            i += len;
        } else {
            r += text[i++];
        }
    }
    return r;
}

// Looks for the begin mark alone: true means a marker is possible, and MarkerAt still has to
// confirm it.
bool TSqlTagValues::HasMarker(std::string_view text) {
    return text.find(kMarkerBegin) != std::string_view::npos;
}

// --- statement text with markers ---------------------------------------------------------

std::optional<int32_t> ParamInteger(std::string_view value) {
    // The sign is skipped for the leading-zero test, so "-05" is text just as "05" is, while a
    // single "0" still counts as a number.
    const std::string trimmed = Trim(value);
    std::string_view digits = trimmed;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // "01234" is a number written as text (a call sign, a phone number): it keeps its zero
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    return TryStrToInt(value);
}

namespace {
// For a marker outside quotes, where the statement may need a number: "42" binds as an integer,
// "042" as text.
TValue UnquotedValue(const std::string& v) {
    if (auto n = ParamInteger(v)) return TValue::Int(*n);
    return TValue::Text(v);
}

// Numbers from the list's size, so it has to be called before the new entry is appended: with two
// binds present the next is vyxwert_3.
std::string NextParamName(const std::vector<std::pair<std::string, TValue>>& binds) {
    return "vyxwert_" + std::to_string(binds.size() + 1);
}
} // namespace

// Walks the statement once and tells apart quoted literals, backtick identifiers, comments and the
// rest, because a marker has to be treated differently in each. New entries in `binds` follow the
// order of the markers in the text.
std::string BindMarkersInSQL(std::string_view sql, const TSqlTagValues& values,
                             std::vector<std::pair<std::string, TValue>>& binds) {
    if (!TSqlTagValues::HasMarker(sql)) return std::string(sql);
    std::string out;
    out.reserve(sql.size() + 32);
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        size_t len;
        std::string value;
        if (values.MarkerAt(sql, i, len, value)) {
            std::string name = NextParamName(binds);
            binds.emplace_back(name, UnquotedValue(value));
            // The blanks keep the parameter name apart from its neighbours: a marker directly
            // before "AND" would otherwise give the name vyxwert_1AND.
            out += " :" + name + " ";
            i += len;
            continue;
        }
        if (c == '\'' || c == '"') {
            // A literal: split it at its markers into a CONCAT of literal pieces and parameters.
            std::vector<std::string> pieces; // literal pieces with quotes, or ":name"
            // Holds the literal's raw text since the last marker, escapes included, so it can be
            // put back into the same kind of quotes. A literal 'a M b' with a marker at M becomes
            // CONCAT('a ', :vyxwert_1, ' b').
            std::string piece;
            bool hasMarker = false;
            size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (values.MarkerAt(sql, j, len, value)) {
                    if (!piece.empty()) pieces.push_back(std::string(1, c) + piece + c);
                    piece.clear();
                    std::string name = NextParamName(binds);
                    // Bound as text even if it reads as a number, since the quotes in the template
                    // already made it a string.
                    binds.emplace_back(name, TValue::Text(value));
                    pieces.push_back(":" + name);
                    hasMarker = true;
                    j += len;
                    continue;
                }
                char d = sql[j];
                // A backslash and the character after it are taken as a pair, so \' does not end
                // the literal.
                if (d == '\\' && j + 1 < n) {
                    // With a marker next, the backslash ends the piece and would escape the quote
                    // added behind it. It is doubled to stand for itself, and the marker is left
                    // for the next turn of the loop.
                    if (sql[j + 1] == kMarkerBegin) {
                        piece += "\\\\";
                        ++j;
                    } else {
                        piece += d;
                        piece += sql[j + 1];
                        j += 2;
                    }
                    continue;
                }
                if (d == c) {
                    // A doubled quote is one quote character within the literal; both are kept
                    // because the piece is quoted again with the same character.
                    if (j + 1 < n && sql[j + 1] == c) {
                        piece += d;
                        piece += d;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                piece += d;
                ++j;
            }
            size_t end = closed ? j + 1 : n;
            // A literal without markers goes out exactly as written, even when it is not closed;
            // the database then judges it.
            if (!hasMarker) {
                out.append(sql.substr(i, end - i));
            } else {
                if (!piece.empty()) pieces.push_back(std::string(1, c) + piece + c);
                // Each piece gets its own closing quote, so without this check an open literal
                // would come out closed and the statement would mean something else.
                if (!closed)
                    throw std::runtime_error("Ungültiger Aufruf: SQL Abfrage mit offener Zeichenkette");
                // A single piece means the literal was nothing but one marker: '\M' aside, 'M'
                // becomes the bare parameter without CONCAT.
                if (pieces.size() == 1) {
                    out += " " + pieces[0] + " ";
                } else {
                    out += " CONCAT(" + JoinStrings(pieces, ", ") + ") ";
                }
            }
            i = end;
            continue;
        }
        // A parameter can stand for a value, not for a table or column name, so a marker between
        // backticks ends the call with an error.
        if (c == '`') {
            size_t e = sql.find('`', i + 1);
            size_t end = e == std::string_view::npos ? n : e + 1;
            std::string_view ident = sql.substr(i, end - i);
            if (TSqlTagValues::HasMarker(ident))
                throw std::runtime_error("Ungültiger Aufruf: Werte der Anfrage dürfen in einer SQL Abfrage "
                                         "keinen Bezeichner bilden");
            out.append(ident);
            i = end;
            continue;
        }
        // Two dashes open a comment only before white space or at the end of the text, as in
        // MySQL, so "5--3" remains arithmetic.
        bool lineComment = (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                            (i + 2 >= n || std::isspace(static_cast<unsigned char>(sql[i + 2])))) ||
                           c == '#';
        // Comments are taken as a whole so that an apostrophe in one, as in "-- don't", is not
        // read as the start of a literal.
        if (lineComment || (c == '/' && i + 1 < n && sql[i + 1] == '*')) {
            size_t end;
            if (lineComment) {
                size_t e = sql.find('\n', i);
                // The line feed is not part of the region; the main loop copies it, so the comment
                // still ends where it did.
                end = e == std::string_view::npos ? n : e;
            } else {
                size_t e = sql.find("*/", i + 2);
                end = e == std::string_view::npos ? n : e + 2;
            }
            // markers in a comment are dropped with the values they stand for
            std::string_view comment = sql.substr(i, end - i);
            for (size_t k = 0; k < comment.size();) {
                if (values.MarkerAt(comment, k, len, value)) {
                    k += len;
                } else {
                    out += comment[k++];
                }
            }
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// --- escaping and binding ------------------------------------------------------------------

bool IsNoBreakField(std::string_view fieldName) {
    return StartsStr("NOBR", fieldName);
}

std::string HTMLEscapeFieldValue(std::string_view value, std::string_view fieldName, bool lineBreaks) {
    std::string r = HTMLEscape(value);
    // Breaks are inserted after escaping, or the "<br>" itself would be escaped. Two adjacent ones
    // become one: "a\n\nb" shows as "a<br>b".
    if (lineBreaks && !IsNoBreakField(fieldName) && r.find('\n') != std::string::npos) {
        r = ReplaceAll(r, "\n", "<br>");
        r = ReplaceAll(r, "<br><br>", "<br>");
    }
    return r;
}

namespace {
bool IsParamNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The parameter names of the query that a ";" must be followed by (with "=") to split there.
bool SplitsAt(std::string_view text, size_t semicolon, const std::vector<std::string>& names) {
    // The name has to follow the ";" directly and belong to the query. With parameters a and b,
    // "a=1;2;b=3" splits only before b, and a receives "1;2"; a blank after the ";" also prevents
    // the split.
    size_t j = semicolon + 1;
    while (j < text.size() && IsParamNameChar(text[j])) ++j;
    if (j == semicolon + 1 || j >= text.size() || text[j] != '=') return false;
    std::string_view word = text.substr(semicolon + 1, j - semicolon - 1);
    for (const auto& n : names)
        if (SameText(n, word)) return true;
    return false;
}

// "&amp;" comes last so that one level is decoded: "&amp;lt;" becomes "&lt;" and not "<".
std::string DecodeParamValue(std::string v) {
    for (auto [from, to] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}})
        if (FindText(v, from) != std::string::npos) v = ReplaceText(v, from, to);
    return v;
}

// Parameters of these names skip the integer test in BindParamsFromText, so "hausnummer=12" binds
// the string "12".
bool IsTextParamName(std::string_view name) {
    return SameText(name, "rufname") || SameText(name, "bezeichnung") || SameText(name, "hausnummer") ||
           SameText(name, "bmanummer");
}
} // namespace

// Splits the text while the markers still stand in it and resolves each item's value afterwards. A
// value containing ";name=" therefore cannot start another parameter.
void BindParamsFromText(std::string_view paramsText, TQuery& q, const TSqlTagValues* values) {
    if (paramsText.empty()) return;
    std::vector<std::string> names = q.ParamNames();
    std::vector<std::string_view> items;
    size_t start = 0;
    for (size_t i = 0; i < paramsText.size(); ++i) {
        if (paramsText[i] == ';' && SplitsAt(paramsText, i, names)) {
            items.push_back(paramsText.substr(start, i - start));
            start = i + 1;
        }
    }
    items.push_back(paramsText.substr(start));
    for (std::string_view item : items) {
        // The first "=" separates name and value, so "a=b=c" gives a the value "b=c". Items
        // without "=" or without a name are skipped.
        size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name = Trim(item.substr(0, eq));
        std::string value(item.substr(eq + 1));
        if (values) value = values->Resolve(value);
        value = DecodeParamValue(std::move(value));
        TParam& p = q.ParamByName(name);
        // An empty value leaves the parameter cleared, with a string type, instead of setting an
        // empty string.
        if (value.empty()) {
            p.Clear();
            p.SetDataType(TFieldType::ftString);
        } else if (IsTextParamName(name)) { // NOLINT(bugprone-branch-clone): even if it reads as a number
            p.SetString(value);
        } else if (auto v = ParamInteger(value)) {
            p.SetInteger(*v);
        } else {
            p.SetString(value);
        }
    }
}

// --- nested tags ---------------------------------------------------------------------

namespace {
// The positions in a tag found within `Content` count from the start of that content, so each
// level adds its own start: an attribute text at 12 in content that begins at 40 is reported at
// 52.
void CollectRegions(std::string_view text, size_t offset, const std::string& pattern,
                    std::vector<std::pair<size_t, size_t>>& out) {
    for (const auto& tag : FindHTMLTags(text, pattern)) {
        out.emplace_back(offset + tag.AttrPos, tag.AttrLen);
        CollectRegions(tag.Content, offset + tag.ContentPos, pattern, out);
    }
}
} // namespace

std::vector<std::pair<size_t, size_t>> SqlTagAttributeRegions(std::string_view text, std::string_view tagName,
                                                              bool nestedOnly) {
    std::vector<std::pair<size_t, size_t>> regions;
    if (FindText(text, tagName) == std::string_view::npos) return regions;
    // For "SQL" the pattern takes innerSQL, innerinnerSQL and so on; plain SQL matches too unless
    // `nestedOnly` is set.
    std::string pattern = std::string(nestedOnly ? "(?:inner)+" : "(?:inner)*") + std::string(tagName);
    CollectRegions(text, 0, pattern, regions);
    // RowWithBoundValues makes one pass from left to right and depends on ascending positions.
    std::sort(regions.begin(), regions.end());
    return regions;
}

namespace {
// The fields of a result by lower-case name (the first field of a name).
using TFieldIndex = std::unordered_map<std::string, size_t>;

// emplace keeps an existing entry, so of two columns with the same name the first one supplies
// %NAME%. The indexes hold for the currently open result only.
TFieldIndex IndexFields(TQuery& q) {
    TFieldIndex index;
    for (size_t f = 0; f < q.FieldCount(); ++f) index.emplace(LowerCase(q.Field(f).FieldName()), f);
    return index;
}

// The longest field name the database gives a result column.
constexpr size_t kMaxFieldName = 256;

// True when position `p` of a row template lies inside a tag (an attribute value, such as the value of
// a one-line input), where a line break cannot be shown.
bool InsideTag(std::string_view row, size_t p) {
    // Inside means that the last "<" before `p` has no ">" after it: true for the field in <input
    // value="%A%">, false in <td>%A%.
    const size_t open = row.rfind('<', p);
    if (open == std::string_view::npos) return false;
    const size_t close = row.rfind('>', p);
    return close == std::string_view::npos || close < open;
}

// The row template with every "%FIELD%" of a result field (without regard to case) replaced by what
// `valueOf(field, insideTag)` gives for the field, in one pass: an inserted value is never searched
// again, so a stored "%B%" stays text.
template <typename F>
std::string ReplaceRowFields(std::string_view row, const TFieldIndex& fields, F&& valueOf) {
    size_t p = row.find('%');
    if (p == std::string_view::npos) return std::string(row);
    std::string out;
    out.reserve(row.size() + 64);
    size_t last = 0;
    while (p != std::string_view::npos) {
        size_t q = row.find('%', p + 1);
        if (q == std::string_view::npos) break;
        // An empty or overlong name is no field; the second "%" may still open one, so the search
        // goes on from there.
        if (q - p - 1 == 0 || q - p - 1 > kMaxFieldName) {
            p = q;
            continue;
        }
        auto it = fields.find(LowerCase(row.substr(p + 1, q - p - 1)));
        // The same applies to an unknown name. In "5% %NAME%" the first pair encloses only a
        // blank, so its second "%" becomes the new start and NAME is found.
        if (it == fields.end()) {
            p = q;
            continue;
        }
        out.append(row.substr(last, p - last));
        out += valueOf(it->second, InsideTag(row, p));
        last = q + 1;
        p = row.find('%', last);
    }
    out.append(row.substr(last));
    return out;
}

// A field's value for the page; inside a tag each run of line breaks is one blank (an input shows one
// line), except in a NOBR field, whose line breaks the page's script takes over as they are stored.
std::string EscapedField(TQuery& q, size_t f, bool insideTag) {
    TField& field = q.Field(f);
    if (!insideTag || IsNoBreakField(field.FieldName()))
        return HTMLEscapeFieldValue(field.AsString(), field.FieldName(), true);
    std::string value;
    // Remembers whether the previous character was a break, so "a\r\n\r\nb" becomes "a b" with a
    // single blank.
    bool lineBreak = false;
    for (char c : field.AsString()) {
        const bool isBreak = c == '\r' || c == '\n';
        if (!isBreak)
            value += c;
        else if (!lineBreak)
            value += ' ';
        lineBreak = isBreak;
    }
    return HTMLEscape(value);
}

// The row template with the outer row's values put into the attributes of nested tags as markers.
std::string RowWithBoundValues(const std::string& content,
                               const std::vector<std::pair<size_t, size_t>>& regions, TQuery& q,
                               const TFieldIndex& fields, TSqlTagValues& values) {
    std::string row;
    size_t last = 0;
    for (auto [pos, len] : regions) {
        if (pos < last) continue; // nested inside a region already handled
        // Text outside the regions keeps its %FIELD% placeholders; ExpandTags fills them in
        // afterwards as page text.
        row.append(content, last, pos - last);
        row += ReplaceRowFields(std::string_view(content).substr(pos, len), fields,
                                [&](size_t f, bool) { return values.Add(EscapedField(q, f, false)); });
        last = pos + len;
    }
    row.append(content, last, std::string::npos);
    return row;
}
} // namespace

namespace {
// A row value of a PRESQL pass, marked for SealRowValues (the marks it might hold itself as references).
std::string MarkedValue(const std::string& escaped) {
    std::string r(1, kValueBegin);
    for (char c : escaped) {
        if (c == kValueBegin)
            r += "&#3;";
        else if (c == kValueEnd)
            r += "&#4;";
        else
            r += c;
    }
    r += kValueEnd;
    return r;
}

// Works out the replacement of every tag first and changes `text` once at the end, because the
// positions in `tags` refer to the unchanged text. An exception leaves `text` as it was.
void ExpandTags(std::string& text, TDBConnection& conn, std::string_view tagName, TSqlTagValues& vals,
                bool markValues) {
    if (FindText(text, tagName) == std::string::npos) return;
    std::vector<THTMLTag> tags = FindHTMLTags(text, tagName);
    if (tags.empty()) return;
    const std::string name(tagName);
    const std::string innerName = "inner" + name;
    // Shared by the tags of this level and closed between them. The call for a nested tag creates
    // its own query, so the outer result stays open on its current row.
    TQuery q(conn);
    std::vector<std::string> expanded;
    expanded.reserve(tags.size());
    for (const auto& tag : tags) {
        if (!tag.HasAttribute("query"))
            throw std::runtime_error("Ungültiger Aufruf: SQL Abfrage hat kein query Attribut");
        std::vector<std::pair<std::string, TValue>> binds;
        std::string sql = BindMarkersInSQL(tag.Attribute("query"), vals, binds);
        q.Close();
        q.SetSQL(sql);
        // Parameters that the params attribute does not name are sent cleared and carry nothing
        // over from the previous tag.
        for (size_t i = 0; i < q.ParamCount(); ++i) q.Param(i).Clear();
        if (tag.HasAttribute("params")) BindParamsFromText(tag.Attribute("params"), q, &vals);
        // Set after the params attribute, so an entry there that uses a name such as vyxwert_1
        // cannot replace a marker's value.
        for (auto& [pname, value] : binds) q.ParamByName(pname).SetValue(value);
        try {
            q.Open();
        } catch (const std::exception& e) {
            if (IsDatabaseUnreachable(e)) throw; // not the query's fault
            // The statement is quoted as it was sent, with parameter names where the markers
            // stood.
            throw std::runtime_error("Ungültiger Aufruf mit fehlerhafter SQL Abfrage: " + sql + " [" +
                                     e.what() + "]");
        }
        bool nested = FindText(tag.Content, innerName) != std::string::npos;
        std::vector<std::pair<size_t, size_t>> regions;
        // Found once in the template and reused for each row, since the positions refer to the
        // unfilled content.
        if (nested) regions = SqlTagAttributeRegions(tag.Content, name, true);
        std::string lines;
        const TFieldIndex fields = IndexFields(q);
        while (!q.Eof()) {
            // Has to come before the fields of the whole row are filled: otherwise the outer row's
            // values would land as plain text in the nested statement.
            std::string row =
                regions.empty() ? tag.Content : RowWithBoundValues(tag.Content, regions, q, fields, vals);
            row = ReplaceRowFields(row, fields, [&](size_t f, bool insideTag) {
                std::string value = EscapedField(q, f, insideTag);
                return markValues ? MarkedValue(value) : value;
            });
            // Each level strips one "inner": innerSQL becomes SQL and is expanded now, while
            // innerinnerSQL becomes innerSQL and waits for the next level.
            if (FindText(row, innerName) != std::string::npos) {
                row = ReplaceText(row, innerName, name);
                ExpandTags(row, conn, name, vals, markValues);
            }
            lines += row;
            lines += "\r\n";
            q.Next();
        }
        // A query without rows leaves `lines` empty, so its tag vanishes from the page.
        q.Close();
        expanded.push_back(std::move(lines));
    }
    // The callback finds its text by the tag's position in the vector, which requires that it
    // receives references to the elements of `tags` and not copies.
    const THTMLTag* first = tags.data();
    text = ReplaceTagsInPlace(
        text, tags, [&](const THTMLTag& tag, std::string& out) { out += expanded[size_t(&tag - first)]; });
}

// The marked row values of a PRESQL pass: a value inside the attribute text of a SQL tag's opening tag
// (as the finished text has them, whatever built the tag) becomes a stored marker; any other value is
// left as its escaped text, with "{" and "%" as references.
std::string SealRowValues(const std::string& text) {
    if (text.find(kValueBegin) == std::string::npos) return text;
    std::string plain;
    plain.reserve(text.size());
    std::vector<std::pair<size_t, size_t>> spans; // begin and end of each value in `plain`
    // Only the outermost pair of marks forms a span; pairs within it are dropped. A value whose
    // end mark is absent runs to the end of the text.
    int depth = 0;
    size_t begin = 0;
    for (char c : text) {
        if (c == kValueBegin) {
            if (depth++ == 0) begin = plain.size();
        } else if (c == kValueEnd && depth > 0) {
            if (--depth == 0) spans.emplace_back(begin, plain.size());
        } else {
            plain += c;
        }
    }
    if (depth > 0) spans.emplace_back(begin, plain.size());
    // Group 1 is the attribute text. Quoted strings are taken whole, so the ">" in query="a > 5"
    // does not end the tag, and the possessive quantifiers prevent long backtracking.
    static const TRegex opening(R"(<\s*(?:inner)*SQL\b((?:[^"'>]++|"[^"]*+"|'[^']*+')*+)\s*>)",
                                roIgnoreCase | roSingleLine);
    std::vector<std::pair<size_t, size_t>> attrs;
    for (const auto& m : opening.Matches(plain))
        attrs.emplace_back(m.Groups[1].Pos, m.Groups[1].Pos + m.Groups[1].Len);
    std::string out;
    out.reserve(plain.size());
    size_t last = 0, a = 0;
    // Values and attribute texts both ascend, so `a` only moves forward. With attributes at 5 to
    // 40, a value at 20 to 23 overlaps them and is sealed; one at 50 to 53 is page text.
    for (auto [from, to] : spans) {
        out.append(plain, last, from - last);
        while (a < attrs.size() && attrs[a].second <= from) ++a;
        bool inAttributes = to > from && a < attrs.size() && attrs[a].first < to;
        std::string_view value = std::string_view(plain).substr(from, to - from);
        if (inAttributes) {
            // The value was escaped for the page, and MarkerAt returns stored bytes undecoded, so
            // the references are resolved here: "a &lt; b" is bound as "a < b".
            out += TSqlTagValues::StoredMarker(DecodeHTMLEntities(value));
        } else {
            // page text: no block of the page that includes it nor a placeholder of the request
            AppendPlaceholderSafe(out, value);
        }
        last = to;
    }
    out.append(plain, last, std::string::npos);
    return out;
}
} // namespace

// Text that already holds indexed markers needs the `values` object that issued them; the local
// one serves text without such markers. Values of outer rows are added to whichever is used.
void ExpandSqlTags(std::string& text, TDBConnection& conn, std::string_view tagName, TSqlTagValues* values) {
    TSqlTagValues local;
    ExpandTags(text, conn, tagName, values ? *values : local, false);
}

// Sealing waits until all tags are expanded, because only the finished text shows whether a value
// ended up in a SQL tag. `local` ends with this call, so what remains in the text uses stored
// markers, which need no list.
void ExpandPresqlTags(std::string& text, TDBConnection& conn) {
    TSqlTagValues local;
    ExpandTags(text, conn, "PRESQL", local, true);
    text = SealRowValues(text);
}

} // namespace vyx
