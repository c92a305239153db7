#include "db/DBUnits.h"

#include "db/DBLockUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLogs.h"
#include "db/DBTypes.h"
#include "db/FBLSimple.h"
#include "db/FBLibrary.h"
#include "db/ODBCUnit.h"
#include "db/PQUnit.h"
#include "db/StructureUnit.h"
#include "db/mysql41.h"
#include "db/mysqldb.h"
#include "db/odbcdb.h"
#include "db/postgredb.h"
#include "db/sqlite3.h"
#include "db/sqlitedb.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // Shared records: checks the settings layout, sets the defaults and serves
    // the settings to the runtime core.
    {"StructureUnit", InitializeStructureUnit, FinalizeStructureUnit},
    // Database access: the password-wrapping key, the SQLite client library
    // and the SQLite base folder.
    {"DBTypes", InitializeDBTypes, FinalizeDBTypes},
    {"sqlite3", InitializeSQLite3, FinalizeSQLite3},
    {"sqlitedb", InitializeSqliteDB, FinalizeSqliteDB},
    // The PostgreSQL client library and its driver's settings.
    {"PQUnit", InitializePQUnit, FinalizePQUnit},
    {"postgredb", InitializePostgreDB, FinalizePostgreDB},
    // The MySQL client library and its driver's settings.
    {"mysql41", InitializeMySQL41, FinalizeMySQL41},
    {"mysqldb", InitializeMySQLDB, FinalizeMySQLDB},
    // The Firebird client library and its driver.
    {"FBLibrary", InitializeFBLibrary, FinalizeFBLibrary},
    {"FBLSimple", InitializeFBLSimple, FinalizeFBLSimple},
    // The ODBC driver manager and its driver.
    {"ODBCUnit", InitializeODBCUnit, FinalizeODBCUnit},
    {"odbcdb", InitializeODBCDB, FinalizeODBCDB},
    // The accounts database lock's guard.
    {"DBLockUnit", InitializeDBLockUnit, FinalizeDBLockUnit},
    // The accounts database layer's query pool; its finalisation closes the
    // pool and frees the accounts lock.
    {"DBMainUnit", InitializeDBMainUnit, FinalizeDBMainUnit},
    // The database copy of log lines, handed to the log writer's hook.
    {"DBMainUnitLogs", InitializeDBMainUnitLogs, FinalizeDBMainUnitLogs},
};

}  // namespace

TUnitList DBUnits() { return kUnits; }

}  // namespace gs
