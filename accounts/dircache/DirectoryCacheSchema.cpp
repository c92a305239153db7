// The directory cache's tables: creation, upgrades of older layouts, the
// copy to another database, the one-time opening by a process and the roots
// table kept in line with the settings.
#include <algorithm>
#include <mutex>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "db/DBMigration.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

// root_id has no automatic numbering: the code supplies each id itself, fixed ones for the mail
// and archive roots and numbers from NumberNewExternalDirs for the others. This table has to exist
// before DirectoryCache, which references it.
constexpr const char* kCreateRoots =
    "CREATE TABLE DirectoryCacheRoots (root_id INTEGER PRIMARY KEY, root_path %VARCHAR%(510))";
// The root_uniq key allows one row for each search_path within a root, while the same path may
// occur under different roots. %ASCII% is filled in by ForKind on Firebird and InterBase; for
// other kinds it stays in the text and is left to the query's own placeholder processing.
constexpr const char* kCreateCache =
    "CREATE TABLE DirectoryCache (root_id INTEGER NOT NULL REFERENCES DirectoryCacheRoots(root_id),search_path "
    "%VARCHAR%(510) %ASCII%, dirname %VARCHAR%(255),depth INTEGER, ownsize %BIGINT%, owncount %BIGINT%, "
    "childrensize %BIGINT%, childrencount %BIGINT%, flags INTEGER, CONSTRAINT root_uniq UNIQUE(root_id,search_path) )";
constexpr const char* kCreateSchedule =
    "CREATE TABLE DirectoryCacheSchedule (full_path %VARCHAR%(510) %ASCII%, CONSTRAINT full_path_uniq "
    "UNIQUE(full_path))";
// start_timestamp is the primary key, so two journal rows cannot share a start. last_path is also
// what kAddLastPath adds to older layouts, so the two definitions have to agree.
constexpr const char* kCreateJournal =
    "CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path %VARCHAR%(510), "
    "end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount %BIGINT%,totaldirs %BIGINT%,permiles "
    "INTEGER, last_path %VARCHAR%(510))";
constexpr const char* kCreateAccountJournal =
    "CREATE TABLE AccountCacheJournals (change_timestamp INTEGER , %FIELDSEP%domain%FIELDSEP% %VARCHAR%(255),alias "
    "%VARCHAR%(255), operation INTEGER)";
constexpr const char* kIndexTemplate = "CREATE INDEX %s ON %s (%s)";

struct TIndexRow {
  const char* Name;
  const char* Table;
  const char* Column;
};
constexpr TIndexRow kIndexes[] = {
    {"iroot_id", "DirectoryCache", "root_id"},
    {"iichange_timestamp", "AccountCacheJournals", "change_timestamp"},
};
// Position of the AccountCacheJournals row in kIndexes. UpdateDB uses it to build that one index,
// so reordering or inserting rows above it requires changing this number too.
constexpr size_t kAccountJournalIndex = 1;

constexpr const char* kInsertRoot = "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)";
constexpr const char* kSelectRoots = "SELECT * FROM DirectoryCacheRoots";
constexpr const char* kDeleteRootFolders = "DELETE FROM DirectoryCache WHERE root_id=%s;";
constexpr const char* kDeleteRoot = "DELETE FROM DirectoryCacheRoots WHERE root_id=%s";
// DirectoryCache goes before DirectoryCacheRoots because its root_id references the roots table,
// and a server that enforces the reference refuses to drop a table still referred to.
constexpr const char* kDropStatements[] = {
    "DROP TABLE DirectoryCacheSchedule", "DROP TABLE DirectoryCache", "DROP TABLE DirectoryCacheRoots",
    "DROP TABLE DirectoryCacheJournal",  "DROP TABLE AccountCacheJournals",
};

// Versions of the upgrade steps.
constexpr const char* kOldestUpgradable = "10.4.0 (2012-01-06)";
// A step applies to databases whose stored version is below its constant. A new step needs a
// constant of its own, a probe or a repeatable statement in UpdateDB, and the same change in the
// CREATE statements, since new databases do not pass through the steps.
constexpr const char* kFlagsVersion = "10.4.0 (2012-03-04)";
constexpr const char* kAccountJournalVersion = "10.4.0 (2012-03-20)";
constexpr const char* kAccountJournalRCVersion = "10.4.0 RC7";
constexpr const char* kLastPathVersion = "10.4.4 (2012-08-15)";
// Together with kLastPathBranchVersion this bounds a range of 10.5.0 versions that sort above
// kLastPathVersion but still lack last_path.
constexpr const char* kLastPathBranchStart = "10.5.0 (2012-01-01)";
constexpr const char* kLastPathBranchVersion = "10.5.0 (2012-06-16)";
constexpr const char* kWideColumnsVersion = "11.0.0 (2013-07-26)";
constexpr const char* kAddFlags = "ALTER TABLE DirectoryCache ADD flags INTEGER;";
constexpr const char* kAddLastPath = "ALTER TABLE DirectoryCacheJournal ADD last_path %VARCHAR%(510);";
// The condition 1=0 matches no row, so the probe costs no reading of data. It still fails when the
// table or the column does not exist, and that failure is the answer UpdateDB wants.
constexpr const char* kProbeFlags = "SELECT flags FROM DirectoryCache WHERE 1=0";
constexpr const char* kProbeAccountJournal = "SELECT change_timestamp FROM AccountCacheJournals WHERE 1=0";
constexpr const char* kProbeLastPath = "SELECT last_path FROM DirectoryCacheJournal WHERE 1=0";

// Firebird's unique keys on the path columns, dropped for the widening. A
// key that is not there (gone in an earlier, failed attempt) is no failure.
constexpr const char* kDropRootKey = "ALTER TABLE DirectoryCache DROP CONSTRAINT root_uniq";
constexpr const char* kDropFullPathKey = "ALTER TABLE DirectoryCacheSchedule DROP CONSTRAINT full_path_uniq";
// The bytes a character of the search path column takes on Firebird.
constexpr const char* kSearchPathCharBytes =
    "SELECT cs.RDB$BYTES_PER_CHARACTER AS bytes FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = "
    "rf.RDB$FIELD_SOURCE JOIN RDB$CHARACTER_SETS cs ON cs.RDB$CHARACTER_SET_ID = f.RDB$CHARACTER_SET_ID WHERE "
    "rf.RDB$RELATION_NAME = 'DIRECTORYCACHE' AND rf.RDB$FIELD_NAME = 'SEARCH_PATH'";
constexpr const char* kKeyColumnsKeptNarrow =
    "Directory cache: the path key columns keep their width (a multi-byte character set would exceed the key size)";

// The statements that widen the path columns to 510 characters, in the
// kind's own syntax; none where the column types do not bind the length.
// keyColumns: the two columns under a unique key too.
std::vector<std::string> WideningStatements(TDBType kind, bool keyColumns) {
  // Only the Firebird and InterBase branch looks at keyColumns; the other kinds widen all five
  // columns in either case. An empty list makes the widening step succeed without doing anything.
  switch (kind) {
    case dbtMSSQL:
      return {"ALTER TABLE DirectoryCache ALTER COLUMN search_path VARCHAR(510) %ASCII%;",
              "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path VARCHAR(510) %ASCII%",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path VARCHAR(510)"};
    case dbtMySQL:
      return {"ALTER TABLE DirectoryCache MODIFY COLUMN search_path VARCHAR(510) %ASCII%;",
              "ALTER TABLE DirectoryCacheSchedule MODIFY COLUMN full_path VARCHAR(510) %ASCII%",
              "ALTER TABLE DirectoryCacheRoots MODIFY COLUMN root_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN full_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN last_path VARCHAR(510)"};
    case dbtInterBase:
    case dbtFireBird: {
      // A column of a unique key keeps its type: the key goes and comes back.
      std::vector<std::string> out;
      // With keyColumns the list has nine statements: drop, widen and add again for each of the
      // two keys, then the three plain columns. Without it only those three remain, and
      // search_path and the schedule's full_path keep both their width and their keys. The order
      // within each group of three matters, as the column can change only while its key is gone.
      if (keyColumns)
        out = {kDropRootKey,
               "ALTER TABLE DirectoryCache ALTER COLUMN search_path TYPE VARCHAR(510)",
               "ALTER TABLE DirectoryCache ADD CONSTRAINT root_uniq UNIQUE(root_id,search_path)",
               kDropFullPathKey,
               "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path TYPE VARCHAR(510)",
               "ALTER TABLE DirectoryCacheSchedule ADD CONSTRAINT full_path_uniq UNIQUE(full_path)"};
      out.insert(out.end(), {"ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path TYPE VARCHAR(510)",
                             "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path TYPE VARCHAR(510)",
                             "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path TYPE VARCHAR(510)"});
      return out;
    }
    case dbtPostgre:
      return {"ALTER TABLE DirectoryCache ALTER COLUMN search_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path TYPE VARCHAR(510)"};
    case dbtOracle:
      // Oracle's own type name is written out here, whereas the CREATE statements leave the choice
      // of type to %VARCHAR%.
      return {"ALTER TABLE DirectoryCache MODIFY search_path VARCHAR2(510) %ASCII%;",
              "ALTER TABLE DirectoryCacheRoots MODIFY root_path VARCHAR2(510)",
              "ALTER TABLE DirectoryCacheSchedule MODIFY full_path VARCHAR2(510) %ASCII%",
              "ALTER TABLE DirectoryCacheJournal MODIFY full_path VARCHAR2(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY last_path VARCHAR2(510)"};
    default: return {};
  }
}

// Firebird: the 7-bit path columns in the ASCII character set. A UTF-8
// default would count four bytes a character, and the unique key on 510 of
// them would exceed the server's index key size.
std::string ForKind(std::string sql, TDBType kind) {
  // In ASCII a 510-character path takes 510 bytes in the key; at four bytes a character it would
  // take 2040. For other kinds the text is returned unchanged.
  if (kind == dbtFireBird || kind == dbtInterBase) ReplaceInPlace(sql, "%ASCII%", "CHARACTER SET ASCII", true, true);
  return sql;
}

std::string IndexStatement(const TIndexRow& row) {
  return FormatAnsi(kIndexTemplate, {row.Name, row.Table, row.Column});
}

// An unpooled query of the connection with the type placeholders expanded.
class TSchemaQuery {
public:
  // An empty connection string gives no query at all. The methods below use FQuery without testing
  // it, so a caller has to check the object with operator bool first, as the functions of
  // TDirectoryCache here do.
  explicit TSchemaQuery(const std::string& connection)
      : FQuery(connection.empty() ? nullptr : TDBQueryCache::GetQueryWithoutCache(InstallPath(), connection)) {
    if (FQuery) FQuery->SQLTypesProcessing = true;
  }
  ~TSchemaQuery() { TDBQueryCache::CloseQueryWithoutCache(FQuery); }
  // The object owns its query and closes it in the destructor. A copy would close the same query a
  // second time.
  TSchemaQuery(const TSchemaQuery&) = delete;
  TSchemaQuery& operator=(const TSchemaQuery&) = delete;

  explicit operator bool() const { return FQuery != nullptr; }
  TDBQuery& operator*() const { return *FQuery; }
  bool Run(const std::string& sql) const {
    // The character set is chosen from the live connection and not by the caller, so the raw
    // kCreate constants can be passed in directly. Text that ForKind has already treated passes
    // through unchanged.
    const TDBType kind = FQuery->Connection ? FQuery->Connection->DBType : dbtDefault;
    return TDBQueryCache::GeneralProcessQuery(ForKind(sql, kind), *FQuery, true);
  }
  // A statement whose failure is no fault: nothing logged.
  bool RunQuietly(const std::string& sql) const {
    // The error text is received here and dropped. The statement does not go through ForKind, so
    // it must not contain %ASCII%; the two key drops it is used for do not.
    std::string err;
    return TDBQueryCache::GeneralProcessQuery(sql, *FQuery, err);
  }
  // Whether a query runs (a probe of a table or column): nothing logged.
  bool Runs(const std::string& sql) const {
    // Opening the query is the test, and its rows are not looked at. Any standard exception counts
    // as a no, so a false result means "could not be read", of which a missing column is just one
    // cause.
    try {
      FQuery->SQL().Clear();
      FQuery->SQL().Add(sql);
      FQuery->Open();
      FQuery->Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

private:
  TDBQuery* FQuery;
};

bool Below(const std::string& version, const char* limit) { return !VersionAtLeast(version, limit, true, false); }

}  // namespace

// ---- schema -------------------------------------------------------------------------------

std::vector<std::string> TDirectoryCache::TableStatements(TDBType kind) {
  std::vector<std::string> out;
  // The order is binding: the roots table comes first because the cache table references it, and
  // CreateTables relies on it being element 0. With dbtDefault the %ASCII% placeholder stays in
  // the text, to be resolved later by TSchemaQuery::Run.
  for (const char* sql : {kCreateRoots, kCreateCache, kCreateSchedule, kCreateJournal, kCreateAccountJournal})
    out.push_back(ForKind(sql, kind));
  return out;
}

std::vector<std::string> TDirectoryCache::IndexStatements() {
  std::vector<std::string> out;
  for (const TIndexRow& row : kIndexes) out.push_back(IndexStatement(row));
  return out;
}

bool TDirectoryCache::CreateTables(const std::string& connection) {
  const TSchemaQuery query(connection);
  if (!query) return false;
  // The roots table is made and filled before the others. Throughout this function the call stands
  // to the left of "&& result", so every statement is attempted even after one has failed, and a
  // single failure still makes the outcome false.
  bool result = query.Run(kCreateRoots);
  result = TDBQueryCache::GeneralProcessQueryWithTemplate(kInsertRoot, {kMailRootId, kMailRootLabel}, *query, true) &&
           result;
  result =
      TDBQueryCache::GeneralProcessQueryWithTemplate(kInsertRoot, {kArchiveRootId, kArchiveRootLabel}, *query, true) &&
      result;
  int32_t maxRootId = kLastReservedRootId;
  // Gives ids to external directories that have none yet. The returned list is not needed here:
  // the table is new, so all entries are inserted below, not just the freshly numbered ones.
  NumberNewExternalDirs(maxRootId);
  TExternalDirArray entries;
  if (TExternalDirectories* external = ExternalDirectories()) {
    // The entries are copied so that the lock on the settings can be released before the slower
    // database statements. Numbering has to come first, or the copy would hold entries with id 0.
    entries = external->GetLockedData();
    external->UnlockData();
  }
  for (const TExternalDirEntry& entry : entries)
    result = TDBQueryCache::GeneralProcessQueryWithTemplate(kInsertRoot, {entry.Id, EncodeDBPath(entry.Path)}, *query,
                                                            true) &&
             result;
  const std::vector<std::string> tables = TableStatements(dbtDefault);
  // Starts at 1 because element 0, the roots table, was created above.
  for (size_t i = 1; i < tables.size(); ++i) result = query.Run(tables[i]) && result;
  for (const std::string& index : IndexStatements()) result = query.Run(index) && result;
  // UpdateDB later takes the presence of this key as the sign that the tables exist, and its value
  // as the layout they have. New tables already have the newest layout, so they start at the
  // current version.
  TDBQueryCache::GeneralDBSetMetaValue(kDirCacheVersionKey, kDirCacheVersion, *query);
  return result;
}

bool TDirectoryCache::DropTables(const std::string& conn) {
  const TSchemaQuery query(conn);
  if (!query) return false;
  bool result = true;
  // A failed drop does not stop the rest. An old layout may lack some of these tables, such as
  // AccountCacheJournals, which came with a later upgrade step.
  for (const char* statement : kDropStatements) result = query.Run(statement) && result;
  return TDBQueryCache::GeneralDBRemoveMetaValue(kDirCacheVersionKey, *query) && result;
}

bool TDirectoryCache::UpdateDB(const std::string& conn) {
  std::string version;
  bool found = false;
  {
    // Closed before any table is made: Firebird refuses changes to tables
    // that another of our connections still has a statement on.
    const TSchemaQuery query(conn);
    if (!query) return false;
    found = TDBQueryCache::GeneralDBGetMetaValue(kDirCacheVersionKey, version, *query);
  }
  // A database without the key is taken as empty.
  if (!found) return CreateTables(conn);
  // Limits the stored text to 255 characters before it is compared.
  if (version.size() > 255) version.resize(255);
  if (Below(version, kOldestUpgradable)) {
    // Too old to upgrade: the cached data goes, the waves count it again.
    DropTables(conn);
    return CreateTables(conn);
  }
  const TSchemaQuery query(conn);
  if (!query) return false;
  // Each step runs when the stored version lacks it and only does what the
  // layout still misses, so a step that failed is safely run again at the
  // next start: the version moves only when all went through.
  bool result = true, changed = false;
  // Here and in the steps below, changed is set even when the probe finds the column already
  // there. The layout is then complete but the stored version is still old, and it has to be moved
  // forward all the same.
  if (Below(version, kFlagsVersion)) {
    changed = true;
    if (!query.Runs(kProbeFlags)) result = query.Run(kAddFlags) && result;
  }
  // Release candidates are compared with a limit written in their own form, "10.4.0 RC7", and
  // dated versions with a dated one.
  if (Below(version, IsRCVersion(version) ? kAccountJournalRCVersion : kAccountJournalVersion)) {
    changed = true;
    if (!query.Runs(kProbeAccountJournal))
      result = query.Run(kCreateAccountJournal) && query.Run(IndexStatement(kIndexes[kAccountJournalIndex])) && result;
  }
  // Two ranges lack last_path: everything below 10.4.4 (2012-08-15), and versions after 10.5.0
  // (2012-01-01) but below 10.5.0 (2012-06-16). For example, 10.5.0 (2012-03-01) fails the first
  // test because 10.5.0 is above 10.4.4, and is caught by the second.
  if (Below(version, kLastPathVersion) ||
      (!VersionAtLeast(kLastPathBranchStart, version, true, false) && Below(version, kLastPathBranchVersion))) {
    changed = true;
    if (!query.Runs(kProbeLastPath)) result = query.Run(kAddLastPath) && result;
  }
  // This step has to follow the one above: its statements alter last_path, which a database older
  // than that step does not have until it has run.
  if (Below(version, kWideColumnsVersion)) {
    changed = true;
    const TDBType kind = (*query).Connection->DBType;
    // On Firebird a key of 510 characters fits only where a character
    // takes one byte; elsewhere the key columns stay as they are.
    bool keyColumns = true;
    if (kind == dbtFireBird || kind == dbtInterBase) {
      // The width is read from the existing column and not assumed, because the table may have
      // been created with the database's default character set. A result of 4, as for UTF-8,
      // leaves the key columns alone; the other path columns are widened anyway.
      keyColumns = TDBQueryCache::GeneralProcessIntegerQuery(kSearchPathCharBytes, *query, "bytes", false, false) <= 1;
      if (!keyColumns) DirectoryCacheLog(kKeyColumnsKeptNarrow, 1);
    }
    for (const std::string& statement : WideningStatements(kind, keyColumns)) {
      // Only the key drops may fail without effect on the result. Adding the key again is an
      // ordinary statement, so if that fails the version stays and the whole step is repeated at
      // the next start.
      if (statement == kDropRootKey || statement == kDropFullPathKey) {
        query.RunQuietly(statement);
      } else {
        result = query.Run(statement) && result;
      }
    }
  }
  // When no step applied, nothing is written and the result is true.
  if (changed && result) result = TDBQueryCache::GeneralDBSetMetaValue(kDirCacheVersionKey, kDirCacheVersion, *query);
  return result;
}

bool TDirectoryCache::MigrateDatabase(const std::string& sourceDSN, const std::string& destinationDSN,
                                      const std::string& logFile, TDBMigrationStatus* status) {
  const std::string source = sourceDSN.substr(0, 255), destination = destinationDSN.substr(0, 255);
  // The destination's kind decides how the tables are declared, because that is where they are
  // created; the source may be of another kind.
  const auto target = static_cast<TDBType>(ConnectionStringDBType(destination));
  const bool result = MigrateDBTables(source, destination, TableStatements(target), IndexStatements(), logFile.substr(0, 255),
                                      InstallPath(), MailServer().Get(TMailServer::DBRepair), status);
  // The version is kept as a meta value outside the cache tables, so copying the tables does not
  // bring it along. Without it UpdateDB would take the destination for an empty database and try
  // to create tables that are already there.
  TDBQueryCache::GeneralDBCloneMetaValue(kDirCacheVersionKey, InstallPath(), source, destination);
  return result;
}

// ---- opening ----------------------------------------------------------------------------------

bool TDirectoryCache::DBCacheInit(bool force) {
  // The opening has a lock of its own: it takes the cross-process mutex,
  // whose owner may need CS meanwhile. Concurrent first calls wait here and
  // only one upgrades.
  std::lock_guard<TCriticalSection> init(InitCS);
  {
    std::lock_guard<TCriticalSection> guard(CS);
    // Suspension is tested before dbInitialized, so while operations are suspended even a forced
    // call is refused. CS is released at the end of this block and is not held during the database
    // work below; InitCS stays locked until the function returns.
    if (FOperationsSuspended) return false;
    if (dbInitialized && !force) return true;
  }
  QueryCache();
  bool result = false;
  DBThreadSession(true);
  try {
    // The upgrade comes first because LoadRoots reads a table that it may have to create.
    UpdateDB(DirCacheSettings().DirectoryCacheConnectionString);
    result = LoadRoots();
  } catch (const std::exception& e) {
    LogSQLException(e.what(), "");
    result = false;
  }
  // Ends the session begun above. Standard exceptions are caught before this point, so a failed
  // upgrade or load reaches it as well.
  DBThreadSession(false);
  // A failed opening does not set the flag, so after a failed first call the next one tries again.
  if (result) {
    std::lock_guard<TCriticalSection> guard(CS);
    dbInitialized = true;
  }
  return result;
}

bool TDirectoryCache::DBInitialized() {
  std::lock_guard<TCriticalSection> guard(CS);
  return dbInitialized;
}

// ---- roots --------------------------------------------------------------------------------------

void TDirectoryCache::MatchExternalDirs(const std::vector<std::string>& roots, int32_t& maxRootId,
                                        std::vector<int32_t>* deleteList, bool& mailPresent, bool& archivePresent) {
  TExternalDirectories* external = ExternalDirectories();
  for (const std::string& root : roots) {
    // Each root has the form "id:path" and is split at the first colon only, so that "12:C:\Mail"
    // gives id 12 and path "C:\Mail" with its drive colon intact. Without a colon the whole text
    // is read as the id and the path is empty.
    const size_t colon = root.find(':');
    const int32_t id = AnsiToInt(Trim(root.substr(0, colon)));
    const std::string path = colon == std::string::npos ? std::string() : Trim(root.substr(colon + 1));
    // The two flags are only ever raised here, so the caller has to set them to false beforehand.
    if (id == kMailRootId) mailPresent = true;
    if (id == kArchiveRootId) archivePresent = true;
    // Reserved roots do not come from the settings. They are neither matched nor put on the delete
    // list.
    if (id <= kLastReservedRootId) continue;
    // Ids of roots about to be deleted count too, so a new directory does not receive the number
    // of a root removed in the same pass.
    maxRootId = std::max(maxRootId, id);
    bool matched = false;
    if (external) {
      const std::string lower = LowerCaseAscii(path);
      external->EditEntries([&](TExternalDirArray& entries) {
        for (TExternalDirEntry& entry : entries) {
          // Paths are compared without regard to ASCII case. The first entry that fits takes over
          // the id stored in the database, which keeps the cached folders of that root attached to
          // it after a restart.
          if (LowerCaseAscii(entry.Path) != lower) continue;
          entry.Id = id;
          matched = true;
          break;
        }
      });
    }
    // A root whose directory is no longer in the settings is listed for deletion. If there is no
    // external directory list at all, this holds for every root above the reserved ids.
    if (!matched && deleteList) deleteList->push_back(id);
  }
}

TExternalDirArray TDirectoryCache::NumberNewExternalDirs(int32_t& maxRootId) {
  TExternalDirArray numbered;
  maxRootId = std::max(maxRootId, kLastReservedRootId);
  TExternalDirectories* external = ExternalDirectories();
  if (!external) return numbered;
  external->EditEntries([&](TExternalDirArray& entries) {
    // The highest id in use is found in a full pass before any number is given out. With entries
    // 0, 12, 0 and a maximum below 12 on entry, the first pass yields 12 and the second assigns 13
    // and 14. Numbering in a single pass could hand out an id that a later entry already has.
    for (const TExternalDirEntry& entry : entries) maxRootId = std::max(maxRootId, entry.Id);
    for (TExternalDirEntry& entry : entries) {
      if (entry.Id != 0) continue;
      entry.Id = ++maxRootId;
      // Only entries numbered in this call are returned, as copies that already carry their new
      // id, so the caller can insert exactly the missing rows. A repeated call finds no id of 0
      // and returns nothing for them.
      numbered.push_back(entry);
    }
  });
  return numbered;
}

bool TDirectoryCache::LoadRoots() {
  TDBQuery* query = GetQuery();
  if (!query) return false;
  EnterTransactionLock(*query, false);
  std::vector<std::string> roots;
  bool result = false;
  std::string sql = kSelectRoots;
  try {
    if (DirCacheSettings().DirectoryCacheLogMode == 4) DirectoryCacheLog(sql, 4);
    ExecuteSelect(kSelectRoots, {}, *query, &sql);
    // The rows are put into the "id:path" form that MatchExternalDirs splits. DecodeDBPath
    // reverses the EncodeDBPath applied when a root is inserted.
    for (; !query->Eof(); query->Next())
      roots.push_back(query->FieldByName("root_id")->AsString() + ":" +
                      DecodeDBPath(query->FieldByName("root_path")->AsString()));
    query->Close();
    result = true;
  } catch (const std::exception& e) {
    LogSQLException(e.what(), sql);
  }
  // The settings and the table are brought into line only after a complete read. With a partial
  // list, directories whose rows were not read would look new and be inserted a second time.
  if (result) {
    int32_t maxRootId = 0;
    std::vector<int32_t> deleteList;
    bool mailPresent = false, archivePresent = false;
    MatchExternalDirs(roots, maxRootId, &deleteList, mailPresent, archivePresent);
    if (!mailPresent) ExecuteStatement(kInsertRoot, {kMailRootId, kMailRootLabel}, *query, true);
    if (!archivePresent) ExecuteStatement(kInsertRoot, {kArchiveRootId, kArchiveRootLabel}, *query, true);
    // The folders of a root are deleted before the root itself, since DirectoryCache.root_id
    // references it.
    for (int32_t id : deleteList) {
      ExecuteStatement(kDeleteRootFolders, {id}, *query, true);
      ExecuteStatement(kDeleteRoot, {id}, *query, true);
    }
    // Numbering has to wait until MatchExternalDirs has given known directories their stored ids.
    // The entries still at 0 are then the ones without a row, and maxRootId lies at or above every
    // id read from the table.
    for (const TExternalDirEntry& entry : NumberNewExternalDirs(maxRootId))
      ExecuteStatement(kInsertRoot, {entry.Id, EncodeDBPath(entry.Path)}, *query, true);
  }
  // Reached after a failed read too, so the lock is left and the query given back on both paths.
  LeaveTransactionLock(*query, false);
  CloseQuery(query);
  return result;
}

}  // namespace gs
