#include "accounts/AccountCacheStamps.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SmallFilesCache.h"
#include "accounts/DomainUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constinit std::mutex gSettingsLock;
constinit TAccountCacheSettings* gSettings = nullptr;  // nullptr: the defaults
constinit std::atomic<TAccountJournalReader> gJournalReader{nullptr};

// One file-date step.
constexpr int64_t kStampStep = 2;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

TAccountCacheSettings AccountCacheSettings() {
  std::lock_guard guard(gSettingsLock);
  return gSettings ? *gSettings : TAccountCacheSettings();
}

void SetAccountCacheSettings(const TAccountCacheSettings& settings) {
  std::lock_guard guard(gSettingsLock);
  // Kept for the life of the process: no global with a destructor.
  if (!gSettings) gSettings = new TAccountCacheSettings;
  *gSettings = settings;
}

TDomainStamp ReadDomainStamp(const std::string& domain) {
  TDomainStamp stamp;
  if (!IsDomainFolderName(domain)) {
    stamp.Date = 0;
    return stamp;
  }
  const std::string name = DomainConfigFileName(domain);
  if (TSmallFilesCache* files = DomainSmallFilesCache()) {
    stamp.Date = files->GetFileTime(name);
    return stamp;
  }
  struct stat st {};
  if (stat(NativePath(name, true).c_str(), &st) != 0) {
    stamp.Date = 0;
    return stamp;
  }
  // The date as the file layer gives it (local time, two-second steps), from
  // the same look at the file as the identity.
  const TDateTime local = UnixSecondsToDateTime(static_cast<int64_t>(st.st_mtime)) - LocalBiasMinutesNow() / 1440.0;
  if (!TryDateTimeToFileDate(local, stamp.Date)) stamp.Date = 0;
  // The file's own identity: a rewrite within one date step still differs.
  uint64_t h = 1469598103934665603ull;
  for (uint64_t v :
       {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_mtim.tv_sec),
        static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
        static_cast<uint64_t>(st.st_ctim.tv_nsec), static_cast<uint64_t>(st.st_size)})
    h = (h ^ v) * 1099511628211ull;
  stamp.Identity = h | 1;
  return stamp;
}

// ---- the journal ----------------------------------------------------------------

TAccountJournalReader SetAccountJournalReader(TAccountJournalReader reader) { return gJournalReader.exchange(reader); }

int64_t PackedDateSeconds(int32_t date) {
  if (date <= 0) return -1;
  const uint32_t d = static_cast<uint32_t>(date);
  const unsigned second = (d & 0x1F) * 2, minute = (d >> 5) & 0x3F, hour = (d >> 11) & 0x1F;
  const unsigned day = (d >> 16) & 0x1F, month = (d >> 21) & 0x0F;
  const int64_t year = 1980 + ((d >> 25) & 0x7F);
  if (day == 0 || month == 0 || month > 12) return -1;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool GetDomainChanges(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                      std::vector<TAccountChangeInfo>& changes, bool& configChanged, bool& dangerous) {
  changes.clear();
  const TAccountJournalReader reader = gJournalReader.load();
  if (!reader) return false;
  std::vector<TAccountChangeInfo> rows;
  if (!reader(domain, oldStamp, newStamp, rows)) return false;
  // Every step of the window needs a row of its own.
  const int64_t from = PackedDateSeconds(oldStamp), to = PackedDateSeconds(newStamp);
  if (from < 0 || to <= from || (to - from) / kStampStep > static_cast<int64_t>(rows.size())) return false;
  std::set<int64_t> seen;
  for (const TAccountChangeInfo& row : rows) seen.insert(PackedDateSeconds(row.TimeStamp));
  for (int64_t s = from + kStampStep; s <= to; s += kStampStep)
    if (!seen.count(s)) return false;

  CollapseAccountChanges(rows, changes, configChanged, dangerous);
  return true;
}

}  // namespace gs
