#pragma once
// SQL tags: <SQL query="..." params="...">row template</SQL> repeated once per result row with the
// row's field values (HTML-escaped) put in for %FIELD%; nested tags are written innerSQL. The same
// expansion serves "PRESQL" at preprocessing.
//
// Values that come from the request, the session or an outer row never become SQL text: in the
// attributes of a SQL tag they stand as markers (TSqlTagValues), and the statement binds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db.h"

namespace vyx {

class TSqlTagValues {
public:
    // Keeps the text as it would have been put into the attribute; returns the marker that stands
    // for it.
    std::string Add(const std::string& splicedText);
    // The value behind the marker at `pos` (with its length); false when there is no valid marker.
    bool MarkerAt(std::string_view text, size_t pos, size_t& length, std::string& value) const;
    // The text with every marker replaced by its value.
    std::string Resolve(std::string_view text) const;
    static bool HasMarker(std::string_view text);
    // A marker that carries its value itself, so that it can be stored in a preprocessed page: the
    // value of a PRESQL row in the attributes of a request-time SQL tag.
    static std::string StoredMarker(std::string_view value);
    size_t Count() const { return FValues.size(); }

private:
    std::vector<std::string> FValues; // decoded as the attribute parser decodes attribute values
};

// Expands every tag of that name in the text on the connection (the caller owns the connection).
void ExpandSqlTags(std::string& text, TDBConnection& conn, std::string_view tagName,
                   TSqlTagValues* values = nullptr);
// The PRESQL tags of a template. A row value that lands in an attribute of a SQL tag (which the request
// expands later) is written there as a stored marker, which the request binds as a parameter; elsewhere
// it is the escaped text.
void ExpandPresqlTags(std::string& text, TDBConnection& conn);
// Binds the parameters of a params attribute ("name=value;name=value") to the query.
void BindParamsFromText(std::string_view paramsText, TQuery& q, const TSqlTagValues* values = nullptr);
// A parameter value as a 32-bit integer; a value with a leading "0" and more than one digit ("01234")
// is none and binds as text.
std::optional<int32_t> ParamInteger(std::string_view value);
// A column whose name starts with "NOBR" keeps its line breaks as they are stored (a multi-line field).
bool IsNoBreakField(std::string_view fieldName);
std::string HTMLEscapeFieldValue(std::string_view value, std::string_view fieldName, bool lineBreaks);

// The statement text of a query attribute with every marker turned into a parameter of its own; the
// values to bind are appended to `binds`. A marker inside a quoted literal makes the literal a CONCAT.
std::string BindMarkersInSQL(std::string_view sql, const TSqlTagValues& values,
                             std::vector<std::pair<std::string, TValue>>& binds);

// Offsets and lengths of the attribute texts of the tags of that name (with `inner` prefixes when
// `nestedOnly` is false also the plain name) and of all their nested tags, in text order.
std::vector<std::pair<size_t, size_t>> SqlTagAttributeRegions(std::string_view text, std::string_view tagName,
                                                              bool nestedOnly);

} // namespace vyx
