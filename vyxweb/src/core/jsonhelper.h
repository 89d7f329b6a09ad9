#pragma once
// Hand-built JSON pairs, rows as JSON, reading values by path, the change notice, text splitting.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/db.h"
#include "common/sysformat.h"

namespace vyx {

std::string JSONEscape(std::string_view text);
// A JSON string literal in which every character below 32 and above 127 is a "\u" escape.
std::string JSONQuoteAscii(std::string_view text);
// The same appended to `out`.
void AppendJSONQuoteAscii(std::string& out, std::string_view text);
std::string JSONUnescape(std::string_view text);
// A JSON text that a browser cannot read as markup: "<", ">" and "&" (which JSON allows only inside
// strings) become \u003c, \u003e and \u0026; the value stays the same.
std::string HTMLSafeJSON(std::string_view json);

std::string JSONPairString(std::string_view key, std::string_view value);
std::string JSONPairInteger(std::string_view key, int64_t value);
std::string JSONPairFloat(std::string_view key, double value);
std::string JSONPairUnixTime(std::string_view key, TDateTime value);

std::string ChangeNotificationJSON(std::string_view typ, std::string_view art, std::string_view value,
                                   std::string_view benutzer, std::string_view status);
std::string EinsatzmittelPositionJSON(TDBConnection& conn, std::string_view rufname);

// One JSON object text for the current row; NULL fields left out; all NULL gives "".
std::string QueryRowToJSON(TQuery& q);
nlohmann::json QueryRowToJSONObject(TQuery& q);
void SetParamFromJSON(TParam& param, const nlohmann::json& obj, std::string_view member, TFieldType dataType);
using TStringDict = std::map<std::string, std::string>;
// Raises on a parse error or a member twice in one object.
std::vector<TStringDict> JSONArrayToDictList(std::string_view jsonText, TQuery& q);

std::string GetJSONValue(std::string_view json, std::string_view path);
int32_t GetJSONInteger(std::string_view json, std::string_view path);
double GetJSONFloat(std::string_view json, std::string_view path);
TDateTime GetJSONUnixTime(std::string_view json, std::string_view path);
int GetJSONArrayCount(std::string_view json, std::string_view path);
std::string FindJSONPath(std::string_view json, std::string_view path);

// The member of an object that is present and not null; nullptr otherwise (also for a value that is no
// object).
const nlohmann::json* JSONMember(const nlohmann::json& object, std::string_view name);
std::string FindJSONText(const nlohmann::json* value, std::string_view path);
int64_t FindJSONInteger(const nlohmann::json* value, std::string_view path);

// False when the text nests arrays and objects deeper than 512 levels (strings skipped).
bool NestingWithinLimit(std::string_view text);
// Parses outside JSON; a discarded value for text that does not parse or nests deeper than 512.
nlohmann::json ParseJSONGuarded(std::string_view text);

std::string FormatDbDateTime(TDateTime dt);

// Parses outside JSON keeping the members' order; false for text that does not parse or nests deeper
// than 512 levels.
bool TryParseJSONOrdered(std::string_view text, nlohmann::ordered_json& out);
std::vector<std::string> SplitToList(std::string_view text, char delimiter);

} // namespace vyx
