// What the waves need from the database: the rescan schedule, the rows of a
// counted folder and its sub-folders, and the journal of waves.
#include <algorithm>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "db/DBMainUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

constexpr const char* kSelectSchedule = "SELECT * FROM DirectoryCacheSchedule WHERE ";
constexpr const char* kSelectAllSchedule = "SELECT * FROM DirectoryCacheSchedule";
constexpr const char* kInsertSchedule = "INSERT INTO DirectoryCacheSchedule (full_path) VALUES (%s)";
constexpr const char* kDeleteSchedule = "DELETE FROM DirectoryCacheSchedule WHERE ";
constexpr const char* kFullPathColumn = "full_path";
constexpr const char* kSearchPathColumn = "search_path";

constexpr const char* kChildrenSums =
    "SELECT SUM(ownsize+childrensize) AS sizesum,SUM(owncount+childrencount) AS countsum  from DirectoryCache where ";
constexpr const char* kSetChildrenTotals =
    "UPDATE DirectoryCache SET childrensize= %s,childrencount=%s where (root_id=%s) ";

// The start time is what the later updates look the row up by. last_path is not written here, so a
// wave that broke off before its first progress save has no resume point.
constexpr const char* kJournalStart =
    "INSERT INTO DirectoryCacheJournal (start_timestamp,sleeptime,safetime,full_path) VALUES(%s,%s,%s,%s)";
constexpr const char* kJournalEnd =
    "UPDATE DirectoryCacheJournal SET end_timestamp=%s,totalcount=%s,totaldirs=%s,permiles=%s where "
    "start_timestamp=%s";
constexpr const char* kJournalProgress =
    "UPDATE DirectoryCacheJournal SET totalcount=%s,totaldirs=%s,permiles=%s, last_path =%s where start_timestamp=%s";
// Both NULL and 0 count as an end that was never written.
constexpr const char* kJournalForget =
    "DELETE FROM DirectoryCacheJournal WHERE (end_timestamp is NULL) Or (end_timestamp=0) ;";
constexpr const char* kJournalTable = "DirectoryCacheJournal";
constexpr const char* kJournalOrder = " ORDER BY start_timestamp DESC";

constexpr const char* kErrGetTree = "Directory cache error - wave processing interrupted- updateList - gettree:";
constexpr const char* kErrNoTree = "Directory cache error - wave processing interrupted- updateList - existingTree = NIl:";
constexpr const char* kErrNullQuery = "Directory cache error - wave processing interrupted- Null query:";
constexpr const char* kErrUpdate = "Directory cache error - wave processing interrupted- InternalUpdateDirectory:";
constexpr const char* kErrAdd = "Directory cache error - wave processing interrupted- InternalAddDirectory:";
constexpr const char* kErrDelete = "Directory cache error - wave processing interrupted- InternalDeleteDirectory:";

bool TraceOn() { return DirCacheSettings().DirectoryCacheLogMode == 4; }

// Paths are stored encoded and are decoded here. Percentage holds thousandths, so 1000 is a
// complete wave. The pace columns are not read, and those fields keep their defaults.
TWaveProgress JournalRow(TDBQuery& query) {
  TWaveProgress p;
  p.Path = DecodeDBPath(query.FieldByName("full_path")->AsString());
  p.LastPath = DecodeDBPath(query.FieldByName("last_path")->AsString());
  p.TotalFiles = AnsiToInt64(query.FieldByName("totalcount")->AsString());
  p.TotalDirs = AnsiToInt64(query.FieldByName("totaldirs")->AsString());
  p.Percentage = AnsiToInt(query.FieldByName("permiles")->AsString());
  p.StartTimeStamp = AnsiToInt64(query.FieldByName("start_timestamp")->AsString());
  p.EndTimeStamp = AnsiToInt64(query.FieldByName("end_timestamp")->AsString());
  return p;
}

// Called from exception handlers. A second exception out of Close would otherwise leave the method
// before its transaction lock and query are given back.
void CloseQuietly(TDBQuery& query) {
  try {
    query.Close();
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---- the schedule ------------------------------------------------------------------------------

bool TDiskCacheWaves::InsertScheduleRow(const std::string& path) {
  const std::string folder = NormalizeCachePath(path);
  // An empty path stands for every root and has neither a root nor a folder on disk to check.
  if (!folder.empty()) {
    int32_t rootId = kNoRootId;
    size_t rootLength = 0;
    if (!TDirectoryCache::FindRoot(folder, rootId, rootLength) || !DirectoryExistsUtf8(folder, true)) return false;
  }
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  const std::string stored = EncodeDBPath(folder);
  // The lock spans the search and the insert, so that no other holder of it can add the same row
  // between the two.
  FCache.EnterTransactionLock(*query, false);
  TDBQueryBuilder select;
  select.Append(kSelectSchedule);
  select.AppendStringCondition("", kFullPathColumn, stored);
  // A row that is already there counts as success, which keeps repeated requests for one folder
  // from piling up.
  bool result = TDBQueryCache::GeneralProcessExistsQueryWithTemplate(select, *query, true);
  if (!result) result = FCache.ExecuteStatement(kInsertSchedule, {stored}, *query, true);
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return result;
}

bool TDiskCacheWaves::GetScheduledPaths(std::vector<TScheduledPath>& list) {
  list.clear();
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  FCache.EnterTransactionLock(*query, false);
  bool result = false;
  try {
    if (TraceOn()) DirectoryCacheLog(kSelectAllSchedule, 4);
    result = FCache.ExecuteSelect(kSelectAllSchedule, {}, *query);
    for (; !query->Eof(); query->Next()) {
      const std::string stored = query->FieldByName(kFullPathColumn)->AsString();
      // The stored text is kept beside the decoded path because the later delete compares with the
      // column. Decoding and collapsing backslashes need not lead back to the same text.
      list.push_back({CollapseBackslashes(DecodeDBPath(stored)), stored});
    }
    query->Close();
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), kSelectAllSchedule);
    CloseQuietly(*query);
  }
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return result;
}

bool TDiskCacheWaves::DeleteScheduledPaths(const std::vector<TScheduledPath>& list) {
  // The background thread calls this even when it has nothing to remove; no query is taken for
  // that.
  if (list.empty()) return true;
  if (!FCache.DBCacheInit(false)) return false;
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  FCache.EnterTransactionLock(*query, false);
  bool result = true;
  for (const TScheduledPath& item : list) {
    TDBQueryBuilder builder;
    builder.Append(kDeleteSchedule);
    // An entry without stored text, such as the timed wave over every root, is matched by encoding
    // its path instead.
    builder.AppendStringCondition("", kFullPathColumn, item.Stored.empty() ? EncodeDBPath(item.Path) : item.Stored);
    // The delete stands before "&& result", so one that fails does not keep the others from
    // running.
    result = FCache.ExecuteBuilder(builder, *query, true) && result;
  }
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return result;
}

// ---- what a wave writes ---------------------------------------------------------------------

bool TDiskCacheWaves::UpdateDirectoryRow(const std::string& fullPath, TDirectoryNode& node) {
  std::string basePath, dirName;
  int32_t rootId = kNoRootId;
  if (!TDirectoryCache::AnalyzeFolder(fullPath, basePath, rootId, dirName)) return false;
  // DoWave creates the node with the whole folder path as its name; the row needs only the last
  // part.
  node.Name = dirName;
  const bool exists = FCache.GetDirectoryRow(basePath, rootId, dirName, nullptr);
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  // The result tells whether this call began the transaction. If it did not, the commit below is
  // left to whoever did.
  const bool transaction = FCache.BeginDBTransaction(*query);
  bool result = false;
  try {
    result = exists ? FCache.InternalUpdateDirectory(*query, node, rootId, basePath)
                    : FCache.InternalAddDirectory(*query, dirName, rootId, basePath, &node, true, true, true);
    // Runs after the row has been written, because the totals are set by an UPDATE that needs the
    // row to exist. The sub-folders' rows it sums were stored earlier by ScanFolder.
    result = RecalcChildrenTotals(*query, node, rootId, basePath) && result;
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), "");
  }
  if (transaction) FCache.CommitDBTransaction(*query);
  FCache.CloseQuery(query);
  return result;
}

// One level is enough, because each sub-folder's row already carries the totals of what lies below
// it. Sub-folders with own 10 and children 5, and own 3 and children 0, give 18. This relies on
// the depth-first order of the wave: deeper folders must have been totalled first.
bool TDiskCacheWaves::RecalcChildrenTotals(TDBQuery& query, const TDirectoryNode& node, int32_t rootId,
                                           const std::string& basePath) {
  FCache.EnterTransactionLock(query, false);
  int64_t size = 0, count = 0;
  // Set only after the sums were read completely. A failed query then leaves the stored totals as
  // they were and does not overwrite them with zeros.
  bool read = false;
  std::string searchPath, sql;
  try {
    TDBQueryBuilder builder;
    builder.Append(kChildrenSums);
    // Besides adding the condition, the call fills searchPath, which the update below uses to find
    // the folder's own row.
    TDirectoryCache::AppendSubtreeCondition(builder, rootId, basePath, node.Name, 1, searchPath, true,
                                            query.Connection->DBType);
    sql = builder.LogText(query);
    if (TraceOn()) DirectoryCacheLog(sql, 4);
    FCache.ExecuteBuilderQuery(builder, query);
    if (!query.Eof()) {
      size = AnsiToInt64(query.FieldByName("sizesum")->AsString());
      count = AnsiToInt64(query.FieldByName("countsum")->AsString());
    }
    query.Close();
    read = true;
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), sql);
    CloseQuietly(query);
  }
  bool result = false;
  if (read) {
    TDBQueryBuilder update;
    // A negative sum, which could only come from wrong rows, is stored as 0: a size of -40 becomes
    // 0.
    update.Append(kSetChildrenTotals, {std::max<int64_t>(size, 0), std::max<int64_t>(count, 0), rootId});
    update.AppendStringCondition(" AND ", kSearchPathColumn, EncodeDBPath(searchPath));
    result = FCache.ExecuteBuilder(update, query, true);
  }
  FCache.LeaveTransactionLock(query, false);
  return result;
}

// Compares the children found on disk with the stored ones, read one level deep. It writes or adds
// each child's row, refreshes the child's totals and then removes what the disk no longer has. A
// failure does not end the loop, so each one is logged, but it makes the whole result False.
bool TDiskCacheWaves::UpdateList(const std::string& fullPath,
                                 const std::vector<std::unique_ptr<TDirectoryNode>>& children, bool deleteMissing) {
  TDirectoryTreeRef tree;
  if (!FCache.GetTree(nullptr, fullPath, tree, 1)) {
    DirectoryCacheLog(kErrGetTree + fullPath, 2);
    return false;
  }
  if (!tree) {
    DirectoryCacheLog(kErrNoTree + fullPath, 2);
    return false;
  }
  TDirectoryNode& stored = *tree->BaseNode;
  // Nothing was found on disk and nothing stored could be removed, so no query or transaction is
  // opened. This is the usual case for folders without sub-folders.
  if (children.empty() && (!deleteMissing || !stored.HasSubdirs())) return true;
  TDBQuery* query = FCache.GetQuery();
  if (!query) {
    DirectoryCacheLog(kErrNullQuery + fullPath, 2);
    return false;
  }
  const bool transaction = FCache.BeginDBTransaction(*query);
  bool result = true;
  const int32_t rootId = tree->RootId;
  // The children's rows are filed under the path of this folder, put together from the stored base
  // path and name.
  const std::string base = TDirectoryNode::ComposePath(tree->BasePath, stored.Name);
  try {
    for (const auto& child : children) {
      TDirectoryNode* existing = stored.FindChild(child->Name);
      if (existing) {
        // Flag has two meanings here. On the stored node it says that the folder was found on
        // disk, which protects it from the deletion below; on the scanned child it says that a
        // resumed wave skipped it.
        existing->Flag = true;
        // A child a resumed wave skipped was counted by the wave before:
        // its stored counters stand.
        if (!child->Flag && !FCache.InternalUpdateDirectory(*query, *child, rootId, base)) {
          DirectoryCacheLog(kErrUpdate + fullPath, 2);
          result = false;
        }
      } else if (!FCache.InternalAddDirectory(*query, child->Name, rootId, base, child.get(), true, true, true)) {
        DirectoryCacheLog(kErrAdd + fullPath, 2);
        result = false;
      }
      // Done for skipped children too. By now the child's own sub-folders have their rows, since
      // ScanFolder handled the child before its parent's list.
      result = RecalcChildrenTotals(*query, *child, rootId, base) && result;
    }
    if (deleteMissing) {
      for (const auto& [key, sub] : stored.SubDirs) {
        // Stored folders left unmarked by the loop above had no match among the children on disk.
        if (sub->Flag) continue;
        if (!FCache.InternalDeleteDirectory(*query, sub->Name, rootId, base)) {
          DirectoryCacheLog(kErrDelete + fullPath, 2);
          result = false;
        }
      }
    }
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), "");
    result = false;
  }
  // With a failure the whole list is undone, so no half-updated list stays behind. When the
  // transaction was begun further out, neither step is taken and the outcome rests with its owner.
  if (transaction) {
    if (result) {
      FCache.CommitDBTransaction(*query);
    } else {
      FCache.RollbackDBTransaction(*query);
    }
  }
  FCache.CloseQuery(query);
  return result;
}

// ---- the journal -------------------------------------------------------------------------------

bool TDiskCacheWaves::UpdateWaveJournal(TWaveProgress* progress, TJournalAction action) {
  // The search goes through the cache and needs none of the query and lock handling below, so it
  // is answered first.
  if (action == jaFindUnfinished) return progress && FCache.GetCurrentProgress(*progress);
  if (!FCache.DBCacheInit(false)) return false;
  // Forgetting concerns all unfinished rows and is the only remaining action that needs no
  // progress data.
  if (!progress && action != jaForgetUnfinished) return false;
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  FCache.EnterTransactionLock(*query, false);
  bool result = false;
  try {
    TDBQueryBuilder b;
    switch (action) {
      case jaStarted:
        b.Append(kJournalStart,
                 {progress->StartTimeStamp, progress->WaveSleep, progress->WaveSafeCount, EncodeDBPath(progress->Path)});
        break;
      case jaEnded:
        // The end time is taken at this moment and not from progress. The destructor of TWaveRun
        // waits beforehand if the second of the start has not yet passed.
        b.Append(kJournalEnd, {WaveNow(), progress->TotalFiles, progress->TotalDirs, progress->Percentage,
                               progress->StartTimeStamp});
        break;
      case jaProgress:
        // This is the only action that stores last_path, so the resume point is as old as the last
        // progress save.
        b.Append(kJournalProgress, {progress->TotalFiles, progress->TotalDirs, progress->Percentage,
                                    EncodeDBPath(progress->LastPath), progress->StartTimeStamp});
        break;
      // Only jaForgetUnfinished gets here, since jaFindUnfinished has already returned.
      default: b.Append(kJournalForget); break;
    }
    result = FCache.ExecuteBuilder(b, *query, true);
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), "");
  }
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return result;
}

bool TDiskCacheWaves::GetJournalList(std::vector<TWaveProgress>& list, int32_t maxRows) {
  if (!FCache.DBCacheInit(false)) return false;
  TDBQuery* query = FCache.GetQuery();
  if (!query) return false;
  // The limit is applied while reading and not in the SQL, so the statement is the same for each
  // kind of database.
  const std::string sql = std::string("SELECT * FROM ") + kJournalTable + kJournalOrder;
  FCache.EnterTransactionLock(*query, false);
  bool added = false;
  try {
    if (TraceOn()) DirectoryCacheLog(sql, 4);
    FCache.ExecuteSelect(sql, {}, *query);
    // Rows are appended and the list is not cleared first. The result therefore tells whether this
    // call added any, not whether the list holds some.
    for (int32_t n = 0; !query->Eof() && (maxRows <= 0 || n < maxRows); query->Next(), ++n) {
      list.push_back(JournalRow(*query));
      added = true;
    }
    query->Close();
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), sql);
    CloseQuietly(*query);
  }
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return added;
}

std::string TDiskCacheWaves::GetJournalCSVfile(int32_t maxRows) {
  if (!FCache.DBCacheInit(false)) return "";
  TDBQuery* query = FCache.GetQuery();
  if (!query) return "";
  // Each kind's own row limit (PostgreSQL refuses "LIMIT skip,count").
  std::string limitClause, topClause;
  bool complete = false;
  // The limit goes either behind SELECT or at the end of the statement, depending on the database,
  // so both clauses are placed in the SQL. With maxRows 0 both stay empty and every row is
  // exported.
  if (maxRows > 0) GetPagingClauses(limitClause, topClause, query->Connection->DBType, 1, maxRows, complete);
  const std::string sql =
      "SELECT " + topClause + " * FROM " + std::string(kJournalTable) + kJournalOrder + limitClause;
  FCache.EnterTransactionLock(*query, false);
  std::string fileName;
  try {
    if (TraceOn()) DirectoryCacheLog(sql, 4);
    FCache.ExecuteSelect(sql, {}, *query);
    fileName = UniqueFileName(GetTempDir(false, true), ".tmp", false, "");
    // An empty journal leaves the claimed file empty.
    if (!fileName.empty() && !query->Eof() && !query->ExportToCSV(fileName, ';')) {
      DeleteFileUtf8(fileName, true);
      fileName.clear();
    }
    query->Close();
  } catch (const std::exception& e) {
    TDirectoryCache::LogSQLException(e.what(), sql);
    CloseQuietly(*query);
    // The exception may come after the file was claimed. It is deleted here because the empty name
    // returned leaves the caller no way to remove it.
    if (!fileName.empty()) DeleteFileUtf8(fileName, true);
    fileName.clear();
  }
  FCache.LeaveTransactionLock(*query, false);
  FCache.CloseQuery(query);
  return fileName;
}

}  // namespace gs
