#include "imap/IMAPSyncFilesQueue.h"

#include <chrono>
#include <exception>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "imap/IMAPUpdateQueue.h"
#include "imap/MessageStoreItem.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

// A waiting worker looks at its terminate flag this often even when nobody
// wakes it (a free that does not go through TerminateIt).
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// Guards creating and stopping the process's queue (the queue itself
// has its own lock).
std::mutex* gSyncQueueLock = nullptr;
TIMAPSyncFilesQueue* gSyncQueue = nullptr;
std::shared_ptr<TSafeThread::TFreeControl> gSyncQueueControl;

bool IsMessageFileName(const std::string& Name) {
  const size_t length = std::char_traits<char>::length(kIMAPFileExt);
  if (Name.size() <= length) return false;
  for (size_t i = 0; i < length; ++i)
    if (LowerAscii(Name[Name.size() - length + i]) != kIMAPFileExt[i]) return false;
  return true;
}

// What the comparison keeps of a directory entry.
struct TCacheRecord {
  int32_t Time = 0;
  bool Known = false;
};

}  // namespace

bool ListMessageFiles(const std::string& Path, std::vector<TMessageFileEntry>& Entries) {
  // Each file's time as FindFirstUtf8 gives it, the zone's bias looked up
  // once for the folder rather than once a file.
  const int32_t bias = LocalBiasMinutesNow();
  TDirFinder finder;
  TFindEntry entry;
  uint32_t result = finder.First(NativePath(Path + "*", true), entry);
  // An empty folder answers "no file" at once; a missing one "no path".
  if (result == kErrFileNotFound) return true;
  for (; result == 0; result = finder.Next(entry))
    if ((entry.Attr & faDirectory) == 0 && IsMessageFileName(entry.Name))
      Entries.push_back({entry.Name, ListedFileDate(entry.MTime, bias), entry.Size});
  return result == kErrNoMoreFiles;
}

bool DelayedFileSync(const std::string& Path, const std::vector<TExistFile>& ExistFiles,
                     const TSyncFileReport& Report) {
  std::vector<TMessageFileEntry> entries;
  if (!ListMessageFiles(Path, entries)) return false;
  // Names are compared exactly: on this file system two names differing
  // only in case are two files, and the store keeps them as two messages.
  std::unordered_map<std::string, TCacheRecord> records;
  records.reserve(entries.size());
  for (const TMessageFileEntry& entry : entries) records.emplace(entry.Name, TCacheRecord{entry.Time, false});
  for (const TExistFile& file : ExistFiles) {
    const auto found = records.find(file.Name);
    if (found == records.end()) {
      Report(Path + file.Name);
      continue;
    }
    found->second.Known = true;
    if (found->second.Time != file.Time) Report(Path + file.Name);
  }
  for (const TMessageFileEntry& entry : entries)
    if (!records[entry.Name].Known) Report(Path + entry.Name);
  return true;
}

bool DelayedFileSync(const std::string& Path, const std::vector<TExistFile>& ExistFiles) {
  return DelayedFileSync(Path, ExistFiles, [](const std::string& File) { QueueIMAPUpdate(File, false); });
}

// ---- the queue ------------------------------------------------------------------------

TIMAPSyncFilesQueue::TIMAPSyncFilesQueue(bool Start, TProcessor Processor)
    : TSafeThread(!Start), FProcessor(std::move(Processor)) {
  if (!FProcessor)
    FProcessor = [](const TSyncFilesQueueItem& Item) { DelayedFileSync(Item.Path, Item.Files); };
}

// Freed through TSafeThread::Free after TerminateIt, so the worker has
// ended before the lists go.
TIMAPSyncFilesQueue::~TIMAPSyncFilesQueue() = default;

void TIMAPSyncFilesQueue::Enque(const std::string& Path, std::vector<TExistFile> ExistFiles) {
  auto item = std::make_unique<TSyncFilesQueueItem>(TSyncFilesQueueItem{Path, std::move(ExistFiles)});
  std::lock_guard<std::mutex> guard(CS);
  // Already waiting: the new list is dropped with item.
  if (!Hash.insert(LowerCaseAscii(Path)).second) return;
  FIFO.push_back(std::move(item));
  Signalled = true;
  Event.notify_one();
}

std::unique_ptr<TSyncFilesQueueItem> TIMAPSyncFilesQueue::DeQueu(bool Recursive) {
  std::unique_lock<std::mutex> lock(CS);
  if (!FIFO.empty()) {
    std::unique_ptr<TSyncFilesQueueItem> item = std::move(FIFO.front());
    FIFO.pop_front();
    Hash.erase(LowerCaseAscii(item->Path));
    if (FIFO.empty()) Signalled = false;
    return item;
  }
  if (!Recursive) return nullptr;
  while (!Signalled && !IsTerminated()) Event.wait_for(lock, kWaitSlice);
  Signalled = false;
  lock.unlock();
  return DeQueu(false);
}

void TIMAPSyncFilesQueue::TerminateIt() {
  std::lock_guard<std::mutex> guard(CS);
  Signalled = true;
  Terminate();
  Event.notify_all();
}

int32_t TIMAPSyncFilesQueue::Waiting() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(FIFO.size());
}

void TIMAPSyncFilesQueue::Execute() {
  while (!IsTerminated()) {
    std::unique_ptr<TSyncFilesQueueItem> item = DeQueu(true);
    if (!item || IsTerminated()) continue;
    // One folder's failure is logged; the worker goes on with the next.
    try {
      FProcessor(*item);
    } catch (const std::exception& e) {
      LogExceptionTrace(kSyncFilesException + item->Path, e, "SYSTEM");
    }
  }
}

void TIMAPSyncFilesQueue::Add(const std::string& Path, std::vector<TExistFile> ExistFiles) {
  TIMAPSyncFilesQueue* queue = nullptr;
  {
    if (!gSyncQueueLock) return;
    std::lock_guard<std::mutex> guard(*gSyncQueueLock);
    if (!gSyncQueue) {
      gSyncQueue = new TIMAPSyncFilesQueue(true);
      gSyncQueueControl = gSyncQueue->FreeControl();
      gSyncQueue->AfterConstruction();
    }
    queue = gSyncQueue;
    // Enqueued under the unit's lock, so Finalize cannot free the queue
    // in between.
    queue->Enque(Path, std::move(ExistFiles));
  }
}

void TIMAPSyncFilesQueue::Finalize() {
  if (!gSyncQueueLock) return;
  std::lock_guard<std::mutex> guard(*gSyncQueueLock);
  if (!gSyncQueue) return;
  gSyncQueue->TerminateIt();
  TSafeThread::Free(gSyncQueue, gSyncQueueControl);
  gSyncQueue = nullptr;
  gSyncQueueControl.reset();
}

TIMAPSyncFilesQueue* IMAPSyncFilesQueue() {
  if (!gSyncQueueLock) return nullptr;
  std::lock_guard<std::mutex> guard(*gSyncQueueLock);
  return gSyncQueue;
}

void InitializeIMAPSyncFilesQueue() { gSyncQueueLock = new std::mutex; }

void FinalizeIMAPSyncFilesQueue() {
  TIMAPSyncFilesQueue::Finalize();
  delete gSyncQueueLock;
  gSyncQueueLock = nullptr;
}

}  // namespace gs
