/*
 * Carries an account or domain change to the caches that must notice it, and lets them read the
 * changes back. A change takes the current time as a provisional stamp, TouchDomain swaps it for
 * the file date it managed to set, and the journal row carries whichever of the two is left.
 * Readers go the other way: the stamp tells whether something moved, and the journal rows between
 * two stamps are merged to one entry per alias. The journal and the files cache are borrowed
 * pointers held in atomics, while the settings are a heap copy guarded by a mutex.
 */
#include "config/AccountNotification.h"

#include <atomic>
#include <map>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "config/APISessionLists.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitDomains.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kDomainFile = "domain.cfg";
// One step of a file date.
constexpr TDateTime kStampStep = 2.0 / 86400;

// Users load the pointer once into a local, so the test for nullptr and the call see the same
// object even when another thread swaps it in between.
constinit std::atomic<IAccountCacheJournal*> gJournal{nullptr};
constinit std::atomic<TSmallFilesCache*> gFilesCache{nullptr};
constinit std::mutex gSettingsLock;
constinit TAccountNotificationSettings* gSettings = nullptr;  // nullptr: the defaults

// The name must stay one folder of the configuration folder.
bool IsDomainFolder(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  // The bytes are taken as unsigned: the bytes of a non-ASCII name lie above 0x7F and pass, where
  // a signed char would make them negative and fail the 0x20 test.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

int32_t ReadFileDate(const std::string& fileName) {
  if (TSmallFilesCache* cache = gFilesCache.load()) return cache->GetFileTime(fileName);
  return FileDateByName(fileName, true);
}

// The file date of the current local time.
int32_t NowStamp() { return DateTimeToFileDate(NowLocal()); }

}  // namespace

IAccountCacheJournal* SetAccountCacheJournal(IAccountCacheJournal* journal) {
  return ServeSeam(gJournal, journal, "SetAccountCacheJournal");
}
IAccountCacheJournal* AccountCacheJournal() { return gJournal.load(); }

TAccountNotificationSettings AccountNotificationSettings() {
  // The caller gets a copy made under the lock, so a publish on another thread cannot change the
  // values while they are used.
  std::lock_guard guard(gSettingsLock);
  return gSettings ? *gSettings : TAccountNotificationSettings();
}

void PublishAccountNotificationSettings(const TAccountNotificationSettings& settings) {
  std::lock_guard guard(gSettingsLock);
  if (!gSettings) gSettings = new TAccountNotificationSettings;
  *gSettings = settings;
}

void SetAccountNotificationFilesCache(TSmallFilesCache* cache) { gFilesCache.store(cache); }

void CollapseAccountChanges(const std::vector<TAccountChangeInfo>& rows, std::vector<TAccountChangeInfo>& changes,
                            bool& configChanged, bool& dangerous) {
  changes.clear();
  configChanged = false;
  dangerous = false;
  // From the last row to the first, so that of equal types the later row
  // stays; a higher type replaces what an alias had.
  std::map<std::string, size_t> byAlias;
  // For one alias with rows of type 0, 3, 0 at stamps 10, 12, 14, the walk adds the row of 14,
  // replaces it by that of 12 and ignores that of 10, leaving type 3 at stamp 12.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (row->ChangeType == accPrimaryAliasChanged) {
      // There is no continue here: the row still competes for its alias, and the flag stays set
      // even when a higher type wins the entry.
      dangerous = true;
    } else if (row->ChangeType == accDomainConfigChanged) {
      configChanged = true;
      continue;
    }
    // The map keeps the index the entry will have in changes, not a pointer, because push_back may
    // move the elements.
    const auto [at, added] = byAlias.emplace(row->Alias, changes.size());
    if (added) {
      changes.push_back(*row);
    } else if (row->ChangeType > changes[at->second].ChangeType) {
      changes[at->second] = *row;
    }
  }
}

std::string TAccountNotification::DomainFileName(const std::string& DomainStr) {
  if (!IsDomainFolder(DomainStr)) return std::string();
  return FolderWithDelimiter(ConfigPath()) + DomainStr + "/" + kDomainFile;
}

void TAccountNotification::AccountChanged(const std::string& DomainStr, const std::string& Alias,
                                          TAccountChangeType Operation) {
  InvalidateLists(kAccountLists);
  // A stamp that could not be set still journals the change, as of now.
  int32_t stamp = NowStamp();
  // TouchFile writes the stamp only on success, so the journal row matches the file date whenever
  // that date could be set.
  TouchDomain(DomainStr, stamp, 0);
  if (!AccountNotificationSettings().AccountJournalOff) JournalChange(DomainStr, Alias, Operation, stamp);
}

void TAccountNotification::DomainChanged(const std::string& DomainStr, int32_t OldTimeStamp) {
  InvalidateLists(kDomainLists);
  int32_t stamp = NowStamp();
  // Writing domain.cfg has already changed its date, so the step is taken from the date noted
  // before the write when the caller has one.
  TouchDomain(DomainStr, stamp, OldTimeStamp);
  if (!AccountNotificationSettings().AccountJournalOff)
    JournalChange(DomainStr, std::string(), accDomainConfigChanged, stamp);
}

bool TAccountNotification::GetDomainChanges(const std::string& DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                            std::vector<TAccountChangeInfo>& List, bool& ConfigChanged,
                                            bool& DangerousChanges) {
  List.clear();
  IAccountCacheJournal* journal = gJournal.load();
  std::vector<TAccountChangeInfo> rows;
  if (!journal || !journal->GetAccountCacheJournal(DomainStr, OldTimeStamp, NewTimeStamp, rows)) return false;
  CollapseAccountChanges(rows, List, ConfigChanged, DangerousChanges);
  return true;
}

int32_t TAccountNotification::GetDomainLastModified(const std::string& DomainStr) {
  const std::string fileName = DomainFileName(DomainStr);
  return fileName.empty() ? -1 : ReadFileDate(fileName);
}

bool TAccountNotification::TouchFile(const std::string& FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp) {
  int32_t stamp = OldTimeStamp != 0 ? OldTimeStamp : ReadFileDate(FileName);
  // The step goes through a real date and not through the packed number, so it carries over:
  // 10:59:58 becomes 11:00:00.
  if (stamp > 0) {
    TDateTime at = 0;
    // A date that does not decode, or one step past the last date a file
    // can carry, counts as none.
    if (!TryFileDateToDateTime(stamp, at) || !TryDateTimeToFileDate(at + kStampStep, stamp)) stamp = 0;
  }
  if (stamp <= 0) stamp = NowStamp();
  TSmallFilesCache* cache = gFilesCache.load();
  const bool set = cache ? cache->SetFileTime(FileName, stamp) : FileSetDateUtf8(FileName, stamp, true);
  if (!set) return false;
  // Assigned only after the date was set, which is what lets callers keep their provisional stamp.
  NewTimeStamp = stamp;
  // Other cluster nodes keep copies of the file; their answer does not matter.
  if (AccountNotificationSettings().ClusterInvalidation >= 1) TSmallFilesCache::RemoteInvalidate(stPOP3, FileName);
  return true;
}

bool TAccountNotification::TouchDomain(const std::string& DomainStr, int32_t& TimeStamp, int32_t OldTimeStamp) {
  const std::string fileName = DomainFileName(DomainStr);
  const bool touched = !fileName.empty() && TouchFile(fileName, TimeStamp, OldTimeStamp);
  // The domain's edit counter in the accounts database; its result does not
  // change the stamp's.
  if (ServerSettings().Backup.AccountStorage == kAccountStorageDatabase && DBInitAccounts(false, true)) {
    // The session is left again only when this call entered it; a session the thread already had
    // stays open for its owner.
    const bool entered = DBThreadSession(true);
    try {
      DBTouchDomain(DomainStr);
    } catch (const std::exception& e) {
      // The error ends here, so a failing database neither skips leaving the session nor keeps the
      // caller from journaling the change.
      WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    }
    if (entered) DBThreadSession(false);
  }
  return touched;
}

bool TAccountNotification::JournalChange(const std::string& DomainStr, const std::string& Alias,
                                         TAccountChangeType ChangeType, int32_t TimeStamp) {
  IAccountCacheJournal* journal = gJournal.load();
  if (!journal) return false;
  // An exception of the journal becomes False, so it does not reach the code that saved the
  // account.
  try {
    return journal->InsertIntoAccountCacheJournal(DomainStr, {TAccountChangeInfo{ChangeType, Alias, TimeStamp}});
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    return false;
  }
}

void FinalizeAccountNotification() {
  gJournal.store(nullptr);
  gFilesCache.store(nullptr);
  std::lock_guard guard(gSettingsLock);
  delete gSettings;
  // With the pointer cleared, a later read gets the defaults, and a later publish allocates anew.
  gSettings = nullptr;
}

}  // namespace gs
