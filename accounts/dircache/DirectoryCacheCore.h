// Part of unit DirectoryCache, defined in DirectoryCache.cpp and the unit's
// sources without a header (DirectoryCacheDB.cpp, DirectoryCacheFolders.cpp,
// ...): the mailbox directory cache, which knows for every mail folder the
// size and number of the files directly in it and in all folders below it.
// This header holds the cache object with its core: the
// settings it reads, the path rules between full paths and roots, the memory
// level, the cross-process lock with the statement runners and the queue of
// statements that met a locked database, the database schema with its
// upgrades and the database level (rows, subtrees, counter deltas).
//
// Every operation reports failure by its result and never raises. While the
// cache is suspended (ManageSuspendStatus) DBCacheInit refuses, and so does
// every operation that reaches the database.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/dircache/DirectoryCacheWaves.h"
#include "config/AccountNotification.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "platform/SyncObjs.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

// The shapes of DirectoryCacheTree.h, which builds on this core.
class TDirectoryNode;
class TDirectoryTree;
class TDirectoryTreeRef;

class TMemoryCache;
class TSystemProcessMutex;

// Search paths of stored rows (decoded, runs of "\" collapsed).
using TSearchPathSet = std::unordered_set<std::string>;

// ---- settings -------------------------------------------------------------------------

// The server settings the cache reads, as one snapshot. Root paths are held
// normalised (NormalizeCachePath): "/"-ended, "" when not set.
struct TDirCacheSettings {
  std::string MailRoot;
  bool ArchiveEnabled = false;
  std::string ArchivePath;
  std::string DirectoryCacheConnectionString;
  int32_t DBPoolSize = 0;  // the cache pools half of it
  uint8_t DirectoryCacheLogMode = 0;
  // The cross-process lock for every database kind, not only for SQLite.
  bool DirectoryCacheAlwaysLock = false;
  // Counter writes without transactions.
  bool DirectoryCacheNoTransactions = false;
  // Pacing of background waves: entries between pauses and the pause in
  // milliseconds; unless both are set it follows the number of files.
  uint16_t DirectoryCacheWaveSafeCount = 0;
  uint16_t DirectoryCacheWaveSleep = 0;
  // No background waves (running ones stop at their next entry).
  bool DirectoryCacheWavesStopped = false;
  // When a wave over every root is due (a schedule image; "" never).
  std::string DirectoryCacheWaveSchedule;
  // A slave server leaves the waves to its master.
  bool SlaveServerMode = false;
};

// The snapshot from the settings record and the runtime's archive folder
// and slave mode.
TDirCacheSettings DirCacheSettingsFromServer();
// The snapshot in force (valid until the unit ends); the unit's start-up
// serves DirCacheSettingsFromServer, the settings loader serves a new one
// after reading the settings.
const TDirCacheSettings& DirCacheSettings();
void SetDirCacheSettings(TDirCacheSettings settings);

// ---- texts --------------------------------------------------------------------------------

inline constexpr const char* kDirCacheMutexName = "Global\\TarnvekDirectoryCacheMutex";
inline constexpr const char* kDirCacheVersionKey = "directorycache_version";
inline constexpr const char* kDirCacheVersion = "11.5.0.0 (2016-01-28)";
inline constexpr const char* kDirCacheWaitingForLock = "Directory Cache Waiting For Lock";
inline constexpr const char* kDirCacheLockObtained = "Directory Cache Lock Obtained";
inline constexpr const char* kDirCacheLockReleased = "Directory Cache Lock Released";
inline constexpr const char* kDirCacheLockWaitPerf = "Directory Cache - Waiting for Begin Transaction Lock";
inline constexpr const char* kDirCacheLockHeldPerf = "Directory cache -  locking Duration";
inline constexpr const char* kDirCacheUpdateStatsTrace = "InternalUpdateDirStats (%s,%s,%s,%d,%d)";
// A statement that will not run (the queue is full, or it failed again for
// another reason than a lock): its text carries the deltas that are lost
// until the next wave recounts the folders.
inline constexpr const char* kDirCacheStatementDropped =
    "Directory cache statement dropped, totals drift until the next wave: %s %s";
// At most this many statements wait for a replay.
inline constexpr size_t kDirCacheFailedSQLLimit = 10000;
// Replays of the queue run at most this often unless forced.
inline constexpr int64_t kDirCacheReplayIntervalMs = 60 * 1000;

// Bounds of a tree built from the disk level.
inline constexpr int32_t kDiskTreeMaxDepth = 64;
inline constexpr size_t kDiskTreeMaxEntries = 100000;
// Larger "size.dat" and "subdirs.dat" files are read only this far.
inline constexpr size_t kDiskFileMaxBytes = 4 * 1024 * 1024;

// a + b, stopping at the largest counter either way (-max to max, so that
// the sum can always be negated) instead of overflowing.
inline int64_t SaturatedSum(int64_t a, int64_t b) {
  constexpr int64_t kMax = INT64_MAX;
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? -kMax : kMax;
  return sum < -kMax ? -kMax : sum;
}

// One line in the directory-cache log.
void DirectoryCacheLog(const std::string& text, uint8_t level);

// ---- the write cache --------------------------------------------------------------------

// Where file-level counter deltas go: the write cache, which sums them per
// folder and per ancestor list and writes them later (from the control
// process). Served by the write cache's owner; without one, file-level
// changes report failure.
class IDirCacheDeltaSink {
public:
  virtual ~IDirCacheDeltaSink() = default;
  // own: key is a folder's search path and its own counters change; else
  // key is an ancestor list (BuildAncestorList) whose children totals change.
  virtual void AddItem(int64_t sizeDelta, int64_t countDelta, int32_t rootId, const std::string& key, bool own,
                       bool localOnly) = 0;
  // Writes what was collected when its interval has passed (or at once with
  // force); fromPipe when asked by another process.
  virtual void ProcessWriteCache(bool force, bool fromPipe) = 0;
  // Writes everything collected, whatever the interval: at shut-down, when
  // what waits would otherwise go with the process.
  virtual void FlushAll() { ProcessWriteCache(true, false); }
  // Has the control process write what it collected, before totals are read.
  virtual void FlushWriteCacheInControl() {}
  // Whether this process writes the deltas to the database itself.
  virtual bool WritesItself() { return true; }
};

// The files of one source folder that MoveFiles moves together.
struct TActionRec {
  std::string Path;  // the folder as the first of its files named it
  std::vector<TDirCacheFileInfo> SourceFiles;
};

// File-level changes of DBFilesUpdateOperation.
enum TDirCacheFilesOperation : uint8_t {
  dfoAdd = 0,          // files added to the folder
  dfoRemove = 1,       // files removed from it
  dfoMove = 2,         // files moved from the folder to the destination folder
  dfoFolderDelta = 3,  // the folder's counters change by the node's own counters
};

// ---- path encoding of the rows -----------------------------------------------------

// True when the text holds "=", "?", a byte below 32 or from 128 on.
bool PathNeedsEncoding(std::string_view text);
// Such a text as quoted-printable with lower-case digits ("=" + two hex
// digits for each of those bytes); any other text unchanged. Prefixes stay
// prefixes: "\" and "]" are never escaped.
std::string EncodeDBPath(const std::string& text);
// A stored text holding "=" decoded (and trimmed of bytes below 33 at both
// ends); any other unchanged.
std::string DecodeDBPath(const std::string& text);

// A folder change kept whole (a move, copy or delete of several rows and
// totals): while one is open on a thread, the cache's statements there are
// counted when they fail, a statement that met a locked database is not
// queued for a later replay, and no queued statement is replayed into the
// change's transaction. So rolling the change back leaves nothing of it
// behind.
class TWholeChange {
public:
  TWholeChange();
  ~TWholeChange();
  TWholeChange(const TWholeChange&) = delete;
  TWholeChange& operator=(const TWholeChange&) = delete;
  // The change open on this thread, or nullptr.
  static TWholeChange* Current();
  // Failed statements so far; a caller that recovers from a failure it
  // expected sets the count back.
  int32_t Failures = 0;

private:
  TWholeChange* FOuter;
};

// ---- the cache --------------------------------------------------------------------------

// It keeps the account cache journal that the change notification writes
// and reads (served at the unit's start-up).
class TDirectoryCache : public IAccountCacheJournal {
public:
  TDirectoryCache();
  virtual ~TDirectoryCache();
  TDirectoryCache(const TDirectoryCache&) = delete;
  TDirectoryCache& operator=(const TDirectoryCache&) = delete;

  // The process's one cache: made by the unit's start-up, freed at its end
  // (nullptr outside).
  static TDirectoryCache* Instance();

  // ---- path rules (no state) ----
  // Below which root the folder lies: its id, its BasePath and its DirName
  // (both empty for a root folder itself). False (id 0) under no root. The
  // mail root is tried first, then the archive root while it is enabled,
  // then the external directories in list order; roots match ignoring
  // ASCII case.
  static bool AnalyzeFolder(const std::string& fullPath, std::string& basePath, int32_t& rootId,
                            std::string& dirName);
  // Root path + BasePath + DirName ("" root path for an unknown root).
  static std::string ComposeFolder(const std::string& basePath, int32_t rootId, const std::string& dirName);
  // The number of "\" in a BasePath or search path.
  static int32_t GetDepth(const std::string& basePath);
  // The root of a normalised full path and the length of its root path.
  static bool FindRoot(std::string_view normalisedPath, int32_t& rootId, size_t& rootLength);
  // The root path of an id ("" when unknown).
  static std::string RootPath(int32_t rootId);

  // ---- tree references ----
  static void RetainDirectoryTree(TDirectoryTree* dirTree);
  // Frees the tree with its last reference; the variable becomes nullptr.
  static void ReleaseDirectoryTree(TDirectoryTree*& dirTree);

  TMemoryCache& MemoryCache() { return *FMemoryCache; }

  // ---- cross-process lock and transactions ----
  // The named mutex: one owning thread across all processes, nested taking
  // allowed, no time-out.
  void AcquireCacheMutex();
  void ReleaseCacheMutex();
  // Take and give back the mutex around database work: for SQLite (or every
  // kind with DirectoryCacheAlwaysLock), and only outside a transaction
  // unless forced.
  void EnterTransactionLock(TDBQuery& query, bool force);
  void LeaveTransactionLock(TDBQuery& query, bool force);
  // A transaction holding the mutex; False (mutex given back) when it
  // cannot begin.
  bool BeginDBTransaction(TDBQuery& query);
  // Commits (rolling back when that fails) and gives the mutex back.
  void CommitDBTransaction(TDBQuery& query);
  void RollbackDBTransaction(TDBQuery& query);
  void FinishDBTransaction(TDBQuery& query);

  // ---- statements ----
  // A SELECT whose rows stay open on the query; raises on failure (callers
  // catch and hand the message to LogSQLException).
  bool ExecuteBuilderQuery(const TDBQueryBuilder& builder, TDBQuery& query, std::string* sql = nullptr);
  bool ExecuteSelect(const std::string& sql, std::initializer_list<TVarRec> args, TDBQuery& query,
                     std::string* sqlOut = nullptr);
  // Runs one statement as it is (no replay, no failure handling); inside a
  // PostgreSQL transaction a failure leaves the transaction usable.
  bool RunStatement(const TDBQueryBuilder& builder, TDBQuery& query, std::string& err);
  // Runs a statement after replaying due queued ones; a failure goes to
  // HandleSQLFailure. Never raises.
  bool ExecuteBuilder(const TDBQueryBuilder& builder, TDBQuery& query, bool logErrors);
  bool ExecuteStatement(const std::string& sql, std::initializer_list<TVarRec> args, TDBQuery& query,
                        bool logErrors);
  // Every statement in order, whatever the others gave; True when all ran.
  bool ExecuteSQLList(const std::vector<TDBQueryBuilder>& list, TDBQuery& query, bool logErrors);
  // A statement that met a locked database waits for a replay; a duplicate
  // key is expected and logged only in log modes 1 and 4; anything else is
  // logged when asked.
  void HandleSQLFailure(const TDBQueryBuilder& statement, TDBQuery& query, const std::string& error,
                        bool logErrors);
  // The last failure on the query, told by the driver's error number or
  // SQLSTATE: the database was locked (or a lock wait ran out), or a unique
  // key was violated.
  static bool IsDatabaseLockedError(const TDBQuery& query);
  static bool IsDuplicateKeyError(const TDBQuery& query);
  static void LogSQLException(const std::string& message, const std::string& sql);
  // While suspended, DBCacheInit refuses and so every database operation.
  void ManageSuspendStatus(bool suspend);
  bool OperationsSuspended();
  // Statements waiting for a replay.
  size_t FailedSQLCount();

  // ---- schema (class operations on a connection text) ----
  // The five tables with their indexes, the two fixed roots and one per
  // external directory (new ones numbered), and the version key. True when
  // every statement ran; nothing is checked beforehand.
  static bool CreateTables(const std::string& connection);
  // Drops the five tables and the version key; True when all six went.
  static bool DropTables(const std::string& conn);
  // Brings a database to the current layout: an empty one (no version key)
  // is created, one too old to upgrade is made anew, an older one gets the
  // steps it lacks. The version key moves only when every step that ran
  // succeeded; a failed step runs again next time.
  static bool UpdateDB(const std::string& conn);
  // Copies the tables with their rows and the version key to another
  // database; False (nothing copied) when both are one database.
  static bool MigrateDatabase(const std::string& sourceDSN, const std::string& destinationDSN,
                              const std::string& logFile, TDBMigrationStatus* status);
  // The statements of MigrateDatabase: the tables in creation order (for a
  // database of that kind) and the indexes.
  static std::vector<std::string> TableStatements(TDBType kind);
  static std::vector<std::string> IndexStatements();
  // Opens the database level for this process once (again with force):
  // upgrades the database and brings the roots table in line with the
  // settings. False while suspended, and when that failed.
  bool DBCacheInit(bool force);
  bool DBInitialized();
  // Closes every pooled query; they reopen on demand.
  void ClearConnections();
  // Closes the pooled queries of the cache's connection text (after it
  // changed).
  void InvalidateQueryCache();

  // ---- roots table ----
  // Reads the roots table, takes the ids of known external directories,
  // adds the missing mail and archive rows, deletes the rows of roots that
  // are gone and numbers and inserts new external directories.
  bool LoadRoots();
  // Matches stored "id:path" entries with the external directories (a match
  // gives the entry its stored id); ids above 10 raise maxRootId, those
  // without a match go to deleteList when given.
  static void MatchExternalDirs(const std::vector<std::string>& roots, int32_t& maxRootId,
                                std::vector<int32_t>* deleteList, bool& mailPresent, bool& archivePresent);
  // Gives every external directory without an id the next number after
  // maxRootId (at least kLastReservedRootId), in list order; the entries
  // numbered, with their paths.
  static TExternalDirArray NumberNewExternalDirs(int32_t& maxRootId);

  // ---- database level ----
  // A pooled query of the cache's connection, or nullptr; give it back with
  // CloseQuery.
  TDBQuery* GetQuery();
  void CloseQuery(TDBQuery*& query);
  // The folder's row: True when it exists; a node gets its counters and
  // flags.
  bool GetDirectoryRow(const std::string& basePath, int32_t rootId, const std::string& dirName, TDirectoryNode* node);
  bool GetDirectoryRow(const std::string& fullPath, TDirectoryNode* node);
  // The folder's subtree down to depth levels (0: all) into a new tree for
  // the caller (also on failure, when the folder lies under a root). True
  // when the rows were read to their end. A query of the caller stays open.
  bool GetTree(TDBQuery* query, const std::string& fullPath, TDirectoryTreeRef& dirTree, int32_t depth);
  // The SELECT of a folder's subtree, ordered by search path; searchPath
  // gets the folder's own.
  static TDBQueryBuilder BuildSubtreeSelect(int32_t rootId, const std::string& basePath, const std::string& dirName,
                                            int32_t depth, std::string& searchPath, TDBType dbType);
  static TDBQueryBuilder BuildSubtreeSelect(const TDirectoryTree& tree, int32_t depth, std::string& searchPath,
                                            TDBType dbType);
  // The rows of a folder's subtree: a range of search paths on SQLite and
  // Access, a prefix LIKE elsewhere (values bound, wildcards escaped);
  // excludeSelf leaves the folder out (with depth 1: its direct children).
  static void AppendSubtreeCondition(TDBQueryBuilder& builder, int32_t rootId, const std::string& basePath,
                                     const std::string& dirName, int32_t depth, std::string& searchPath,
                                     bool excludeSelf, TDBType dbType);
  // Moves a folder's own counters (own) and its ancestors' children totals
  // by the deltas: with a query at once, in its transaction; without one
  // through the write cache. Ancestors up to limitPath are left out when
  // limitFlag is set.
  bool InternalUpdateDirStats(TDBQuery* query, int64_t countDelta, int64_t sizeDelta, int32_t rootId,
                              const std::string& basePath, const std::string& dirName, const std::string& label,
                              bool limitFlag, const std::string& limitPath, bool own);
  // A file-level change of one folder (or of two for a move) as counter
  // deltas through the write cache. True also when the change is ignored
  // (folders under no root or black holes).
  bool DBFilesUpdateOperation(const std::string& fullPath, const std::vector<TDirCacheFileInfo>* list,
                              const std::string& destFullPath, TDirCacheFilesOperation kind,
                              const TDirectoryNode* node, bool own);
  // The key of a folder's ancestors ("&" + their URL-encoded search paths,
  // each followed by "&", lower-cased; "" for a root folder); with a
  // builder and valueFlag their encoded search paths are appended as bound
  // values.
  static std::string BuildAncestorList(TDBQueryBuilder* builder, const std::string& basePath,
                                       const std::string& dirName, bool valueFlag, bool limitFlag,
                                       const std::string& limitPath);
  // The leading folders two base paths share; shared is True when both
  // folders have at least their root in common.
  static std::string CommonBasePath(const std::string& basePath1, const std::string& dirName1,
                                    const std::string& basePath2, const std::string& dirName2, bool& shared);
  // Runs the queued statements (at most once a minute unless forced), on
  // the query given or a pooled one in a transaction. One that meets a
  // locked database goes back with those after it; one that fails for
  // another reason is dropped and logged with its text.
  void ProcessFailedSQL(TDBQuery* query, bool force);

  // ---- disk level: "size.dat" and "subdirs.dat", read only ----
  // The folder's totals from its "size.dat" (0 and 0 without one).
  static bool ReadSizeFile(const std::string& folder, int64_t& size, int64_t& count);
  // The names in its "subdirs.dat", one a line (replaces the list).
  static bool ReadSubdirsFile(const std::string& folder, std::vector<std::string>& list);
  // Its sub-folders: from "subdirs.dat" inside a root, else listed (links
  // not followed). Appends to the list.
  static void ListSubfolders(const std::string& folder, std::vector<std::string>& list);
  // Fills the node and its subtree from the two files and the listings.
  // Names that are empty, "." or ".." or hold a delimiter are skipped; the
  // walk stops at kDiskTreeMaxDepth levels and kDiskTreeMaxEntries folders.
  static bool BuildTreeFromDisk(TDirectoryNode& node, const std::string& folder);

  // ---- operations for the rest of the server ----
  // A folder's totals (own + children): its row, else its "size.dat".
  // Negative totals read as 0. In the control process the write cache is
  // flushed first.
  bool GetDirectoryStats(const std::string& path, int64_t& storage, int64_t& messages, bool noSchedule);
  // Full file paths; a file that replaces one of the same name counts no
  // file and sizeAdd is the change of size.
  bool AddFile(const std::string& destName, int64_t sizeAdd, bool replace);
  bool AddFiles(const std::string& destPath, const std::vector<TDirCacheFileInfo>& files);
  bool DeleteFile(const std::string& sourcePath, int64_t size);
  bool DeleteFiles(const std::string& path, const std::vector<TDirCacheFileInfo>& files);
  bool MoveFile(const std::string& sourcePath, const std::string& destPath, int64_t size, bool replace,
                int64_t origSize);
  // Source files (full paths) into one folder; files[i] gives the size of
  // sourceFiles[i]. False (nothing changed) when the lists differ in length.
  bool MoveFiles(const std::vector<std::string>& sourceFiles, const std::string& destPath,
                 const std::vector<TDirCacheFileInfo>& files);
  // Moves the folder's own counters (own) or only its ancestors' totals.
  bool AddFolderDelta(const std::string& path, int64_t size, int64_t count, bool own);

  // ---- folder-level changes ----
  // Folder changes handed to DBUpdateOperation.
  enum TDirCacheFolderOperation : uint8_t {
    dopAdd = 0,         // a folder row (with the node's counters and flags)
    dopCopyOwn = 1,     // the source's own counters to the destination
    dopCopyTree = 2,    // the folder with everything below it
    dopMove = 3,        // the same, moved (a destination under no root: a delete)
    dopDelete = 4,      // the folder with everything below it
    dopMarkWrapper = 5,
    dopUnmarkWrapper = 6,
  };
  // One folder change in one transaction, the write cache flushed first.
  // False when the source lies under no root, no query can be had, the
  // operation is not built here or a statement failed. A copy, move or
  // delete is kept whole: a failed statement, or a transaction that cannot
  // begin, leaves the rows as they were. An add and the wrapper marks are
  // single statements and commit what they did.
  bool DBUpdateOperation(const std::string& source, const std::string& dest, uint8_t operation,
                         const TDirectoryNode* node);
  // A folder's row: inserted (a duplicate key turns into an update of its
  // own counters) or, without insert, updated.
  // Skipped (True at once) when existing holds its search path. With
  // childTotals the row takes the node's children totals too (a copy of
  // stored rows), else they start at 0.
  bool InternalAddDirectory(TDBQuery& query, const std::string& dirName, int32_t rootId, const std::string& basePath,
                            const TDirectoryNode* node, bool logErrors, bool insert, bool retry,
                            const TSearchPathSet* existing = nullptr, bool childTotals = false);
  // The rows of a node and of every node below it (those below first),
  // each inserted as InternalAddDirectory does; True when every row was.
  bool InternalAddDirectoryTree(TDBQuery& query, const TDirectoryNode& node, int32_t rootId,
                                const std::string& basePath, const TSearchPathSet* existing, bool logErrors,
                                bool childTotals = false);
  // Rows for the folders of a tree that have none yet; stored rows keep
  // their values. Without a query: a pooled one, in a transaction.
  bool StoreDirectoryTree(TDBQuery* query, const TDirectoryTree& tree, bool logErrors, bool childTotals = false);
  // The stored rows of a folder and everything below it, copied under the
  // destination (which must lie under a root); False when the source has
  // no row.
  bool CopyDirectoryTree(TDBQuery& query, const std::string& source, const std::string& dest);
  // A folder's own counters (and its flags when not 0) set to the node's.
  bool InternalUpdateDirectory(TDBQuery& query, const TDirectoryNode& node, int32_t rootId,
                               const std::string& basePath);
  // The rows of a folder and of everything below it.
  bool InternalDeleteDirectory(TDBQuery& query, const std::string& dirName, int32_t rootId,
                               const std::string& basePath);
  // Those rows, and the ancestors lose the folder's totals.
  bool InternalDeleteDirectoryTree(TDBQuery& query, const std::string& fullPath);
  bool UpdateDirectoryFlags(TDBQuery& query, int32_t rootId, const std::string& basePath, const std::string& dirName,
                            int32_t flags);
  // Renames the stored rows of a folder and everything below it.
  bool MoveDirectoryTree(TDBQuery& query, const std::string& source, const std::string& dest);

  // ---- folder operations for the rest of the server ----
  bool AddDirectory(const std::string& source, int32_t folderFlags);
  bool DeleteDirectory(const std::string& source);
  bool SetDirectoryWrapper(const std::string& source, bool value, bool invalidateMemoryCache);
  // A move, or a copy with or without what lies below; what the database
  // level answered. A copy to a folder under no root changes nothing.
  bool CopyDirectory(const std::string& source, const std::string& dest, bool recursive, bool move);

  // The write cache the file-level deltas go to (owned).
  void SetWriteCache(std::unique_ptr<IDirCacheDeltaSink> writeCache);
  IDirCacheDeltaSink* WriteCache() { return FWriteCache.get(); }

  // ---- folder questions: memory, then the database, then the disk ----
  // Whether the folder is known, with its flags and whether it has
  // sub-folders. True when the cache could answer: from a stored tree, from
  // the folder's row, or (folderExists false) when only its root has a
  // row. memoryOnly asks the memory level alone.
  bool GetFolderInfo(const std::string& fullPath, bool memoryOnly, bool& folderExists, int32_t& folderFlags,
                     bool& hasSubfolders);
  // The folder's tree, with a reference for the caller: from memory, else
  // its stored rows, else built from the disk level (stored, and a wave
  // scheduled, when the folder lies under a root; one thread per folder
  // builds, the others wait for its rows). Empty when the folder is unknown
  // everywhere or the database level is closed.
  TDirectoryTreeRef GetDirectoryTree(const std::string& fullPath);
  // The folder's stored tree, when the folder has a row of its own.
  TDirectoryTreeRef LoadStoredTree(const std::string& fullPath);
  // The mark that one thread builds the folder's tree from disk.
  bool ClaimFolderScan(const std::string& fullPath);
  void ReleaseFolderScan(const std::string& fullPath);
  bool IsFolderScanClaimed(const std::string& fullPath);
  // Schedules a wave over the folder ("" = every root); True without one
  // for a folder under no root. False when nothing could be scheduled.
  bool ScheduleWave(const std::string& path);

  // ---- waves ----
  // The scanning waves (owned); without them nothing is scheduled.
  void SetWaves(std::unique_ptr<IDirCacheWaves> waves);
  IDirCacheWaves* Waves() { return FWaves.get(); }
  // The newest unfinished wave's journal row; False when there is none.
  bool GetCurrentProgress(TWaveProgress& progress);
  // Where waves and AnalyzeUserPaths report their progress (not owned;
  // nullptr: nowhere).
  void SetWaveSynchronizer(TWaveSynchronizer* sync);
  TWaveSynchronizer* WaveSynchronizer();
  // At the server's shutdown: writes the write cache and the queued
  // statements, and stops a running wave (the cache stays suspended then).
  void FlushQueues();

  // ---- external directories (for administration tools) ----
  // The absolute mailbox folders of user accounts that lie under no root.
  void AnalyzeUserPaths(std::vector<std::string>& list);
  // For each path its grandparent folder, once each, sorted.
  static void SuggestExternalDirs(const std::vector<std::string>& list, std::vector<std::string>& extDirs);
  // Removes the paths that lie inside one of the folders.
  static void FilterUserPaths(std::vector<std::string>& list, const std::vector<std::string>& extDirs);

  // ---- account cache journal ----
  // Writes the changes of one domain in one transaction: all rows or none.
  // True also for an empty list.
  bool InsertIntoAccountCacheJournal(const std::string& domain,
                                     const std::vector<TAccountChangeInfo>& changes) override;
  // The domain's rows with oldStamp < stamp <= newStamp (file dates), in
  // the order the database gives them; False (list empty) when the journal
  // cannot be read. Once per domain every ten hours the read also drops that
  // domain's rows more than three days outside the window.
  bool GetAccountCacheJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                              std::vector<TAccountChangeInfo>& changes) override;

private:
  // The frame of an operation: the database level must be open; the body
  // runs in the database thread session and an exception gives False.
  bool RunOperation(const std::function<bool()>& body);
  TDBQueryCache* QueryCache();
  // Queues a statement for a replay; False (and logged) when the queue is full.
  bool QueueFailedSQL(const TDBQueryBuilder& statement, TDBQuery& query, const std::string& error);
  // A folder's whole totals: its row, else its "size.dat" (negatives as 0).
  void SourceTotals(const std::string& fullPath, int64_t& size, int64_t& count);
  bool ApplyFilesDelta(const std::string& label, int64_t countDelta, int64_t sizeDelta, int32_t rootId,
                       const std::string& basePath, const std::string& dirName, bool limitFlag,
                       const std::string& limitPath, bool own);

  // Serialises DBCacheInit (which takes the cross-process mutex, so it must
  // not hold CS).
  TCriticalSection InitCS;
  // Guards the fields below that change at run time.
  TCriticalSection CS;
  bool dbInitialized = false;
  bool FOperationsSuspended = false;
  std::unique_ptr<TSystemProcessMutex> Mutex;  // made on first use
  uint32_t TransactionStartTime = 0;            // tick count; written by the mutex's owner only
  std::deque<TDBQueryBuilder> FailedSQL;        // statements that met a locked database
  int64_t LastFailuresProcessed;                // DirCacheNowMs() of the last replay
  std::unique_ptr<TDBQueryCache> FQueryCache;   // made by the first DBCacheInit
  std::unique_ptr<TMemoryCache> FMemoryCache;
  std::unique_ptr<IDirCacheDeltaSink> FWriteCache;
  std::unique_ptr<IDirCacheWaves> FWaves;
  TWaveSynchronizer* FWaveSynchronizer = nullptr;  // under CS
  std::unordered_set<std::string> ScannedHash;       // under CS: folders being built from disk
  // Under CS: per domain, the tick (DirCacheNowMs, 32 bits) of the last
  // pruning decision of the account cache journal.
  std::unordered_map<std::string, uint32_t> AccountJournalCleared;
};

// The directory cache's share of the host's tick, in the process that
// writes the database (the control process, or one that no control process
// answers) and only with a database configured: statements that met a
// locked database replayed, the write cache written once its interval has
// passed, and, at most every kWaveCheckIntervalMs, a scheduled or due
// rescan started (CheckDiskCache).
void DirectoryCachePeriodicWork();
inline constexpr int64_t kWaveCheckIntervalMs = 10 * 1000;
// Worker threads of the control process's inter-service server, which the
// unit's start-up makes there.
inline constexpr int kIPCWorkers = 4;

void InitializeDirectoryCache();
void FinalizeDirectoryCache();

// ---- path text, eight bytes a step ------------------------------------------------------

namespace dircachebytes {

inline constexpr uint64_t kEveryByte = 0x0101010101010101u, kHighBits = 0x8080808080808080u;

// The n bytes (1..8) at p in the low bytes of a word, the others 0. With
// room before p (from is how many bytes of the text lie before it) the word
// is loaded whole and shifted, which avoids assembling it in memory.
inline uint64_t LoadWord(const char* p, size_t n, size_t from) {
  uint64_t w = 0;
  if (n == 8) {
    std::memcpy(&w, p, 8);
  } else if (from + n >= 8) {
    std::memcpy(&w, p + n - 8, 8);
    w >>= 8 * (8 - n);
  } else {
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  }
  return w;
}

// The high bit of each byte of w that equals c, and no other bit.
inline uint64_t BytesEqualTo(uint64_t w, char c) {
  const uint64_t x = w ^ (kEveryByte * static_cast<uint8_t>(c));
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

// A hash of a path: each word mixed in with a multiply, the end mixed again
// so that the low bits and the high half both depend on every byte.
inline uint64_t PathHash(std::string_view s) {
  constexpr uint64_t kOdd = 0x9E3779B97F4A7C15u;
  uint64_t h = s.size() * kOdd;
  for (size_t i = 0; i < s.size(); i += 8) {
    h = (h ^ LoadWord(s.data() + i, s.size() - i < 8 ? s.size() - i : 8, i)) * kOdd;
    h ^= h >> 32;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9u;
  return h ^ (h >> 32);
}

}  // namespace dircachebytes

}  // namespace gs
