#pragma once
// The report template language: SQL blocks with a row template ("{sql}SELECT ...|row{/sql}"), inner
// blocks per row ("{innersql}"), condition blocks ("{if}"), no-break blocks ("{nobr}"), request
// placeholders "{$name}" inside SQL (bound as parameters), session placeholders "{#key}" and field
// placeholders "%COLUMN%". Shared by the report route, the collection points and the wiki.
//
// Values never become SQL text: request values, session values and the outer row's fields in an inner
// block's SQL are bound parameters. Statements run in a read-only transaction (templates read, never
// write).

#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

class TSession;

// From the first start marker (case ignored; the whole text when it is missing) through the end of the
// first following end marker (case ignored); without end marker the first length(end) - 1 characters.
std::string ExtractBlock(std::string_view text, std::string_view startMarker, std::string_view endMarker);
// The text between the first start marker and the first following end marker, case respected; empty
// when the end marker is missing (a missing start marker reads from character length(start) - 1 on).
std::string TextBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker);
// A database value for the HTML of a report: "&", "<", ">", double quote and "'" as references; with
// line breaks every LF as "<br>" (then "<br><br>" as one); block markers removed.
std::string EscapeReportValue(std::string_view value, bool lineBreaks);

// Values of placeholders beyond the request: the session ("{$#key}", written by
// BindReportSessionPlaceholders) and the outer row of an inner block ("{$%n}").
struct TReportBindings {
    const TRequestInfo* Request = nullptr;
    const TSession* Session = nullptr;
    std::vector<std::string> OuterFields;
    // The value of placeholder `name` as the rules above find it (empty when absent).
    std::string Value(const std::string& name) const;
};

// Puts one block's SQL into the query with its placeholders bound (at most 202 of them) and opens it;
// a text that does not begin with "select" opens the fallback row (one column "Fehler").
void OpenReportQuery(TQuery& query, const std::string& sql, const TReportBindings& bindings);
void OpenReportQuery(TQuery& query, const std::string& sql, const TRequestInfo& request,
                     const TSession* session);

// "<%EINSATZNUMMER%>" (any case) as "{$EINSATZNUMMER}".
std::string RewriteEinsatznummerTag(std::string_view text);
// Session placeholders inside the SQL of blocks become bound placeholders "{$#key}"; all others get the
// session's value (sanitised as pages do, so that no value opens a block).
std::string ReplaceReportSessionPlaceholders(const std::string& text, const TSession* session);

// Expands every SQL block; the caller owns the connection. Raises "Fehler in der Report-Syntax!" when
// the blocks stop changing or after 5000 passes.
std::string ExpandReportSqlBlocks(const std::string& templateText, TDBConnection& connection,
                                  const TRequestInfo& request, const TSession* session);
std::string ExpandReportIfBlocks(const std::string& text);
// No-break blocks lose every "<br>"; then every "###" is removed.
std::string ExpandReportNobrBlocks(const std::string& text);

// The whole expansion in the report route's order: the EINSATZNUMMER rewrite, session placeholders,
// SQL blocks, condition blocks, no-break blocks.
std::string ExpandReportTemplate(const std::string& templateText, TDBConnection& connection,
                                 const TRequestInfo& request, const TSession* session);

} // namespace vyx
