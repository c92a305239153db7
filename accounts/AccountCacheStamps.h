// Unit AccountCacheStamps: what the process's account caches (the account
// list cache, AccountUnitListCache.h, and the simple account cache,
// SimpleAccountCache.h) need to know whether what they hold is current: their
// settings, a domain's change stamp and the journal of account changes.
//
// A domain's change stamp is the file date of its domain.cfg (packed date and
// time, two-second steps). Every account or domain change moves it on by one
// step and writes a journal row with the stamp it produced, so a cache that
// noted an older stamp can read the rows between the two and reload only the
// accounts they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/AccountNotification.h"

namespace gs {

struct TAccountCacheSettings {
  // The most accounts of a domain the list cache holds (a larger domain is
  // never cached) and the most records the simple cache keeps per domain.
  int32_t SimpleAccountCacheSize = 10000;
  // Changes are not journaled: a moved stamp always reloads a whole list.
  bool AccountJournalOff = false;
};
TAccountCacheSettings AccountCacheSettings();
void SetAccountCacheSettings(const TAccountCacheSettings& settings);

// What a cache compares to learn whether a domain changed. Date is the change
// stamp (0 or below: the domain has none). Identity tells two writes of
// domain.cfg within one date step apart (the file's inode and times); it is 0
// when the date came from the small-files cache, which keeps only the date.
struct TDomainStamp {
  int32_t Date = -2;
  uint64_t Identity = 0;
  bool Valid() const { return Date > 0; }
  bool operator==(const TDomainStamp&) const = default;
};
// The domain's stamp now: through the domain unit's small-files cache when
// one is set, else from the file.
TDomainStamp ReadDomainStamp(const std::string& domain);

// ---- the journal ----------------------------------------------------------------

// The rows are TAccountChangeInfo of the change notification
// (config/AccountNotification.h).
// Reads the journal rows of the domain with old < stamp <= new, in any
// order; False when the journal cannot be read. nullptr (the start): no
// journal, so every moved stamp reloads a whole list.
using TAccountJournalReader = bool (*)(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                                       std::vector<TAccountChangeInfo>& rows);
// Gives the reader served before.
TAccountJournalReader SetAccountJournalReader(TAccountJournalReader reader);

// The changes of a domain between two stamps, one per alias: the highest
// change type each alias had (of equal ones the later row). configChanged
// tells whether a domain settings change was among them (it gives no entry);
// dangerous whether an account's first alias changed (it stays in the list).
// False when the journal cannot be read, and also when the rows do not cover
// the window: every change moves the stamp by one step, so each step from old
// to new must have a row, and a missing one (a change that was not
// journaled, a pruned row) makes the changes unknown.
bool GetDomainChanges(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                      std::vector<TAccountChangeInfo>& changes, bool& configChanged, bool& dangerous);

// Seconds of the wall-clock time a packed file date stands for (no time
// zone applied); -1 for a date that is none.
int64_t PackedDateSeconds(int32_t date);

// This process wrote account records of a domain.
void GroupAccountsWritten();
// How many times account records were written in this process (the group
// index rebuilds when the count moved).
uint64_t AccountRecordWrites();

}  // namespace gs
