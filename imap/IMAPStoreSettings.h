// The settings of the message store of one IMAP folder as one snapshot,
// published in one step: whether message files carry their flags in their
// names, the IMAP log mode that gates the store's diagnostic lines, the
// folder lock files and the waits of the folder lock and the store files. Also
// the store's small-files cache, which a process that keeps one serves.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;
class TSmallFilesCache;

struct TIMAPStoreSettings {
  // Message files are named with their flags ("-" and eight hexadecimal
  // digits before ".imap").
  bool FlagsInFileNames = false;
  // The record's IMAP log mode; the store writes diagnostic lines to the
  // IMAP log only in modes 1, 3 and 4.
  uint8_t IMAPLogLevel = 0;
  // A folder lock also holds the folder's "dir.lock" (and the file-sync
  // lock "xordir.lock") for other processes, unless the process has an
  // IMAP lock database. Read when a folder's lock is made.
  bool FolderLockFiles = false;
  // How long a folder lock waits for the folder's lock-database row.
  int32_t LockDatabaseWaitSeconds = 10;
  // A failed read of the index or counters waits this long before its
  // second and last attempt.
  int32_t LoadRetryWaitMs = 1000;
  // A failed save waits this many ms times the attempt before each of its
  // 16 retries; a failed stamp of the index time, the same with its own step.
  int32_t SaveRetryStepMs = 500;
  int32_t StampRetryStepMs = 50;
  // The record's change-notification switch: not 0 announces every message
  // file the store adds or removes (outside groupware folders).
  int32_t NotifyChanges = 0;
  // Hours added to 24 for the interval of a folder's periodic comparison
  // with its directory (below 0 counts as 0). From the record.
  int32_t IMAPFileSyncHours = 0;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TIMAPStoreSettings& IMAPStoreSettings();

// Publishes the snapshot: the record's fields, a switch the host turned on
// for its own process (in Unrecorded) winning over the record's; the waits
// are the host's alone. Run at load and at every reload.
void PublishIMAPStoreSettings(const TMailServer& record, const TIMAPStoreSettings& Unrecorded = TIMAPStoreSettings());

// Whether the store's diagnostic lines go to the IMAP log.
bool IMAPStoreLogOn();
// A diagnostic line to the IMAP log (when IMAPStoreLogOn) and an error line
// to the error log, both with the source "SYSTEM".
void IMAPStoreLog(const std::string& message);
void IMAPStoreError(const std::string& message);

// The process's small-files cache for the store's files; none (the default)
// reads and writes the disk. The cache must live until it is replaced.
void SetIMAPStoreFilesCache(TSmallFilesCache* cache);
TSmallFilesCache* IMAPStoreFilesCache();

// The unit: publishes the defaults; the finalisation frees every snapshot
// and forgets the cache.
void InitializeIMAPStoreSettings();
void FinalizeIMAPStoreSettings();

}  // namespace gs
