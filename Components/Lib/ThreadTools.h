// Unit ThreadTools: TSafeThread, the base class of the system's worker
// threads. The body never starts before construction has finished, a thread
// created suspended and freed without starting ends cleanly, an exception in
// Execute is kept rather than escaping, and a thread that frees itself cannot
// be freed under an owner that is inside Resume or freeing it at the same time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "Components/Lib/StringUnit.h"  // TNotifyEvent
#include "platform/VclBase.h"

namespace gs {

class EThread : public Exception {
public:
  using Exception::Exception;
};

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

using TThreadMethod = std::function<void()>;

class TSafeThread : public TObject {
public:
  // Starts the operating-system thread held before its body; MakeThread then
  // runs AfterConstruction, which lets it go (and resumes it unless
  // createSuspended).
  explicit TSafeThread(bool createSuspended);
  // Stops the thread (terminate, let go if held, wait) when that was not done
  // yet. Prefer Free (or the TThreadPtr of MakeThread): it stops the thread
  // before the descendant's own members are destroyed.
  ~TSafeThread() override;
  TSafeThread(const TSafeThread&) = delete;
  TSafeThread& operator=(const TSafeThread&) = delete;

  void AfterConstruction();

  // What an owner and a self-freeing body share; it outlives the object.
  struct TFreeControl {
    std::mutex Lock;  // serialises Resume and the owner's free against the self-free
    bool SelfFreeCommitted = false;
    bool OwnerFreeing = false;
  };
  const std::shared_ptr<TFreeControl>& FreeControl() const { return FFree; }

  // Stops and frees a thread owned by the caller; control is the thread's
  // FreeControl, taken while the thread was known to live. When the body has
  // already committed to freeing itself (FreeOnTerminate), leaves that to it.
  static void Free(TSafeThread* thread, const std::shared_ptr<TFreeControl>& control);

  void Terminate() { FTerminated.store(true); }
  bool IsTerminated() const { return FTerminated.load(); }
  void Suspend();
  void Resume();
  // Waits until the body has ended and returns its exit code. On the main
  // thread it keeps running synchronised calls meanwhile.
  int32_t WaitFor();
  // Runs method on the main thread and returns when it has run; an exception
  // it raises is raised again here.
  static void Synchronize(const TThreadMethod& method);

  uintptr_t Handle() const { return FHandle; }
  uint32_t ThreadID() const { return FThreadID; }
  bool Finished() const { return FFinished.load(); }
  // The exception that escaped Execute; read it once the thread has ended.
  std::exception_ptr FatalException() const { return FFatalException; }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value); }
  const TNotifyEvent& OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent handler) { FOnTerminate = std::move(handler); }
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority value);
  bool Suspended() const { return FSuspended.load(); }
  void SetSuspended(bool value);

protected:
  virtual void DoTerminate();
  virtual void Execute() = 0;

  std::atomic<bool> FTerminated{false};
  int32_t FReturnValue = 0;

private:
  static void ThreadBody(TSafeThread* self);
  void WaitWhileSuspended();
  void StopAndWait();
  void Join();

  std::thread FThread;
  uintptr_t FHandle = 0;
  uint32_t FThreadID = 0;
  std::binary_semaphore FConstructorWaitSem{0};
  std::binary_semaphore FStartedSem{0};
  std::shared_ptr<TFreeControl> FFree;
  std::mutex FJoinLock;
  const bool FCreateSuspended;
  bool FGateOpen = false;
  bool FStopped = false;
  std::atomic<bool> FSuspended;
  std::atomic<int32_t> FSuspendCount{1};  // the body is held while above 0
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FFinished{false};
  bool FSelfFreeing = false;
  int32_t FExitCode = 0;
  TNotifyEvent FOnTerminate;
  std::exception_ptr FFatalException;
};

// Owns a thread object: frees it through TSafeThread::Free, which stops the
// thread before the descendant's members go. Holding the shared control, it
// stays safe when the thread frees itself at the same moment.
template <class T>
class TThreadPtr {
public:
  TThreadPtr() = default;
  explicit TThreadPtr(T* thread) : FThread(thread), FControl(thread ? thread->FreeControl() : nullptr) {}
  TThreadPtr(TThreadPtr&& other) noexcept : FThread(other.FThread), FControl(std::move(other.FControl)) {
    other.FThread = nullptr;
  }
  TThreadPtr& operator=(TThreadPtr&& other) noexcept {
    if (this != &other) {
      reset();
      FThread = other.FThread;
      FControl = std::move(other.FControl);
      other.FThread = nullptr;
    }
    return *this;
  }
  ~TThreadPtr() { reset(); }

  void reset() {
    T* thread = FThread;
    FThread = nullptr;
    if (thread) TSafeThread::Free(thread, FControl);
    FControl.reset();
  }
  // Gives up ownership, for a thread that frees itself.
  T* release() {
    T* thread = FThread;
    FThread = nullptr;
    FControl.reset();
    return thread;
  }
  T* get() const { return FThread; }
  T* operator->() const { return FThread; }
  explicit operator bool() const { return FThread != nullptr; }

private:
  T* FThread = nullptr;
  std::shared_ptr<TSafeThread::TFreeControl> FControl;
};

// Constructs a thread object and lets its body start once the whole
// constructor chain has returned. A thread that is to free itself is made
// suspended, given FreeOnTerminate, released from the pointer and resumed.
template <class T, class... Args>
TThreadPtr<T> MakeThread(Args&&... args) {
  TThreadPtr<T> thread(new T(std::forward<Args>(args)...));
  thread->AfterConstruction();
  return thread;
}

// Runs the synchronised calls waiting for the main thread; true when any ran.
// A main loop of the host may call it; WaitFor on the main thread does.
bool CheckSynchronize();

void InitializeThreadTools();
void FinalizeThreadTools();

}  // namespace gs
