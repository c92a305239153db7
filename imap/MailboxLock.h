// The lock of one IMAP folder, shared by every store object of that folder
// in the process: an in-process slot taken in arrival order, optionally the
// folder's "dir.lock" for other processes, and the two-sided file-sync lock
// (readers scanning the folder against writers adding files), optionally
// made cross-process by "xordir.lock". The lock files are held through
// TDirectoryLock, a lock on an open file that the kernel drops when its
// process dies, so a crashed process never leaves a folder locked.
//
// TMailboxStoreLocks is the store object's side of it: the registry entry it
// attaches to, the folder lock with the lock-database row on top, and the
// file-sync sides with the database's file-sync row on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/SystemSyncObjects.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "platform/VclBase.h"

namespace gs {

inline constexpr const char* kFolderLockFile = kDirectoryLockFile;
inline constexpr const char* kFileSyncLockFile = "xordir.lock";
// The registry's thread lock and owner tag.
inline constexpr int kMailboxRegistryThreadLock = 15;
inline constexpr const char* kMailboxRegistryOwner = "IMAPTools_813";
inline constexpr const char* kLockedDirectory = "Locked Directory %s";
inline constexpr const char* kUnlockedDirectory = "UnLocked Directory %s";
inline constexpr const char* kFileSyncReadLockLine = "FileSyncReadLock(%s,%d)=%d";
inline constexpr const char* kFileSyncWriteLockLine = "FileSyncWriteLock(%s,%d)=%d";
inline constexpr const char* kFileSyncReadUnLockLine = "FileSyncReadUnLock(%s)";
inline constexpr const char* kFileSyncWriteUnLockLine = "FileSyncWriteUnLock(%s)";
// Logged (error log) with the folder path when the folder's lock-database
// row could not be had in time.
inline constexpr const char* kLockingProblem = "IMAP:Locking problem: ";

class TMailboxLock : public TObject {
public:
  // The lock files are made only with FolderLockFiles on and no IMAP lock
  // database in the process (both read here, once).
  explicit TMailboxLock(const std::string& Path_);
  ~TMailboxLock() override;
  TMailboxLock(const TMailboxLock&) = delete;
  TMailboxLock& operator=(const TMailboxLock&) = delete;

  // Waits as long as it takes (for the lock file while the folder exists);
  // Log writes the IMAP log lines.
  void Lock(bool Log);
  void UnLock(bool Log);
  // Without Wait, False at once while the other side is held; a failed
  // lock file gives the side back, so a False leaves nothing held.
  bool FileSyncReadLock(bool Wait);
  bool FileSyncWriteLock(bool Wait);
  void FileSyncReadUnLock();
  void FileSyncWriteUnLock();

  std::string LockPath;
  TPoolSemaphore PoolSemaphor;
  std::unique_ptr<TDirectoryLock> DLock;
  uint32_t LockEnterTime = 0;
  TXORLock FileSyncLocker;
  std::unique_ptr<TDirectoryLock> FileSyncDirLocker;
  // Store objects attached; changed only under the registry's thread lock.
  int32_t RefCount = 0;

private:
  bool FileSyncLock(TXORLockElement Side, bool Wait);
  void FileSyncUnLock(TXORLockElement Side);
};

// The process's IMAP lock-database service (nullptr: none). The service
// must live until it is replaced.
void SetIMAPLockDatabase(TIMAPDBCacheService* Service);
TIMAPDBCacheService* IMAPLockDatabase();

// The registry entry of a folder path (nullptr when no store is attached),
// and the number of entries; both under the registry's thread lock.
TMailboxLock* FindMailboxLock(const std::string& Path);
int32_t MailboxLockCount();

// The locking part of a folder's store object. Path is the folder directory
// (ending in a delimiter); the lock-database items are made by whoever binds
// the store to a folder.
class TMailboxStoreLocks : public TObject {
public:
  TMailboxStoreLocks() = default;
  // Frees the lock-database items and detaches.
  ~TMailboxStoreLocks() override;
  TMailboxStoreLocks(const TMailboxStoreLocks&) = delete;
  TMailboxStoreLocks& operator=(const TMailboxStoreLocks&) = delete;

  void AttachMailboxLock(bool Attach);
  // The folder lock, then the database row; nullptr (nothing held, the
  // locking problem logged) when the row could not be locked in time.
  std::unique_ptr<TIMAPLockInfo> LockBox(bool Log);
  void UnlockBox(std::unique_ptr<TIMAPLockInfo>& LockInfo, bool Log);
  bool BeginFileSyncRead(bool Wait);
  void EndFileSyncRead();
  bool BeginFileSyncWrite(bool Wait);
  void EndFileSyncWrite();

  std::string Path;
  TMailboxLock* LockObject = nullptr;
  std::unique_ptr<TIMAPDbCacheItem> FIMAPDBLock;
  std::unique_ptr<TIMAPDbCacheItem> FIMAPDBFileSyncLock;
  std::unique_ptr<TIMAPLockInfo> FFileSyncReadLockinfo;
  std::unique_ptr<TIMAPLockInfo> FFileSyncWriteLockinfo;
  bool WriteLocked = false;
};

// The unit: the registry is made here and freed at the end, after every
// store object.
void InitializeMailboxLock();
void FinalizeMailboxLock();

}  // namespace gs
