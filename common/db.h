#pragma once
// Database layer on MariaDB Connector/C: a connection pool, connections, and queries with ":NAME"
// parameters executed as prepared statements. Results are read whole into memory at Open.
// DDL and SHOW go through the text protocol. Values never become SQL text.
//   dbpool.h   connections and the pool
//   dbquery.h  queries, transactions, statement parsing
//   dbfields.h column types, values, parameters, fields and their conversions
//   dbretry.h  write transactions retried when they lose a lock race

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dbfields.h"
#include "common/dbpool.h"
#include "common/dbquery.h"
#include "common/dbretry.h"
#include "common/sysformat.h"
