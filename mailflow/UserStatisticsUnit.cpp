#include "mailflow/UserStatisticsUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "mailflow/MailFlowSettings.h"
#include "platform/DateTimeCore.h"
#include "platform/LockFile.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr int64_t kRecordSize = TUserStatRecord::kSize;
// A holder keeps the file lock for one small update; a dead one has lost it
// with its descriptor.
constexpr auto kStatLockWait = std::chrono::seconds(10);
constexpr auto kStatLockRetry = std::chrono::milliseconds(2);

// The lock file of a mailbox folder, held for the whole read-modify-write:
// thread lock 3 serialises the updates of this process only, and two
// processes adding to one day's record would each lose the other's counts.
// The lock lives in a file of its own, which stays put when the year's
// file is moved away.
class TStatFileLock {
public:
  explicit TStatFileLock(const std::string& folder) {
    const std::string path = folder + kUserStatLockFile;
    if (!FFile.Open(path) && !(ForceDirectory(folder, true) && FFile.Open(path))) return;
    const auto deadline = std::chrono::steady_clock::now() + kStatLockWait;
    while (!(FHeld = FFile.Lock(false)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kStatLockRetry);
  }
  TStatFileLock(const TStatFileLock&) = delete;
  TStatFileLock& operator=(const TStatFileLock&) = delete;
  bool Held() const { return FHeld; }

private:
  TLockFile FFile;  // closing it gives the lock up
  bool FHeld = false;
};

// Opens the file for reading and writing (Create: made when missing, its
// folder too); -1 when it cannot be.
int OpenStatFile(const std::string& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 && create && errno == ENOENT && ForceDirectory(ParentDirectory(path), true))
    fd = open(path.c_str(), flags, 0644);
  return fd;
}

bool ReadRecord(int fd, int64_t index, TUserStatRecord& record) {
  return pread(fd, record.Data(), kRecordSize, static_cast<off_t>(index * kRecordSize)) == kRecordSize;
}

bool WriteRecord(int fd, int64_t index, const TUserStatRecord& record) {
  return pwrite(fd, record.Data(), kRecordSize, static_cast<off_t>(index * kRecordSize)) == kRecordSize;
}

int64_t RecordCount(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size / kRecordSize : -1;
}

int YearOf(TDateTime day) {
  TDecodedDateTime decoded{};
  return TryDecodeDateTime(day, decoded) ? decoded.Year : 0;
}

// 32-bit counters wrap as the stored integers do.
template <typename Field>
void Add(TUserStatRecord& record, Field field, uint32_t increment) {
  record.Set(field, static_cast<int32_t>(static_cast<uint32_t>(record.Get(field)) + increment));
}

// What the update did to the file, for the directory cache.
struct TStatChange {
  bool Written = false;
  bool Existed = false;
  int64_t RecordsBefore = 0;
  int64_t RecordsAfter = 0;
};

class TFileCloser {
public:
  explicit TFileCloser(int& fd) : FFd(fd) {}
  ~TFileCloser() {
    if (FFd >= 0) close(FFd);
  }
  TFileCloser(const TFileCloser&) = delete;
  TFileCloser& operator=(const TFileCloser&) = delete;

private:
  int& FFd;
};

// Moves the past year's file into "~stat/"; False (the file left) when the
// move fails.
bool ArchiveYear(const std::string& path, int year) {
  const std::string folder = ParentDirectory(path) + kUserStatArchiveFolder;
  ForceDirectory(folder, true);
  return MoveFileCached(path, folder + std::to_string(year) + kUserStatArchiveExtension, true, false);
}

TStatChange Update(const std::string& path, const TUserStatisticsDelta& delta) {
  TStatChange change;
  const TDateTime today = std::floor(MailFlowNow());
  int fd = OpenStatFile(path, false);
  TFileCloser closer(fd);
  change.Existed = fd >= 0;
  if (fd < 0) fd = OpenStatFile(path, true);
  if (fd < 0) return change;

  change.RecordsBefore = RecordCount(fd);
  if (change.RecordsBefore < 0) return change;
  int64_t index = change.RecordsBefore;
  TUserStatRecord record;
  if (change.RecordsBefore > 0) {
    TUserStatRecord last;
    if (!ReadRecord(fd, change.RecordsBefore - 1, last)) return change;
    const TDateTime day = last.Get(TUserStatRecord::Date);
    if (std::floor(day) == today) {
      record = last;
      index = change.RecordsBefore - 1;
    } else if (YearOf(day) != YearOf(today)) {
      close(fd);
      fd = -1;
      if (!ArchiveYear(path, YearOf(day))) return change;
      // The year's file is gone from here: what follows is a new file.
      change.Existed = false;
      change.RecordsBefore = 0;
      fd = OpenStatFile(path, true);
      if (fd < 0) return change;
      index = 0;
    }
  }
  record.Set(TUserStatRecord::Date, today);
  Add(record, TUserStatRecord::Received, delta.Received);
  Add(record, TUserStatRecord::Sent, delta.Sent);
  Add(record, TUserStatRecord::Forwarded, delta.Forwarded);
  Add(record, TUserStatRecord::ReceivedBytes, delta.BytesReceived);
  Add(record, TUserStatRecord::SentBytes, delta.BytesSent);
  Add(record, TUserStatRecord::ForwardedBytes, delta.BytesForwarded);
  if (!WriteRecord(fd, index, record)) return change;
  change.RecordsAfter = RecordCount(fd);
  change.Written = change.RecordsAfter >= 0;
  return change;
}

}  // namespace

void UpdateUserStatistics(const std::string& Address, const TUserSetting& Account,
                          const TUserStatisticsDelta& Delta) {
  if (Account.Get(TUserSetting::Attribute) != aaUser && Address.empty()) return;
  const std::string folder = AccountMailboxPath(Account, Address);
  if (folder.empty()) return;
  const std::string path = FolderWithDelimiter(folder) + kUserStatFileName;

  TStatChange change;
  {
    TThreadLockGuard lock(kUserStatThreadLock, kUserStatLockTag);
    // Without the file lock the update is left out rather than risk
    // overwriting another process's counts.
    TStatFileLock fileLock(FolderWithDelimiter(folder));
    if (fileLock.Held()) change = Update(path, Delta);
  }
  if (!change.Written) return;
  if (IDirectoryCache* cache = DirectoryCache()) {
    if (change.Existed)
      cache->AddFile(path, (change.RecordsAfter - change.RecordsBefore) * kRecordSize, true);
    else
      cache->AddFile(path, change.RecordsAfter * kRecordSize, false);
  }
}

}  // namespace gs
