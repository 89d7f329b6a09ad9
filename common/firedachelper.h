#pragma once
// Query helpers on a connection or an open query of the caller: open, and read fields with defaults.

#include <memory>
#include <string>
#include <string_view>

#include "common/db.h"

namespace vyx {

// A new query on the connection, opened and on its first record.
std::unique_ptr<TQuery> OpenQuery(TDBConnection& conn, std::string_view sql);
void ExecSQLOnConnection(TDBConnection& conn, std::string_view sql);

bool FieldIsNull(TQuery& q, std::string_view field);
std::string FieldAsStringDef(TQuery& q, std::string_view field, std::string_view def);
int32_t FieldAsIntegerDef(TQuery& q, std::string_view field, int32_t def);
std::string FieldAsFormattedInt(TQuery& q, std::string_view field, std::string_view format,
                                std::string_view def);
std::string FieldAsFormattedDate(TQuery& q, std::string_view field, std::string_view format,
                                 std::string_view def);
bool FieldAsBoolDef(TQuery& q, std::string_view field, bool def);
std::string FieldAsBoolText(TQuery& q, std::string_view field, std::string_view trueText,
                            std::string_view falseText, bool def);

} // namespace vyx
