/*
 * Expands text templates with values from the database. The public methods store the incident
 * number, check that the incident exists and pass the template to ExpandText, which hands its
 * placeholders to ExpandTag. ExpandTag loads a statement and a row template, fills the statement's
 * own tags by calling itself, binds the results as parameters and formats the rows through
 * FillRow. The incident number is shared state that the private methods read, so one engine object
 * must not work on two incidents at the same time.
 */
#include "dokumente/protokoll.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/db.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/speicherplatz.h"

namespace vyx {

namespace {

// ExpandText starts at level 1, so a tag in the template runs at level 2 and a tag in its
// statement at level 3. Level 6 raises, which also ends tags that refer to each other in a circle.
constexpr int kMaxLevel = 5;
constexpr std::string_view kOpen = "<%";
constexpr std::string_view kClose = "%>";

// The next placeholder at or after `from`: the text from the first "<%" through the first "%>" after
// it. False when a marker is missing or the first "%>" stands before the first "<%".
bool NextPlaceholder(const std::string& text, size_t from, size_t& start, size_t& end) {
    size_t open = text.find(kOpen, from);
    size_t close = text.find(kClose, from);
    // False ends the callers' loops, and the text from `from` on is kept as written: in
    // "a%>b<%X%>" nothing is replaced.
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // Searched again behind the opening marker, because in "<%>" both markers would share the same
    // percent sign.
    close = text.find(kClose, open + kOpen.size());
    if (close == std::string::npos) return false;
    start = open;
    end = close + kClose.size();
    return true;
}

// Replaces every placeholder of `text` by `value(placeholder)`, left to right. Inserted values are not
// scanned again, so a value that holds markers (incident text) stays as it is.
template <typename F> std::string ReplacePlaceholders(const std::string& text, F&& value) {
    std::string out;
    std::map<std::string, std::string> known;
    size_t pos = 0, start, end;
    while (NextPlaceholder(text, pos, start, end)) {
        out.append(text, pos, start - pos);
        std::string ph = text.substr(start, end - start);
        auto it = known.find(ph);
        // A placeholder that occurs twice is evaluated once per call, which saves the repeated
        // queries when the value comes from ExpandTag.
        if (it == known.end()) it = known.emplace(ph, value(ph)).first;
        out += it->second;
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// One piece of a statement's text: template text, or a tag value to be bound.
struct TSqlPiece {
    bool Value = false;
    std::string Text;
};

// The statement with every tag value bound as parameter ":vyxtagN". A value inside a quoted literal
// splits the literal: 'a<%X%>b' becomes CONCAT('a', :vyxtag1, 'b').
std::string BindPieces(const std::vector<TSqlPiece>& pieces, std::vector<std::string>& values) {
    std::string out;
    // The quote state lives outside the piece loop, because a literal can open in one text piece
    // and close in a later one.
    char quote = 0;
    // The parts of the literal being read: text parts are kept raw (escapes as written).
    std::vector<TSqlPiece> literal;
    bool literalHasValue = false;
    auto param = [&](const std::string& v) {
        // N is the count after the push, so the first value is ":vyxtag1". ExpandTag relies on
        // this when it binds values[i] to number i + 1.
        values.push_back(v);
        return ":vyxtag" + std::to_string(values.size());
    };
    auto closeLiteral = [&] {
        // A literal without a tag goes out exactly as it was written, in its own kind of quote.
        if (!literalHasValue) {
            out += quote;
            for (auto& p : literal) out += p.Text;
            out += quote;
        } else {
            std::string concat = "CONCAT(";
            bool first = true;
            for (auto& p : literal) {
                // Empty text parts are dropped: '<%X%>' is collected as "", X, "" and becomes
                // CONCAT(:vyxtag1).
                if (!p.Value && p.Text.empty()) continue;
                if (!first) concat += ", ";
                first = false;
                // The text was kept raw, so its escapes are still right inside the same quote
                // character.
                concat += p.Value ? param(p.Text) : quote + p.Text + quote;
            }
            out += concat + ")";
        }
        literal.clear();
        literalHasValue = false;
    };
    for (const auto& piece : pieces) {
        if (piece.Value) {
            if (quote == 0 || quote == '`') {
                out += param(piece.Text);
            } else {
                literal.push_back({true, piece.Text});
                // The characters after the tag are appended to literal.back(); without this empty
                // text part they would end up in the bound value.
                literal.push_back({false, ""});
                literalHasValue = true;
            }
            continue;
        }
        const std::string& t = piece.Text;
        for (size_t i = 0; i < t.size(); ++i) {
            char c = t[i];
            if (quote == 0) {
                if (c == '\'' || c == '"') {
                    quote = c;
                    literal.push_back({false, ""});
                } else {
                    if (c == '`') quote = '`';
                    out += c;
                }
            } else if (quote == '`') {
                out += c;
                // A backslash pair or a doubled quote is taken as two characters, so that the
                // second one can't close the literal: 'it''s' stays one literal.
                if (c == '`') quote = 0;
            } else if (i + 1 < t.size() && (c == '\\' || (c == quote && t[i + 1] == quote))) {
                literal.back().Text += c;
                literal.back().Text += t[++i];
            } else if (c == quote) {
                closeLiteral();
                quote = 0;
            } else {
                literal.back().Text += c;
            }
        }
    }
    if (quote != 0 && quote != '`') {
        // An open literal at the end: the statement is faulty anyway; it is kept as written.
        out += quote;
        // Even here a tag value goes out as a parameter and not as SQL text.
        for (auto& p : literal) out += p.Value ? param(p.Text) : p.Text;
    }
    return out;
}

// Bytes from 0x80 up belong to UTF-8 characters such as umlauts and count as letters, so a "where"
// that touches one is not a separate word. The cast is needed because char may be signed.
bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The position of the first word "where" (any case) and whether it stands outside brackets and quotes.
size_t FirstWhere(const std::string& sql, bool& own) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        // Tested before the quote state is looked at, so a "where" in a literal or a subselect is
        // found too and ends the search with `own` false. If there is none, `own` keeps the
        // caller's value.
        if (i + 5 <= sql.size() && SameText(std::string_view(sql).substr(i, 5), "where") &&
            (i == 0 || !IsWordChar(sql[i - 1])) && (i + 5 == sql.size() || !IsWordChar(sql[i + 5]))) {
            own = quote == 0 && depth == 0;
            return i;
        }
        char c = sql[i];
        if (quote) {
            // The character after a backslash is skipped, so \' doesn't end the literal. A doubled
            // quote needs no case of its own: it closes the literal and opens it again at once.
            if (c == '\\' && quote != '`')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        }
    }
    return std::string::npos;
}

// Patients of the last 24 hours: the statement's own first "where" gets the time condition.
std::string PatientenFilter(const std::string& sql) {
    if (LowerCase(sql).find("from patienten") == std::string::npos) return sql;
    bool own = false;
    size_t w = FirstWhere(sql, own);
    // Without a "where" there is no place for the condition, and the statement runs unfiltered.
    if (w == std::string::npos) return sql;
    if (!own) {
        TryWriteLog(
            "Protokoll: Patientenfilter nicht gesetzt, das erste WHERE gehört nicht zur Abfrage selbst: " +
                sql,
            3);
        return sql;
    }
    return sql.substr(0, w) + "WHERE (PATIENTEN.ADDTIME>ADDDATE(CURRENT_TIMESTAMP,INTERVAL -24 HOUR)) AND " +
           sql.substr(w + 5);
}

// Blanks around the number are accepted, other text raises. A negative number passes here and is
// treated as 0 by FitLength.
int LengthOption(const std::string& v) {
    auto n = TryStrToInt(Trim(v));
    if (!n) throw std::runtime_error("'" + v + "' ist kein gültiger Integerwert");
    return *n;
}

// Cut or padded with blanks to exactly n characters.
std::string FitLength(const std::string& s, int n) {
    // A negative n would turn into a huge value in the cast below.
    if (n < 0) n = 0;
    // Counts characters, not bytes: "Müller" has 6 characters in 7 bytes and gets two blanks for n
    // = 8.
    size_t len = Utf8Length(s);
    if (len >= static_cast<size_t>(n)) return Utf8Copy(s, n);
    return s + std::string(n - len, ' ');
}

// Types not listed here go on to the boolean, date or text branch of FillPlaceholder.
bool IsNumberField(TFieldType t) {
    switch (t) {
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLongWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftSingle:
    case TFieldType::ftFloat:
        return true;
    default:
        return false;
    }
}

// One placeholder of a row template filled from the current row.
std::string FillPlaceholder(const std::string& placeholder, TQuery& q) {
    std::string inner = placeholder.substr(kOpen.size(), placeholder.size() - kOpen.size() - kClose.size());
    std::vector<std::string> options = SplitString(inner, '|');
    std::string column = options.front();
    options.erase(options.begin());

    bool hasLength = false;
    int length = 0;
    std::string nullText, trueText = "Ja", falseText = "Nein", numberFormat = "0,0",
                          dateFormat = "DD.MM.YYYY HH:NN:SS";
    bool asBool = false;
    // Runs from the back so that erasing an option doesn't shift those still to be visited. It
    // also means that the leftmost of two equal options wins: LENGTH=5|LENGTH=8 gives 5.
    for (size_t i = options.size(); i-- > 0;) {
        const std::string up = UpperCase(options[i]);
        bool taken = true;
        if (up.find("LENGTH=") != std::string::npos) {
            length = LengthOption(ReplaceFirstText(options[i], "LENGTH=", ""));
            hasLength = true;
        } else if (up.find("DEFAULT=") != std::string::npos) {
            nullText = ReplaceFirstText(options[i], "DEFAULT=", "");
        } else if (up.find("TRUE=") != std::string::npos) {
            trueText = ReplaceFirstText(options[i], "TRUE=", "");
        } else if (up.find("FALSE=") != std::string::npos) {
            falseText = ReplaceFirstText(options[i], "FALSE=", "");
        } else if (up.find("FORMAT=") != std::string::npos) {
            numberFormat = ReplaceFirstText(options[i], "FORMAT=", "");
        } else if (up.find("FORMATDATE=") != std::string::npos) {
            dateFormat = ReplaceFirstText(options[i], "FORMATDATE=", "");
        } else if (up.find("BOOL") != std::string::npos) {
            asBool = true;
        } else {
            taken = false;
        }
        if (taken) options.erase(options.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // What is left has no keyword and counts by position. One option is the text for NULL and
    // replaces a DEFAULT= value; two are the texts for true and false and switch a number field to
    // yes/no output. Three or more are ignored.
    if (options.size() == 1) {
        nullText = options[0];
    } else if (options.size() == 2) {
        trueText = options[0];
        falseText = options[1];
        asBool = true;
    }

    TField& f = q.FieldByName(column);
    const TFieldType t = f.DataType();
    if (IsNumberField(t)) {
        // The value is rounded before the test, so 0.4 counts as false and 1 as true. NULL and
        // negative numbers are false as well.
        if (asBool) return !f.IsNull() && std::nearbyint(f.AsFloat()) > 0 ? trueText : falseText;
        // A NULL number gives an empty text; nullText is used for date and text fields.
        if (f.IsNull()) return "";
        return FormatFloat(numberFormat, std::nearbyint(f.AsFloat()));
    }
    if (t == TFieldType::ftBoolean) return !f.IsNull() && f.AsBoolean() ? trueText : falseText;
    if (IsTemporalType(t)) return f.IsNull() ? nullText : FormatDateTime(dateFormat, f.AsDateTime());
    std::string v = f.IsNull() ? nullText : f.AsString();
    // The length is applied to text fields; the branches above return before it.
    return hasLength ? FitLength(v, length) : v;
}

// Here the placeholders name columns of the current row, not tags. The cache in
// ReplacePlaceholders lasts for one call, so the next row gets its own values.
std::string FillRow(const std::string& felder, TQuery& q) {
    return ReplacePlaceholders(felder, [&](const std::string& ph) { return FillPlaceholder(ph, q); });
}

} // namespace

TVYXReportEngineSimple::TVYXReportEngineSimple(TDBConnection& dbConnection) : FDB(dbConnection) {}

// Reads iEinsatzNummer, so the public methods set it before they call this.
void TVYXReportEngineSimple::CheckEinsatz() {
    TQuery q(FDB, "SELECT EINSATZNUMMER FROM EINSAETZE WHERE EINSATZNUMMER = :enr");
    q.ParamByName("enr").SetInteger(iEinsatzNummer);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Einsatz \"" + std::to_string(iEinsatzNummer) +
                                 "\" konnte nicht gefunden werden.");
}

std::string TVYXReportEngineSimple::GenerateProtokoll(const std::string& name, int einsatzNummer) {
    iEinsatzNummer = einsatzNummer;
    TQuery q(FDB, "SELECT PROTOKOLL FROM PROTOKOLLE WHERE NAME = :name");
    q.ParamByName("name").SetString(name);
    q.Open();
    if (q.Eof()) throw std::runtime_error("Report \"" + name + "\" konnte nicht gefunden werden.");
    // A template that is NULL counts as empty and gives an empty protocol, provided the incident
    // exists.
    const std::string vorlage = q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
    CheckEinsatz();
    return ExpandText(vorlage, 1);
}

std::string TVYXReportEngineSimple::ReplaceTagsStd(const std::string& report, int einsatzNummer) {
    iEinsatzNummer = einsatzNummer;
    CheckEinsatz();
    return ExpandText(report, 1);
}

void TVYXReportEngineSimple::SaveProtokoll(const std::string& name, const std::string& dateiname,
                                           int einsatzNummer) {
    // Expanded first, so a failure in a template or query leaves neither a folder nor a file
    // behind.
    const std::string text = GenerateProtokoll(name, einsatzNummer);
    const std::string path = SlashPath(dateiname);
    const std::string dir = ExtractFileDir(path);
    // A bare file name has no folder part and needs no folder.
    if (!dir.empty() && !DirectoryExists(dir) && !ForceDirectories(dir))
        throw std::runtime_error("Verzeichnis konnte nicht erstellt werden.");
    if (!WriteFileBytes(path, text + "\r\n"))
        RaiseWriteFailure("Datei konnte nicht geschrieben werden: " + path, errno);
}

std::string TVYXReportEngineSimple::ExpandText(const std::string& text, int level) {
    const std::string nummer = std::to_string(iEinsatzNummer);
    // The incident number is filled in beforehand, so this tag needs no entry in PROTOKOLL_TAGS.
    const std::string t = ReplaceAllText(text, "<%EINSATZNUMMER%>", nummer);
    return ReplacePlaceholders(t, [&](const std::string& tag) { return ExpandTag(tag, level + 1); });
}

std::string TVYXReportEngineSimple::ExpandTag(const std::string& tag, int level) {
    if (level > kMaxLevel) throw std::runtime_error("Maximale Rekursionstiefe überschritten!");
    std::string statement, felder;
    {
        // The tag is looked up together with its markers, as "<%...%>". This query ends with the
        // block, before nested tags are expanded; the two strings are all that is kept.
        TQuery q(FDB, "SELECT `TABLE`, FELDER FROM PROTOKOLL_TAGS WHERE TAG = :tag");
        q.ParamByName("tag").SetString(tag);
        q.Open();
        if (q.Eof()) throw std::runtime_error("Tag \"" + tag + "\" nicht gefunden");
        statement = q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
        felder = q.Field(1).IsNull() ? std::string() : q.Field(1).AsString();
    }

    std::vector<std::string> values;
    std::string sql;
    // An entry without "SELECT", an empty one included, is not run as SQL: the row template is
    // filled from the incident's own row instead.
    if (UpperCase(statement).find("SELECT") == std::string::npos) {
        sql = "SELECT * FROM einsaetze WHERE einsatznummer=:vyxtag1";
        values.push_back(std::to_string(iEinsatzNummer));
    } else {
        // The statement's tags are filled in first, each value bound as parameter (values carry
        // incident text and never become SQL text).
        std::vector<TSqlPiece> pieces;
        std::map<std::string, std::string> known;
        size_t pos = 0, start, end;
        while (NextPlaceholder(statement, pos, start, end)) {
            pieces.push_back({false, statement.substr(pos, start - pos)});
            std::string ph = statement.substr(start, end - start);
            auto it = known.find(ph);
            if (it == known.end())
                it = known
                         .emplace(ph, SameText(ph, "<%EINSATZNUMMER%>") ? std::to_string(iEinsatzNummer)
                                                                        : ExpandTag(ph, level + 1))
                         .first;
            pieces.push_back({true, it->second});
            pos = end;
        }
        pieces.push_back({false, statement.substr(pos)});
        // The filter runs after binding, so a "where" in a tag's value can't be mistaken for one
        // of the statement.
        sql = PatientenFilter(BindPieces(pieces, values));
    }

    TQuery q(FDB, sql);
    for (size_t i = 0; i < values.size(); ++i)
        if (TParam* p = q.FindParam("vyxtag" + std::to_string(i + 1))) p->SetString(values[i]);
    q.Open();
    if (q.Eof()) return "--keine Daten vorhanden--";
    // A single row gets no line break, so the value can stand inside a sentence or a nested
    // statement. With several rows each one ends with a line break, the last included.
    if (q.RecordCount() == 1) return FillRow(felder, q);
    std::string out;
    for (; !q.Eof(); q.Next()) out += FillRow(felder, q) + "\r\n";
    return out;
}

} // namespace vyx
