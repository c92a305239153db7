/*
 * Collects the names of changed message files per folder and appends them to the folder's journal
 * from a worker thread, so callers do not wait for the disk or the pipe. A name comes in through
 * QueueIMAPUpdate or the served directory cache, is split into folder key and last name, and joins
 * that folder's entry in Hash, while Queue keeps the order of the folders. ProcessNext takes one
 * due entry, writes it and may notify the IMAP service. gQueueLock guards the queue pointer, CS
 * the lists. Names are refused until InitializeIMAPUpdateQueue has run, and finalisation stops the
 * worker before it drains the rest.
 */
#include "imap/IMAPUpdateQueue.h"

#include <chrono>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPFolderSettings.h"
#include "net/ServiceCommand.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

// The log line of a chain of failed writes comes once, at the eighth failure
// of an entry first queued without delay (its delay then being 2100 ms).
constexpr int32_t kLogDelayFrom = 2000;
// The window holds 300 values, as wide as one retry step, so a series of delays growing by 300 (0,
// 300, ... 1800, 2100, 2400) falls into it just once. Changing kUpdateQueueRetryStepMs means
// changing this range too.
constexpr int32_t kLogDelayTo = 2299;

int64_t SystemClock() { return static_cast<int64_t>(MonotonicMilliseconds()); }

// Guards gQueue, not the queue's contents. It is null before initialisation and after
// finalisation, which is how QueueIMAPUpdate knows to refuse.
std::mutex* gQueueLock = nullptr;  // IMAPUpdateQueueLock
TIMAPUpdateQueue* gQueue = nullptr;

// The request to the service is worth sending only when one of the two caches that could hold the
// journal is configured.
bool InvalidateWanted() {
  const TIMAPFolderSettings& settings = IMAPFolderSettings();
  return settings.SmallFilesCacheServices > 0 || !settings.IMAPDBCacheConnection.empty();
}

// Answers the runtime core's IMAP slots; the rest goes to the directory cache
// served before this object.
class TQueueDirectoryCache final : public IDirectoryCache {
public:
  // May be null, in which case the forwarded calls do nothing.
  IDirectoryCache* Previous = nullptr;

  void AddFile(const std::string& path, int64_t size, bool replacement) override {
    if (Previous) Previous->AddFile(path, size, replacement);
  }
  void DeleteFile(const std::string& path, int64_t size) override {
    if (Previous) Previous->DeleteFile(path, size);
  }
  void DeleteFiles(const std::string& folder, const std::vector<TDirCacheFileInfo>& files) override {
    if (Previous) Previous->DeleteFiles(folder, files);
  }
  void MoveFile(const std::string& source, const std::string& destination, int64_t newSize, bool replacement,
                int64_t previousSize) override {
    if (Previous) Previous->MoveFile(source, destination, newSize, replacement, previousSize);
  }
  void CopyDirectory(const std::string& source, const std::string& destination, bool recurse, bool move) override {
    if (Previous) Previous->CopyDirectory(source, destination, recurse, move);
  }
  void DeleteDirectory(const std::string& folder) override {
    if (Previous) Previous->DeleteDirectory(folder);
  }
  void AddDirectory(const std::string& folder, uint32_t flags) override {
    if (Previous) Previous->AddDirectory(folder, flags);
  }
  void DBCacheInit(bool reinitialise) override {
    if (Previous) Previous->DBCacheInit(reinitialise);
  }
  // The gs:: prefix is needed: the member hides the free function, and an unqualified call would
  // not reach it.
  void QueueIMAPUpdate(const std::string& path, bool check) override { gs::QueueIMAPUpdate(path, check); }
  void QueueIMAPUpdateTree(const std::string& folder, bool recurse, bool check) override {
    QueueIMAPFolderUpdate(folder, recurse, check);
  }
};

constinit TQueueDirectoryCache gServed;

}  // namespace

// "C:\mail\in\a.msg" gives Key "C:/mail/in/" and Name "a.msg". Turning the separators first makes
// both spellings of a folder share one entry. A path without a separator gets the key "/", and one
// ending in a separator an empty Name.
void SplitUpdatePath(const std::string& FilePath, std::string& Key, std::string& Name) {
  std::string path = FilePath;
  ReplaceEachByte(path, '\\', '/');
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    Key = "/";
    Name = path;
    return;
  }
  Key = path.substr(0, slash + 1);
  Name = path.substr(slash + 1);
}

TIMAPUpdateQueue::TIMAPUpdateQueue(bool Start) : TSafeThread(!Start), Clock(SystemClock) {}

// A started queue is freed through TSafeThread::Free (TThreadPtr), which
// stops the worker before the lists go.
TIMAPUpdateQueue::~TIMAPUpdateQueue() { Hash.ClearAndFree(); }

// DoCheck counts only for the call that creates the entry. A name added without delay to an entry
// that is waiting for a retry keeps the entry's due time and waits with it.
void TIMAPUpdateQueue::Add(const std::string& FilePath, bool DoCheck, int32_t DelayMS) {
  std::string key, name;
  SplitUpdatePath(FilePath, key, name);
  std::lock_guard<std::mutex> guard(CS);
  TImapUpdateQueueEntry* entry = Hash.Get(key);
  if (!entry) {
    Queue.push_back(key);
    entry = new TImapUpdateQueueEntry(DoCheck);
    Hash.Add(key, entry);
  }
  entry->FileNames.push_back(std::move(name));
  if (DelayMS > 0) {
    entry->TimeStamp = Clock() + DelayMS;
    entry->DelayMS = DelayMS;
  }
}

// Add takes CS, which is not recursive, so this must be called without it. The delay grows by 300
// ms per failure: 0, 300, 600 and so on. If callers have queued the same folder meanwhile, the
// names merge and the whole entry waits.
void TIMAPUpdateQueue::Requeue(const std::string& Key, TImapUpdateQueueEntry& Entry) {
  for (const std::string& name : Entry.FileNames) Add(Key + name, Entry.DoCheck, Entry.DelayMS + kUpdateQueueRetryStepMs);
}

// Picks the entry under CS but writes it after the lock is released, so Add is not held up by slow
// storage or a slow service. The caller owns Pipe and passes it again to reuse the connection.
bool TIMAPUpdateQueue::ProcessNext(std::unique_ptr<TPipeClient>& Pipe, bool IgnoreDelay) {
  std::string key;
  std::unique_ptr<TImapUpdateQueueEntry> entry;
  {
    std::lock_guard<std::mutex> guard(CS);
    const int64_t now = Clock();
    auto it = Queue.begin();
    // Goes past entries that are not due yet, so a folder whose writes fail does not block those
    // queued behind it.
    for (; it != Queue.end(); ++it) {
      TImapUpdateQueueEntry* candidate = Hash.Get(*it);
      if (!candidate || IgnoreDelay || candidate->TimeStamp == 0 || candidate->TimeStamp <= now) break;
    }
    if (it == Queue.end()) return false;
    key = std::move(*it);
    Queue.erase(it);
    // Key and entry leave both lists under the same lock, and this call now owns the entry. A name
    // added from here on starts a new entry instead of changing the one being written.
    entry.reset(Hash.Get(key));
    Hash.Delete(key);
  }
  // A key without an entry is simply discarded, and still counts as taken.
  if (!entry) return true;
  try {
    // With DoCheck, a folder that has no flags file gets no journal, and its names are dropped.
    if (entry->DoCheck && !FileExistsUtf8(key + kFlagsFileName, false)) return true;
    std::string text;
    for (const std::string& name : entry->FileNames) text += name + "\r\n";
    const std::string journal = key + kFlagsExtFileName;
    if (!SaveStringToFile(text, journal, false, true, false, false)) {
      Requeue(key, *entry);
      if (entry->DelayMS >= kLogDelayFrom && entry->DelayMS <= kLogDelayTo)
        WriteLogLine(CurrentLogThreadId(), ltError, "SYSTEM", kJournalWriteFailed + journal, 1, 0);
      return true;
    }
    if (InvalidateWanted()) {
      TServiceCommandArgs args;
      args.A[0] = kInvalidateCommandName;
      args.A[1] = journal;
      std::string reply;
      // Anything but "1" drops the connection: the next request opens anew.
      if (!CallServiceCommand(kIMAPServiceType, kInvalidateCommand, reply, args, &Pipe, kInvalidatePipeTimeoutMs,
                              nullptr, false, nullptr) ||
          reply != "1")
        Pipe.reset();
    }
  } catch (...) {
    // The names go back to the queue rather than being lost with the pass.
    Requeue(key, *entry);
    // Passed on so that Execute or Drain logs it.
    throw;
  }
  return true;
}

void TIMAPUpdateQueue::Execute() {
  while (!IsTerminated()) {
    bool taken = false;
    try {
      taken = ProcessNext(FPipe);
    } catch (const std::exception& e) {
      LogExceptionTrace(kUpdateQueueException, e, "SYSTEM");
    }
    // Sleeps when nothing was due and also after an exception, since taken is then still false;
    // this keeps a repeated failure from spinning the thread.
    if (!taken && !IsTerminated()) std::this_thread::sleep_for(std::chrono::milliseconds(kUpdateQueueIdleMs));
  }
  FPipe.reset();
}

// Measures with SystemClock rather than Clock, so a replaced clock does not affect the bound.
// Delays are ignored, so failed entries are tried again at once until the deadline. The time is
// checked between entries only, so one slow write can run past it.
bool TIMAPUpdateQueue::Drain(int32_t TimeLimitMs) {
  const int64_t deadline = SystemClock() + TimeLimitMs;
  std::unique_ptr<TPipeClient> pipe;
  while (SystemClock() < deadline) {
    try {
      if (!ProcessNext(pipe, true)) return true;
    } catch (const std::exception& e) {
      LogExceptionTrace(kUpdateQueueException, e, "SYSTEM");
    }
  }
  return PendingFolders() == 0;
}

int32_t TIMAPUpdateQueue::PendingFolders() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(Queue.size());
}

// The queue and its thread are created by the first call. Add runs under gQueueLock, so
// finalisation cannot take the queue away between the test and the call.
bool QueueIMAPUpdate(const std::string& FilePath, bool DoCheck) {
  if (!gQueueLock) return false;
  std::lock_guard<std::mutex> guard(*gQueueLock);
  if (!gQueue) {
    gQueue = new TIMAPUpdateQueue(true);
    gQueue->AfterConstruction();
  }
  gQueue->Add(FilePath, DoCheck, 0);
  return true;
}

void QueueIMAPFolderUpdate(const std::string& Folder, bool Recursive, bool DoCheck) {
  std::string folder = Folder;
  ReplaceEachByte(folder, '\\', '/');
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  folder += '/';
  QueueIMAPUpdate(folder + "*", DoCheck);
  if (!Recursive) return;
  TSearchRecUTF8 rec;
  for (uint32_t r = FindFirstUtf8(folder + "*", faDirectory, rec); r == 0; r = FindNextUtf8(rec))
    if ((rec.Attr & faDirectory) && !rec.Name.empty() && rec.Name[0] != '.')
      QueueIMAPFolderUpdate(folder + rec.Name + "/", true, DoCheck);
  FindCloseUtf8(rec);
}

// The lock covers only the reading of the pointer; the queue behind it lives until finalisation
// frees it.
TIMAPUpdateQueue* IMAPUpdateQueue() {
  if (!gQueueLock) return nullptr;
  std::lock_guard<std::mutex> guard(*gQueueLock);
  return gQueue;
}

void InitializeIMAPUpdateQueue() {
  // The lock must exist before the cache is served, because QueueIMAPUpdate refuses names while it
  // is null.
  gQueueLock = new std::mutex;
  gServed.Previous = SetDirectoryCache(&gServed);
}

void FinalizeIMAPUpdateQueue() {
  // Only this unit's own serving is undone (a test may serve another on top).
  if (DirectoryCache() == &gServed) SetDirectoryCache(gServed.Previous);
  gServed.Previous = nullptr;
  TIMAPUpdateQueue* queue = nullptr;
  {
    // Detaches the pointer under the lock but waits for the worker outside it, so callers are not
    // blocked for the length of the shutdown.
    std::lock_guard<std::mutex> guard(*gQueueLock);
    queue = gQueue;
    gQueue = nullptr;
  }
  if (queue) {
    // The worker has to be finished before Drain, which then handles the remaining entries on this
    // thread with a pipe of its own.
    queue->Terminate();
    queue->WaitFor();
    // What callers queued before the end is written, within a bound.
    queue->Drain(kUpdateQueueDrainMs);
    TThreadPtr<TIMAPUpdateQueue> owner(queue);
  }
  delete gQueueLock;
  gQueueLock = nullptr;
}

}  // namespace gs
