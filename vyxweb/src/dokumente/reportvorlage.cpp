/*
 * Expands report templates by repeated text replacement until no block is left to replace. Session
 * placeholders are settled first, then each SQL block is run and replaced by its rows, and
 * conditions and no-break blocks are worked on the resulting text. Inner blocks are expanded by
 * the same routine once per outer row, with the outer fields passed along as bound values. Because
 * later passes read the text again, database values are stripped of block markers and have their
 * special characters turned into references before they are inserted.
 */
#include "dokumente/reportvorlage.h"

#include <stdexcept>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/pages/pagerender.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {

// Bounds each expansion loop. ExpandBlocks refuses the template beyond it, while the condition and
// no-break loops stop and return the text as it stands.
constexpr int kMaxPasses = 5000;
constexpr int kMaxParams = 202;
const char* const kSyntaxError = "Fehler in der Report-Syntax!";

// Byte offset of character `n` (UTF-8), clamped to the text's end.
size_t CharOffset(std::string_view s, size_t n) {
    // A step takes one byte and then all continuation bytes (10xxxxxx), so character 1 of "äb"
    // lies at byte 2.
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

// Tests only that both markers occur, not their order. For "{/sql}{sql}" it is true although no
// block can be extracted; ExpandBlocks then sees no change and refuses the template.
bool HasBlock(std::string_view text, std::string_view start, std::string_view end) {
    size_t p = PosText(start, text);
    return p != std::string_view::npos && PosText(end, text) != std::string_view::npos;
}

const char* const kBlockMarkers[] = {"{innersql}", "{sql}", "{/innersql}", "{/sql}"};

// The SQL regions of the blocks in a template: after each "{sql}" or "{innersql}" up to the first "|"
// or block end (any case).
std::vector<std::pair<size_t, size_t>> SqlRegions(const std::string& text) {
    // For "x{sql}SELECT 1|%A%{/sql}" the marker is at 1, so the region runs from 6 to the bar at
    // 14. The row template after the bar is not part of it. Regions come in ascending order and do
    // not overlap, which the callers need to copy the text between them.
    std::vector<std::pair<size_t, size_t>> regions;
    size_t from = 0;
    while (true) {
        size_t a = PosText("{sql}", text, from), b = PosText("{innersql}", text, from);
        size_t p = std::min(a, b);
        if (p == std::string::npos) break;
        // The lengths of "{sql}" and "{innersql}".
        size_t begin = p + (p == a ? 5 : 10);
        size_t end = text.size();
        for (const char* stop : {"|", "{/sql}", "{/innersql}", "{sql}", "{innersql}"}) {
            size_t q = PosText(stop, text, begin);
            if (q != std::string::npos && q < end) end = q;
        }
        regions.emplace_back(begin, end);
        // The stop itself is not skipped, so a block marker that ended this region opens the next
        // one.
        from = end;
    }
    return regions;
}

// "{", "#", key, "}" with blanks between the parts, at `pos`; the length matched, 0 when none.
size_t MatchSessionPlaceholder(const std::string& s, size_t pos, std::string& key) {
    // Needs `pos` inside the text and sets `key` only on a match. "{ #name }" gives the key "name"
    // and the length 9.
    if (s[pos] != '{') return 0;
    size_t i = pos + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size() || s[i] != '#') return 0;
    ++i;
    size_t close = s.find('}', i);
    if (close == std::string::npos) return 0;
    std::string k = Trim(std::string_view(s).substr(i, close - i));
    // A "{" inside the key means that this brace was never closed; a placeholder starting at the
    // later brace can still match.
    if (k.empty() || k.find('{') != std::string::npos) return 0;
    key = k;
    return close + 1 - pos;
}

} // namespace

std::string ExtractBlock(std::string_view text, std::string_view startMarker, std::string_view endMarker) {
    size_t p = PosText(startMarker, text);
    std::string_view tail = p == std::string_view::npos ? text : text.substr(p);
    size_t q = PosText(endMarker, tail);
    if (q == std::string_view::npos) {
        if (endMarker.empty()) return "";
        // For "{/sql}" these are five characters, just the start marker if there was one. The
        // result holds no end marker, so TextBetween finds nothing in it.
        return std::string(tail.substr(0, CharOffset(tail, endMarker.size() - 1)));
    }
    return std::string(tail.substr(0, q + endMarker.size()));
}

std::string TextBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker) {
    size_t p = text.find(startMarker);
    size_t from;
    if (p == std::string_view::npos)
        from = CharOffset(text, startMarker.empty() ? 0 : startMarker.size() - 1);
    else
        from = p + startMarker.size();
    if (from > text.size()) return "";
    std::string_view rest = text.substr(from);
    size_t q = rest.find(endMarker);
    if (q == std::string_view::npos) return "";
    return std::string(rest.substr(0, q));
}

std::string EscapeReportValue(std::string_view value, bool lineBreaks) {
    // Escaping comes before the line breaks are set, otherwise the inserted "<br>" would be
    // escaped too.
    std::string r = HTMLEscape(value);
    if (lineBreaks && r.find('\n') != std::string::npos) {
        r = ReplaceAll(r, "\n", "<br>");
        r = ReplaceAll(r, "<br><br>", "<br>");
    }
    // Removed until none is left: a value like "{s{sql}ql}" must not leave a marker behind.
    while (ContainsText(r, "sql}")) {
        std::string before = r;
        for (const char* m : kBlockMarkers) r = ReplaceAllText(r, m, "");
        // A value like "mysql}" contains "sql}" but no marker; without this exit the loop would
        // never end.
        if (r == before) break;
    }
    return r;
}

// The first character selects the source: "#" the session, "%" the outer row, anything else the
// request. With the outer fields "A" and "B", "%1" gives "B"; an index out of range or no number
// gives an empty text.
std::string TReportBindings::Value(const std::string& name) const {
    if (!name.empty() && name[0] == '#') return Session ? Session->Value(name.substr(1)) : std::string();
    if (!name.empty() && name[0] == '%') {
        auto n = TryStrToInt(name.substr(1));
        return n && *n >= 0 && size_t(*n) < OuterFields.size() ? OuterFields[*n] : std::string();
    }
    return Request ? GetRequestParam(name, *Request) : std::string();
}

void OpenReportQuery(TQuery& query, const std::string& sql, const TReportBindings& bindings) {
    // The text has to begin with the word itself; a leading blank or line break already leads to
    // the fallback row.
    if (!StartsStr("select", LowerCase(sql.substr(0, 6)))) {
        query.Open("SELECT 'Fehler' AS Fehler");
        return;
    }
    std::string text = sql;
    std::vector<std::string> values;
    // The limit also ends the loop for an unclosed "{$", which stays in the text and is found
    // again on every turn.
    while (values.size() < size_t(kMaxParams)) {
        size_t p = text.find("{$");
        if (p == std::string::npos) break;
        size_t close = text.find('}', p + 2);
        std::string name = close == std::string::npos ? std::string() : text.substr(p + 2, close - p - 2);
        std::string value = bindings.Value(name);
        size_t begin = p, end = close == std::string::npos ? std::string::npos : close + 1;
        if (end == std::string::npos) {
            // "{$" without "}": nothing of the text is replaced, the value is still taken.
            values.push_back(value);
            continue;
        }
        // Wildcards and quotes around a placeholder move out of the SQL, as a parameter inside
        // quotes would be plain text. With x = "ab", LIKE '%{$x}%' becomes LIKE :param0 with the
        // value "%ab%". The wildcard has to be taken before the quote because it stands nearer to
        // the placeholder.
        if (begin > 0 && text[begin - 1] == '%') {
            value = "%" + value;
            --begin;
        }
        if (end < text.size() && text[end] == '%') {
            value += "%";
            ++end;
        }
        if (begin > 0 && text[begin - 1] == '\'') --begin;
        if (end < text.size() && text[end] == '\'') ++end;
        // The number is the value's index in `values`; the binding loop below finds the parameters
        // by it.
        const std::string marker = ":param" + std::to_string(values.size());
        text.replace(begin, end - begin, marker);
        values.push_back(value);
    }
    query.SetSQL(text);
    // A value taken for an unclosed placeholder has no marker in the text, so its parameter may be
    // missing.
    for (size_t i = 0; i < values.size(); ++i)
        if (TParam* param = query.FindParam("param" + std::to_string(i))) param->SetString(values[i]);
    query.Open();
}

void OpenReportQuery(TQuery& query, const std::string& sql, const TRequestInfo& request,
                     const TSession* session) {
    TReportBindings b;
    b.Request = &request;
    b.Session = session;
    OpenReportQuery(query, sql, b);
}

// Has to run before the SQL blocks are expanded, since OpenReportQuery looks only for "{$".
std::string RewriteEinsatznummerTag(std::string_view text) {
    return ReplaceAllText(text, "<%EINSATZNUMMER%>", "{$EINSATZNUMMER}");
}

// In "{sql}SELECT A FROM T WHERE U = {#user}|{#user}{/sql}" the first placeholder becomes
// "{$#user}" and is bound later, while the second lies behind the bar and gets the session's value
// as text. Without a session the text is returned unchanged.
std::string ReplaceReportSessionPlaceholders(const std::string& text, const TSession* session) {
    if (!session) return text;
    std::string out;
    size_t last = 0;
    for (auto [begin, end] : SqlRegions(text)) {
        out.append(text, last, begin - last);
        for (size_t i = begin; i < end;) {
            std::string key;
            size_t len = text[i] == '{' ? MatchSessionPlaceholder(text, i, key) : 0;
            // A placeholder that runs past the end of the region is not converted.
            if (len > 0 && i + len <= end) {
                out += "{$#" + key + "}";
                i += len;
            } else {
                out += text[i++];
            }
        }
        last = end;
    }
    out.append(text, last, std::string::npos);
    // Runs last, when the placeholders in the SQL regions already have their bound form.
    return ReplaceSessionPlaceholders(out, session);
}

namespace {

std::string ExpandBlocks(const std::string& templateText, TDBConnection& connection,
                         const TReportBindings& outer);

// A value as it goes into the report's text: the characters that start a placeholder or block of a later
// pass ("%FELD%", "{$x}", "{if}", "###") as character references, so the value prints as text.
std::string InertReportText(const std::string& value) {
    // The characters are read from the input and not from the result, so the "#" of an inserted
    // "&#37;" is not replaced again: "5%" becomes "5&#37;".
    std::string r;
    r.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '%':
            r += "&#37;";
            break;
        case '{':
            r += "&#123;";
            break;
        case '}':
            r += "&#125;";
            break;
        case '#':
            r += "&#35;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// Every "%FELD%" of a column of the row (any case, the first column of that name) replaced by its value,
// in one pass from left to right: an inserted value is never read again.
std::string ReplaceFieldPlaceholders(const std::string& text, TQuery& q,
                                     const std::vector<std::string>& values) {
    // `values` needs one entry per column of the query. In "50% %NAME%" the first two "%" enclose
    // only a blank, which is no column, so the first one is kept as text and the second opens
    // "%NAME%".
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('%', pos);
        if (open == std::string::npos) break;
        out.append(text, pos, open - pos);
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            // A last "%" without a partner is left to the append after the loop.
            pos = open;
            break;
        }
        const std::string_view name = std::string_view(text).substr(open + 1, close - open - 1);
        bool found = false;
        for (size_t c = 0; c < q.FieldCount() && !found; ++c) {
            if (!name.empty() && SameText(name, q.Field(c).FieldName())) {
                out += values[c];
                found = true;
            }
        }
        if (found) {
            pos = close + 1;
        } else {
            // no field: the "%" stays text, the second one may open the next placeholder
            out += '%';
            pos = open + 1;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// The row text of one row of a block with a row template.
std::string FillRow(const std::string& rowTemplate, TQuery& q, TDBConnection& connection,
                    const TReportBindings& outer) {
    // `values` holds the escaped fields that are bound in the SQL of inner blocks, `shown` the
    // same fields made inert for the printed row. The inert step has to come second, because
    // escaping would turn its "&#37;" into "&amp;#37;".
    std::vector<std::string> values(q.FieldCount()), shown(q.FieldCount());
    for (size_t c = 0; c < q.FieldCount(); ++c) {
        values[c] = EscapeReportValue(q.Field(c).AsString(), true);
        shown[c] = InertReportText(values[c]);
    }
    std::string row = rowTemplate;
    const bool inner = ContainsText(row, "{innersql}");
    TReportBindings innerBindings;
    if (inner) {
        // Field placeholders in the SQL of inner blocks become bound placeholders "{$%n}" (with a single
        // quote directly around them), never SQL text.
        innerBindings.Request = outer.Request;
        innerBindings.Session = outer.Session;
        std::string out;
        size_t last = 0;
        // Has to happen before the fields are filled in below, so that the SQL of inner blocks
        // holds placeholders by then and no values.
        for (auto [begin, end] : SqlRegions(row)) {
            out.append(row, last, begin - last);
            std::string sql = row.substr(begin, end - begin);
            for (size_t c = 0; c < q.FieldCount(); ++c) {
                const std::string ph = "%" + UpperCase(q.Field(c).FieldName()) + "%";
                size_t p;
                while ((p = PosText(ph, sql)) != std::string::npos) {
                    size_t b = p, e = p + ph.size();
                    if (b > 0 && sql[b - 1] == '\'') --b;
                    if (e < sql.size() && sql[e] == '\'') ++e;
                    // Each occurrence gets its own index: ID = '%ID%' becomes ID = {$%0}, and a
                    // second %ID% becomes {$%1}. In LIKE '%%NAME%%' the outer wildcards stay
                    // around the placeholder, and OpenReportQuery moves them into the bound value.
                    sql.replace(b, e - b, "{$%" + std::to_string(innerBindings.OuterFields.size()) + "}");
                    innerBindings.OuterFields.push_back(values[c]);
                    if (innerBindings.OuterFields.size() > 1000) break;
                }
            }
            out += sql;
            last = end;
        }
        out.append(row, last, std::string::npos);
        row = std::move(out);
    }
    row = ReplaceFieldPlaceholders(row, q, shown);
    if (inner) {
        // Inner blocks carry their own marker names so that their end does not close the
        // surrounding block. Only here, with the outer row filled in, do they become ordinary
        // blocks for the recursive call.
        row = ReplaceAllText(row, "{innersql}", "{sql}");
        row = ReplaceAllText(row, "{/innersql}", "{/sql}");
        row = ExpandBlocks(row, connection, innerBindings);
    }
    return row;
}

std::string ExpandBlocks(const std::string& templateText, TDBConnection& connection,
                         const TReportBindings& bindings) {
    // With the rows 1 and 2, "A{sql}SELECT N FROM T|%N%{/sql}B" becomes "A", "1" CR LF, "2" CR LF,
    // "B". One query object serves all blocks of this call; the recursion for inner blocks creates
    // its own and counts its own passes.
    std::string text = templateText;
    TQuery q(connection);
    int passes = 0;
    while (HasBlock(text, "{sql}", "{/sql}")) {
        if (++passes > kMaxPasses) Refuse(kSyntaxError, 500, 3);
        const std::string block = ExtractBlock(text, "{sql}", "{/sql}");
        const std::string inner = TextBetween(block, "{sql}", "{/sql}");
        // Only the first bar separates, so a row template may contain further bars but the SQL may
        // not contain one.
        size_t bar = inner.find('|');
        const std::string sql = bar == std::string::npos ? inner : inner.substr(0, bar);
        const std::string rowTemplate = bar == std::string::npos ? std::string() : inner.substr(bar + 1);
        std::string rebuilt;
        bool built = false;
        std::string lines;
        try {
            OpenReportQuery(q, sql, bindings);
            rebuilt = "{sql}" + sql + (rowTemplate.empty() ? "" : "|" + rowTemplate) + "{/sql}";
            built = true;
            for (; !q.Eof(); q.Next()) {
                if (!rowTemplate.empty()) {
                    lines += FillRow(rowTemplate, q, connection, bindings);
                    lines += "\r\n";
                } else {
                    // Without a row template the fields are listed one per line, each followed by
                    // a blank.
                    for (size_t c = 0; c < q.FieldCount(); ++c) {
                        lines += InertReportText(EscapeReportValue(q.Field(c).AsString(), false));
                        lines += " \r\n";
                    }
                }
            }
        } catch (const std::exception& e) {
            // An error ends only this block: it is logged, and rows already collected are kept. If
            // the query did not open, the SQL is cut out of the block, so the next pass finds an
            // empty statement, gets the "Fehler" row and replaces the whole block with it.
            TryWriteLog(e.what(), 7);
        }
        // Outside the try block so that it also runs after an error, before the next pass opens
        // the query again.
        q.Close();
        std::string next = built ? ReplaceFirstText(text, rebuilt, lines)
                                 : (sql.empty() ? text : ReplaceFirstText(text, sql, lines));
        // A template whose blocks no longer change would only repeat the same statement.
        if (next == text) Refuse(kSyntaxError, 500, 3);
        text = std::move(next);
    }
    return text;
}

} // namespace

std::string ExpandReportSqlBlocks(const std::string& templateText, TDBConnection& connection,
                                  const TRequestInfo& request, const TSession* session) {
    // Leaves early so that a template without SQL starts no transaction.
    if (!HasBlock(templateText, "{sql}", "{/sql}")) return templateText;
    TReportBindings b;
    b.Request = &request;
    b.Session = session;
    // A transaction the caller has already begun is used as it is, and its mode then applies.
    if (connection.InTransaction()) return ExpandBlocks(templateText, connection, b);
    // Templates read, never write.
    TTransaction readOnly(connection, TTransaction::TMode::ReadOnly);
    return ExpandBlocks(templateText, connection, b);
}

// In {if}"3">"2"{then}yes{endif} the comparison is cut down to 3">"2, then split at the quoted
// operator into 3 and 2, and the block becomes "yes". The quotes have to touch the operator and
// "{then}", as a blank there is not skipped. A double quote in a database value is a reference by
// now and cannot end an operand.
std::string ExpandReportIfBlocks(const std::string& input) {
    std::string text = input;
    for (int pass = 0; pass <= kMaxPasses && ContainsText(text, "{if}"); ++pass) {
        const std::string block = ExtractBlock(text, "{if}", "{endif}");
        std::string cmp = TextBetween(block, "{if}", "{then}");
        size_t quote = cmp.find('"');
        if (quote != std::string::npos) cmp.erase(0, quote + 1);
        // Takes off the last character, which is the closing quote when "{then}" follows it
        // directly.
        if (!cmp.empty()) cmp.pop_back();
        const std::string before = text;
        auto apply = [&](bool take) {
            // Identical copies of the block are replaced together, so a pass settles them all.
            text =
                ReplaceAllText(text, block, take ? TextBetween(block, "{then}", "{endif}") : std::string());
        };
        size_t p;
        // Equality compares the operands as text, so "01" and "1" differ; ">" and "<" below
        // compare whole numbers.
        if ((p = cmp.find("\"==\"")) != std::string::npos) apply(cmp.substr(0, p) == cmp.substr(p + 4));
        if ((p = cmp.find("\"<>\"")) != std::string::npos) apply(cmp.substr(0, p) != cmp.substr(p + 4));
        for (const char* op : {"\">\"", "\"<\""}) {
            if ((p = cmp.find(op)) == std::string::npos) continue;
            auto left = TryStrToInt(cmp.substr(0, p));
            auto right = TryStrToInt(cmp.substr(p + 3));
            // An operand that is no number ends the evaluation of all condition blocks.
            if (!left || !right) return text;
            apply(op[1] == '>' ? *left > *right : *left < *right);
        }
        // A block without a known operator stays, and every later pass would meet it again.
        if (text == before) break;
    }
    return text;
}

// "{nobr}a<br>b{/nobr}" becomes "ab". It works on the filled text, so the "<br>" made from line
// breaks of database values are removed as well.
std::string ExpandReportNobrBlocks(const std::string& input) {
    std::string text = input;
    for (int pass = 0; pass <= kMaxPasses && HasBlock(text, "{nobr}", "{/nobr}"); ++pass) {
        const std::string block = ExtractBlock(text, "{nobr}", "{/nobr}");
        std::string inner = ReplaceAllText(TextBetween(block, "{nobr}", "{/nobr}"), "<br>", "");
        std::string next = block.empty() ? text : ReplaceAllText(text, block, inner);
        if (next == text) break;
        text = std::move(next);
    }
    // A "###" out of a database value stays, since InertReportText has turned its "#" into
    // references.
    return ReplaceAll(text, "###", "");
}

// The order matters. The first two steps produce the "{$...}" forms that the SQL step binds, and
// the conditions come after it because they compare fetched values. A SQL block inside a condition
// that turns out false has therefore already been run.
std::string ExpandReportTemplate(const std::string& templateText, TDBConnection& connection,
                                 const TRequestInfo& request, const TSession* session) {
    std::string text = RewriteEinsatznummerTag(templateText);
    text = ReplaceReportSessionPlaceholders(text, session);
    text = ExpandReportSqlBlocks(text, connection, request, session);
    text = ExpandReportIfBlocks(text);
    return ExpandReportNobrBlocks(text);
}

} // namespace vyx
