#include "accounts/AccountCacheStamps.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <mutex>
#include <set>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constinit std::atomic<uint64_t> gAccountWrites{0};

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

// A domain's stamp file: its name and the name as the system takes it.
struct TStampFile {
  std::string Domain;
  std::string Folder;  // the configuration folder it lies in
  bool Valid = false;  // the domain is a folder name at all
  std::string Name;
  std::string Native;
};

// The stamp file of the domain, made again only when the domain or the
// configuration folder differs from the thread's last one (a login reads
// the same domain's stamp over and over).
const TStampFile& StampFileOf(const std::string& domain) {
  thread_local TStampFile last;
  thread_local bool made = false;
  const std::string& folder = ServerSettings().ConfigPath;
  if (!made || last.Domain != domain || last.Folder != folder) {
    last.Valid = IsDomainFolderName(domain);
    last.Name = last.Valid ? DomainConfigFileName(domain) : std::string();
    last.Native = last.Valid ? NativePath(last.Name, true) : std::string();
    last.Domain = domain;
    last.Folder = folder;
    made = true;
  }
  return last;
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
  const TStampFile& file = StampFileOf(domain);
  if (!file.Valid) {
    stamp.Date = 0;
    return stamp;
  }
  if (TSmallFilesCache* files = DomainSmallFilesCache()) {
    stamp.Date = files->GetFileTime(file.Name);
    return stamp;
  }
  struct stat st {};
  if (stat(file.Native.c_str(), &st) != 0) {
    stamp.Date = 0;
    return stamp;
  }
  // The date as the file layer gives it (local time, two-second steps), from
  // the same look at the file as the identity. The local bias is that of the
  // current second, so the date is worked out again only when the second or
  // the file's time moves.
  thread_local int64_t datedAt = INT64_MIN, datedMtime = 0;
  thread_local int32_t dated = 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (now != datedAt || static_cast<int64_t>(st.st_mtime) != datedMtime) {
    const TDateTime local =
        UnixSecondsToDateTime(static_cast<int64_t>(st.st_mtime)) - LocalBiasMinutesNow() / 1440.0;
    if (!TryDateTimeToFileDate(local, dated)) dated = 0;
    datedAt = now;
    datedMtime = static_cast<int64_t>(st.st_mtime);
  }
  stamp.Date = dated;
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

void GroupAccountsWritten() { gAccountWrites.fetch_add(1); }
uint64_t AccountRecordWrites() { return gAccountWrites.load(); }

}  // namespace gs
