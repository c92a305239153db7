// Unit AccountNotification: what follows a change of an account or of a
// domain's settings, so that the caches of every server process see it: the
// API sessions' cached lists are dropped (APISessionLists.h), the domain's
// change stamp moves on and the change goes to the account cache journal.
// The account caches read back the stamp and the changes between two stamps.
//
// A domain's change stamp is the file date of its domain.cfg in the
// configuration folder (packed date and time, two-second steps; 0 or below:
// no stamp). Every change moves it on by at least one step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

class TSmallFilesCache;

// Ordered: of several changes of one alias the highest counts.
enum TAccountChangeType : uint8_t {
  accPropertyChanged = 0,
  accAliasChanged = 1,
  accPrimaryAliasChanged = 2,
  accAdded = 3,
  AccDeleted = 4,
  accDomainConfigChanged = 5,
};

// One journal row: the change, the account's alias as the saver gave it
// (empty for a domain settings change) and the stamp the change produced.
struct TAccountChangeInfo {
  TAccountChangeType ChangeType = accPropertyChanged;
  std::string Alias;
  int32_t TimeStamp = 0;
};

// The account cache journal, kept by the directory cache above this
// subsystem and served by it at its start-up. Until then nothing is
// journaled and nothing can be read back.
class IAccountCacheJournal {
public:
  // False when the rows could not be written.
  virtual bool InsertIntoAccountCacheJournal(const std::string& domain,
                                             const std::vector<TAccountChangeInfo>& rows) = 0;
  // The rows of the domain with oldStamp < stamp <= newStamp, in journal
  // order; False when the journal cannot be read.
  virtual bool GetAccountCacheJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                                      std::vector<TAccountChangeInfo>& rows) = 0;

protected:
  ~IAccountCacheJournal() = default;
};
// Serves one (nullptr: none) and gives the one served before.
IAccountCacheJournal* SetAccountCacheJournal(IAccountCacheJournal* journal);
IAccountCacheJournal* AccountCacheJournal();

struct TAccountNotificationSettings {
  // No journal rows are written (caches then reload whole lists).
  bool AccountJournalOff = false;
  // 1 or more: the POP3 service of the other cluster nodes drops its cached
  // copy of a touched domain.cfg.
  int64_t ClusterInvalidation = 0;
};
TAccountNotificationSettings AccountNotificationSettings();
void PublishAccountNotificationSettings(const TAccountNotificationSettings& settings);

// The process's small-files cache, when it keeps one (not owned); stamps are
// then read and set through it.
void SetAccountNotificationFilesCache(TSmallFilesCache* cache);

// Journal rows (in journal order) as the caches need them: one entry per
// alias with the highest change type it had (of equal ones the later row).
// A domain settings change gives no entry but sets configChanged; a change of
// an account's first alias sets dangerous and keeps its entry.
void CollapseAccountChanges(const std::vector<TAccountChangeInfo>& rows, std::vector<TAccountChangeInfo>& changes,
                            bool& configChanged, bool& dangerous);

class TAccountNotification {
public:
  // After an account was written: drops the API sessions' account lists,
  // moves the domain's stamp on and journals the change.
  static void AccountChanged(const std::string& DomainStr, const std::string& Alias, TAccountChangeType Operation);
  // After domain.cfg was written; OldTimeStamp is the file date noted before
  // the write (0: take the file's date now).
  static void DomainChanged(const std::string& DomainStr, int32_t OldTimeStamp);
  // The changes between two stamps (see CollapseAccountChanges). False, with
  // List empty and the flags untouched, when the journal cannot be read.
  static bool GetDomainChanges(const std::string& DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                               std::vector<TAccountChangeInfo>& List, bool& ConfigChanged, bool& DangerousChanges);
  // The domain's stamp; 0 or below when the file has none (or the name
  // cannot be a folder of the configuration folder).
  static int32_t GetDomainLastModified(const std::string& DomainStr);
  // Sets the file's date one step past OldTimeStamp (0: past the file's
  // own date; no date at all: now). False when the date could not be set;
  // NewTimeStamp is then left as it was.
  static bool TouchFile(const std::string& FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp);
  // ConfigPath + domain + "/domain.cfg"; "" for a name that could leave the
  // configuration folder (empty, a delimiter, "..", control characters).
  static std::string DomainFileName(const std::string& DomainStr);

private:
  static bool TouchDomain(const std::string& DomainStr, int32_t& TimeStamp, int32_t OldTimeStamp);
  static bool JournalChange(const std::string& DomainStr, const std::string& Alias, TAccountChangeType ChangeType,
                            int32_t TimeStamp);
};

void FinalizeAccountNotification();

}  // namespace gs
