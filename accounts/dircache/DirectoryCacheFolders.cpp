// Folder-level changes of the directory cache database: rows added, moved,
// deleted and marked, with the totals of the ancestors moved along.
#include <algorithm>
#include <optional>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"

namespace gs {

namespace {

constexpr const char* kInsertRow =
    "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize,owncount,childrensize,childrencount,flags) "
    "values(%s,%s,%s,%s,%s,%s,%s,%s,%s);";
// The text ends in AND, so the search path condition is appended with an empty prefix. The flags
// column is not among the assignments: a row that is updated keeps its flags.
constexpr const char* kUpdateRow =
    "UPDATE DirectoryCache SET ownsize=%s, owncount=%s, childrensize=%s, childrencount=%s   where (root_id=%s) AND ";
// Has no WHERE yet, because InternalUpdateDirectory may still add a flags assignment.
constexpr const char* kUpdateOwnRow = "UPDATE DirectoryCache SET ownsize=%s, owncount=%s ";
constexpr const char* kUpdateFlags = "UPDATE DirectoryCache SET flags=%s where (root_id=%s) ";
constexpr const char* kDeleteRows = "DELETE FROM DirectoryCache  WHERE";
// Left open after the assignments: MoveDirectoryTree adds root_id and dirname where they change,
// and only then the WHERE.
constexpr const char* kMoveRow = "UPDATE DirectoryCache SET search_path =%s, depth=%s ";
constexpr const char* kSearchPathColumn = "search_path";
// The pacing of a recount the caller waits for: no pauses.
constexpr int32_t kRecountSafeCount = 1000;

// sqlPart is the text that joins the condition to what stands before it, and is empty when the
// statement already ends in AND. The path is encoded just as the INSERT encodes it; otherwise the
// comparison would miss the row.
void AppendSearchPath(TDBQueryBuilder& builder, const std::string& sqlPart, const std::string& searchPath) {
  builder.AppendStringCondition(sqlPart, kSearchPathColumn, EncodeDBPath(searchPath));
}

}  // namespace

bool TDirectoryCache::InternalAddDirectory(TDBQuery& query, const std::string& dirName, int32_t rootId,
                                           const std::string& basePath, const TDirectoryNode* node, bool logErrors,
                                           bool insert, bool retry, const TSearchPathSet* existing,
                                           bool childTotals) {
  // Writes one row. With insert and retry set, a failed INSERT leads to a look for the row and one
  // more attempt, as an UPDATE if it exists and as an INSERT if not. That second call has retry
  // off, so the recursion ends there. A path listed in existing counts as success and is not
  // written.
  const std::string searchPath = TDirectoryNode::ComposePath(basePath, dirName);
  if (existing && existing->count(searchPath)) return true;
  // A null node stands for a folder with nothing counted yet. Without childTotals the children
  // columns are written as 0 even when the node carries totals.
  const int64_t ownSize = node ? node->OwnSize : 0, ownCount = node ? node->OwnCount : 0;
  const int64_t childSize = node && childTotals ? node->ChildSize : 0;
  const int64_t childCount = node && childTotals ? node->CHildCount : 0;
  TDBQueryBuilder builder;
  if (insert) {
    builder.Append(kInsertRow, {rootId, EncodeDBPath(searchPath), EncodeDBPath(dirName), GetDepth(searchPath),
                                ownSize, ownCount, childSize, childCount, node ? node->FolderFlags : 0});
  } else {
    builder.Append(kUpdateRow, {ownSize, ownCount, childSize, childCount, rootId});
    AppendSearchPath(builder, "", searchPath);
  }
  // A first insert that may meet an existing row is not logged, nor
  // counted against a change kept whole: the retry's outcome counts.
  TWholeChange* whole = TWholeChange::Current();
  const int32_t failuresBefore = whole ? whole->Failures : 0;
  bool result = ExecuteBuilder(builder, query, logErrors && !(insert && retry));
  if (!result && insert && retry) {
    if (whole) whole->Failures = failuresBefore;
    // The null node pointer asks only whether the row is there; its values are not needed.
    const bool exists = GetDirectoryRow(basePath, rootId, dirName, nullptr);
    result = InternalAddDirectory(query, dirName, rootId, basePath, node, logErrors, !exists, false, nullptr,
                                  childTotals);
  }
  // The memory copy is dropped only once the row is written, as a failed statement leaves it no
  // more outdated than before.
  if (result) FMemoryCache->Invalidate(ComposeFolder(basePath, rootId, dirName));
  return result;
}

bool TDirectoryCache::InternalAddDirectoryTree(TDBQuery& query, const TDirectoryNode& node, int32_t rootId,
                                               const std::string& basePath, const TSearchPathSet* existing,
                                               bool logErrors, bool childTotals) {
  // Children are written before their parent. The call stands to the left of "&& result", so one
  // failed row does not keep its siblings or the parent from being tried, while the failure still
  // reaches the caller.
  bool result = true;
  const std::string childBase = TDirectoryNode::ComposePath(basePath, node.Name);
  for (const auto& [key, child] : node.SubDirs)
    result = InternalAddDirectoryTree(query, *child, rootId, childBase, existing, logErrors, childTotals) && result;
  return InternalAddDirectory(query, node.Name, rootId, basePath, &node, logErrors, true, true, existing,
                              childTotals) &&
         result;
}

bool TDirectoryCache::StoreDirectoryTree(TDBQuery* query, const TDirectoryTree& tree, bool logErrors,
                                         bool childTotals) {
  // Without a query from the caller the method takes its own, runs its own transaction and closes
  // both. With one, the transaction and the query stay the caller's to finish.
  TDBQuery* q = query ? query : GetQuery();
  if (!q) return false;
  const bool transaction = !query && BeginDBTransaction(*q);
  // Folders already stored keep their rows.
  TSearchPathSet existing;
  std::string searchPath, sql;
  try {
    const TDBQueryBuilder builder = BuildSubtreeSelect(tree, 0, searchPath, q->Connection->DBType);
    sql = builder.LogText(*q);
    ExecuteBuilderQuery(builder, *q);
    // Decoded and collapsed so that the entries equal the ComposePath strings that
    // InternalAddDirectory looks up.
    for (; !q->Eof(); q->Next())
      existing.insert(CollapseBackslashes(DecodeDBPath(q->FieldByName(kSearchPathColumn)->AsString())));
    q->Close();
  } catch (const std::exception& e) {
    // Not fatal: the set stays empty or incomplete, and a row missing from it is met by the
    // INSERT, whose retry turns into an UPDATE.
    LogSQLException(e.what(), sql);
    try {
      q->Close();
    } catch (const std::exception&) {
    }
  }
  const bool result =
      InternalAddDirectoryTree(*q, *tree.BaseNode, tree.RootId, tree.BasePath, &existing, logErrors, childTotals);
  // Committed even when result is false, so the rows that were written stay.
  if (transaction) CommitDBTransaction(*q);
  if (!query) CloseQuery(q);
  return result;
}

bool TDirectoryCache::CopyDirectoryTree(TDBQuery& query, const std::string& source, const std::string& dest) {
  std::string destBase, destName;
  int32_t destRoot = kNoRootId;
  if (!AnalyzeFolder(dest, destBase, destRoot, destName)) return false;
  TDirectoryTreeRef tree;
  if (!GetTree(&query, source, tree, 0) || !tree->BaseNode->Real) return false;
  // Relabelling the top node is enough, because the paths below it are composed from their parent
  // during the write. Source a/b with child c, copied to x/y, is stored as x/y and x/y/c.
  tree->BasePath = destBase;
  tree->RootId = destRoot;
  tree->BaseNode->Name = destName;
  // The copy holds what the source holds: its rows keep their children
  // totals.
  return StoreDirectoryTree(&query, *tree.Get(), true, true);
}

// Writes the folder's own counters and leaves the children totals alone.
bool TDirectoryCache::InternalUpdateDirectory(TDBQuery& query, const TDirectoryNode& node, int32_t rootId,
                                              const std::string& basePath) {
  TDBQueryBuilder builder;
  builder.Append(kUpdateOwnRow, {node.OwnSize, node.OwnCount});
  // A zero is not written, so a node without flags cannot wipe those already stored.
  if (node.FolderFlags != 0) builder.Append(", flags=" + std::to_string(node.FolderFlags));
  builder.Append(" where (root_id=%s) AND ", {rootId});
  AppendSearchPath(builder, "", TDirectoryNode::ComposePath(basePath, node.Name));
  return ExecuteBuilder(builder, query, true);
}

// Gives what the folder holds with everything below it: own 100 and children 250 give 350. Without
// a stored row the numbers come from ReadSizeFile.
void TDirectoryCache::SourceTotals(const std::string& fullPath, int64_t& size, int64_t& count) {
  TDirectoryNode totals(std::string{});
  if (GetDirectoryRow(fullPath, &totals)) {
    size = SaturatedSum(totals.OwnSize, totals.ChildSize);
    count = SaturatedSum(totals.OwnCount, totals.CHildCount);
  } else {
    ReadSizeFile(fullPath, size, count);
  }
  // Callers negate these values to take them off the ancestors, so a stray -5 would otherwise add
  // 5 there.
  size = std::max<int64_t>(size, 0);
  count = std::max<int64_t>(count, 0);
}

bool TDirectoryCache::InternalDeleteDirectory(TDBQuery& query, const std::string& dirName, int32_t rootId,
                                              const std::string& basePath) {
  // Removes the rows of the folder and of its subtree but does not touch the ancestors' totals.
  // The caller has to subtract those itself.
  FMemoryCache->Invalidate(ComposeFolder(basePath, rootId, dirName));
  TDBQueryBuilder builder;
  builder.Append(kDeleteRows);
  std::string searchPath;
  AppendSubtreeCondition(builder, rootId, basePath, dirName, 0, searchPath, false, query.Connection->DBType);
  return ExecuteBuilder(builder, query, true);
}

bool TDirectoryCache::InternalDeleteDirectoryTree(TDBQuery& query, const std::string& fullPath) {
  std::string basePath, dirName;
  int32_t rootId = kNoRootId;
  if (!AnalyzeFolder(fullPath, basePath, rootId, dirName)) return false;
  // Filled from the row before the delete, since the amounts to subtract cannot be read once the
  // row is gone.
  TDirectoryNode node(dirName);
  // Nothing stored: nothing to delete.
  if (!GetDirectoryRow(basePath, rootId, dirName, &node)) return true;
  const bool deleted = InternalDeleteDirectory(query, dirName, rootId, basePath);
  // With 3 own files and 7 below, the ancestors lose 10. The final false leaves out the folder's
  // own row, which no longer exists. The totals are adjusted before "deleted" is tested, so this
  // step runs whatever the delete returned.
  return InternalUpdateDirStats(&query, -SaturatedSum(node.OwnCount, node.CHildCount),
                                -SaturatedSum(node.OwnSize, node.ChildSize), rootId,
                                basePath, dirName, "InternalDeleteDirectoryTree", false, "", false) &&
         deleted;
}

bool TDirectoryCache::UpdateDirectoryFlags(TDBQuery& query, int32_t rootId, const std::string& basePath,
                                           const std::string& dirName, int32_t flags) {
  // Replaces the whole flags value of a single row, so callers must pass the complete set.
  // kFolderWrapperKnown alone records that the folder was looked at and is not a wrapper.
  TDBQueryBuilder builder;
  builder.Append(kUpdateFlags, {flags, rootId});
  AppendSearchPath(builder, "AND ", TDirectoryNode::ComposePath(basePath, dirName));
  return ExecuteBuilder(builder, query, true);
}

// Rewrites the keys of the stored rows in place, so counters and flags travel with them. The
// ancestors' totals are not touched; DBUpdateOperation adjusts them around this call. A source
// without a stored row, or a destination under no root, returns false before anything is written.
bool TDirectoryCache::MoveDirectoryTree(TDBQuery& query, const std::string& source, const std::string& dest) {
  std::string destBase, destName;
  int32_t destRoot = kNoRootId;
  if (!AnalyzeFolder(dest, destBase, destRoot, destName)) return false;
  TDirectoryTreeRef tree;
  if (!GetTree(&query, source, tree, 0) || !tree->BaseNode->Real) return false;
  const int32_t sourceRoot = tree->RootId;
  bool result = true;
  // Sub-folders first; each row keeps its key unique while it moves.
  const std::function<void(const TDirectoryNode&, const std::string&, const std::string&, bool)> move =
      [&](const TDirectoryNode& node, const std::string& oldPath, const std::string& newPath, bool top) {
        // Moving a/b with child c to x/y first turns a/b/c into x/y/c and then a/b into x/y. The
        // tree was loaded beforehand, so changing rows does not disturb the walk.
        for (const auto& [key, child] : node.SubDirs)
          move(*child, TDirectoryNode::ComposePath(oldPath, child->Name),
               TDirectoryNode::ComposePath(newPath, child->Name), false);
        TDBQueryBuilder builder;
        builder.Append(kMoveRow, {EncodeDBPath(newPath), GetDepth(newPath)});
        // Only a change of root needs root_id, and only the top row gets a new dirname, as the
        // folders below keep their names.
        if (destRoot != sourceRoot) builder.Append(", root_id=%s", {destRoot});
        if (top) builder.Append(", dirname=%s", {EncodeDBPath(destName)});
        // The row is still found by its old root and old path, so the condition must not use the
        // destination's values.
        builder.Append(" WHERE root_id=%s", {sourceRoot});
        AppendSearchPath(builder, " and ", oldPath);
        result = ExecuteBuilder(builder, query, true) && result;
      };
  move(*tree->BaseNode, TDirectoryNode::ComposePath(tree->BasePath, tree->BaseNode->Name),
       TDirectoryNode::ComposePath(destBase, destName), true);
  if (result) {
    FMemoryCache->Invalidate(NormalizeCachePath(source));
    FMemoryCache->Invalidate(NormalizeCachePath(dest));
  }
  return result;
}

bool TDirectoryCache::DBUpdateOperation(const std::string& source, const std::string& dest, uint8_t operation,
                                        const TDirectoryNode* node) {
  // Runs one operation from start to end: flush the waiting deltas, take a query, open a
  // transaction, change the rows and the totals, then commit or roll back. The source must lie
  // under a root for every operation.
  std::string sourceBase, sourceName, destBase, destName;
  int32_t sourceRoot = kNoRootId, destRoot = kNoRootId;
  if (!AnalyzeFolder(source, sourceBase, sourceRoot, sourceName)) return false;
  // Not an error at this point: adds, deletes and wrapper marks pass an empty destination. The
  // copies check destKnown themselves, and a move without it becomes a delete.
  const bool destKnown = AnalyzeFolder(dest, destBase, destRoot, destName);
  // The folder's totals must include the deltas still waiting.
  if (FWriteCache) FWriteCache->ProcessWriteCache(true, false);
  TDBQuery* query = GetQuery();
  // A change that cannot be written is a failure, not a success.
  if (!query) return false;
  const bool transaction = BeginDBTransaction(*query);
  // A copy, move or delete writes several rows and totals: all of them or
  // none. Adds and wrapper marks are one statement each (an add's insert
  // that meets its row turns into an update) and keep what they wrote.
  const bool keptWhole =
      operation == dopCopyOwn || operation == dopCopyTree || operation == dopMove || operation == dopDelete;
  // Without a transaction there would be nothing to roll back, so an operation that must be kept
  // whole is refused before its first statement.
  if (keptWhole && !transaction) {
    CloseQuery(query);
    return false;
  }
  std::optional<TWholeChange> whole;
  // While this object exists, TWholeChange::Current() returns it to the methods called below. Its
  // Failures count is what decides on the rollback after the switch.
  if (keptWhole) whole.emplace();
  bool result = true;
  try {
    switch (operation) {
      case dopAdd:
        result = InternalAddDirectory(*query, sourceName, sourceRoot, sourceBase, node, true, true, true);
        break;
      case dopCopyOwn: {
        if (!destKnown) {
          result = false;
          break;
        }
        TDirectoryNode own(destName);
        GetDirectoryRow(source, &own);
        // Only the folder's own files are copied, so what lies in the source's sub-folders must
        // not count at the destination.
        own.ChildSize = own.CHildCount = 0;
        // An existing destination row grows by the source's counters, which is why the last
        // argument is true. Otherwise the inserted row already carries them, and only the
        // ancestors remain to be raised.
        if (GetDirectoryRow(destBase, destRoot, destName, nullptr)) {
          result = InternalUpdateDirStats(query, own.OwnCount, own.OwnSize, destRoot, destBase, destName,
                                          "DBUpdateOperation7", false, "", true);
        } else {
          result = InternalAddDirectoryTree(*query, own, destRoot, destBase, nullptr, true);
          // The new row's counters are part of its ancestors' totals too.
          result = InternalUpdateDirStats(query, own.OwnCount, own.OwnSize, destRoot, destBase, destName,
                                          "DBUpdateOperation7", false, "", false) &&
                   result;
        }
        break;
      }
      case dopCopyTree: {
        if (!destKnown) {
          result = false;
          break;
        }
        int64_t size = 0, count = 0;
        // Taken from the source because the whole tree is copied: the destination's ancestors gain
        // its own and its children's amounts together.
        SourceTotals(source, size, count);
        result = CopyDirectoryTree(*query, source, dest);
        result = InternalUpdateDirStats(query, count, size, destRoot, destBase, destName, "DBUpdateOperation6", false,
                                        "", false) &&
                 result;
        break;
      }
      case dopMove: {
        int64_t size = 0, count = 0;
        // Must come before the rows move or are deleted, because afterwards the source path no
        // longer has a row to read.
        SourceTotals(source, size, count);
        if (!destKnown) {
          // Seen from the cache, a folder moved out of every root has vanished: its rows go and
          // its former ancestors lose its totals.
          result = InternalDeleteDirectory(*query, sourceName, sourceRoot, sourceBase);
          result = InternalUpdateDirStats(query, -count, -size, sourceRoot, sourceBase, sourceName,
                                          "DBUpdateOperation1", false, "", false) &&
                   result;
        } else if (destRoot != sourceRoot) {
          // Two roots have no ancestors in common, so one chain loses the full totals and the
          // other gains them.
          result = MoveDirectoryTree(*query, source, dest);
          result = InternalUpdateDirStats(query, -count, -size, sourceRoot, sourceBase, sourceName,
                                          "DBUpdateOperation4", false, "", false) &&
                   result;
          result = InternalUpdateDirStats(query, count, size, destRoot, destBase, destName, "DBUpdateOperation5",
                                          false, "", false) &&
                   result;
        } else {
          bool shared = false;
          // Within one root the two paths can share ancestors, whose totals do not change in the
          // end. Moving 10 files from A/B/x to A/C/x takes 10 from B and gives 10 to C, while A
          // stays level. The common part is handed to both updates for this reason.
          const std::string common = CommonBasePath(sourceBase, sourceName, destBase, destName, shared);
          result = MoveDirectoryTree(*query, source, dest);
          result = InternalUpdateDirStats(query, -count, -size, sourceRoot, sourceBase, sourceName,
                                          "DBUpdateOperation2", shared, common, false) &&
                   result;
          result = InternalUpdateDirStats(query, count, size, destRoot, destBase, destName, "DBUpdateOperation3",
                                          shared, common, false) &&
                   result;
        }
        break;
      }
      case dopDelete:
        result = InternalDeleteDirectoryTree(*query, source);
        break;
      case dopMarkWrapper:
        result = UpdateDirectoryFlags(*query, sourceRoot, sourceBase, sourceName, kFolderWrapperKnown | kFolderIsWrapper);
        break;
      case dopUnmarkWrapper:
        result = UpdateDirectoryFlags(*query, sourceRoot, sourceBase, sourceName, kFolderWrapperKnown);
        break;
      default:
        result = false;
        break;
    }
  } catch (const std::exception& e) {
    // Half a change is worse than none: nothing of it is kept.
    LogSQLException(e.what(), "");
    if (transaction) {
      RollbackDBTransaction(*query);
      CloseQuery(query);
      return false;
    }
    // Reached only without a transaction, thus only for adds and wrapper marks, where there is
    // nothing to roll back.
    result = false;
  }
  // Catches statements that failed without throwing. One is enough to undo the whole copy, move or
  // delete, totals included.
  if (whole && whole->Failures > 0) {
    RollbackDBTransaction(*query);
    CloseQuery(query);
    return false;
  }
  if (transaction) CommitDBTransaction(*query);
  CloseQuery(query);
  return result;
}

// ---- facade ---------------------------------------------------------------------------------

bool TDirectoryCache::AddDirectory(const std::string& source, int32_t folderFlags) {
  // The node is passed on only when it carries flags; a null node writes the same zero counters.
  TDirectoryNode node(std::string{});
  node.FolderFlags = folderFlags;
  const std::string folder = NormalizeCachePath(source);
  return RunOperation([&] { return DBUpdateOperation(folder, "", dopAdd, folderFlags != 0 ? &node : nullptr); });
}

bool TDirectoryCache::DeleteDirectory(const std::string& source) {
  const std::string folder = NormalizeCachePath(source);
  return RunOperation([&] { return DBUpdateOperation(folder, "", dopDelete, nullptr); });
}

bool TDirectoryCache::SetDirectoryWrapper(const std::string& source, bool value, bool invalidateMemoryCache) {
  const std::string folder = NormalizeCachePath(source);
  const bool result =
      RunOperation([&] { return DBUpdateOperation(folder, "", value ? dopMarkWrapper : dopUnmarkWrapper, nullptr); });
  // Only after a successful write, so that the next question reads the new flags. A caller that
  // passes false for invalidateMemoryCache has to deal with the entry in memory itself.
  if (result && invalidateMemoryCache) FMemoryCache->Invalidate(folder);
  return result;
}

bool TDirectoryCache::CopyDirectory(const std::string& source, const std::string& dest, bool recursive, bool move) {
  const std::string from = NormalizeCachePath(source), to = NormalizeCachePath(dest);
  std::string base, name;
  int32_t rootId = kNoRootId;
  // base, name and rootId are overwritten by the second call and not used later; just the two
  // results matter.
  const bool destInRoot = AnalyzeFolder(to, base, rootId, name);
  const bool sourceInRoot = AnalyzeFolder(from, base, rootId, name);
  // Nothing the cache keeps changes: a copy out of every root, or a move
  // between folders under none.
  if (!destInRoot && (!move || !sourceInRoot)) return true;
  // A move takes precedence over recursive, since it carries the whole subtree in any case.
  const uint8_t operation = move ? dopMove : recursive ? dopCopyTree : dopCopyOwn;
  return RunOperation([&] {
    if (DBUpdateOperation(from, to, operation, nullptr)) return true;
    // A folder brought in from outside every root: count it now, and its
    // ancestors gain what it holds.
    if (!destInRoot || sourceInRoot) return false;
    // A source outside every root makes DBUpdateOperation return false at its first check, with
    // nothing written, so the destination has to be counted from scratch. The order is fixed: the
    // wave counts the folder, the totals are read, and then they are passed on as a delta. Without
    // a wave object the outcome depends on what GetDirectoryStats finds.
    if (FWaves) FWaves->DoWave(to, kRecountSafeCount, 0, "", false);
    int64_t size = 0, count = 0;
    return GetDirectoryStats(to, size, count, false) && AddFolderDelta(to, size, count, false);
  });
}

}  // namespace gs
