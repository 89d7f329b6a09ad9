/*
 * Reads a table's column definitions through a query that selects no rows, then uses them to look
 * up columns and to shorten import texts to what a column can hold.
 */
#include "dokumente/importspalten.h"

#include "common/textutil.h"
#include "core/logging.h"

namespace vyx {

TImportColumns::TImportColumns(TDBConnection& conn, const std::string& table) : FTable(table) {
    // The table name is one of ours, never a document's.
    TQuery q(conn, "SELECT * FROM " + QuoteIdentifier(table) + " WHERE 1 = 0");
    q.Open();
    for (const auto& def : q.FieldDefs()) FColumns.emplace(LowerCase(def.Name), def);
}

const TFieldDef* TImportColumns::Find(std::string_view name) const {
    auto it = FColumns.find(LowerCase(name));
    return it == FColumns.end() ? nullptr : &it->second;
}

std::string TImportColumns::Cut(std::string_view column, std::string text) const {
    const TFieldDef* def = Find(column);
    // Unknown columns, non-text columns and memos pass through uncut.
    if (!def || !IsTextType(def->DataType) || def->DataType == TFieldType::ftMemo) return text;
    return CutImportText(std::move(text), def->Size, FTable, def->Name);
}

std::string CutImportText(std::string text, size_t maxChars, std::string_view table,
                          std::string_view column) {
    // UTF-8 never has fewer bytes than characters, so a short byte size settles it without
    // counting. "Süd" has 4 bytes but 3 characters and stays whole at a limit of 3.
    if (maxChars == 0 || text.size() <= maxChars || Utf8Length(text) <= maxChars) return text;
    TryWriteLog("Import: Text für " + std::string(table) + "." + std::string(column) + " auf " +
                    std::to_string(maxChars) + " Zeichen gekürzt",
                4);
    return Utf8Copy(text, maxChars);
}

} // namespace vyx
