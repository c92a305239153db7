// Unit GWGroupwareQueue: groupware work too slow for an API call (address
// books, weather calendars, files folders against their directories) as
// tasks of one process-wide queue. A pending task equal to a new one takes
// its place; one worker thread, started with the first task, runs all
// pending tasks as one batch, pauses, and takes the next batch if tasks came
// in meanwhile. The task list and the busy flag are guarded by thread lock
// 0; the worker's own lock (taken after lock 0, never before it) only hands
// it its batches and ends its pause.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"

namespace gs {

inline constexpr const char* kQueueAddLockTag = "GWHelperUnit_3948";
inline constexpr const char* kQueueProcessLockTag = "GWHelperUnit_3964";
inline constexpr const char* kQueueNextLockTag = "GWHelperUnit_4035";

// Task kinds; other kinds are ignored.
enum TGroupwareQueueTaskKind : int32_t {
  gqtAccountAddressBooks = 0,  // account address, folder (may be empty)
  gqtAllAddressBooks = 1,
  gqtWeatherCalendars = 2,
  gqtFilesFolders = 3,  // an owner's folder list as result text, the owner's address
  gqtResyncFilesFolders = 4,
};

// The pause after each batch.
inline constexpr int32_t kGroupwareQueuePauseMs = 5000;

// "kind;first;second" with both arguments URL-encoded, so that neither
// ";" nor a line break in them splits the line.
std::string GroupwareQueueTaskLine(int32_t Kind, const std::string& First, const std::string& Second);
// A task line taken apart; Kind is -1 when its field is not a number.
void ParseGroupwareQueueTask(const std::string& Line, int32_t& Kind, std::string& First, std::string& Second);
// Does the work of one task.
void RunGroupwareQueueTask(int32_t Kind, const std::string& First, const std::string& Second);

using TGroupwareQueueRunner = void (*)(int32_t Kind, const std::string& First, const std::string& Second);

class TGroupwareQueue;

class TGroupwareQueueThread final : public TSafeThread {
public:
  explicit TGroupwareQueueThread(TGroupwareQueue& Queue);
  // The task lines of a batch text: split at line feeds, trimmed, empty
  // ones left out.
  static std::vector<std::string> TaskLines(const std::string& Queue2);
  // Hands over the next batch (called under thread lock 0, with the busy
  // flag just set).
  void Hand(const std::string& Queue2);
  // Ends the pause or the wait for a batch; a running task is finished.
  void Stop();

protected:
  void Execute() override;

private:
  TGroupwareQueue& FQueue;
  std::vector<std::string> List;
  std::mutex FWake;
  std::condition_variable FSignal;
  std::string FBatch;
  bool FHanded = false;
};

class TGroupwareQueue {
public:
  // Runner does the work of each task (a test serves its own).
  explicit TGroupwareQueue(TGroupwareQueueRunner Runner = RunGroupwareQueueTask) : FRunner(Runner) {}
  ~TGroupwareQueue() { Stop(); }
  TGroupwareQueue(const TGroupwareQueue&) = delete;
  TGroupwareQueue& operator=(const TGroupwareQueue&) = delete;

  // Stops and joins the worker after its running task; pending tasks are
  // dropped and no task is taken any more.
  void Stop();

  // The pause after each batch; a test shortens it.
  std::atomic<int32_t> PauseMs{kGroupwareQueuePauseMs};

private:
  friend bool AddGroupwareQueueTask(TGroupwareQueue*, int32_t, const std::string&, const std::string&);
  friend bool ProcessGroupwareQueue(TGroupwareQueue&);
  friend class TGroupwareQueueThread;

  const TGroupwareQueueRunner FRunner;
  // Under thread lock 0.
  std::vector<std::string> Tasks;
  bool Busy = false;
  bool Stopped = false;
  TThreadPtr<TGroupwareQueueThread> Worker;
};

// Queues the task unless an equal one is pending, and starts a batch when
// the worker is idle. False when there is no queue, it has stopped, or the
// task could not be added.
bool AddGroupwareQueueTask(TGroupwareQueue* Queue, int32_t Kind, const std::string& First, const std::string& Second);
// Hands the pending tasks to the worker (starting it on the first batch)
// when it is idle; True when a batch was handed over.
bool ProcessGroupwareQueue(TGroupwareQueue& Queue);

// The process-wide queue: made at unit start-up, stopped and freed at its
// finalisation; nullptr outside.
TGroupwareQueue* GroupwareQueue();

void InitializeGWGroupwareQueue();
void FinalizeGWGroupwareQueue();

}  // namespace gs
