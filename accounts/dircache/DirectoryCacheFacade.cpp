// The directory cache's folder questions (memory first, then the database,
// then the disk), the waves' entry points, the shutdown and the external
// directory helpers for administration tools.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "db/AccountRecords.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kInfoFromMemory = "MEMORY: Got directory info for ";
constexpr const char* kTreeFromMemory = "MEMORY: Got directory tree for ";
constexpr const char* kTreeFromDatabase = "DATABASE: Got directory tree for ";
constexpr const char* kTreeFromDisk = "DISK: Got directory tree for ";
constexpr const char* kScheduled = "scheduled ";
constexpr const char* kWaveDetected = "Stopping Main DCache, Running Wave Detected";
constexpr const char* kWaitingForWave = "Stopping Main DCache, Waiting for wave finish";
constexpr const char* kWaveFinished = "Stopping Main DCache, wave finished";
// Both NULL and 0 in end_timestamp count as not ended. The newest start comes first, so a reader
// that takes one row gets the latest unfinished wave.
constexpr const char* kUnfinishedWave =
    "SELECT * FROM DirectoryCacheJournal WHERE (end_timestamp is NULL) Or (end_timestamp=0) ORDER BY start_timestamp "
    "DESC";
// Another thread builds the folder's tree: look again this often.
constexpr auto kScanClaimPoll = std::chrono::milliseconds(200);

// Claims are compared by this key, so spellings of one folder that differ only in ASCII case, or
// in what NormalizeCachePath evens out, meet in the same claim.
std::string ScanKey(const std::string& fullPath) { return LowerCaseAscii(NormalizeCachePath(fullPath)); }

// Per mille, rounded to the nearest.
int32_t PerMille(int64_t done, int64_t total) {
  // 1 of 3 gives 333 and 2 of 3 gives 667. A total of zero or below gives 0 instead of a division
  // by zero.
  return total > 0 ? static_cast<int32_t>(std::lround(static_cast<double>(done) * 1000.0 / static_cast<double>(total)))
                   : 0;
}

}  // namespace

// ---- folder questions -------------------------------------------------------------------------

bool TDirectoryCache::GetFolderInfo(const std::string& fullPath, bool memoryOnly, bool& folderExists,
                                    int32_t& folderFlags, bool& hasSubfolders) {
  // False means that the cache cannot answer, not that the folder is missing; a known absence is
  // reported as true with folderExists set to false.
  const std::string folder = NormalizeCachePath(fullPath);
  std::string basePath, dirName;
  int32_t rootId = kNoRootId;
  if (!DBCacheInit(false) || !AnalyzeFolder(folder, basePath, rootId, dirName)) return false;
  if (FMemoryCache->GetFolderInfo(folder, folderExists, folderFlags, hasSubfolders)) {
    DirectoryCacheLog(kInfoFromMemory + folder, 1);
    return true;
  }
  // Callers that must not wait for the database stop here, before RunOperation is entered.
  if (memoryOnly) return false;
  return RunOperation([&] {
    TDirectoryTreeRef tree;
    // The folder and its direct sub-folders are enough.
    if (GetTree(nullptr, folder, tree, 1) && tree->BaseNode->Real) {
      // HasSubdirs sees just the nodes that were loaded, which is why GetTree is asked for one
      // level below the folder and not for the folder alone.
      folderExists = true;
      folderFlags = tree->BaseNode->FolderFlags;
      hasSubfolders = tree->BaseNode->HasSubdirs();
      return true;
    }
    // A stored root without a row for the folder: a folder the cache does
    // not know yet.
    if (!GetDirectoryRow(ComposeFolder("", rootId, ""), nullptr)) return false;
    folderExists = false;
    folderFlags = 0;
    hasSubfolders = false;
    return true;
  });
}

// Depth 0 asks for the whole subtree. A tree whose top node is not Real is dropped, so callers
// need to test only the reference.
TDirectoryTreeRef TDirectoryCache::LoadStoredTree(const std::string& fullPath) {
  TDirectoryTreeRef tree;
  if (!GetTree(nullptr, fullPath, tree, 0) || !tree || !tree->BaseNode->Real) tree.Reset();
  return tree;
}

// The insert is both the test and the claim, done under one lock, so of several threads asking for
// a folder one gets true. That thread has to call ReleaseFolderScan, or the others keep polling in
// GetDirectoryTree.
bool TDirectoryCache::ClaimFolderScan(const std::string& fullPath) {
  std::lock_guard<TCriticalSection> guard(CS);
  return ScannedHash.insert(ScanKey(fullPath)).second;
}

void TDirectoryCache::ReleaseFolderScan(const std::string& fullPath) {
  std::lock_guard<TCriticalSection> guard(CS);
  ScannedHash.erase(ScanKey(fullPath));
}

// The answer can be out of date once the lock is released, so a waiter must still go through
// LoadStoredTree and ClaimFolderScan afterwards.
bool TDirectoryCache::IsFolderScanClaimed(const std::string& fullPath) {
  std::lock_guard<TCriticalSection> guard(CS);
  return ScannedHash.count(ScanKey(fullPath)) > 0;
}

// Returns an empty reference when DBCacheInit fails or when the folder is neither stored nor on
// disk. A tree from the database or the disk is put into the memory cache at the end, also one
// that lies under no root.
TDirectoryTreeRef TDirectoryCache::GetDirectoryTree(const std::string& fullPath) {
  const std::string folder = NormalizeCachePath(fullPath);
  TDirectoryTreeRef tree;
  if (!DBCacheInit(false)) return tree;
  tree = FMemoryCache->GetItem(folder);
  if (tree) {
    DirectoryCacheLog(kTreeFromMemory + folder, 1);
    return tree;
  }
  RunOperation([&] {
    tree = LoadStoredTree(folder);
    if (tree) {
      DirectoryCacheLog(kTreeFromDatabase + folder, 1);
      return true;
    }
    if (!DirectoryExistsUtf8(folder, true)) return false;
    std::string basePath, dirName;
    int32_t rootId = kNoRootId;
    if (!AnalyzeFolder(folder, basePath, rootId, dirName)) {
      // Under no root: built for the caller, neither stored nor scheduled.
      tree = TDirectoryTreeRef(new TDirectoryTree(folder, kNoRootId, ""));
      BuildTreeFromDisk(*tree->BaseNode, folder);
    } else {
      // One thread wins the claim and builds; the others wait and then load its rows. If the
      // builder stored nothing, the load comes back empty and the waiter goes round again to try
      // for the claim itself.
      while (!tree) {
        if (ClaimFolderScan(folder)) {
          tree = TDirectoryTreeRef(new TDirectoryTree(basePath, rootId, dirName));
          try {
            BuildTreeFromDisk(*tree->BaseNode, folder);
            // The disk's children totals go along: the rows then give the
            // same totals as "size.dat" until the wave recounts them.
            StoreDirectoryTree(nullptr, *tree.Get(), false, true);
            ScheduleWave(folder);
          } catch (const std::exception& e) {
            LogSQLException(e.what(), "");
          }
          // Reached after a logged exception too, because the catch above swallows it. The release
          // comes after the storing, so that woken waiters find the rows.
          ReleaseFolderScan(folder);
          break;
        }
        // Another thread builds it: take what it stores.
        while (IsFolderScanClaimed(folder)) std::this_thread::sleep_for(kScanClaimPoll);
        tree = LoadStoredTree(folder);
      }
    }
    DirectoryCacheLog(kTreeFromDisk + folder, 1);
    return true;
  });
  if (tree) FMemoryCache->SetItem(folder, tree.Get());
  return tree;
}

// A folder under no root counts as success without a row, since there is nothing stored to
// recount. An empty path skips that root check and is handed to the schedule as it is.
bool TDirectoryCache::ScheduleWave(const std::string& path) {
  const std::string folder = NormalizeCachePath(path);
  int32_t rootId = kNoRootId;
  size_t rootLength = 0;
  if (!folder.empty() && !FindRoot(folder, rootId, rootLength)) return true;
  if (!DBCacheInit(false) || !FWaves) return false;
  bool result = false;
  try {
    result = FWaves->InsertScheduleRow(folder);
  } catch (const std::exception& e) {
    LogSQLException(e.what(), "");
  }
  if (result) DirectoryCacheLog(kScheduled + folder, 1);
  return result;
}

// ---- waves --------------------------------------------------------------------------------------

void TDirectoryCache::SetWaves(std::unique_ptr<IDirCacheWaves> waves) { FWaves = std::move(waves); }

// The lock guards the pointer, not the object behind it: users of the object take its own Lock and
// Unlock, as AnalyzeUserPaths does. Nothing here deletes it, so it must outlive its use.
void TDirectoryCache::SetWaveSynchronizer(TWaveSynchronizer* sync) {
  std::lock_guard<TCriticalSection> guard(CS);
  FWaveSynchronizer = sync;
}

TWaveSynchronizer* TDirectoryCache::WaveSynchronizer() {
  std::lock_guard<TCriticalSection> guard(CS);
  return FWaveSynchronizer;
}

// With no unfinished wave in the journal this returns false and leaves progress untouched.
bool TDirectoryCache::GetCurrentProgress(TWaveProgress& progress) {
  return RunOperation([&] {
    TDBQuery* query = GetQuery();
    if (!query) return false;
    EnterTransactionLock(*query, false);
    bool found = false;
    // Declared outside the try block so that the catch can log the statement that failed.
    std::string sql;
    try {
      TDBQueryBuilder builder;
      builder.Append(kUnfinishedWave);
      sql = builder.LogText(*query);
      if (DirCacheSettings().DirectoryCacheLogMode == 4) DirectoryCacheLog(sql, 4);
      ExecuteBuilderQuery(builder, *query);
      if (!query->Eof()) {
        progress.Path = DecodeDBPath(query->FieldByName("full_path")->AsString());
        progress.LastPath = DecodeDBPath(query->FieldByName("last_path")->AsString());
        progress.TotalFiles = AnsiToInt64(query->FieldByName("totalcount")->AsString());
        progress.TotalDirs = AnsiToInt64(query->FieldByName("totaldirs")->AsString());
        // Despite the field's name the value is per mille, as in AnalyzeUserPaths: a complete run
        // is 1000, not 100.
        progress.Percentage = AnsiToInt(query->FieldByName("permiles")->AsString());
        found = true;
      }
      query->Close();
    } catch (const std::exception& e) {
      LogSQLException(e.what(), sql);
      // Close may throw again on a query that has already failed. That must not escape, or the
      // transaction lock and the query below would not be given back.
      try {
        query->Close();
      } catch (const std::exception&) {
      }
    }
    LeaveTransactionLock(*query, false);
    CloseQuery(query);
    return found;
  });
}

// The order matters: the waiting deltas and the failed statements are written first, because the
// suspension further down would refuse them. Without a running wave the method returns before
// suspending anything.
void TDirectoryCache::FlushQueues() {
  if (!DBInitialized()) return;
  if (FWriteCache) FWriteCache->FlushAll();
  ProcessFailedSQL(nullptr, true);
  if (!FWaves || !FWaves->WaveRunning()) return;
  DirectoryCacheLog(kWaveDetected, 4);
  // From here on every database operation refuses, the wave's included,
  // so it ends at its next step.
  ManageSuspendStatus(true);
  FWaves->StopWave();
  DirectoryCacheLog(kWaitingForWave, 4);
  FWaves->WaitForWave();
  DirectoryCacheLog(kWaveFinished, 4);
}

// ---- external directories ---------------------------------------------------------------------

void TDirectoryCache::AnalyzeUserPaths(std::vector<std::string>& list) {
  // Found paths are appended; the list is not cleared first. The synchronizer may be null, in
  // which case the walk runs without reporting progress.
  TWaveSynchronizer* sync = WaveSynchronizer();
  if (sync) {
    sync->Lock();
    sync->Progres.Percentage = 0;
    sync->Progres.TotalFiles = 0;
    sync->Progres.TotalDirs = 0;
    sync->Unlock();
  }
  // Both storage kinds are walked domain by domain: the enumeration reads
  // users.cfg or the accounts database as the server stores them.
  const int32_t domains = GetDomainCount();
  for (int32_t index = 0; index < domains; ++index) {
    int64_t read = 0;
    TAccountEnumeration e;
    if (OpenAccountEnumeration(DomainByIndex(index), e, "", 0, false, 0, false)) {
      while (!NextAccountRecord(e)) {
        // Counted before the filters, so TotalFiles reports each account record read, including
        // unreadable ones and those that are not aaUser. TotalDirs likewise counts domains here.
        ++read;
        try {
          if (e.Account.Get(TUserSetting::Attribute) != aaUser) continue;
          const std::string path = e.Account.Get(UserFields::MailBoxPath);
          // Relative mailbox paths are left out, as are absolute ones that IsPathAllowed already
          // accepts.
          if (IsAbsolutePath(path) && !IsPathAllowed(path)) list.push_back(path);
        } catch (const std::exception&) {
          // One unreadable account does not end the walk.
        }
      }
    }
    CloseAccountEnumeration(e);
    if (sync) {
      sync->Lock();
      // With four domains the first one finished gives 250 and the last gives 1000.
      sync->Progres.Percentage = PerMille(index + 1, domains);
      sync->Progres.TotalDirs += 1;
      sync->Progres.TotalFiles += read;
      sync->Unlock();
    }
  }
}

// Takes two levels off each path, so mailboxes with the same grandparent lead to one suggestion.
// The set removes duplicates and sorts; extDirs is replaced, not extended.
void TDirectoryCache::SuggestExternalDirs(const std::vector<std::string>& list, std::vector<std::string>& extDirs) {
  std::set<std::string> found;
  for (const std::string& path : list) {
    const std::string parent = ParentDirectory(ParentDirectory(path));
    if (!parent.empty()) found.insert(parent);
  }
  extDirs.assign(found.begin(), found.end());
}

void TDirectoryCache::FilterUserPaths(std::vector<std::string>& list, const std::vector<std::string>& extDirs) {
  // Compared as folders ending in their delimiter, so "/x/Other" does not
  // take in "/x/OtherMail/".
  std::vector<std::string> dirs;
  for (const std::string& dir : extDirs)
    if (!dir.empty()) dirs.push_back(NormalizeCachePath(dir));
  // What stays in the list are the paths that no external directory covers.
  std::erase_if(list, [&](const std::string& path) {
    const std::string folder = NormalizeCachePath(path);
    return std::any_of(dirs.begin(), dirs.end(),
                       [&](const std::string& dir) { return IsSubPath(dir, folder, false, false); });
  });
}

}  // namespace gs
