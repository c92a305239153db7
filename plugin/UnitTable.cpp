#include "plugin/UnitTable.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "mime/MimeUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "Components/Lib/ThreadTools.h"
#include "crypto/Hash.h"
#include "db/DBTypes.h"
#include "db/PQUnit.h"
#include "db/mysql41.h"
#include "db/mysqldb.h"
#include "db/postgredb.h"
#include "db/sqlite3.h"
#include "db/sqlitedb.h"

namespace gs {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
constexpr TUnitEntry kUnits[] = {
    {"ErrorLogUnit", InitializeErrorLogUnit, FinalizeErrorLogUnit},
    {"RegEx", InitializeRegEx, FinalizeRegEx},
    {"StringUnit", InitializeStringUnit, FinalizeStringUnit},
    // Threads: the main thread's queue of synchronised calls.
    {"ThreadTools", InitializeThreadTools, FinalizeThreadTools},
    // Files and time.
    {"FileUnit", InitializeFileUnit, FinalizeFileUnit},
    // The hash classes, registered as the foundation's hash factory.
    {"Hash", InitializeHashUnit, FinalizeHashUnit},
    // Mail-format helpers used by the foundation (URL extraction, zone bias).
    {"MimeUnit", InitializeMimeUnit, FinalizeMimeUnit},
    // Charset conversion: its two log-once holders.
    {"iconvunit", InitializeIconvUnit, FinalizeIconvUnit},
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
};

size_t gInitialized = 0;

}  // namespace

const TUnitEntry* UnitTable(size_t& count) {
  count = sizeof(kUnits) / sizeof(kUnits[0]);
  return kUnits;
}

void InitializeUnits(TUnitObserver observer) {
  if (gInitialized != 0) return;
  for (const TUnitEntry& unit : kUnits) {
    if (observer) observer(unit.Name, true);
    unit.Initialize();
    ++gInitialized;
  }
}

void FinalizeUnits(TUnitObserver observer) {
  while (gInitialized > 0) {
    const TUnitEntry& unit = kUnits[--gInitialized];
    if (observer) observer(unit.Name, false);
    unit.Finalize();
  }
}

size_t InitializedUnitCount() { return gInitialized; }

}  // namespace gs
