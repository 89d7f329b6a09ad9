#pragma once
// The master-data export: the shared tables and columns of stammdatensync.ini, /api/getstammdaten and
// the compact CSV of one table.

#include <string>
#include <utility>
#include <vector>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

// Lower-cased table name and its "Felder", in file order.
const std::vector<std::pair<std::string, std::string>>& StammdatenFelder();
// Reads stammdatensync.ini; without the file switches [API] StammDatenSync off.
void LoadStammdatenFelder();
void ClearStammdatenFelder();

// Columns that never leave the server, whatever Felder says.
bool IsSecretColumn(const std::string& table, const std::string& column);

void getStammdaten(TRequestInfo& request, TResponseInfo& response);
// The table as one line: the header (the shared columns), then one record per row, records joined by
// ";", values by ","; CR, LF, ";" and "," inside values as "#13", "#10", "#59", "#44". Table and columns
// are checked against the schema first.
std::string ExportStammdaten2CSV(TDBConnection& conn, const std::string& table, const std::string& Felder);

} // namespace vyx
