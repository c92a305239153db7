// Part of unit MailQueueUnit: the listing cache of spool folders and the
// claims of due files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnitSpool.h"

namespace gs {

namespace {

constexpr TDateTime kListingLifetime = 1.0 / 1440.0;  // one minute

TForwardingFilesCache* gFilesCache = nullptr;

// The name part of a listing entry ("unix time|name").
std::string EntryName(const std::string& entry) { return entry.substr(entry.find('|') + 1); }

// Path with its extension `from` turned into `to` (appended without it).
std::string SwappedExtension(const std::string& path, const std::string& from, const char* to) {
  if (path.size() >= from.size() && path.compare(path.size() - from.size(), from.size(), from) == 0)
    return path.substr(0, path.size() - from.size()) + to;
  return path + to;
}

// The claim itself: a rename that fails when the claimed name is taken, as
// by a file another sender holds (rename(2) would replace that one).
bool RenameUnlessTaken(const std::string& path, const std::string& target) {
  const std::string from = NativePath(path, true);
  const std::string to = NativePath(target, true);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a link fails on a taken name too.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

bool Due(const std::string& path, TDateTime now, const TMailFlowSettings& settings) {
  TDateTime base = 0;
  uint32_t count = 0;
  ParseRetryFileName(path, base, count);
  return count == 0 || count == kRetryDueAtOnce || now >= base + settings.RetryInterval(count);
}

// Walks the listing from its end (the oldest file) and claims due files.
// Entries of files gone or claimed are dropped from the part walked.
void Claim(std::vector<std::string>& list, const std::string& folder, size_t maxCount, bool skipIPGiven,
           std::vector<std::string>& claimed) {
  const TDateTime now = MailFlowNow();
  const TMailFlowSettings& settings = MailFlowSettings();
  size_t i = list.size();
  while (i > 0 && (maxCount == 0 || claimed.size() < maxCount)) {
    std::string& entry = list[--i];
    const std::string name = EntryName(entry);
    const std::string path = folder + name;
    const bool skipped = skipIPGiven && name.rfind(kGivenHostPrefix, 0) == 0;
    if (skipped || !Due(path, now, settings)) {
      if (!FileExistsUtf8(path, true)) entry.clear();
      continue;
    }
    const std::string target = ClaimedFileName(path);
    if (RenameUnlessTaken(path, target)) {
      claimed.push_back(target);
      entry.clear();
    } else if (!FileExistsUtf8(path, true)) {
      entry.clear();
    }
    // A failed rename of a file still there: another sender took it first.
  }
  list.erase(std::remove_if(list.begin() + static_cast<std::ptrdiff_t>(i), list.end(),
                            [](const std::string& e) { return e.empty(); }),
             list.end());
}

}  // namespace

void TForwardingFilesCache::ReadFolderListing(const std::string& Folder, TForwardingFilesCacheRecord& Record) {
  const bool detailed = QueueLogDetailed();
  if (detailed) QueueLog(kGettingFilesListText + Folder);
  std::vector<std::string> entries;
  TDirFinder finder;
  TFindEntry entry;
  for (uint32_t r = finder.First(NativePath(Folder + kQueueWaitingMask, true), entry); r == 0; r = finder.Next(entry))
    if ((entry.Attr & faDirectory) == 0) entries.push_back(std::to_string(entry.MTime) + "|" + entry.Name);
  // Newest first: the scan takes from the end.
  std::sort(entries.begin(), entries.end(), std::greater<>());
  Record.List = std::move(entries);
  Record.TimeStamp = MailFlowNow();
  if (detailed) QueueLog(kGotFilesListText + Folder + " :" + std::to_string(Record.List.size()));
}

std::vector<std::string>& TForwardingFilesCache::GetFolderListing(const std::string& Folder, bool Force,
                                                                  bool NoWait) {
  try {
    std::lock_guard<std::mutex> guard(QueueCS);
    for (const std::string& forgotten : DeleteQueue) Cache.erase(forgotten);
    DeleteQueue.clear();
  } catch (const std::exception&) {
  }
  std::unique_ptr<TForwardingFilesCacheRecord>& slot = Cache[Folder];
  if (!slot) slot = std::make_unique<TForwardingFilesCacheRecord>();
  TForwardingFilesCacheRecord& record = *slot;
  bool read = true;
  if (record.TimeStamp != 0) {
    if (!record.List.empty() && !Force) read = false;
    else read = NoWait || MailFlowNow() - record.TimeStamp > kListingLifetime;
  }
  if (read) ReadFolderListing(Folder, record);
  return record.List;
}

void TForwardingFilesCache::ForgetFolderListing(const std::string& Folder) {
  std::lock_guard<std::mutex> guard(QueueCS);
  DeleteQueue.push_back(FolderWithDelimiter(Folder));
}

bool QueueLogDetailed() { return ServerSettings().Log[lsQueueLogEnabled] != 0; }

std::string ClaimedFileName(const std::string& Path) {
  return SwappedExtension(Path, kQueueWaitingExtension, kQueueClaimedExtension);
}

std::string WaitingFileName(const std::string& Path) {
  return SwappedExtension(Path, kQueueClaimedExtension, kQueueWaitingExtension);
}

void ForgetFolderListing(const std::string& Folder) {
  if (gFilesCache) gFilesCache->ForgetFolderListing(Folder);
}

std::vector<std::string> ClaimDueFiles(const std::string& Folder, int32_t MaxCount, bool SkipIPGiven, bool NoWait) {
  const std::string folder = FolderWithDelimiter(Folder);
  if (QueueLogDetailed()) QueueLog(kLookingForFilesText + folder);
  const bool timed = ServerSettings().PerformanceLogLevel > 0;
  const uint32_t start = timed ? TickCount() : 0;
  std::vector<std::string> claimed;
  {
    TThreadLockGuard lock(kClaimThreadLock, kClaimLockTag);
    try {
      if (gFilesCache && !folder.empty()) {
        std::vector<std::string>& list = gFilesCache->GetFolderListing(folder, false, NoWait);
        Claim(list, folder, MaxCount > 0 ? static_cast<size_t>(MaxCount) : 0, SkipIPGiven, claimed);
        // Nothing due in what is listed: the next scan starts from a fresh
        // listing.
        if (claimed.empty() && !list.empty()) gFilesCache->GetFolderListing(folder, true, NoWait);
      }
    } catch (const std::exception&) {
      // The scan ends; what it claimed so far is the caller's.
    }
  }
  if (timed) LogPerformance(static_cast<int32_t>(TickCount() - start), kLookingForFilesText + folder, true);
  return claimed;
}

void InitializeMailQueueUnit() {
  if (!gFilesCache) gFilesCache = new TForwardingFilesCache;
}

void FinalizeMailQueueUnit() {
  delete gFilesCache;
  gFilesCache = nullptr;
}

}  // namespace gs
