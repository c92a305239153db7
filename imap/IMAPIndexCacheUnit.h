// Folder locks and the folders' small state files shared between IMAP
// service processes through one MySQL-kind database: a named lock
// (GET_LOCK) held on a dedicated connection plus the holder recorded in
// IMAPLockCache, heartbeats in IMAPHeartBeat by which a service tells that
// another one died or restarted, and the cached index, expunged and flags
// files of each folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "db/DBInterface.h"

namespace gs {

inline constexpr const char* kIMAPHeartBeatTable = "IMAPHeartBeat";
inline constexpr const char* kIMAPLockCacheTable = "IMAPLockCache";
inline constexpr const char* kCreateHeartBeatTable =
    "CREATE TABLE IMAPHeartBeat (service_id %VARCHAR%(255) NOT NULL PRIMARY KEY,heartbeat_time %BIGINT% NOT NULL, "
    "start_time %BIGINT% NOT NULL)";
inline constexpr const char* kCreateLockCacheTable =
    "CREATE TABLE IMAPLockCache (lock_path %VARCHAR%(255) NOT NULL PRIMARY KEY ,locked_by %VARCHAR%(255) NULL "
    ",locked_when %BIGINT% NULL,index_data MEDIUMTEXT NULL, expunged_data MEDIUMTEXT NULL,flags_data MEDIUMTEXT "
    "NULL,index_time %BIGINT% NULL,flagsext_exist INTEGER NOT NULL DEFAULT 0)";
inline constexpr const char* kCacheInitFailed = "Could not initialize imap lock dbcache";
inline constexpr const char* kOutOfSync =
    "IMAP restarted itself because it was out of sync with synchronization authority.";
inline constexpr const char* kFileSyncPrefix = "fsync:";
// Contents longer than this are not cached (stored as NULL).
inline constexpr size_t kMaxCachedContent = 12582912;
inline constexpr int32_t kHeartBeatPauseMs = 10000;
inline constexpr int64_t kLockExpirySeconds = 60;
inline constexpr int64_t kSelfKillSeconds = 55;
// The file-synchronisation lock's wait, in seconds (20,000 ms).
inline constexpr int32_t kFileSyncLockSeconds = 20;
inline constexpr int32_t kQueryPoolCapacity = 300;

// The column values of one IMAPLockCache row as read (nullopt: NULL).
struct TIMAPCacheRow {
  std::optional<std::string> IndexData, ExpungedData, FlagsData, IndexTime, FlagsExtExist;
};

class TIMAPFilesContents : public TObject {
public:
  const std::string& IMAPIndexFile() const { return FIMAPIndexFile; }
  const std::string& IMAPExpungedFile() const { return FIMAPExpungedFile; }
  const std::string& IMAPFlagsFile() const { return FIMAPFlagsFile; }
  int32_t IMAPIndexTime() const { return FIMAPIndexTime; }
  bool IMAPFlagsExtExists() const { return FIMAPFlagsExtExists; }
  void SetIMAPIndexFile(const std::string& Value);
  void SetIMAPExpungedFile(const std::string& Value);
  void SetIMAPFlagsFile(const std::string& Value);
  void SetIMAPIndexTime(int32_t Value);
  void SetIMAPFlagsExtExists(bool Value);
  bool IMAPIndexFileIsSet() const { return FIMAPIndexFileIsSet; }
  bool IMAPExpungedFileIsSet() const { return FIMAPExpungedFileIsSet; }
  bool IMAPFlagsFileIsSet() const { return FIMAPFlagsFileIsSet; }
  bool IMAPIndexTimeIsSet() const { return FIMAPIndexTimeIsSet; }
  bool IMAPFlagsExtExistsIsSet() const { return FIMAPFlagsExtExistsIsSet; }
  int32_t IMAPIndexIncrementalSize() const { return FIMAPIndexIncrementalSize; }

  // Loads a row (the three files only unless Short), then clears the
  // change marks.
  void FillFromQuery(TDBQuery& Query, bool Short);
  void FillFromRow(const TIMAPCacheRow& Row, bool Short);
  // Appends one ", column= value" fragment per changed value.
  void GenerateUpdateStatement(TDBQueryBuilder& QueryBuilder) const;
  void ClearChanges();

private:
  std::string FIMAPIndexFile, FIMAPExpungedFile, FIMAPFlagsFile;
  int32_t FIMAPIndexTime = 0;
  bool FIMAPFlagsExtExists = false;
  bool FIMAPIndexFileIsSet = false, FIMAPExpungedFileIsSet = false, FIMAPFlagsFileIsSet = false,
       FIMAPIndexTimeIsSet = false, FIMAPFlagsExtExistsIsSet = false;
  bool FIMAPIndexFileChanged = false;
  int32_t FIMAPIndexIncrementalSize = 0;
  bool FIMAPExpungedFileChanged = false, FIMAPFlagsFileChanged = false, FIMAPIndexTimeChanged = false,
       FIMAPFlagsExtExistsChanged = false;
};

// The proof of a held lock, with the row's contents as read when taken.
class TIMAPLockInfo : public TObject {
public:
  std::unique_ptr<TIMAPFilesContents> ImapFiles;
};

class THeartBeatItem : public TObject {
public:
  std::string ServiceId;
  int64_t StartTime = 0;
  int64_t HeartBeatTime = 0;
};

class TIMAPDBCacheService;

class THeartbeatThread : public TSafeThread {
public:
  explicit THeartbeatThread(TIMAPDBCacheService* Parent) : TSafeThread(true), FParentService(Parent) {}
  // Ends the pause at once.
  void Wake();

protected:
  void Execute() override;

private:
  TIMAPDBCacheService* FParentService;
  std::mutex FWaitLock;
  std::condition_variable FWait;
};

class TIMAPDbCacheItem;

class TIMAPDBCacheService : public TObject {
public:
  TIMAPDBCacheService(const std::string& ConnectionString, const std::string& BasePath, const std::string& ServerId);
  ~TIMAPDBCacheService() override;
  TIMAPDBCacheService(const TIMAPDBCacheService&) = delete;
  TIMAPDBCacheService& operator=(const TIMAPDBCacheService&) = delete;

  // A new item for the lock path, or nullptr when the tables are missing.
  std::unique_ptr<TIMAPDbCacheItem> CreateDBCacheItem(const std::string& Path);
  TDBQuery* GetQuery();
  void ReleaseQuery(TDBQuery*& Query);
  bool LockExpired(const std::string& ServiceId, int64_t LockTime);
  // Answers the IMAP service's "invalidate" request (Base64 fields joined by
  // ";"): "1" or "0", "-1" for another command or a path outside the mail
  // root, nothing for an empty command.
  void PipeProc(const std::string& Value, std::string& FResult);
  void KillYourSelf();
  // Empties IMAPLockCache ("" : the configured connection).
  static void ClearIMAPDBCache(const std::string& Conn);

  void HeartBeat();
  bool Initialized() const { return FInitialized; }
  const std::string& ServerId() const { return FServerId; }
  int64_t CreateTime() const { return FCreateTime; }
  int64_t LastConfirmedHeartBeatTime() const { return FLastConfirmedHeartBeatTime.load(); }

private:
  bool CreateTables();
  bool TableExists(TDBQuery& Query, const std::string& Table);
  bool InvalidateFlagsExt(const std::string& Path, int32_t TimeOut);

  std::unique_ptr<TDBQueryCache> FQueryCache;
  std::string FConnectionString;
  std::string FServerId;
  THashGenericCollection<THeartBeatItem> FHeartBeatHash;
  std::mutex FCS;
  int64_t FCreateTime = 0;
  TThreadPtr<THeartbeatThread> FHeartBeatThread;
  std::atomic<int64_t> FLastConfirmedHeartBeatTime{0};
  bool FInitialized = false;
};

class TIMAPDbCacheItem : public TObject {
public:
  TIMAPDbCacheItem(const std::string& Path, TIMAPDBCacheService* ParentService);
  ~TIMAPDbCacheItem() override;

  // TimeOut in seconds; nullptr when the lock could not be had.
  std::unique_ptr<TIMAPLockInfo> LockAndGetInfo(int32_t TimeOut, bool ExtraShort);
  // Writes the changes and gives the lock up; on failure the process is
  // ended first.
  bool UnlockAndSave(TIMAPLockInfo& LockInfo);
  std::unique_ptr<TIMAPLockInfo> FileSyncLock(bool Wait);
  void FileSyncUnlock(std::unique_ptr<TIMAPLockInfo>& LockInfo);
  std::unique_ptr<TIMAPFilesContents> GetInfo();
  bool Holding() const { return FLockQuery != nullptr; }
  const std::string& Path() const { return FPath; }

  static bool GetDBLock(TDBQuery& Query, const std::string& Path, int32_t TimeOut);
  static bool ReleaseDBLock(TDBQuery& Query, const std::string& Path);

private:
  std::string FPath;
  std::string FServerId;
  TDBQuery* FLockQuery = nullptr;
  TIMAPDBCacheService* FParentService;
};

// Unix seconds, and what ends the process after a lost heartbeat (tests
// replace both; nullptr puts the defaults back).
using TIMAPCacheClock = int64_t (*)();
using TIMAPCacheKillHook = bool (*)();
void SetIMAPCacheClock(TIMAPCacheClock Clock);
void SetIMAPCacheKillHook(TIMAPCacheKillHook Hook);
int64_t IMAPCacheNow();

void InitializeIMAPIndexCacheUnit();
void FinalizeIMAPIndexCacheUnit();

}  // namespace gs
