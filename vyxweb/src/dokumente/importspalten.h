#pragma once
// The columns of an import's target table, read once per import: which names the table has (compared
// without regard to case), their types, and texts cut to their column.

#include <map>
#include <string>
#include <string_view>

#include "common/db.h"

namespace vyx {

class TImportColumns {
public:
    TImportColumns(TDBConnection& conn, const std::string& table);
    const std::string& Table() const { return FTable; }
    // The column of that name, or none.
    const TFieldDef* Find(std::string_view name) const;
    // The text cut to the column's characters; a cut is logged at level 4.
    std::string Cut(std::string_view column, std::string text) const;

private:
    std::string FTable;
    std::map<std::string, TFieldDef> FColumns; // lower-case name
};

// The text cut to `maxChars` characters (0: no limit); a cut is logged at level 4 naming the column.
std::string CutImportText(std::string text, size_t maxChars, std::string_view table, std::string_view column);

} // namespace vyx
