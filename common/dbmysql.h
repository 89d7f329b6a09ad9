#pragma once
// What the pool, the query layer and the field conversions share on MariaDB Connector/C. Only the
// database layer's own sources include this header.

#include <mysql.h>
#include <string>
#include <vector>

#include "common/dbfields.h"

namespace vyx::dbmysql {

// The server ended the connection (also by KILL, or under TLS): it is of no further use.
bool IsConnectionLost(unsigned code);
// The client library's per-thread state, set up once on each thread that uses it.
void EnsureThreadInit();

TDateTime FromMysqlTime(const MYSQL_TIME& t);
TFieldDef MakeDef(const MYSQL_FIELD& f);
// Text protocol value -> TValue by field type.
TValue ParseTextCell(const char* data, unsigned long len, TFieldType t);

struct TBindBuffer {
    std::vector<MYSQL_BIND> Binds;
    std::vector<std::string> Strings;
    std::vector<long long> Ints;
    std::vector<double> Floats;
    std::vector<MYSQL_TIME> Times;
    std::vector<my_bool> Nulls;
    std::vector<unsigned long> Lengths;
};

void BindParams(TBindBuffer& b, const std::vector<const TValue*>& values,
                const std::vector<TFieldType>& types);

} // namespace vyx::dbmysql
