/*
 * Keeps file contents and times in memory by name, so that repeated reads skip the disk, and
 * carries changes back to it. Reads pass through ReadElement, which loads what memory lacks and
 * hands it to StoreElement; AddFile and SetFileTime go to StoreElement directly. There a change is
 * written at once or queued for Execute, the background thread, which takes elements through
 * PopDirty and writes them with PerformOperation. CS guards the table, the queue, Size and the
 * thread flags. It is not recursive, so a method that locks it must be entered without it, while
 * DropElement needs it held.
 */
#include "Components/Lib/SmallFilesCache.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

const char* const kInvalidateCommandName = "invalidate";

namespace {

constexpr const char* kReportFormat = "Small Files Cache Report: (Size=%d, count=%d) ";
constexpr const char* kSaveFailed = "Can not save data to ";
constexpr const char* kSetTimeFailed = "Can not set datetime of ";
constexpr uint32_t kStatisticsLog = 11;
constexpr uint32_t kFailureLog = 12;
constexpr int32_t kReportEvery = 100;
constexpr uint8_t kLastServiceType = 32;
// SMTP, POP3, Control, IM and Calendar: the services told of a changed file.
constexpr TSetOfServiceType kNotifiedServices = {0x1F};

uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }

void LogFailure(const std::string& msg) { RuntimeHooks().WriteLogLine(ThreadId(), kFailureLog, "SYSTEM", msg, 1, 0); }

int32_t FileDateNow() {
  int32_t date = 0;
  TryDateTimeToFileDate(NowLocal(), date);
  return date;
}

}  // namespace

TSmallFilesCache::TSmallFilesCache(int64_t Capacity_, int32_t MaxFileSize_, bool)
    : Capacity(Capacity_), MaxFileSixe(MaxFileSize_), LastReportTime(NowLocal()) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// process.
TSmallFilesCache::~TSmallFilesCache() { Terminate(); }

// The figures are copied under CS and logged after it is released, so a slow log does not hold up
// the cache.
void TSmallFilesCache::ReportIfDue() {
  bool due = false;
  int64_t size = 0;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> guard(CS);
    // Calls 1 to 100 raise the counter to 100; call 101 wraps it to 0, and only then is the clock
    // looked at. If the minute is not over, the next look comes 101 calls later.
    if (++ReportingCounter > kReportEvery) ReportingCounter = 0;
    // TDateTime counts days, so 1.0 / 1440 is one minute.
    if (ReportingCounter == 0 && NowLocal() - LastReportTime > 1.0 / 1440) {
      LastReportTime = NowLocal();
      size = Size;
      count = static_cast<int64_t>(Hash.size());
      due = true;
    }
  }
  if (!due) return;
  TRuntimeHooks& hooks = RuntimeHooks();
  hooks.WriteLogLine(ThreadId(), kStatisticsLog, hooks.ServiceTypeName(ServerSettings().CurrentServiceType, true, false),
                     FormatAnsi(kReportFormat, {size, count}), 1, 0);
}

// Works in three steps: copy what memory has under CS, load the rest from disk without the lock,
// then store what was loaded. Wanted, taken and loaded are masks of the same two bits, so each
// part is decided separately.
bool TSmallFilesCache::ReadElement(const std::string& FileName, int32_t Wanted, std::string& Data, int32_t& FileTime,
                                   bool BelieveNonExistence, bool* pErr) {
  ReportIfDue();
  bool exists = false, knowsTime = false;
  int32_t taken = 0, elementTime = 0;
  {
    std::lock_guard<std::mutex> guard(CS);
    try {
      auto found = Hash.find(FileName);
      if (found != Hash.end()) {
        const TSmallCacheElement& e = *found->second;
        exists = true;
        knowsTime = e.ContentType & kCacheTime;
        elementTime = e.FileTime;
        if ((Wanted & kCacheContent) && (e.ContentType & kCacheContent)) {
          Data = e.Data;
          // Set after the copy, so if the copy throws, the part counts as not taken and is read
          // from disk.
          taken |= kCacheContent;
        }
        if ((Wanted & kCacheTime) && knowsTime) {
          FileTime = e.FileTime;
          taken |= kCacheTime;
        }
      }
    } catch (...) {
    }
  }
  bool result = true, missing = false;
  int32_t loaded = 0;
  if ((Wanted & kCacheContent) && !(taken & kCacheContent)) {
    // A remembered time of 0 or less means the file was absent. Only a caller that passes
    // BelieveNonExistence accepts this without a new look at the disk.
    if (exists && knowsTime && elementTime <= 0 && BelieveNonExistence) {
      Data.clear();
      missing = true;
    } else {
      Data = LoadFileToString(FileName, false, false, false, &missing);
      if (!missing) loaded |= kCacheContent;
    }
    if (missing) {
      result = false;
      Data.clear();
      // Remember that the file is absent.
      if (!exists && !(Wanted & kCacheTime)) {
        // With -1 stored as the time, a later GetFile that believes non-existence answers from
        // memory.
        FileTime = -1;
        loaded |= kCacheTime;
      }
    }
  }
  if ((Wanted & kCacheTime) && !(taken & kCacheTime)) {
    FileTime = FileDateByName(FileName, false);
    loaded |= kCacheTime;
  }
  // FromDisk is true here: these values came from the disk, so they must not be marked dirty and
  // written back.
  if (loaded) StoreElement(FileName, Data, FileTime, loaded, true, false);
  if (pErr) *pErr = missing;
  return result;
}

// DirtyMask names the parts being supplied; the other argument is ignored. An existing element is
// updated or, if its new content no longer fits, dropped; a new one is made only if it fits.
// Nothing is evicted to make room.
bool TSmallFilesCache::StoreElement(const std::string& FileName, const std::string& Data, int32_t FileTime,
                                    int32_t DirtyMask, bool FromDisk, bool UpdateDirectoryCache) {
  ReportIfDue();
  bool result = true, queued = false, startThread = false;
  const bool hasContent = DirtyMask & kCacheContent, hasTime = DirtyMask & kCacheTime;
  const int64_t length = static_cast<int64_t>(Data.size());
  {
    std::lock_guard<std::mutex> guard(CS);
    try {
      auto found = Hash.find(FileName);
      TSmallCacheElement* e = found != Hash.end() ? found->second.get() : nullptr;
      bool contentChanged = true, timeChanged = true;
      if (e) {
        bool tooBig = false;
        if (hasContent) {
          const int64_t old = static_cast<int64_t>(e->Data.size());
          if (length > MaxFileSixe) {
            tooBig = true;
          } else {
            if (!(e->ContentType & kCacheContent)) {
              if (!FromDisk) e->DirtyMask |= kCacheContent;
              // The element held only a time so far, so there is no old content to subtract.
              tooBig = Size + length > Capacity;
            } else if (e->Data != Data) {
              if (!FromDisk) e->DirtyMask |= kCacheContent;
              // The old content gives its room back. With Capacity 1000, Size 900 and 300 old
              // bytes, 350 new ones fit: 900 + 350 - 300 = 950.
              tooBig = Size + length - old > Capacity;
            } else {
              // Identical content sets no dirty bit, so storing the same data again causes no
              // write by itself.
              contentChanged = false;
            }
            // Writing content changes the file's time.
            if (!FromDisk && (e->ContentType & kCacheTime) && !hasTime) e->FileTime = FileDateNow();
          }
        }
        if (hasTime && !tooBig) {
          if ((e->ContentType & kCacheTime) && e->FileTime == FileTime)
            timeChanged = false;
          else if (!FromDisk)
            e->DirtyMask |= kCacheTime;
        }
        e->ContentType |= DirtyMask;
        if (tooBig) {
          DropElement(FileName);
          e = nullptr;
        }
      } else if (!hasContent || (Size + length <= Capacity && length <= MaxFileSixe)) {
        // The table owns the element through a pointer, so its address survives a rehash and
        // DirtyList can hold it raw. An element with only a time takes nothing from Capacity.
        auto made = std::make_unique<TSmallCacheElement>();
        e = made.get();
        e->DirtyMask = FromDisk ? 0 : DirtyMask;
        e->ContentType = DirtyMask;
        e->FileName = FileName;
        Hash.emplace(FileName, std::move(made));
      }
      if (e) {
        if (hasContent && contentChanged) {
          // Must come before the assignment, which replaces the old length being subtracted.
          Size += length - static_cast<int64_t>(e->Data.size());
          e->Data = Data;
        }
        if (hasTime && timeChanged) e->FileTime = FileTime;
        if (e->DirtyMask) {
          // The write happens under CS, so writes to one name cannot interleave, but other users
          // of the cache wait for the disk.
          if (WriteImmediately) {
            // Everything still dirty is written, so a part whose earlier write
            // failed is tried again; it stays dirty until a write succeeds.
            result = PerformOperation(FileName, e->Data, e->FileTime, e->DirtyMask, UpdateDirectoryCache);
            if (result) e->DirtyMask = 0;
          } else {
            DirtyList.push_back(e);
            queued = true;
            // The flag is tested and set under CS, so two writers cannot both start a thread.
            if (!ProcessingThreadStarted) ProcessingThreadStarted = startThread = true;
          }
        }
      } else if (!FromDisk) {
        // The data is not kept in memory, so it goes straight to disk even in write-behind mode.
        result = PerformOperation(FileName, Data, FileTime, DirtyMask, UpdateDirectoryCache);
      }
    } catch (...) {
    }
  }
  // The element is already in the queue when the signal comes. If the thread took it earlier, the
  // signal only costs one empty wake-up.
  if (queued) Event.SetEvent();
  if (startThread) ProcessingThread = std::thread([this] { Execute(); });
  return result;
}

// The queue holds raw pointers, so it must be cleared of the element before the table frees it. A
// change still waiting there is discarded, not written.
void TSmallFilesCache::DropElement(const std::string& Key) {
  auto found = Hash.find(Key);
  if (found == Hash.end()) return;
  TSmallCacheElement* e = found->second.get();
  // The queue may hold the element several times: every occurrence goes.
  DirtyList.erase(std::remove(DirtyList.begin(), DirtyList.end(), e), DirtyList.end());
  Size -= static_cast<int64_t>(e->Data.size());
  Hash.erase(found);
}

bool TSmallFilesCache::GetFile(const std::string& FileName, std::string& Data, bool BelieveNonExistence, bool* pErr) {
  int32_t time = 0;
  return ReadElement(FileName, kCacheContent, Data, time, BelieveNonExistence, pErr);
}

// The time found on disk is cached, so later calls repeat it until SetFileTime, AddFile or an
// invalidation changes it.
int32_t TSmallFilesCache::GetFileTime(const std::string& FileName) {
  std::string data;
  int32_t time = -1;
  ReadElement(FileName, kCacheTime, data, time, false, nullptr);
  return time;
}

// The 0 is a placeholder: without the time bit it is not stored as a known time, and for a new
// element GetFileTime still asks the disk.
bool TSmallFilesCache::AddFile(const std::string& FileName, const std::string& Data, bool UpdateDirectoryCache) {
  return StoreElement(FileName, Data, 0, kCacheContent, false, UpdateDirectoryCache);
}

bool TSmallFilesCache::SetFileTime(const std::string& FileName, int32_t FileTime) {
  return StoreElement(FileName, std::string(), FileTime, kCacheTime, false, false);
}

bool TSmallFilesCache::Invalidate(const std::string& FileName) {
  std::lock_guard<std::mutex> guard(CS);
  try {
    DropElement(FileName);
  } catch (...) {
  }
  return true;
}

void TSmallFilesCache::InvalidateDirectory(const std::string& Path) {
  std::lock_guard<std::mutex> guard(CS);
  try {
    for (auto it = Hash.begin(); it != Hash.end();) {
      // The iterator moves on first because DropElement erases the node it stood on, and the key
      // is copied because it lives in that node.
      const std::string key = (it++)->first;
      if (IsSubPath(Path, key, false, false)) DropElement(key);
    }
  } catch (...) {
  }
}

int64_t TSmallFilesCache::GetSize() {
  std::lock_guard<std::mutex> guard(CS);
  return Size;
}

// Counts elements that hold only a time too, including those for absent files.
int32_t TSmallFilesCache::GetCount() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(Hash.size());
}

bool TSmallFilesCache::IsInImportantFolder(const std::string& FFileName) {
  const TServerSettings& settings = ServerSettings();
  for (const std::string& folder : {settings.ConfigPath, settings.SecondFolderPath, settings.MailPath})
    if (!folder.empty() && IsPathPrefix(folder, FFileName, '/')) return true;
  return false;
}

// Asks another service's process to drop the name and expects the "1" that PipeProc answers. With
// the setting off, or for the calling service itself, nothing is sent and the result is true.
bool TSmallFilesCache::RemoteInvalidate(uint8_t Service, const std::string& FileName) {
  const TServerSettings& settings = ServerSettings();
  if (settings.CrossProcessInvalidation == 0 || Service == settings.CurrentServiceType) return true;
  std::string reply;
  return RuntimeHooks().CallServiceCommand(Service, kInvalidateCommand, reply, kInvalidateCommandName, FileName) &&
         reply == "1";
}

bool TSmallFilesCache::RemoteInvalidate(TSetOfServiceType ServicesList, const std::string& FileName) {
  bool result = true;
  // The call stands before "&& result", so the remaining services are still told after one has
  // failed.
  for (uint8_t service = 0; service <= kLastServiceType; ++service)
    if (ServicesList.Contains(service)) result = RemoteInvalidate(service, FileName) && result;
  return result;
}

bool TSmallFilesCache::RemoteInvalidate(const std::string& FileName) {
  return RemoteInvalidate(kNotifiedServices, FileName);
}

// Base64 has no ';', so a file name containing one cannot break the split. The command is compared
// in lower case; the name keeps its case because the keys are case-sensitive. An empty command
// gets an empty reply, an unknown one "-1".
void TSmallFilesCache::PipeProc(const std::string& Value, std::string& FResult) {
  FResult.clear();
  const std::string command = LowerCaseAscii(Base64DecodeStr(GetToken(Value, 0, ';')));
  const std::string name = Base64DecodeStr(GetToken(Value, 1, ';'));
  if (command.empty()) return;
  FResult = command == kInvalidateCommandName ? (Invalidate(name) ? "1" : "0") : "-1";
}

// Touches only the disk, not the table, so it runs both with CS held (StoreElement) and without it
// (Execute).
bool TSmallFilesCache::PerformOperation(const std::string& FileName, const std::string& Data, int32_t FileTime,
                                        int32_t DirtyMask, bool UpdateDirectoryCache) {
  bool result = true;
  if (DirtyMask & kCacheContent) {
    auto save = [&] {
      return UpdateDirectoryCache ? RuntimeHooks().SaveStringToFileCached(Data, FileName, false, false, false, false)
                                  : SaveStringToFile(Data, FileName, false, false, false, false);
    };
    result = save();
    if (!result) {
      // One more try after a pause, for a failure that passes quickly, such as a file briefly in
      // use.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      result = save();
      if (!result) LogFailure(kSaveFailed + FileName);
    }
  }
  // The time comes after the content, since writing the content would overwrite it.
  if (DirtyMask & kCacheTime) {
    bool timeSet = FileSetDateUtf8(FileName, FileTime, false);
    // A time can be set for a file that does not exist yet: an empty one is created and the time
    // is tried again.
    if (!timeSet && !FileExistsUtf8(FileName, false) && SaveStringToFile(std::string(), FileName, false, false, false, false))
      timeSet = FileSetDateUtf8(FileName, FileTime, false);
    if (!timeSet) LogFailure(kSetTimeFailed + FileName);
    // A failed content write stays a failure even when the time could be set.
    result = result && timeSet;
  }
  return result;
}

bool TSmallFilesCache::PopDirty(std::string& FileName, std::string& Data, int32_t& FileTime, int32_t& DirtyMask) {
  std::lock_guard<std::mutex> guard(CS);
  try {
    while (!DirtyList.empty()) {
      TSmallCacheElement* e = DirtyList.front();
      DirtyList.pop_front();
      // An element changed twice is queued twice. The first pop takes its latest state and clears
      // the mask, so the second finds 0 and is skipped.
      if (!e->DirtyMask) continue;
      FileName = e->FileName;
      Data = e->Data;
      FileTime = e->FileTime;
      DirtyMask = e->DirtyMask;
      // Cleared before the write, under CS: a change arriving during the write sets the mask again
      // and queues the element anew.
      e->DirtyMask = 0;
      return true;
    }
    // A stop request's signal must survive until the thread has seen it.
    if (!Terminated) Event.ResetEvent();
  } catch (...) {
  }
  return false;
}

// May return false after a wake-up with nothing queued, as on a stop request; Execute then loops
// and tests Terminated.
bool TSmallFilesCache::WaitExport(std::string& FileName, std::string& Data, int32_t& FileTime, int32_t& DirtyMask) {
  if (PopDirty(FileName, Data, FileTime, DirtyMask)) return true;
  Event.Wait();
  return PopDirty(FileName, Data, FileTime, DirtyMask);
}

void TSmallFilesCache::Execute() {
  auto writeOne = [this](const std::string& name, const std::string& data, int32_t time, int32_t mask) {
    if (PerformOperation(name, data, time, mask, false)) return;
    // A failed write must not leave memory claiming what the disk lacks:
    // drop the element unless a newer change is already queued for it.
    std::lock_guard<std::mutex> guard(CS);
    auto found = Hash.find(name);
    if (found != Hash.end() && found->second->DirtyMask == 0) DropElement(name);
  };
  std::string name, data;
  int32_t time = 0, mask = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(CS);
      // Leaves only the waiting loop; what is still queued is written below before the thread
      // ends.
      if (Terminated) break;
    }
    if (WaitExport(name, data, time, mask)) writeOne(name, data, time, mask);
  }
  while (PopDirty(name, data, time, mask)) writeOne(name, data, time, mask);
}

void TSmallFilesCache::Terminate() {
  // True when no thread was ever started or it is already joined, so a second call, such as the
  // destructor's, does nothing.
  if (!ProcessingThread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(CS);
    Terminated = true;
    // Signalled under the same lock as the flag, so PopDirty cannot reset the event between the
    // two and leave the thread waiting.
    Event.SetEvent();
  }
  // Joined without CS, which the thread needs to finish its queue.
  ProcessingThread.join();
}

}  // namespace gs
