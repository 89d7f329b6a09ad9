#pragma once
// The wiki markup: page source to HTML (a fixed list of rules, each on the output of the ones before),
// the master-data embeds that are its first rule, and the includes of other pages expanded before it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TDBConnection;

// The HTML of a page source; `escapedAddress` is "category:page" after HTMLEscapeFieldValue.
std::string FormatWikiPage(std::string_view source, std::string_view escapedAddress);
// The page text with the includes of other pages expanded.
std::string ExpandWikiIncludes(std::string_view text);

// The tag rule: each match of the pattern (case ignored) in turn becomes prefix + group 1 + suffix, put
// in place of the first remaining match; at most 2001 replacements.
std::string Converttag(std::string_view text, std::string_view pattern, std::string_view prefix,
                       std::string_view suffix);
// Links "[[target|text]]", buttons "[[^target|text]]" and folder buttons "[(target|text--)]".
void ConvertLinks(std::string& text);
// Tables between "---" and "---": rows "-|" cell "||" cell "|-", head rows "^|" head "^^" head "|^".
void ConvertTables(std::string& text);
// Images and files "{{category:file}}", "{{category:file|options}}".
void ConvertFiles(std::string& text);
// True when the trimmed text begins with "http://", "https://" or "mailto:" (case ignored).
bool IsExternalLink(std::string_view text);

// The first column of the first row of the statement as text, with line 1 of `paramLines` bound to
// "param1", line 2 to "param2" and so on; empty without a row. A failure is logged and gives "".
std::string GetSQLFieldByParams(const std::string& sql, const std::string& paramLines);
// Replaces the database behind GetSQLFieldByParams (tests of the rules); an empty function restores it.
using TSQLFieldLookup = std::function<std::string(const std::string& sql, const std::string& paramLines)>;
void SetSQLFieldLookup(TSQLFieldLookup lookup);

// One kind of embed: its tag, the table and search column it reads, and its default row template.
struct TWikiEmbed {
    const char* Tag;
    const char* Table;
    const char* SearchColumn;
    const char* RowTemplate;
};
// The embeds in the order the markup applies them.
const std::vector<TWikiEmbed>& WikiEmbeds();

// The embeds "{tag}search value|row template{/tag}" of one tag: the rows of `table` whose lower-cased
// `searchColumn` is LIKE the lower-cased search value, each through the row template (or the default).
std::string ConvertDB(std::string_view text, std::string_view tag, std::string_view table,
                      std::string_view searchColumn, std::string_view defaultTemplate,
                      TDBConnection& connection);

} // namespace vyx
