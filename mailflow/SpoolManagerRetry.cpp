// Part of unit SpoolManagerUnit: the retry pass, which moves due files from
// the slot folders, the retry folder and the outgoing folder into the
// priority folders.
#include <algorithm>
#include <cmath>

#include "Components/Lib/FileUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/SpoolManagerUnit.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constexpr TDateTime kRetryPassMinute = 1.0 / 1440.0;

// The minute number of a local time. A slot folder's time is a whole
// minute, which the sum of date and time may miss by a rounding step.
int64_t RetryPassMinute(TDateTime time) { return static_cast<int64_t>(std::floor(time * 1440.0 + 1e-6)); }

// Spool files, waiting or being written or held (".tmp", ".tm$" and the
// writer's own temporary names after them).
bool IsSpoolFileName(const std::string& name) { return name.find(".tm") != std::string::npos; }

bool HoldsSpoolFiles(const std::string& folder) {
  TDirFinder finder;
  TFindEntry entry;
  for (uint32_t r = finder.First(NativePath(folder + "*", true), entry); r == 0; r = finder.Next(entry))
    if ((entry.Attr & faDirectory) == 0 && IsSpoolFileName(entry.Name)) return true;
  return false;
}

// Removes a slot folder found without spool files. A spool file that
// another process puts there meanwhile is never deleted: the folder then
// stays.
void DeleteSlotFolder(const std::string& folder) {
  std::vector<std::string> files, subfolders;
  {
    TDirFinder finder;
    TFindEntry entry;
    for (uint32_t r = finder.First(NativePath(folder + "*", true), entry); r == 0; r = finder.Next(entry)) {
      if (entry.Name == "." || entry.Name == "..") continue;
      if ((entry.Attr & faDirectory) != 0 && !entry.IsLink) subfolders.push_back(entry.Name);
      else if (!IsSpoolFileName(entry.Name)) files.push_back(entry.Name);
    }
  }
  for (const std::string& name : files) DeleteFileUtf8(folder + name, true);
  for (const std::string& name : subfolders)
    DeleteDirRecUtf8(folder + name + "/", "*", true, true, false, false, false, nullptr);
  RemoveDirUtf8(folder, true);
}

}  // namespace

void TSpoolManager::RedistributeFolder(const std::string& Folder) {
  for (const std::string& path : ClaimDueFiles(Folder, 0, false, false)) {
    TDateTime base = 0;
    uint32_t count = 0;
    TSpoolPriority priority = spStandard;
    ParseRetryFileName(path, base, count, &priority);
    if (count > 0) priority = RetryPriority(priority);
    const std::string folder = GetPriorityQueuePath(priority);
    // A file that cannot be moved stays where it is, claimed.
    if (folder.empty() || !ForceDirectory(folder, true)) continue;
    MoveFileUtf8(path, folder + SpoolPathName(WaitingFileName(path)), true);
  }
}

void TSpoolManager::ProcessRetryQueue() {
  std::lock_guard<std::mutex> guard(CS);
  RetryPass();
}

TDateTime TSpoolManager::LastRetryQueueProcessed() {
  std::lock_guard<std::mutex> guard(CS);
  return FLastRetryQueueProcessed;
}

void TSpoolManager::RetryPass() {
  if (QueueLogDetailed()) QueueLog(kRetryPassBeginText);
  const TMailFlowSettings& settings = MailFlowSettings();
  const TDateTime now = MailFlowNow();
  if (FLastRetryQueueProcessed == 0) {
    TDateTime start = now - kRetryLookBackMinutes * kRetryPassMinute;
    bool found = false;
    for (const std::string& name : ListRetrySlots()) {
      TDateTime slot = 0;
      if (!ParseRetrySlotName(name, slot)) continue;
      start = found ? std::min(start, slot - kRetryPassMinute) : slot - kRetryPassMinute;
      found = true;
    }
    FLastRetryQueueProcessed = std::clamp(start, now - kRetryLookBackLimitDays, now - kRetryPassMinute);
  }
  const int64_t current = RetryPassMinute(now);
  if (RetryPassMinute(FLastRetryQueueProcessed) <= current) {
    RedistributeFolder(settings.RetryPath);
    RedistributeFolder(settings.OutgoingPath);
  }
  bool contiguous = true;
  for (int64_t minute = RetryPassMinute(FLastRetryQueueProcessed) + 1;
       !settings.RetryPath.empty() && minute <= current; ++minute) {
    const TDateTime t = static_cast<TDateTime>(minute) / 1440.0;
    const std::string folder = RetrySlotFolder(t, false);
    const bool past = minute < current;
    if (DirectoryExistsUtf8(folder, true)) {
      if (past && !HoldsSpoolFiles(folder)) {
        if (contiguous) {
          ForgetFolderListing(folder);
          FLastRetryQueueProcessed = t;
        }
        DeleteSlotFolder(folder);
      } else {
        RedistributeFolder(folder);
        contiguous = false;
      }
    } else if (past && contiguous) {
      ForgetFolderListing(folder);
      FLastRetryQueueProcessed = t;
    }
  }
  if (QueueLogDetailed()) QueueLog(kRetryPassEndText);
}

}  // namespace gs
