/*
 * Turns records and values into JSON text and reads JSON texts back into strings, numbers,
 * parameters and field dictionaries. On the way out the pair functions escape each value, and the
 * row and notification functions join such pairs into one object. On the way in a text passes the
 * nesting check before the library parses it. Values are then found in two ways: the Get functions
 * work on text and parse it anew at each step of a dotted path, while the FindJSONText and
 * FindJSONInteger pair walks a value that is parsed already. The functions share no changing
 * state; what they read from a query is its current row, so the caller opens and positions it.
 */
#include "core/jsonhelper.h"
#include "core/jsonentities.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>

#include "common/textutil.h"

namespace vyx {

using nlohmann::json;

namespace {
// Deeper nesting is taken as text that does not parse: rendering and walking such a value recurses
// once per level and would exhaust the thread's stack.
constexpr int kMaxJSONDepth = 512;
} // namespace

// Counts open brackets without parsing, so the depth is known before a value is built: 512 levels
// pass, the 513th ends the scan. Unbalanced brackets are not reported here; the parser refuses
// them.
bool NestingWithinLimit(std::string_view t) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are still taken as text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJSONDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Too deep and malformed texts give the same discarded value and no exception, so one
// is_discarded() test by the caller covers both.
json ParseJSONGuarded(std::string_view text) {
    if (!NestingWithinLimit(text)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

std::string HTMLSafeJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

// Gives only the inside of a string literal; the caller sets the quotes, as JSONPairString does.
// Valid UTF-8 stays as it is, while control characters, quote, backslash and angle brackets are
// escaped.
std::string JSONEscape(std::string_view text) {
    std::string r;
    r.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        // Plain characters in one piece.
        size_t run = i;
        while (run < text.size()) {
            // Without the cast a byte from 0x80 up would be negative where char is signed, and
            // would pass for a control character.
            unsigned char b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b >= 0x80 || b == '\\' || b == '"' || b == '<' || b == '>') break;
            ++run;
        }
        if (run > i) {
            r.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        uint32_t cp;
        size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) {
            // A byte outside a valid UTF-8 sequence would make the whole answer unreadable.
            r += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid sequence right after the bad byte is still
            // recognised; each bad byte gives its own U+FFFD.
            ++i;
            continue;
        }
        if (n > 1) {
            r.append(text.data() + i, n);
            i += n;
            continue;
        }
        const char c = text[i++];
        switch (c) {
        case '\\':
            r += "\\\\";
            break;
        case '"':
            r += "\\\"";
            break;
        case '\b':
            r += "\\b";
            break;
        case '\f':
            r += "\\f";
            break;
        case '\n':
            r += "\\n";
            break;
        case '\r':
            r += "\\r";
            break;
        case '\t':
            r += "\\t";
            break;
        // Safe inside an HTML page; every JSON reader gives the character back.
        case '<':
            r += "\\u003c";
            break;
        case '>':
            r += "\\u003e";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                r += buf;
            } else {
                r += c;
            }
        }
    }
    return r;
}

void AppendJSONQuoteAscii(std::string& r, std::string_view text) {
    auto esc = [&](uint32_t u) {
        // Backslash, u, four digits and the closing zero need 7 bytes. This holds for values up to
        // 0xFFFF, which is why larger code points are split before the call.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
        r += buf;
    };
    r += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // a run of plain characters at once
            size_t j = i + 1;
            while (j < text.size()) {
                unsigned char d = static_cast<unsigned char>(text[j]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++j;
            }
            r.append(text.data() + i, j - i);
            i = j;
        } else if (c == '"' || c == '\\') {
            r += '\\';
            r += char(c);
            ++i;
        } else if (c < 0x20) {
            esc(c);
            ++i;
        } else {
            // decode one UTF-8 sequence (invalid bytes as U+FFFD)
            uint32_t cp = 0xFFFD;
            // Length 1 together with U+FFFD stays in force for a byte that starts no sequence and
            // for a sequence cut off by the end of the text; the scan then resumes at the next
            // byte.
            size_t n = 1;
            if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
                cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
                n = 2;
            } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
                // The lead byte gives the top bits and each following byte six more: E2 82 AC
                // gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
                cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
                n = 3;
            } else if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
                cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                     (text[i + 3] & 0x3F);
                n = 4;
            }
            // JSON writes code points above 0xFFFF as a surrogate pair. For U+1F600 the rest is
            // 0xF600; its upper ten bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                esc(0xD800 + (cp >> 10));
                esc(0xDC00 + (cp & 0x3FF));
            } else {
                esc(cp);
            }
            i += n;
        }
    }
    r += '"';
}

std::string JSONQuoteAscii(std::string_view text) {
    std::string r;
    r.reserve(text.size() + 2);
    AppendJSONQuoteAscii(r, text);
    return r;
}

// Decodes backslash sequences and the two entities in a single pass, so nothing that was produced
// is decoded again: two backslashes followed by n give one backslash and an n, not a line feed. It
// is meant for raw text; what a parser has decoded goes through JSONUnescapeEntities instead.
std::string JSONUnescape(std::string_view t) {
    std::string r;
    r.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\\' && i + 1 < t.size()) {
            char n = t[i + 1];
            switch (n) {
            case '\\':
                r += '\\';
                // Skips the second character of the sequence; continue belongs to the for loop,
                // whose own step passes the first one. The other cases work alike.
                ++i;
                continue;
            case '/':
                r += '/';
                ++i;
                continue;
            case '"':
                r += '"';
                ++i;
                continue;
            case 'b':
                r += '\b';
                ++i;
                continue;
            case 'f':
                r += '\f';
                ++i;
                continue;
            case 'n':
                r += '\n';
                ++i;
                continue;
            case 'r':
                r += '\r';
                ++i;
                continue;
            case 't':
                r += '\t';
                ++i;
                continue;
            case 'u':
                // All four digits must lie within the text: with the backslash at i the last one
                // is at i + 5.
                if (i + 5 < t.size()) {
                    if (auto h = HexDecode(t.substr(i + 2, 4))) {
                        // The four digits arrive as two bytes, high byte first: "0041" gives 0x00
                        // and 0x41, thus 65, the letter A.
                        uint32_t cp = (uint8_t((*h)[0]) << 8) | uint8_t((*h)[1]);
                        AppendUtf8(r, cp);
                        i += 5;
                        continue;
                    }
                }
                // An unknown or incomplete sequence is not an error: the backslash is copied below
                // and the next character is handled in the following round.
                break;
            default:
                break;
            }
        } else if (c == '&') {
            if (t.substr(i, 4) == "&lt;") {
                r += '<';
                i += 3;
                continue;
            }
            if (t.substr(i, 4) == "&gt;") {
                r += '>';
                i += 3;
                continue;
            }
        }
        r += c;
    }
    return r;
}

std::string JSONUnescapeEntities(std::string_view text) {
    // Most of the work is saved for a text without an ampersand, since both entities begin with
    // one.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    return ReplaceAll(ReplaceAll(std::string(text), "&lt;", "<"), "&gt;", ">");
}

// Only the value is escaped. The key goes in as it is, here and in the other pair functions, so it
// must be a name that needs no escaping.
std::string JSONPairString(std::string_view key, std::string_view value) {
    return "\"" + std::string(key) + "\": \"" + JSONEscape(value) + "\"";
}

std::string JSONPairInteger(std::string_view key, int64_t value) {
    return "\"" + std::string(key) + "\": " + std::to_string(value);
}

std::string JSONPairFloat(std::string_view key, double value) {
    std::string s = FloatToStr(value);
    // FloatToStr may write a decimal comma, which JSON would read as the end of the value.
    size_t comma = s.find(',');
    if (comma != std::string::npos) s[comma] = '.';
    return "\"" + std::string(key) + "\": " + s;
}

std::string JSONPairUnixTime(std::string_view key, TDateTime value) {
    return "\"" + std::string(key) + "\": " + std::to_string(DateTimeToUnix(value));
}

// The key of the value depends on what changed: "Rufname" by default, "Enr" for typ EINSATZ, and
// "ID" when art is in the list as well. Typ EINSATZ, art PAT and value 7 give "ID": "7"; the value
// is a string in each case. An empty benutzer is left out, and status is sent only for typ EM.
std::string ChangeNotificationJSON(std::string_view typ, std::string_view art, std::string_view value,
                                   std::string_view benutzer, std::string_view status) {
    static const char* kIdArten[] = {"ABSCHNITT",    "RESSOURCE",  "SCHADEN",      "PAT",    "HELFER",
                                     "DELABSCHNITT", "DELSCHADEN", "DELRESSOURCE", "DELPAT", "DELHELFER"};
    std::string valueKey = "Rufname";
    if (typ == "EINSATZ") {
        valueKey = "Enr";
        for (const char* a : kIdArten)
            if (art == a) valueKey = "ID";
    }
    std::string r = "{" + JSONPairString("Typ", typ) + "," + JSONPairString("Art", art) + "," +
                    JSONPairString(valueKey, value);
    if (!benutzer.empty()) r += "," + JSONPairString("Benutzer", benutzer);
    if (!status.empty() && typ == "EM") r += "," + JSONPairString("Status", status);
    return r + "}";
}

// Uses the first row found and returns an empty text when there is none. Columns that are NULL,
// such as missing coordinates, do not appear in the object, as QueryRowToJSON skips them.
std::string EinsatzmittelPositionJSON(TDBConnection& conn, std::string_view rufname) {
    TQuery q(conn,
             "Select 'EM' AS Typ, 'POS' AS Art, Rufname, KoordX, KoordY, GPS_HEADING, Lastgeopos AS Zeit "
             "from einsatzmittel where rufname=:ruf");
    q.ParamByName("ruf").SetString(rufname);
    q.Open();
    if (q.Eof()) return std::string();
    return QueryRowToJSON(q);
}

namespace {
// A DECIMAL column as a JSON number: its digits with a point.
std::string DecimalPair(TField& f) {
    std::string text = ReplaceAll(f.AsString(), ",", ".");
    // The character filter keeps out words such as true, which are valid JSON but no number;
    // json::accept then refuses forms such as "+5" or "1.2.3". Text that passes is written digit
    // for digit, "12,50" as 12.50, without the rounding of a double. Anything else goes out as a
    // string in its original form.
    const bool number =
        !text.empty() && text.find_first_not_of("+-0123456789.eE") == std::string::npos && json::accept(text);
    return number ? "\"" + f.FieldName() + "\": " + text : JSONPairString(f.FieldName(), f.AsString());
}
} // namespace

// Renders the current row without moving the query. NULL columns are omitted, and a row with no
// other columns gives an empty text instead of "{}", so callers must be ready for that.
std::string QueryRowToJSON(TQuery& q) {
    std::string pairs;
    for (size_t i = 0; i < q.FieldCount(); ++i) {
        TField& f = q.Field(i);
        if (f.IsNull()) continue;
        std::string pair;
        switch (f.DataType()) {
        case TFieldType::ftFloat:
        case TFieldType::ftSingle:
            pair = JSONPairFloat(f.FieldName(), f.AsFloat());
            break;
        case TFieldType::ftDateTime:
            pair = JSONPairUnixTime(f.FieldName(), f.AsDateTime());
            break;
        case TFieldType::ftFMTBcd:
            pair = DecimalPair(f);
            break;
        default:
            // Every integer column is a number, whatever flags the statement gave it (AUTO_INCREMENT,
            // UNSIGNED, BIGINT, TINYINT(1)).
            if (f.DataType() == TFieldType::ftBoolean)
                pair = JSONPairInteger(f.FieldName(), f.AsBoolean() ? 1 : 0);
            else if (IsIntegerType(f.DataType()))
                pair = "\"" + f.FieldName() + "\": " +
                       (f.Def().Unsigned ? std::to_string(uint64_t(f.AsLargeInt()))
                                         : std::to_string(f.AsLargeInt()));
            else
                pair = JSONPairString(f.FieldName(), f.AsString());
        }
        if (!pairs.empty()) pairs += ",";
        pairs += pair;
    }
    if (pairs.empty()) return std::string();
    return "{" + pairs + "}";
}

// Differs from QueryRowToJSON in what the reader sees: a NULL column stays as a null member, a
// boolean is true or false instead of 1 or 0, and date columns take the default branch and become
// text, not Unix time.
json QueryRowToJSONObject(TQuery& q) {
    json o = json::object();
    for (size_t i = 0; i < q.FieldCount(); ++i) {
        TField& f = q.Field(i);
        if (f.IsNull()) {
            o[f.FieldName()] = nullptr;
            continue;
        }
        switch (f.DataType()) {
        case TFieldType::ftSmallint:
        case TFieldType::ftInteger:
        case TFieldType::ftLongWord:
        case TFieldType::ftAutoInc:
        case TFieldType::ftLargeint:
            o[f.FieldName()] = f.AsLargeInt();
            break;
        case TFieldType::ftBoolean:
            o[f.FieldName()] = f.AsBoolean();
            break;
        case TFieldType::ftFloat:
        case TFieldType::ftSingle:
        case TFieldType::ftFMTBcd:
            o[f.FieldName()] = f.AsFloat();
            break;
        default:
            o[f.FieldName()] = f.AsString();
        }
    }
    return o;
}

// A missing member, a null member and a value that is no object all give nullptr, so callers need
// one test. The pointer leads into the object and holds only while that lives and is not changed.
const json* JSONMember(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(name));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void SetParamFromJSON(TParam& param, const json& obj, std::string_view member, TFieldType dataType) {
    // The type is set first, so that a parameter cleared for want of a value has its type too.
    param.SetDataType(dataType);
    const json* it = JSONMember(obj, member);
    if (!it) {
        param.Clear();
        return;
    }
    // Strings are taken without their quotes, other values as their JSON text, so a number sent
    // where text is expected is still accepted.
    auto text = [&]() -> std::string {
        if (it->is_string()) return it->get<std::string>();
        return it->dump();
    };
    switch (dataType) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
        if (it->is_number_integer())
            param.SetInteger(it->get<int64_t>());
        else
            param.SetInteger(StrToIntDef(text(), 0));
        break;
    // An empty string means no date and clears the parameter, as a missing member does; other text
    // is handed on without a check of its form.
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
        std::string t = text();
        if (t.empty())
            param.Clear();
        else
            param.SetString(t);
        break;
    }
    default:
        param.SetString(text());
    }
}

// Keeps the members in the order of the text, which the plain json type would sort by name. On
// false, out is either untouched (nesting too deep) or a discarded value, so it must not be used.
bool TryParseJSONOrdered(std::string_view text, nlohmann::ordered_json& out) {
    if (!NestingWithinLimit(text)) return false;
    out = nlohmann::ordered_json::parse(text, nullptr, false);
    return !out.is_discarded();
}

// Reads an array of objects into one dictionary per object, using the fields of q to select and
// name the members. Malformed text, a wrong shape or a duplicate name throws, so the caller gets
// either the whole list or nothing.
std::vector<TStringDict> JSONArrayToDictList(std::string_view jsonText, TQuery& q) {
    // The parser keeps the last of two equal members: find them while parsing.
    if (!NestingWithinLimit(jsonText)) throw std::runtime_error("JSON zu tief verschachtelt");
    // One list of names for each object still open, the innermost last. Equal names in sibling or
    // nested objects are therefore no duplicates: [{"a":1},{"a":2}] passes, {"a":1,"a":2} within
    // the array does not.
    std::vector<std::vector<std::string>> keys;
    std::string duplicate;
    json arr = json::parse(jsonText, [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (ev == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == json::parse_event_t::key && !keys.empty()) {
            std::string k = parsed.get<std::string>();
            for (auto& known : keys.back())
                if (known == k && duplicate.empty()) duplicate = k;
            keys.back().push_back(k);
        }
        // Keeps every value; the callback only watches. The duplicate is thrown after parsing, so
        // malformed text is reported first.
        return true;
    });
    if (!duplicate.empty()) throw std::runtime_error("Doppelter Eintrag: " + duplicate);
    if (!arr.is_array()) throw std::runtime_error("JSON-Array erwartet");
    // Member names are compared with the field names without regard to case; a member that names a
    // field is kept under the field's own name, one that is only a part of a name as it came.
    std::string names;
    // Each name ends with a line break, so a search cannot match across two fields. With fields ID
    // and RUFNAME, member "name" is found as a part and kept, while "foo" is skipped.
    for (size_t i = 0; i < q.FieldCount(); ++i) names += UpperCase(q.Field(i).FieldName()) + "\r\n";
    std::vector<TStringDict> list;
    for (auto& el : arr) {
        if (!el.is_object()) throw std::runtime_error("JSON-Objekt erwartet");
        TStringDict d;
        std::set<std::string> seen; // upper-case names of this object
        for (auto it = el.begin(); it != el.end(); ++it) {
            const std::string upper = UpperCase(it.key());
            if (upper.empty() || names.find(upper) == std::string::npos) continue;
            // Catches what the parse callback cannot: "Id" and "ID" differ as member names but
            // mean the same field.
            if (!seen.insert(upper).second) throw std::runtime_error("Doppelter Eintrag: " + it.key());
            TField* f = q.FindField(it.key());
            const std::string key = f ? f->FieldName() : it.key();
            // The parser has decoded the string's backslash sequences already; the entities follow once.
            std::string value = it->is_string() ? JSONUnescapeEntities(it->get_ref<const std::string&>())
                                : it->is_null() ? "null"
                                                : it->dump();
            if (f && f->DataType() == TFieldType::ftDateTime) {
                // A whole number is read as Unix time and rewritten in database form; text that is
                // not one, including "null", stays as it came.
                auto secs = TryStrToInt64(value);
                value = secs ? FormatDbDateTime(UnixToDateTime(*secs)) : value;
            }
            d[key] = value;
        }
        list.push_back(std::move(d));
    }
    return list;
}

namespace {
// A string keeps its quotes here, so the result is JSON again and can be parsed for the next path
// step. Invalid UTF-8 is replaced instead of making dump throw.
std::string ElementText(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string StripWhitespace(std::string_view t) {
    // Everything outside string literals that is white space goes.
    std::string r;
    r.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            // Finds the closing quote, stepping over escaped characters in pairs. With an unclosed
            // string j can run past the end, hence the limit on the next line.
            size_t j = i + 1;
            while (j < t.size() && t[j] != '"') j += (t[j] == '\\') ? 2 : 1;
            size_t end = std::min(j + 1, t.size());
            r.append(t.substr(i, end - i));
            // Leaves i on the last copied character, as the loop's own step moves past it.
            i = end - 1;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        r += c;
    }
    return r;
}
} // namespace

// Takes one step up to the first dot and calls itself with the element's text and the rest. For
// {"a":[{"b":5}]} and "a.0.b" the texts are [{"b":5}], then {"b":5}, then 5. Array steps are
// indexes from 0, and a member whose name contains a dot cannot be reached. A step that leads
// nowhere gives an empty text.
std::string FindJSONPath(std::string_view text, std::string_view path) {
    size_t dot = path.find('.');
    std::string step(path.substr(0, dot));
    std::string rest = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
    if (!NestingWithinLimit(text)) return std::string();
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::string();
    std::string element;
    if (j.is_array()) {
        auto idx = TryStrToInt(step);
        if (!idx || *idx < 0 || size_t(*idx) >= j.size()) return std::string();
        element = ElementText(j[size_t(*idx)]);
    } else if (j.is_object()) {
        auto it = j.find(step);
        if (it == j.end()) return std::string();
        element = ElementText(*it);
    } else {
        // Neither array nor object: the value itself is the result, whatever the path still holds.
        return ReplaceAll(ElementText(j), "\"", "");
    }
    if (element.empty()) return std::string();
    if (!rest.empty()) return FindJSONPath(element, rest);
    return element;
}

std::string GetJSONValue(std::string_view jsonText, std::string_view path) {
    try {
        std::string t = StripWhitespace(jsonText);
        std::string e = FindJSONPath(t, path);
        // A string element comes with its quotes, which are taken off here; numbers, objects and
        // arrays stay JSON text.
        if (!e.empty() && e[0] == '"') e = e.size() >= 2 ? e.substr(1, e.size() - 2) : std::string();
        e = ReplaceAll(e, "\\/", "/");
        e = ReplaceAll(e, "\\\\", "\\");
        // A null value thus looks to the caller like a missing one, which the getters built on
        // this function rely on for their defaults.
        if (e == "null") return std::string();
        return e;
    } catch (...) {
        return std::string();
    }
}

int32_t GetJSONInteger(std::string_view jsonText, std::string_view path) {
    return StrToIntDef(GetJSONValue(jsonText, path), 0);
}

double GetJSONFloat(std::string_view jsonText, std::string_view path) {
    return TryStrToFloatDot(GetJSONValue(jsonText, path)).value_or(0);
}

// A missing or null time means now, but a text that is no whole number throws instead of silently
// becoming the current time.
TDateTime GetJSONUnixTime(std::string_view jsonText, std::string_view path) {
    std::string text = GetJSONValue(jsonText, path);
    if (text.empty()) return Now();
    auto v = TryStrToInt64(text);
    if (!v)
        throw std::runtime_error("Ungültiger Aufruf: JSON-Wert \"" + std::string(path) +
                                 "\" ist keine Unix-Zeit: " + text);
    return UnixToDateTime(*v);
}

// Anything but an array counts as 0: a missing element, an object, a single value or unreadable
// text.
int GetJSONArrayCount(std::string_view jsonText, std::string_view path) {
    try {
        std::string e = FindJSONPath(StripWhitespace(jsonText), path);
        if (e.empty()) return 0;
        json j = json::parse(e, nullptr, false);
        return j.is_array() ? int(j.size()) : 0;
    } catch (...) {
        return 0;
    }
}

namespace {
// Path "a.b[1].c" of the JSON library's syntax.
const json* WalkPath(const json* v, std::string_view path) {
    // Steps from value to value by pointer, without copies or new parsing; the result lives as
    // long as the value passed in. "a.b[1].c" goes to member a, member b, the second element, then
    // member c. An empty path gives the starting value, and a step that does not fit the value's
    // type gives nullptr.
    size_t i = 0;
    while (v && i < path.size()) {
        if (path[i] == '.') {
            ++i;
            continue;
        }
        if (path[i] == '[') {
            size_t close = path.find(']', i);
            if (close == std::string_view::npos) return nullptr;
            auto idx = TryStrToInt(path.substr(i + 1, close - i - 1));
            if (!idx || !v->is_array() || *idx < 0 || size_t(*idx) >= v->size()) return nullptr;
            v = &(*v)[size_t(*idx)];
            i = close + 1;
            continue;
        }
        size_t end = path.find_first_of(".[", i);
        if (end == std::string_view::npos) end = path.size();
        std::string name(path.substr(i, end - i));
        if (!v->is_object()) return nullptr;
        auto it = v->find(name);
        if (it == v->end()) return nullptr;
        v = &*it;
        i = end;
    }
    return v;
}

std::string ValueText(const json& j) {
    if (j.is_string()) return j.get<std::string>();
    return j.dump();
}
} // namespace

// Strings come without quotes and other values as JSON text. The elements of an array are joined,
// so [1,"x"] gives "1, x". A missing value gives an empty text, but a null that is present gives
// "null", unlike GetJSONValue.
std::string FindJSONText(const json* value, std::string_view path) {
    try {
        if (!value) return std::string();
        const json* v = WalkPath(value, path);
        if (!v) return std::string();
        if (v->is_array()) {
            std::string r;
            for (size_t i = 0; i < v->size(); ++i) {
                if (i) r += ", ";
                r += ValueText((*v)[i]);
            }
            return r;
        }
        return ValueText(*v);
    } catch (...) {
        return std::string();
    }
}

// Accepts integers and strings that hold one, so 42 and "42" are equal. A fraction, another type
// or a missing value gives -1, which a caller cannot tell from a stored -1.
int64_t FindJSONInteger(const json* value, std::string_view path) {
    try {
        if (!value) return -1;
        const json* v = WalkPath(value, path);
        if (!v) return -1;
        if (v->is_number_integer()) return v->get<int64_t>();
        if (v->is_string()) {
            if (auto n = TryStrToInt64(v->get<std::string>())) return *n;
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

std::string FormatDbDateTime(TDateTime dt) {
    // In this format nn stands for the minutes, as mm is the month.
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", dt);
}

// An item that begins with a quote may contain the delimiter, and a doubled quote inside it stands
// for one. With a comma, a,"b,c", gives three items: a, then b,c, then an empty one. An empty text
// gives an empty list.
std::vector<std::string> SplitToList(std::string_view text, char delimiter) {
    std::vector<std::string> list;
    size_t p = 0, n = text.size();
    while (p < n) {
        std::string s;
        if (text[p] == '"') {
            ++p;
            while (p < n) {
                if (text[p] == '"') {
                    if (p + 1 < n && text[p + 1] == '"') {
                        s += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                s += text[p++];
            }
        } else {
            size_t start = p;
            while (p < n && text[p] != delimiter) ++p;
            s.assign(text.substr(start, p - start));
        }
        list.push_back(std::move(s));
        if (p < n && text[p] == delimiter) {
            // The loop ends with the text, so the empty item after a final delimiter has to be
            // added here.
            if (p + 1 == n) list.emplace_back();
            ++p;
        }
    }
    return list;
}

} // namespace vyx
