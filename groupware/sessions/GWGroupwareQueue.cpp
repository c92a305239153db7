/*
 * Moves slow tasks off the calling thread and runs them one after another on a single worker.
 * AddGroupwareQueueTask turns a task into a text line and stores it, then ProcessGroupwareQueue
 * joins the pending lines into one batch for the worker, which splits and decodes them and passes
 * each task to the queue's runner. Busy stays set from the hand-over until the pause is over, so
 * tasks added meanwhile collect and the worker itself fetches them. Once Stop has set Stopped,
 * both adding and processing refuse.
 */
#include "groupware/sessions/GWGroupwareQueue.h"

#include <algorithm>
#include <chrono>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kQueueStopLockTag = "GWGroupwareQueue_Stop";

std::atomic<TGroupwareQueue*> gQueue{nullptr};

}  // namespace

// ---- task lines ----------------------------------------------------------------------

std::string GroupwareQueueTaskLine(int32_t Kind, const std::string& First, const std::string& Second) {
  // Kind 1 with two empty arguments gives "1;;", so the line has three fields in every case. Equal
  // tasks give equal lines, which is what the duplicate check in AddGroupwareQueueTask compares.
  return std::to_string(Kind) + ";" + URLEncode(First) + ";" + URLEncode(Second);
}

void ParseGroupwareQueueTask(const std::string& Line, int32_t& Kind, std::string& First, std::string& Second) {
  const std::string kind = GetToken(Line, 0, ';');
  // -1 matches no task kind, so RunGroupwareQueueTask drops such a line in its default branch.
  Kind = IsNumeric(kind) ? AnsiToInt(kind) : -1;
  First = URLDecode(GetToken(Line, 1, ';'));
  Second = URLDecode(GetToken(Line, 2, ';'));
}

void RunGroupwareQueueTask(int32_t Kind, const std::string& First, const std::string& Second) {
  const TGWSessionEntries& entries = GWSessionEntries();
  switch (Kind) {
    case gqtAccountAddressBooks:
      if (entries.SyncAccountAddressBooks) entries.SyncAccountAddressBooks(First, Second);
      break;
    case gqtAllAddressBooks:
      if (entries.SyncAllAddressBooks) entries.SyncAllAddressBooks();
      break;
    case gqtWeatherCalendars:
      if (entries.RefreshWeatherCalendars) entries.RefreshWeatherCalendars();
      break;
    case gqtFilesFolders:
      SyncFilesFolders(First, Second);
      break;
    case gqtResyncFilesFolders:
      TFilesSynchronizationInfo::ResyncAllNeeded();
      break;
    default:
      break;
  }
}

// ---- the worker ----------------------------------------------------------------------

TGroupwareQueueThread::TGroupwareQueueThread(TGroupwareQueue& Queue) : TSafeThread(false), FQueue(Queue) {}

std::vector<std::string> TGroupwareQueueThread::TaskLines(const std::string& Queue2) {
  TAnsiStringArray items;
  SplitToArray(Queue2, '\n', items, true);
  std::erase_if(items, [](const std::string& line) { return line.empty(); });
  return items;
}

void TGroupwareQueueThread::Hand(const std::string& Queue2) {
  {
    std::lock_guard<std::mutex> lock(FWake);
    FBatch = Queue2;
    // The flag, not the batch text, is what Execute waits for, so a batch handed over before the
    // worker reaches its wait is still seen.
    FHanded = true;
  }
  FSignal.notify_all();
}

void TGroupwareQueueThread::Stop() {
  Terminate();
  // Taken once after the flag is set, so that a waiter that has just found
  // it clear is asleep before the signal.
  { std::lock_guard<std::mutex> lock(FWake); }
  FSignal.notify_all();
}

void TGroupwareQueueThread::Execute() {
  for (;;) {
    std::string batch;
    {
      std::unique_lock<std::mutex> lock(FWake);
      FSignal.wait(lock, [this] { return FHanded || IsTerminated(); });
      // Checked before the batch is taken, so a stop wins over a batch that was handed over but
      // not begun.
      if (IsTerminated()) return;
      batch.swap(FBatch);
      FHanded = false;
    }
    List = TaskLines(batch);
    for (const std::string& line : List) {
      if (IsTerminated()) return;
      // A failing task ends only itself.
      try {
        int32_t kind = -1;
        std::string first, second;
        ParseGroupwareQueueTask(line, kind, first, second);
        FQueue.FRunner(kind, first, second);
      } catch (...) {
      }
    }
    List.clear();
    {
      std::unique_lock<std::mutex> lock(FWake);
      // Only a stop ends this early. With a pause of 5000 ms, a task added 1000 ms into it waits
      // about 4000 ms more.
      FSignal.wait_for(lock, std::chrono::milliseconds(FQueue.PauseMs.load()), [this] { return IsTerminated(); });
      if (IsTerminated()) return;
    }
    // Cleared under the lock just before looking for more work, so that no
    // second worker batch starts meanwhile.
    TThreadLockGuard lock(0, kQueueNextLockTag);
    FQueue.Busy = false;
    try {
      // FWake must be free here, because this call may give the worker its own next batch through
      // Hand, which locks it. FHanded is then set and the wait at the top of the loop returns at
      // once.
      ProcessGroupwareQueue(FQueue);
    } catch (...) {
    }
  }
}

// ---- the queue -----------------------------------------------------------------------

void TGroupwareQueue::Stop() {
  TThreadPtr<TGroupwareQueueThread> worker;
  {
    TThreadLockGuard lock(0, kQueueStopLockTag);
    Stopped = true;
    Tasks.clear();
    // Moved out under the lock, so a second Stop, such as the destructor's after
    // FinalizeGWGroupwareQueue, finds no worker to join.
    worker = std::move(Worker);
  }
  // Joined outside lock 0, which the worker takes after its pause.
  if (worker) {
    worker->Stop();
    worker.reset();
  }
}

bool AddGroupwareQueueTask(TGroupwareQueue* Queue, int32_t Kind, const std::string& First, const std::string& Second) {
  if (!Queue) return false;
  try {
    const std::string line = GroupwareQueueTaskLine(Kind, First, Second);
    TThreadLockGuard lock(0, kQueueAddLockTag);
    if (Queue->Stopped) return false;
    if (std::find(Queue->Tasks.begin(), Queue->Tasks.end(), line) == Queue->Tasks.end())
      Queue->Tasks.push_back(line);
  } catch (...) {
    return false;
  }
  try {
    ProcessGroupwareQueue(*Queue);
  } catch (...) {
    // The task stays pending for the next batch.
  }
  return true;
}

bool ProcessGroupwareQueue(TGroupwareQueue& Queue) {
  TThreadLockGuard lock(0, kQueueProcessLockTag);
  if (Queue.Busy || Queue.Stopped || Queue.Tasks.empty()) return false;
  std::string batch;
  for (const std::string& task : Queue.Tasks) batch += task + "\r\n";
  // Made before Busy and Tasks change: if the thread cannot be created, the exception leaves the
  // tasks pending and the queue idle.
  if (!Queue.Worker) Queue.Worker = MakeThread<TGroupwareQueueThread>(Queue);
  Queue.Busy = true;
  Queue.Tasks.clear();
  Queue.Worker->Hand(batch);
  return true;
}

TGroupwareQueue* GroupwareQueue() { return gQueue.load(); }

// ---- unit ----------------------------------------------------------------------------

void InitializeGWGroupwareQueue() {
  if (!gQueue.load()) gQueue.store(new TGroupwareQueue());
}

void FinalizeGWGroupwareQueue() {
  // Cleared before the stop, so that later GroupwareQueue calls return nullptr and
  // AddGroupwareQueueTask answers False for them.
  TGroupwareQueue* queue = gQueue.exchange(nullptr);
  if (!queue) return;
  queue->Stop();
  delete queue;
}

}  // namespace gs
