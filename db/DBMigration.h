// Unit DBMigration: copies a set of tables with their rows from one database
// to another (the kinds may differ): drops the target tables, creates them
// anew, copies every row, then creates the indexes, writing a time-stamped
// progress log and, when asked, a status record another thread can watch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/DBTypes.h"

namespace gs {

// Per table, in the order of the table list: True lets a failed INSERT pass
// without failing the table.
using TIgnoreInsertErrorFlags = std::vector<bool>;

// False (nothing done, nothing logged) when source and target are the same
// database, by their texts or, once both are connected, by what the servers
// answer; otherwise False when any table failed.
bool MigrateDBTables(const std::string& source, const std::string& target, const std::vector<std::string>& tables,
                     const std::vector<std::string>& indexes, const std::string& logFile, const std::string& basePath,
                     bool repair, TDBMigrationStatus* status = nullptr,
                     const TIgnoreInsertErrorFlags* ignoreInsertErrors = nullptr);
bool MigrateTable(const std::string& source, const std::string& target, const std::string& createSQL,
                  const std::string& table, int32_t& rowsInserted, const std::string& logFile,
                  const std::string& basePath, bool repair, TDBMigrationStatus* status, bool dropFirst,
                  bool ignoreInsertErrors);
bool MigrationDropTable(const std::string& target, const std::string& table, const std::string& basePath,
                        const std::string& logFile, bool quiet);
// The table of a CREATE TABLE statement: its third blank-separated word.
std::string MigrationTableName(const std::string& createSQL);
void MigrationLog(const std::string& logFile, const std::string& message);
// True when two connection texts reach one database: the same kind, host,
// port and name (for SQLite, the same file).
bool SameDatabase(const std::string& a, const std::string& b, const std::string& basePath);

}  // namespace gs
