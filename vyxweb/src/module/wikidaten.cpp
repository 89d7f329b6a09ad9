// Wiki data: the lookup of one value, the master-data embeds and the includes of other pages.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/db.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/pages/sqltags.h"
#include "core/regex.h"
#include "core/sqlcore.h"
#include "dokumente/reportvorlage.h"
#include "module/wikimarkup.h"

namespace vyx {

namespace {

std::mutex LookupLock;
std::shared_ptr<const TSQLFieldLookup> Lookup;

std::shared_ptr<const TSQLFieldLookup> CurrentLookup() {
    std::lock_guard<std::mutex> l(LookupLock);
    return Lookup;
}

// The lines of a text as a string list reads them: CR LF, LF or CR end a line; a last line end adds none.
std::vector<std::string> TextLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// A page may include others that include others, and embedded rows may hold further embeds: the
// expanded text stays within the size of a stored page (MEDIUMTEXT), so that a page including itself
// twice, or master data embedding lists in lists, cannot grow without end.
constexpr size_t kMaxExpandedText = 16777215;

const char* const kIncludeSql = "SELECT WIKI FROM wiki_eintraege  WHERE LOWER(KATEGORIE) LIKE :param1 AND "
                                "LOWER(BEZEICHNUNG) LIKE :param2 LIMIT 1";

// A value of master data as text for the markup rules that follow: "|", "[", "]" and "\\" (cells,
// rows, links, buttons, line breaks) and every run of two or more of "-", "=", "*", "_", "#", "/", "^",
// "{", "}" (tables, titles, bold, underline, paragraphs, italics, files) become numeric character
// references, which the browser shows as the characters. The "//" of "scheme://" stays, so a value can
// still be an external address.
std::string MarkupText(std::string_view escaped) {
    static constexpr std::string_view kImmer = "|[]\\", kDoppelt = "-=*_#/^{}";
    auto referenz = [](char c) {
        return "&#" + std::to_string(static_cast<int>(static_cast<unsigned char>(c))) + ";";
    };
    std::string r;
    r.reserve(escaped.size() + 16);
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (kImmer.find(c) != std::string_view::npos) {
            r += referenz(c);
            continue;
        }
        const bool doppelt =
            kDoppelt.find(c) != std::string_view::npos &&
            ((i + 1 < escaped.size() && escaped[i + 1] == c) || (i > 0 && escaped[i - 1] == c));
        if (doppelt && c == '/' && i > 0 && escaped[i - 1] == ':' && i + 1 < escaped.size() &&
            escaped[i + 1] == '/') {
            r += "//";
            ++i;
            continue;
        }
        if (doppelt)
            r += referenz(c);
        else
            r += c;
    }
    return r;
}

// One row of an embed: the row template with every "%COLUMN%" (case ignored) replaced by the column's
// value, escaped, its carriage returns as "<br>". A value is put in as it is and never read as template
// or as markup.
std::string FillEmbedRow(std::string_view rowTemplate, TQuery& q,
                         const std::unordered_map<std::string, size_t>& columns) {
    std::string out;
    out.reserve(rowTemplate.size() + 64);
    size_t i = 0;
    while (i < rowTemplate.size()) {
        char c = rowTemplate[i];
        if (c == '%') {
            size_t close = rowTemplate.find('%', i + 1);
            if (close != std::string_view::npos) {
                auto it = columns.find(UpperCase(rowTemplate.substr(i + 1, close - i - 1)));
                if (it != columns.end()) {
                    TField& f = q.Field(it->second);
                    out += ReplaceAll(MarkupText(HTMLEscapeFieldValue(f.AsString(), f.FieldName(), false)),
                                      "\r", "<br>");
                    i = close + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

const std::vector<TWikiEmbed>& WikiEmbeds() {
    static const char* const contact =
        "-|[[/html/kontakte/kontakt?id=%ID%|%NAME%]]<br><i>%FUNKTION%</i>||%ADRESSE%||%TELEFON_1%<br>"
        "%TELEFON_2%<br>%TELEFON_MOBIL%||%FAX%<br><a href=\"mailto:%EMAIL%\">%EMAIL%</a>||%BEMERKUNG%|-";
    static const char* const object =
        "-|[[/html/objekte/objekt?id=%ID%|%OBJEKT%]]<br><i>%OBJEKTTYP%</i>||%STRASSE% "
        "%HAUSNUMMER%<br>%ORT% - %ORTSTEIL%||%HINWEIS%|-";
    static const char* const unit = "-|%RUFNAME%||%TYP%||%STANDORT%||%WACHE%||%ZUSATZ%|-";
    static const char* const equipment =
        "-|%BEZEICHNUNG%||%ANZAHL% %EINHEIT%||%STANDORT%%RUFNAME%||%BEMERKUNGEN%|-";
    static const std::vector<TWikiEmbed> embeds{
        {"kontakt", "KONTAKTE", "NAME", contact},
        {"kontakte", "KONTAKTE", "FUNKTION", contact},
        {"objekte", "OBJEKTE", "OBJEKTTYP", object},
        {"objekt", "OBJEKTE", "OBJEKT", object},
        {"einsatzmittel", "EINSATZMITTEL", "TYP", unit},
        {"ausruestung", "AUSRUESTUNG", "KATEGORIE", equipment},
    };
    return embeds;
}

void SetSQLFieldLookup(TSQLFieldLookup lookup) {
    std::lock_guard<std::mutex> l(LookupLock);
    Lookup = lookup ? std::make_shared<const TSQLFieldLookup>(std::move(lookup)) : nullptr;
}

std::string GetSQLFieldByParams(const std::string& sql, const std::string& paramLines) {
    if (auto lookup = CurrentLookup()) return (*lookup)(sql, paramLines);
    std::string result;
    try {
        const std::vector<std::string> lines = TextLines(paramLines);
        auto conn = GetDBConnection();
        TQuery q(*conn, sql);
        for (size_t i = 0; i < lines.size(); ++i)
            q.ParamByName("param" + std::to_string(i + 1)).SetString(lines[i]);
        q.Open();
        if (!q.Eof() && q.FieldCount() > 0) result = q.Field(0).AsString();
    } catch (const std::exception& e) {
        TryWriteLog("Fehler bei Get-SQL Field by Params. \"" + sql + ": " + e.what(), 3);
        result.clear();
    }
    return result;
}

std::string ConvertDB(std::string_view text, std::string_view tag, std::string_view table,
                      std::string_view searchColumn, std::string_view defaultTemplate,
                      TDBConnection& connection) {
    std::string current(text);
    try {
        const std::string t(tag);
        const TRegex& re = CachedRegex("{" + t + "}([^\\{\\|]*)\\|?(.*){\\/" + t + "}", roIgnoreCase);
        const std::string original = current;
        const std::vector<TRegexMatch> matches = re.Matches(original);
        if (matches.empty()) return current;
        // The table and its search column come from the embed table, never from the page.
        TQuery q(connection, "SELECT * FROM " + std::string(table) + " WHERE LOWER(" +
                                 std::string(searchColumn) + ") LIKE :VALUE LIMIT 350");
        size_t counter = 0;
        for (const auto& m : matches) {
            ++counter;
            std::string_view rowTemplate = m.Group(original, 2);
            if (rowTemplate.empty()) rowTemplate = defaultTemplate;
            q.Close();
            q.ParamByName("VALUE").SetString(Utf8LowerCase(m.Group(original, 1)));
            q.Open();
            std::unordered_map<std::string, size_t> columns;
            for (size_t c = 0; c < q.FieldCount(); ++c) columns.emplace(UpperCase(q.Field(c).FieldName()), c);
            std::string rows;
            bool tooLarge = false;
            for (; !q.Eof() && !tooLarge; q.Next()) {
                rows += FillEmbedRow(rowTemplate, q, columns);
                tooLarge = current.size() + rows.size() > kMaxExpandedText;
            }
            auto first = re.Match(current);
            if (!first) break;
            if (tooLarge || current.size() - first->Len + rows.size() > kMaxExpandedText) {
                TryWriteLog("Einbettung von Stammdaten abgebrochen: der Text würde größer als 16 MB", 3);
                break;
            }
            current.replace(first->Pos, first->Len, rows);
            if (counter > 5000) break;
        }
    } catch (const std::exception& e) {
        return std::string("Fehler bei Convert-DB: ") + e.what();
    }
    return current;
}

std::string ExpandWikiIncludes(std::string_view text) {
    std::string current(text);
    try {
        int passes = 0;
        while (PosText("{eintrag}", current) != std::string::npos &&
               current.find("{/eintrag}") != std::string::npos) {
            ++passes;
            const std::string block = ExtractBlock(current, "{eintrag}", "{/eintrag}");
            const std::string inner = Utf8LowerCase(TextBetween(block, "{eintrag}", "{/eintrag}"));
            const size_t colon = inner.find(':');
            const std::string category = colon == std::string::npos ? std::string() : inner.substr(0, colon);
            const std::string page = colon == std::string::npos ? inner : inner.substr(colon + 1);
            const std::string content = GetSQLFieldByParams(kIncludeSql, category + "\n" + page);
            if (!block.empty() && content.size() > block.size()) {
                size_t count = 0;
                for (size_t p = PosText(block, current); p != std::string::npos;
                     p = PosText(block, current, p + block.size()))
                    ++count;
                if (current.size() + count * (content.size() - block.size()) > kMaxExpandedText) {
                    TryWriteLog("Einbindung von Wiki-Seiten abgebrochen: der Text würde größer als 16 MB", 3);
                    break;
                }
            }
            current = ReplaceAllText(current, block, content);
            if (passes > 75) break;
        }
    } catch (const std::exception& e) {
        return std::string("Fehler beim Übernehmen der Wiki-Seite ") + e.what();
    }
    return current;
}

} // namespace vyx
