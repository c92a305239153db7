/*
 * Keeps one lock object per folder path in a registry and lets each store object take the folder's
 * lock and its file-sync sides through it. A store attaches on first use, which finds or makes the
 * entry and counts a reference; the last store to detach removes and frees it. Taking goes from
 * the in-process lock to the lock file, if there is one, and then to the store's database row;
 * release runs the other way. Registry and reference counts change only under the registry's
 * thread lock, and InitializeMailboxLock must run before a store can attach.
 */
#include "imap/MailboxLock.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPStoreSettings.h"

namespace gs {

namespace {

constexpr const char* kLockPerf = "TMessageStoreObject.Lock -";
constexpr const char* kLockDurationPerf = "TMessageStoreObject.Locking.duration - ";
constexpr const char* kFileSyncPerf = "TMailboxLock.FileSyncLock  %u- %s";
constexpr const char* kFolderLockName = "MailboxLock";
constexpr const char* kFileSyncLockName = "MailboxFileSync";
constexpr int kLockFilePauseMs = 20;

// Folder path to its lock; owns the locks. Made and freed by the unit.
constinit std::atomic<THashObjectCollection*> gRegistry{nullptr};
constinit std::atomic<TIMAPDBCacheService*> gLockDatabase{nullptr};

bool LockPerfOn() { return IsPerfLogLevel(1); }

void LockPerfEntry(uint32_t elapsed, const std::string& label) { LogPerformance(static_cast<int32_t>(elapsed), label, true); }

}  // namespace

void SetIMAPLockDatabase(TIMAPDBCacheService* Service) { gLockDatabase.store(Service); }
TIMAPDBCacheService* IMAPLockDatabase() { return gLockDatabase.load(); }

// ---- TMailboxLock ---------------------------------------------------------------

TMailboxLock::TMailboxLock(const std::string& Path_) : LockPath(Path_) {
  PoolSemaphor.SetLimit(1);
  // The choice holds for the object's life, so SetIMAPLockDatabase must run before the first store
  // attaches: a lock that already has its files keeps using them.
  if (IMAPStoreSettings().FolderLockFiles && !IMAPLockDatabase()) {
    DLock = std::make_unique<TDirectoryLock>(Path_, kFolderLockFile, kFolderLockName);
    FileSyncDirLocker = std::make_unique<TDirectoryLock>(Path_, kFileSyncLockFile, kFileSyncLockName);
  }
}

TMailboxLock::~TMailboxLock() = default;

void TMailboxLock::Lock(bool Log) {
  const bool perf = LockPerfOn();
  const uint32_t start = perf ? TickCount() : 0;
  // The slot comes before the lock file, so at most one thread of this process polls for the file.
  PoolSemaphor.Enter(0);
  // Another process's hold is waited for. A folder removed meanwhile can
  // never get its lock file: the in-process slot alone then guards it,
  // where waiting for the file would hang every store of the folder.
  if (DLock) {
    while (!DLock->Enter(false) && DirectoryExistsUtf8(LockPath, true))
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockFilePauseMs));
  }
  if (perf) {
    // Unsigned subtraction survives a wrap of the tick counter: a start of 0xFFFFFFF0 and an end
    // of 0x10 give 32.
    LockPerfEntry(TickCount() - start, kLockPerf + LockPath);
    LockEnterTime = TickCount();
  }
  if (Log && IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kLockedDirectory, {LockPath}));
}

void TMailboxLock::UnLock(bool Log) {
  // The hold time is read before the slot is freed, since the next holder overwrites
  // LockEnterTime.
  if (LockPerfOn()) LockPerfEntry(TickCount() - LockEnterTime, kLockDurationPerf + LockPath);
  if (DLock) DLock->Leave();
  if (Log && IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kUnlockedDirectory, {LockPath}));
  // The slot goes last: a thread woken by it would otherwise find the lock file still held by this
  // one.
  PoolSemaphor.Leave();
}

bool TMailboxLock::FileSyncLock(TXORLockElement Side, bool Wait) {
  const bool perf = LockPerfOn();
  const uint32_t start = perf ? TickCount() : 0;
  bool result = FileSyncLocker.Enter(Side, Wait);
  if (result && FileSyncDirLocker && !FileSyncDirLocker->Enter(Wait)) {
    FileSyncLocker.Leave(Side);
    result = false;
  }
  if (perf) LockPerfEntry(TickCount() - start, FormatAnsi(kFileSyncPerf, {static_cast<uint32_t>(Side), LockPath}));
  return result;
}

void TMailboxLock::FileSyncUnLock(TXORLockElement Side) {
  if (FileSyncDirLocker) FileSyncDirLocker->Leave();
  FileSyncLocker.Leave(Side);
}

bool TMailboxLock::FileSyncReadLock(bool Wait) {
  const bool result = FileSyncLock(txFirst, Wait);
  if (IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kFileSyncReadLockLine, {LockPath, Wait ? 1 : 0, result ? 1 : 0}));
  return result;
}

bool TMailboxLock::FileSyncWriteLock(bool Wait) {
  const bool result = FileSyncLock(txSecond, Wait);
  if (IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kFileSyncWriteLockLine, {LockPath, Wait ? 1 : 0, result ? 1 : 0}));
  return result;
}

void TMailboxLock::FileSyncReadUnLock() {
  if (IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kFileSyncReadUnLockLine, {LockPath}));
  FileSyncUnLock(txFirst);
}

void TMailboxLock::FileSyncWriteUnLock() {
  if (IMAPStoreLogOn()) IMAPStoreLog(FormatAnsi(kFileSyncWriteUnLockLine, {LockPath}));
  FileSyncUnLock(txSecond);
}

// ---- the registry ---------------------------------------------------------------

TMailboxLock* FindMailboxLock(const std::string& Path) {
  // The returned pointer is not counted: it stays valid only while some store object remains
  // attached to the path.
  TThreadLockGuard guard(kMailboxRegistryThreadLock, kMailboxRegistryOwner);
  THashObjectCollection* registry = gRegistry.load();
  return registry ? static_cast<TMailboxLock*>(registry->Get(Path)) : nullptr;
}

int32_t MailboxLockCount() {
  TThreadLockGuard guard(kMailboxRegistryThreadLock, kMailboxRegistryOwner);
  THashObjectCollection* registry = gRegistry.load();
  return registry ? registry->Count() : 0;
}

// ---- TMailboxStoreLocks ---------------------------------------------------------

TMailboxStoreLocks::~TMailboxStoreLocks() {
  // Nothing is unlocked here, so a holder must call UnlockBox or the matching End method first.
  // Detaching needs the Path of the attach, as the entry is looked up by it.
  FFileSyncReadLockinfo.reset();
  FFileSyncWriteLockinfo.reset();
  FIMAPDBFileSyncLock.reset();
  FIMAPDBLock.reset();
  AttachMailboxLock(false);
}

void TMailboxStoreLocks::AttachMailboxLock(bool Attach) {
  // Asking for the state already held does nothing, so each store counts once however often it
  // locks.
  if (Attach == (LockObject != nullptr)) return;
  TThreadLockGuard guard(kMailboxRegistryThreadLock, kMailboxRegistryOwner);
  THashObjectCollection* registry = gRegistry.load();
  if (!registry) return;
  try {
    if (Attach) {
      auto* lock = static_cast<TMailboxLock*>(registry->Get(Path));
      if (!lock) {
        auto made = std::make_unique<TMailboxLock>(Path);
        registry->Add(Path, made.get());
        lock = made.release();
      }
      LockObject = lock;
      ++LockObject->RefCount;
    } else {
      // With two stores attached, the first detach leaves RefCount at 1 and keeps the entry; the
      // second reaches 0 and frees the lock. The entry leaves the registry before the object is
      // deleted, all under one thread lock, so no lookup can return a freed lock.
      if (--LockObject->RefCount <= 0) {
        registry->Delete(Path);
        delete LockObject;
      }
      LockObject = nullptr;
    }
  } catch (const std::exception&) {
    // The store keeps what it had; the thread lock is released all the same.
  }
}

std::unique_ptr<TIMAPLockInfo> TMailboxStoreLocks::LockBox(bool Log) {
  AttachMailboxLock(true);
  if (!LockObject) return nullptr;
  LockObject->Lock(Log);
  std::unique_ptr<TIMAPLockInfo> info;
  // Without a database item an empty info stands for success, so callers can test for null in
  // either case.
  if (FIMAPDBLock)
    info = FIMAPDBLock->LockAndGetInfo(IMAPStoreSettings().LockDatabaseWaitSeconds, false);
  else
    info = std::make_unique<TIMAPLockInfo>();
  // A nil result leaves nothing held: callers never unlock it.
  if (!info) {
    LockObject->UnLock(Log);
    IMAPStoreError(kLockingProblem + Path);
  }
  return info;
}

void TMailboxStoreLocks::UnlockBox(std::unique_ptr<TIMAPLockInfo>& LockInfo, bool Log) {
  // The database row is given back while the folder lock is still held, so the next store of this
  // process to get the folder does not meet a row this one still has.
  if (FIMAPDBLock && LockInfo) FIMAPDBLock->UnlockAndSave(*LockInfo);
  if (LockObject) LockObject->UnLock(Log);
  LockInfo.reset();
}

bool TMailboxStoreLocks::BeginFileSyncRead(bool Wait) {
  AttachMailboxLock(true);
  if (!LockObject || !LockObject->FileSyncReadLock(Wait)) return false;
  if (!FIMAPDBFileSyncLock) return true;
  FFileSyncReadLockinfo = FIMAPDBFileSyncLock->FileSyncLock(Wait);
  if (FFileSyncReadLockinfo) return true;
  LockObject->FileSyncReadUnLock();
  return false;
}

void TMailboxStoreLocks::EndFileSyncRead() {
  // The row goes back before the side, the reverse of BeginFileSyncRead. Call this only after a
  // Begin that returned True, since the side is released whether or not an info is there.
  if (FIMAPDBFileSyncLock && FFileSyncReadLockinfo) FIMAPDBFileSyncLock->FileSyncUnlock(FFileSyncReadLockinfo);
  FFileSyncReadLockinfo.reset();
  if (LockObject) LockObject->FileSyncReadUnLock();
}

bool TMailboxStoreLocks::BeginFileSyncWrite(bool Wait) {
  AttachMailboxLock(true);
  if (!LockObject || !LockObject->FileSyncWriteLock(Wait)) return false;
  if (FIMAPDBFileSyncLock) {
    FFileSyncWriteLockinfo = FIMAPDBFileSyncLock->FileSyncLock(Wait);
    if (!FFileSyncWriteLockinfo) {
      LockObject->FileSyncWriteUnLock();
      return false;
    }
  }
  // Set only once both layers are held, so a refused Begin leaves it as it was.
  WriteLocked = true;
  return true;
}

void TMailboxStoreLocks::EndFileSyncWrite() {
  if (FIMAPDBFileSyncLock && FFileSyncWriteLockinfo) FIMAPDBFileSyncLock->FileSyncUnlock(FFileSyncWriteLockinfo);
  FFileSyncWriteLockinfo.reset();
  if (LockObject) LockObject->FileSyncWriteUnLock();
  WriteLocked = false;
}

// ---- the unit -------------------------------------------------------------------

void InitializeMailboxLock() {
  TThreadLockGuard guard(kMailboxRegistryThreadLock, kMailboxRegistryOwner);
  if (!gRegistry.load()) gRegistry.store(new THashObjectCollection());
}

void FinalizeMailboxLock() {
  THashObjectCollection* registry;
  {
    TThreadLockGuard guard(kMailboxRegistryThreadLock, kMailboxRegistryOwner);
    // The pointer is swapped out under the thread lock, after which lookups return null and
    // attaches do nothing; the locks are then freed outside it.
    registry = gRegistry.exchange(nullptr);
  }
  if (registry) registry->ClearAndFree();
  delete registry;
  gLockDatabase.store(nullptr);
}

}  // namespace gs
