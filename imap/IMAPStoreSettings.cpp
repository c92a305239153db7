/*
 * Builds each settings snapshot completely before publishing it, and hands readers the current one
 * or static defaults when there is none. The log functions read the snapshot on each call, so a
 * reload takes effect from the next line. The small-files cache pointer is kept apart from the
 * snapshots, so publishing again leaves it alone.
 */
#include "imap/IMAPStoreSettings.h"

#include <atomic>
#include <memory>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TIMAPStoreSettings> gStoreSnapshots;
constinit std::atomic<TSmallFilesCache*> gFilesCache{nullptr};

const TIMAPStoreSettings& StoreDefaults() {
  static const TIMAPStoreSettings defaults;
  return defaults;
}

}  // namespace

const TIMAPStoreSettings& IMAPStoreSettings() {
  const TIMAPStoreSettings* published = gStoreSnapshots.Current();
  return published ? *published : StoreDefaults();
}

void PublishIMAPStoreSettings(const TMailServer& record, const TIMAPStoreSettings& Unrecorded) {
  // Starting from a copy of Unrecorded keeps the host's waits and retry steps, which nothing below
  // overwrites.
  auto settings = std::make_unique<TIMAPStoreSettings>(Unrecorded);
  // Both off by default: the host's switch for its process, else the record's.
  settings->FlagsInFileNames = Unrecorded.FlagsInFileNames || record.Get(TMailServer::FlagsInFileNames);
  settings->FolderLockFiles = Unrecorded.FolderLockFiles || record.Get(TMailServer::FolderLockFiles);
  settings->IMAPLogLevel = record.Get(TMailServer::IMAPLogMode);
  settings->NotifyChanges = record.Get(TMailServer::NotifyChanges);
  settings->IMAPFileSyncHours = record.Get(TMailServer::IMAPFileSyncHours);
  gStoreSnapshots.Publish(std::move(settings));
}

bool IMAPStoreLogOn() {
  const uint8_t mode = IMAPStoreSettings().IMAPLogLevel;
  return mode == 1 || mode == 3 || mode == 4;
}

void IMAPStoreLog(const std::string& message) {
  if (IMAPStoreLogOn()) WriteLogLine(CurrentLogThreadId(), ltIMAP, kLogSystemSource, message, llSummary, 0);
}

// Errors are written whatever the IMAP log mode is.
void IMAPStoreError(const std::string& message) {
  WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, message, llSummary, 0);
}

// The release store pairs with the acquire load below: a thread that sees the pointer also sees
// the cache as built before it.
void SetIMAPStoreFilesCache(TSmallFilesCache* cache) { gFilesCache.store(cache, std::memory_order_release); }

TSmallFilesCache* IMAPStoreFilesCache() { return gFilesCache.load(std::memory_order_acquire); }

void InitializeIMAPStoreSettings() { PublishIMAPStoreSettings(MailServer()); }

void FinalizeIMAPStoreSettings() {
  gFilesCache.store(nullptr, std::memory_order_release);
  // References obtained earlier from IMAPStoreSettings must not be used after this.
  gStoreSnapshots.Clear();
}

}  // namespace gs
