#include "Components/Lib/ThreadTools.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>

#include "Components/Lib/StringUnit.h"
#include "platform/ThreadHold.h"

namespace gs {

namespace {

const char* const kCreationError = "Thread creation error: %s";
const char* const kThreadError = "Thread Error: %s (%d)";

// Operating-system priority values of the seven steps; nice = -value.
constexpr int kPriorityValues[] = {-15, -2, -1, 0, 1, 2, 15};

std::string ErrorText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof(buf));
}

[[noreturn]] void RaiseThreadError(int code) {
  throw EThread(FormatAnsi(kThreadError, {ErrorText(code), code}));
}

// ---- the main thread's queue of synchronised calls ---------------------------

struct TSyncRequest {
  const TThreadMethod* Method;
  bool Done = false;
  std::exception_ptr Error;
};

struct TSyncQueue {
  pid_t MainThread;
  std::mutex Lock;
  // Signalled for a new request, a finished request and a finished thread.
  std::condition_variable Event;
  std::deque<TSyncRequest*> Pending;
};

TSyncQueue* gSync = nullptr;

bool OnMainThread() { return gSync && gettid() == gSync->MainThread; }

}  // namespace

bool CheckSynchronize() {
  if (!gSync || !OnMainThread()) return false;
  bool ran = false;
  for (;;) {
    TSyncRequest* request;
    {
      std::lock_guard<std::mutex> guard(gSync->Lock);
      if (gSync->Pending.empty()) break;
      request = gSync->Pending.front();
      gSync->Pending.pop_front();
    }
    try {
      (*request->Method)();
    } catch (...) {
      request->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(gSync->Lock);
      request->Done = true;
    }
    gSync->Event.notify_all();
    ran = true;
  }
  return ran;
}

void TSafeThread::Synchronize(const TThreadMethod& method) {
  // Without the unit's queue, or on the main thread itself, run in place.
  if (!gSync || OnMainThread()) {
    method();
    return;
  }
  TSyncRequest request{&method, false, nullptr};
  std::unique_lock<std::mutex> lock(gSync->Lock);
  gSync->Pending.push_back(&request);
  gSync->Event.notify_all();
  gSync->Event.wait(lock, [&] { return request.Done; });
  lock.unlock();
  if (request.Error) std::rethrow_exception(request.Error);
}

// ---- TSafeThread ---------------------------------------------------------------

TSafeThread::TSafeThread(bool createSuspended)
    : FFree(std::make_shared<TFreeControl>()), FCreateSuspended(createSuspended), FSuspended(createSuspended) {
  try {
    FThread = std::thread(ThreadBody, this);
  } catch (const std::system_error& e) {
    throw EThread(FormatAnsi(kCreationError, {ErrorText(e.code().value())}));
  }
  FHandle = static_cast<uintptr_t>(FThread.native_handle());
  FStartedSem.acquire();  // the body has stored its id
}

TSafeThread::~TSafeThread() { StopAndWait(); }

void TSafeThread::AfterConstruction() {
  if (FGateOpen) return;
  if (!FCreateSuspended) Resume();
  FGateOpen = true;
  FConstructorWaitSem.release();
}

void TSafeThread::Free(TSafeThread* thread, const std::shared_ptr<TFreeControl>& control) {
  if (!thread || !control) return;
  {
    std::lock_guard<std::mutex> guard(control->Lock);
    // Too late: the body frees the object itself.
    if (control->SelfFreeCommitted) return;
    control->OwnerFreeing = true;
  }
  thread->StopAndWait();
  delete thread;
}

void TSafeThread::ThreadBody(TSafeThread* self) {
  // The body's own hold on the control, which outlives a self-freed object.
  const std::shared_ptr<TFreeControl> control = self->FFree;
  self->FThreadID = static_cast<uint32_t>(gettid());
  self->FStartedSem.release();
  self->WaitWhileSuspended();
  self->FConstructorWaitSem.acquire();

  if (!self->FTerminated.load()) {
    try {
      self->Execute();
    } catch (...) {
      self->FFatalException = std::current_exception();
    }
  }
  // Read before the handler runs: changes it makes have no effect.
  bool freeOnTerminate;
  {
    std::lock_guard<std::mutex> guard(control->Lock);
    freeOnTerminate = self->FFreeOnTerminate.load() && !control->OwnerFreeing;
    control->SelfFreeCommitted = freeOnTerminate;
  }
  self->FExitCode = self->FReturnValue;
  try {
    self->DoTerminate();
  } catch (...) {
    if (!self->FFatalException) self->FFatalException = std::current_exception();
  }
  // From here on no suspension can reach the thread, so the object may go.
  BlockHoldSignal();
  if (gSync) {
    // Signalled under the lock: once the lock is free again this thread no
    // longer touches the queue, so finalisation can take the lock and free it.
    std::lock_guard<std::mutex> guard(gSync->Lock);
    self->FFinished.store(true);
    gSync->Event.notify_all();
  } else {
    self->FFinished.store(true);
  }

  if (freeOnTerminate) {
    std::lock_guard<std::mutex> guard(control->Lock);  // waits while an owner is inside Resume
    self->FSelfFreeing = true;
    self->FThread.detach();
    delete self;
  }
}

void TSafeThread::WaitWhileSuspended() { WaitWhileHeld(&FSuspendCount); }

void TSafeThread::DoTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TSafeThread::Suspend() {
  const bool wasSuspended = FSuspended.exchange(true);
  const int32_t previous = FSuspendCount.fetch_add(1);
  if (previous != 0 || FFinished.load() || !FThread.joinable()) return;
  const int rc = HoldRunningThread(FThread.native_handle(), &FSuspendCount);
  if (rc != 0 && rc != ESRCH) {  // ESRCH: it has just ended; nothing to hold
    FSuspendCount.fetch_sub(1);
    FSuspended.store(wasSuspended);
    RaiseThreadError(rc);
  }
}

void TSafeThread::Resume() {
  std::lock_guard<std::mutex> guard(FFree->Lock);
  int32_t previous = FSuspendCount.load();
  while (previous > 0 && !FSuspendCount.compare_exchange_weak(previous, previous - 1)) {
  }
  if (previous == 1) {
    FSuspended.store(false);
    ReleaseHeld(&FSuspendCount);
  }
}

void TSafeThread::SetSuspended(bool value) {
  if (value == FSuspended.load()) return;
  if (value)
    Suspend();
  else
    Resume();
}

void TSafeThread::Join() {
  std::lock_guard<std::mutex> guard(FJoinLock);
  if (!FThread.joinable()) return;
  try {
    FThread.join();
  } catch (const std::system_error& e) {
    RaiseThreadError(e.code().value());
  }
}

int32_t TSafeThread::WaitFor() {
  if (OnMainThread()) {
    // Rounds of at most a second, running the calls that workers hand to the
    // main thread, so a worker inside Synchronize cannot deadlock its owner.
    while (!FFinished.load()) {
      {
        std::unique_lock<std::mutex> lock(gSync->Lock);
        gSync->Event.wait_for(lock, std::chrono::milliseconds(1000),
                              [&] { return FFinished.load() || !gSync->Pending.empty(); });
      }
      CheckSynchronize();
    }
  }
  Join();
  return FExitCode;
}

void TSafeThread::StopAndWait() {
  if (FSelfFreeing || FStopped) return;
  FStopped = true;
  if (!FThread.joinable()) return;
  if (!FFinished.load()) {
    Terminate();
    // A held thread (created so, or suspended later) is let go so it can end.
    while (FSuspendCount.load() > 0) Resume();
    if (!FGateOpen) {
      FGateOpen = true;
      FConstructorWaitSem.release();
    }
  }
  WaitFor();
}

TThreadPriority TSafeThread::Priority() const {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID));
  if (nice == -1 && errno != 0) RaiseThreadError(errno);
  for (int i = 0; i <= tpTimeCritical; ++i)
    if (kPriorityValues[i] == -nice) return static_cast<TThreadPriority>(i);
  return tpNormal;
}

void TSafeThread::SetPriority(TThreadPriority value) {
  int nice = -kPriorityValues[value];
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID), nice) != 0) {
    // A raise the system refuses to an unprivileged process is ignored.
    if (errno == EPERM || errno == EACCES) return;
    RaiseThreadError(errno);
  }
}

void InitializeThreadTools() {
  gSync = new TSyncQueue;
  gSync->MainThread = gettid();
}

void FinalizeThreadTools() {
  // A thread that has just finished may still be giving its last signal.
  if (gSync) {
    std::lock_guard<std::mutex> guard(gSync->Lock);
  }
  delete gSync;
  gSync = nullptr;
}

}  // namespace gs
