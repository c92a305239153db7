// The database level of the directory cache: the path encoding of the rows,
// reading rows and subtrees, counter deltas up the ancestors and the replay
// of statements that met a locked database.
#include <algorithm>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kSelectRow = "SELECT * FROM DirectoryCache WHERE (root_id=%s) ";
constexpr const char* kSelectSubtree = "SELECT * FROM DirectoryCache WHERE ";
constexpr const char* kOrderBySearchPath = " ORDER BY search_path ASC";
constexpr const char* kUpdateOwn =
    "UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s";
constexpr const char* kUpdateChildren =
    "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) WHERE root_id=%s AND "
    "search_path in (";
constexpr const char* kSearchPathColumn = "search_path";

// Labels of the counter traces, by the change that made them.
constexpr const char* kLabelFolderDelta = "DBFilesUpdateOperation1";
constexpr const char* kLabelAdd = "DBFilesUpdateOperation2";
constexpr const char* kLabelMoveSource = "DBFilesUpdateOperation3";
constexpr const char* kLabelMoveDestination = "DBFilesUpdateOperation4";
constexpr const char* kLabelMoveSourceSameRoot = "DBFilesUpdateOperation5";
constexpr const char* kLabelMoveDestinationSameRoot = "DBFilesUpdateOperation6";
constexpr const char* kLabelMoveSourceOtherRoot = "DBFilesUpdateOperation7";
constexpr const char* kLabelMoveDestinationOtherRoot = "DBFilesUpdateOperation8";
constexpr const char* kLabelRemove = "DBFilesUpdateOperation9";

int64_t FieldInt64(TDBQuery& query, const char* name) { return AnsiToInt64(query.FieldByName(name)->AsString()); }

void FillNode(TDBQuery& query, TDirectoryNode& node) {
  node.OwnSize = FieldInt64(query, "ownsize");
  node.OwnCount = FieldInt64(query, "owncount");
  node.ChildSize = FieldInt64(query, "childrensize");
  node.CHildCount = FieldInt64(query, "childrencount");
  node.FolderFlags = AnsiToInt(query.FieldByName("flags")->AsString());
}

void AppendSearchPathCondition(TDBQueryBuilder& builder, const std::string& searchPath) {
  builder.AppendStringCondition(" AND ", kSearchPathColumn, EncodeDBPath(searchPath));
}

bool TraceOn() { return DirCacheSettings().DirectoryCacheLogMode == 4; }

// The size and count of the listed files: a file that replaces one of the
// same name counts no file, and its Size is the change of size.
void SumFileInfos(const std::vector<TDirCacheFileInfo>* list, int64_t& count, int64_t& size) {
  count = size = 0;
  if (!list) return;
  for (const TDirCacheFileInfo& info : *list) {
    if (!info.Replacement) ++count;
    size += info.Size;
  }
}

// The deltas of files moved out of one folder into another: the source
// loses every file; the destination gains the new ones and, for files that
// replace one of the same name, the difference in size.
void SumMovedFileInfos(const std::vector<TDirCacheFileInfo>* list, int64_t& sourceCount, int64_t& sourceSize,
                       int64_t& destinationCount, int64_t& destinationSize) {
  sourceCount = sourceSize = destinationCount = destinationSize = 0;
  if (!list) return;
  for (const TDirCacheFileInfo& info : *list) {
    --sourceCount;
    sourceSize -= info.Size;
    if (info.Replacement) {
      destinationSize += info.Size - info.PreviousSize;
    } else {
      ++destinationCount;
      destinationSize += info.Size;
    }
  }
}

}  // namespace

// ---- path encoding ---------------------------------------------------------------------

bool PathNeedsEncoding(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=' || c == '?' || c < 32 || c >= 128) return true;
  }
  return false;
}

std::string EncodeDBPath(const std::string& text) {
  return PathNeedsEncoding(text) ? QuotedPrintableEncode(text, false, false, true) : text;
}

std::string DecodeDBPath(const std::string& text) {
  if (text.find('=') == std::string::npos) return text;
  const std::string decoded = QuotedPrintableDecode(text, false, true);
  size_t start = 0, end = decoded.size();
  while (start < end && static_cast<unsigned char>(decoded[start]) < 33) ++start;
  while (end > start && static_cast<unsigned char>(decoded[end - 1]) < 33) --end;
  return decoded.substr(start, end - start);
}

// ---- subtrees ------------------------------------------------------------------------------

void TDirectoryCache::AppendSubtreeCondition(TDBQueryBuilder& builder, int32_t rootId, const std::string& basePath,
                                             const std::string& dirName, int32_t depth, std::string& searchPath,
                                             bool excludeSelf, TDBType dbType) {
  searchPath = TDirectoryNode::ComposePath(basePath, dirName);
  builder.Append(" root_id=%s", {rootId});
  if (!searchPath.empty()) {
    const std::string encoded = EncodeDBPath(searchPath);
    if (dbType == dbtMSAccess || dbType == dbtSQLite) {
      // "]" follows "\": the half-open range holds the folder and all below it.
      std::string upper = encoded;
      upper.back() = ']';
      builder.Append(std::string(" AND search_path ") + (excludeSelf ? ">" : ">=") + " %s AND search_path<%s",
                     {encoded, upper});
    } else {
      builder.Append(" AND (");
      builder.Append("search_path LIKE %s " + SQLLikeEscape(dbType), {EscapeLikePattern(encoded, dbType) + "%"});
      builder.Append(") ");
      if (excludeSelf) {
        builder.Append(" AND ( ");
        builder.AppendStringCondition(" NOT ", kSearchPathColumn, encoded);
        builder.Append(" )");
      }
    }
  }
  if (depth > 0)
    builder.Append(std::string(" AND depth") + (excludeSelf ? "=" : "<=") + "%s", {depth + GetDepth(searchPath)});
}

TDBQueryBuilder TDirectoryCache::BuildSubtreeSelect(int32_t rootId, const std::string& basePath,
                                                    const std::string& dirName, int32_t depth,
                                                    std::string& searchPath, TDBType dbType) {
  TDBQueryBuilder builder;
  builder.Append(kSelectSubtree);
  AppendSubtreeCondition(builder, rootId, basePath, dirName, depth, searchPath, false, dbType);
  builder.Append(kOrderBySearchPath);
  return builder;
}

TDBQueryBuilder TDirectoryCache::BuildSubtreeSelect(const TDirectoryTree& tree, int32_t depth,
                                                    std::string& searchPath, TDBType dbType) {
  return BuildSubtreeSelect(tree.RootId, tree.BasePath, tree.BaseNode->Name, depth, searchPath, dbType);
}

// ---- reading ---------------------------------------------------------------------------------

bool TDirectoryCache::GetDirectoryRow(const std::string& basePath, int32_t rootId, const std::string& dirName,
                                      TDirectoryNode* node) {
  TDBQuery* query = GetQuery();
  if (!query) return false;
  TDBQueryBuilder builder;
  builder.Append(kSelectRow, {rootId});
  AppendSearchPathCondition(builder, TDirectoryNode::ComposePath(basePath, dirName));
  bool result = false;
  EnterTransactionLock(*query, false);
  std::string sql;
  try {
    if (TraceOn()) DirectoryCacheLog(builder.LogText(*query), 4);
    ExecuteBuilderQuery(builder, *query, &sql);
    try {
      if (!query->Eof()) {
        if (node) FillNode(*query, *node);
        result = true;
      }
    } catch (const std::exception&) {
      result = false;
    }
    query->Close();
  } catch (const std::exception& e) {
    LogSQLException(e.what(), sql);
    result = false;
  }
  LeaveTransactionLock(*query, false);
  CloseQuery(query);
  return result;
}

bool TDirectoryCache::GetDirectoryRow(const std::string& fullPath, TDirectoryNode* node) {
  std::string basePath, dirName;
  int32_t rootId = kNoRootId;
  if (!AnalyzeFolder(fullPath, basePath, rootId, dirName)) return false;
  return GetDirectoryRow(basePath, rootId, dirName, node);
}

bool TDirectoryCache::GetTree(TDBQuery* query, const std::string& fullPath, TDirectoryTreeRef& dirTree,
                              int32_t depth) {
  dirTree.Reset();
  std::string basePath, dirName;
  int32_t rootId = kNoRootId;
  if (!AnalyzeFolder(fullPath, basePath, rootId, dirName)) return false;
  TDBQuery* q = query ? query : GetQuery();
  if (!q) return false;
  EnterTransactionLock(*q, false);
  dirTree = TDirectoryTreeRef(new TDirectoryTree(basePath, rootId, dirName));
  bool result = false;
  std::string searchPath, sql;
  try {
    const TDBQueryBuilder builder = BuildSubtreeSelect(*dirTree.Get(), depth, searchPath, q->Connection->DBType);
    sql = builder.LogText(*q);
    if (TraceOn()) DirectoryCacheLog(sql, 4);
    ExecuteBuilderQuery(builder, *q);
    result = true;
    for (; !q->Eof(); q->Next()) {
      const std::string path = CollapseBackslashes(DecodeDBPath(q->FieldByName("search_path")->AsString()));
      std::string name = DecodeDBPath(q->FieldByName("dirname")->AsString());
      AlignTrailingSpaces(path, name);
      FillMissingDirName(path, name);
      const std::string rel = path.compare(0, searchPath.size(), searchPath) == 0 ? path.substr(searchPath.size()) : path;
      TDirectoryNode counters(std::string{});
      FillNode(*q, counters);
      dirTree->Add(rel, name, counters.OwnSize, counters.OwnCount, counters.ChildSize, counters.CHildCount,
                   counters.FolderFlags);
    }
    q->Close();
  } catch (const std::exception& e) {
    LogSQLException(e.what(), sql);
    result = false;
    try {
      q->Close();
    } catch (const std::exception&) {
    }
  }
  LeaveTransactionLock(*q, false);
  if (!query) CloseQuery(q);
  return result;
}

// ---- counters ----------------------------------------------------------------------------------

std::string TDirectoryCache::BuildAncestorList(TDBQueryBuilder* builder, const std::string& basePath,
                                               const std::string& dirName, bool valueFlag, bool limitFlag,
                                               const std::string& limitPath) {
  std::string key;
  // The root folder has no ancestors.
  if (basePath.empty() && dirName.empty()) return key;
  TAnsiStringArray items;
  SplitToArray(basePath, '\\', items, false);
  std::string prefix;
  bool first = true;
  for (size_t i = 0; i <= items.size(); ++i) {
    if (i > 0) prefix += items[i - 1] + "\\";
    if (limitFlag && prefix.size() <= limitPath.size()) continue;
    if (builder && valueFlag) {
      if (!first) builder->Append(",");
      builder->Append("%s", {EncodeDBPath(LowerCaseAscii(prefix))});
      first = false;
    }
    key += URLEncode(prefix) + "&";
  }
  return LowerCaseAscii(key);
}

std::string TDirectoryCache::CommonBasePath(const std::string& basePath1, const std::string& dirName1,
                                            const std::string& basePath2, const std::string& dirName2,
                                            bool& shared) {
  shared = false;
  std::string common;
  if ((basePath1.empty() && dirName1.empty()) || (basePath2.empty() && dirName2.empty())) return common;
  TAnsiStringArray items1, items2;
  SplitToArray("\\" + basePath1, '\\', items1, false);
  SplitToArray("\\" + basePath2, '\\', items2, false);
  const size_t n = std::min(items1.size(), items2.size());
  for (size_t i = 0; i < n; ++i) {
    if (LowerCaseAscii(items1[i]) != LowerCaseAscii(items2[i])) break;
    shared = true;
    if (!items1[i].empty()) common += items1[i] + "\\";
  }
  return common;
}

bool TDirectoryCache::InternalUpdateDirStats(TDBQuery* query, int64_t countDelta, int64_t sizeDelta, int32_t rootId,
                                             const std::string& basePath, const std::string& dirName,
                                             const std::string& label, bool limitFlag, const std::string& limitPath,
                                             bool own) {
  if (countDelta == 0 && sizeDelta == 0) return true;
  if (TraceOn())
    DirectoryCacheLog(FormatAnsi(kDirCacheUpdateStatsTrace, {label, basePath, dirName, sizeDelta, countDelta}), 4);
  IDirCacheDeltaSink* writeCache = FWriteCache.get();
  // Without a query the deltas go to the write cache; without one they
  // cannot go anywhere.
  if (!query && !writeCache) return false;
  bool result = true;
  if (own) {
    if (query) {
      TDBQueryBuilder builder;
      builder.Append(kUpdateOwn, {sizeDelta, countDelta, rootId});
      AppendSearchPathCondition(builder, TDirectoryNode::ComposePath(basePath, dirName));
      result = ExecuteBuilder(builder, *query, true);
    } else {
      writeCache->AddItem(sizeDelta, countDelta, rootId, TDirectoryNode::ComposePath(basePath, dirName), true, false);
    }
  }
  TDBQueryBuilder ancestors;
  if (query) ancestors.Append(kUpdateChildren, {sizeDelta, countDelta, rootId});
  const std::string key =
      BuildAncestorList(query ? &ancestors : nullptr, basePath, dirName, query != nullptr, limitFlag, limitPath);
  if (!key.empty()) {
    if (query) {
      ancestors.Append(");");
      result = ExecuteBuilder(ancestors, *query, true) && result;
    } else {
      writeCache->AddItem(sizeDelta, countDelta, rootId, key, false, false);
    }
  }
  return result;
}

bool TDirectoryCache::ApplyFilesDelta(const std::string& label, int64_t countDelta, int64_t sizeDelta, int32_t rootId,
                                      const std::string& basePath, const std::string& dirName, bool limitFlag,
                                      const std::string& limitPath, bool own) {
  return InternalUpdateDirStats(nullptr, countDelta, sizeDelta, rootId, basePath, dirName, label, limitFlag,
                                limitPath, own);
}

bool TDirectoryCache::DBFilesUpdateOperation(const std::string& fullPath, const std::vector<TDirCacheFileInfo>* list,
                                             const std::string& destFullPath, TDirCacheFilesOperation kind,
                                             const TDirectoryNode* node, bool own) {
  std::string sourceBase, sourceName, destBase, destName;
  int32_t sourceRoot = kNoRootId, destRoot = kNoRootId;
  const bool sourceKnown = AnalyzeFolder(fullPath, sourceBase, sourceRoot, sourceName);
  const bool destKnown = kind == dfoMove && AnalyzeFolder(destFullPath, destBase, destRoot, destName);
  const bool sourceHole = sourceKnown && IsBlackHolePath(fullPath, false);
  const bool destHole = destKnown && IsBlackHolePath(destFullPath, false);
  switch (kind) {
    case dfoAdd:
    case dfoRemove:
      if (!sourceKnown || sourceHole) return true;
      break;
    case dfoMove:
      if ((!sourceKnown && !destKnown) || (sourceHole && destHole)) return true;
      break;
    case dfoFolderDelta:
      if (sourceHole) return true;
      break;
  }
  bool result = true;
  int64_t count = 0, size = 0;
  switch (kind) {
    case dfoAdd:
      SumFileInfos(list, count, size);
      result = ApplyFilesDelta(kLabelAdd, count, size, sourceRoot, sourceBase, sourceName, false, "", true);
      break;
    case dfoRemove:
      SumFileInfos(list, count, size);
      result = ApplyFilesDelta(kLabelRemove, -count, -size, sourceRoot, sourceBase, sourceName, false, "", true);
      break;
    case dfoFolderDelta:
      if (node)
        result = ApplyFilesDelta(kLabelFolderDelta, node->OwnCount, node->OwnSize, sourceRoot, sourceBase, sourceName,
                                 false, "", own);
      break;
    case dfoMove: {
      int64_t sourceCount = 0, sourceSize = 0, destCount = 0, destSize = 0;
      SumMovedFileInfos(list, sourceCount, sourceSize, destCount, destSize);
      if (sourceKnown && !destKnown) {
        if (!sourceHole)
          result = ApplyFilesDelta(kLabelMoveSource, sourceCount, sourceSize, sourceRoot, sourceBase, sourceName, false,
                                   "", true);
      } else if (!sourceKnown && destKnown) {
        if (!destHole)
          result = ApplyFilesDelta(kLabelMoveDestination, destCount, destSize, destRoot, destBase, destName, false, "",
                                   true);
      } else if (sourceRoot != destRoot) {
        if (!sourceHole)
          result = ApplyFilesDelta(kLabelMoveSourceOtherRoot, sourceCount, sourceSize, sourceRoot, sourceBase,
                                   sourceName, false, "", true);
        if (!destHole)
          result = ApplyFilesDelta(kLabelMoveDestinationOtherRoot, destCount, destSize, destRoot, destBase, destName,
                                   false, "", true) &&
                   result;
      } else {
        bool shared = false;
        const std::string common = CommonBasePath(sourceBase, sourceName, destBase, destName, shared);
        const int64_t netCount = sourceCount + destCount, netSize = sourceSize + destSize;
        if ((netCount != 0 || netSize != 0) && shared) {
          // The ancestors both folders share see only the net change, once.
          std::string key = BuildAncestorList(nullptr, common, "", false, false, "");
          if (key.empty()) key = "&";
          if (IDirCacheDeltaSink* writeCache = FWriteCache.get()) {
            writeCache->AddItem(netSize, netCount, sourceRoot, key, false, false);
          } else {
            result = false;
          }
        } else if (netCount == 0 && netSize == 0 &&
                   LowerCaseAscii(NormalizeCachePath(fullPath)) == LowerCaseAscii(NormalizeCachePath(destFullPath))) {
          return true;
        }
        if (!sourceHole)
          result = ApplyFilesDelta(kLabelMoveSourceSameRoot, sourceCount, sourceSize, sourceRoot, sourceBase,
                                   sourceName, shared, common, true) &&
                   result;
        if (!destHole)
          result = ApplyFilesDelta(kLabelMoveDestinationSameRoot, destCount, destSize, destRoot, destBase, destName,
                                   shared, common, true) &&
                   result;
      }
      break;
    }
  }
  if (IDirCacheDeltaSink* writeCache = FWriteCache.get()) writeCache->ProcessWriteCache(false, false);
  return result;
}

// ---- replay ---------------------------------------------------------------------------------------

void TDirectoryCache::ProcessFailedSQL(TDBQuery* query, bool force) {
  std::deque<TDBQueryBuilder> pending;
  {
    std::lock_guard<TCriticalSection> guard(CS);
    const int64_t now = DirCacheNowMs();
    if (!force && now - LastFailuresProcessed <= kDirCacheReplayIntervalMs) return;
    LastFailuresProcessed = now;
    pending.swap(FailedSQL);
  }
  if (pending.empty()) return;
  TDBQuery* q = query;
  bool transaction = false;
  if (!q) {
    q = GetQuery();
    if (q) transaction = BeginDBTransaction(*q);
  }
  size_t next = 0;
  for (; q && next < pending.size(); ++next) {
    std::string err;
    if (RunStatement(pending[next], *q, err)) continue;
    // Still locked: this one and those after it wait for the next replay.
    if (IsDatabaseLockedError(*q)) break;
    const std::string text = pending[next].LogText(*q);
    DirectoryCacheLog(err + " " + text, 1);
    LogError(FormatAnsi(kDirCacheStatementDropped, {err, text}));
  }
  std::deque<TDBQueryBuilder> overflow;
  {
    std::lock_guard<TCriticalSection> guard(CS);
    for (; next < pending.size(); ++next) {
      if (FailedSQL.size() < kDirCacheFailedSQLLimit) {
        FailedSQL.push_back(std::move(pending[next]));
      } else {
        overflow.push_back(std::move(pending[next]));
      }
    }
  }
  for (const TDBQueryBuilder& builder : overflow)
    LogError(FormatAnsi(kDirCacheStatementDropped, {"", q ? builder.LogText(*q) : builder.GetQueryPattern()}));
  if (transaction) CommitDBTransaction(*q);
  if (q && q != query) CloseQuery(q);
}

}  // namespace gs
