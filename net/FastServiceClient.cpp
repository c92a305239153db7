#include "net/FastServiceClient.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include <unistd.h>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/MD5.h"
#include "net/PipeDataStream.h"
#include "net/ServiceCommand.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

constexpr const char* kPipePrefix = "mtcpipe";
constexpr const char* kGreetingAnswer = "1";
constexpr uint32_t kConnectWaitMs = 1000;
constexpr uint32_t kRetryMs = 1000;
constexpr uint32_t kSenderIdleMs = 10000;
constexpr uint32_t kResponseRestTimeoutMs = 5000;
// How often the receiving thread drains responses that nobody waits for
// (skipped results, late answers) and notices a lost connection while idle.
// Extra lanes carry no skipped results and their callers read their own
// answers, so they only look after the connection; sixteen lanes ticking
// every 20 ms would wake the process 800 times a second for nothing.
constexpr uint32_t kDrainMs = 20;
constexpr uint32_t kLaneDrainMs = 1000;
constexpr const char* kLaneSeparator = "-";
constexpr size_t kLaneDigits = 2;  // at the end of every request identifier
static_assert(TMultiComClient::kMaxLanes <= 100);

std::string LaneDigits(uint8_t lane) {
  return std::string(1, static_cast<char>('0' + lane / 10)) + static_cast<char>('0' + lane % 10);
}
constexpr size_t kReadBlock = 4096;
// The inter-service server's bounds: connections (each a thread) at once,
// and how long a new one may take to greet before it is closed.
constexpr size_t kMaxIPCConnections = 64;
constexpr uint32_t kGreetingWaitMs = 3000;
constexpr const char* kTooManyIPCConnections = "ipc server - more than 64 connections at once, connection refused";
constexpr const char* kNoIPCGreeting = "ipc server - no greeting within 3 s, connection closed";
constexpr const char* kIdleIPCConnection = "ipc server - connection idle past its time-out, closed";
// A sending connection the server has closed fails the next write, which
// puts the request back for the next connection; but a write at the very
// moment of the server's idle close would land in a socket nobody reads.
// So one unused for half the server's bound is replaced before it is used.
constexpr int64_t kSendPipeRenewMs = kIPCIdleCloseMs / 2;
constexpr uint32_t kControlLogType = 3;
constexpr uint32_t kLevelError = 1;
constexpr uint32_t kLevelTrace = 4;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t LogThreadId() {
  static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

// The unit's log line: level 4 (tracing) only with the API-log switch on.
void IPCLog(const std::string& msg, uint32_t level) {
  if (level >= kLevelTrace && !ServerSettings().Log[lsAPILogEnabled]) return;
  std::string source = ParamStrOf(0, true);
  const size_t cut = source.find_last_of("\\/:");
  if (cut != std::string::npos) source.erase(0, cut + 1);
  RuntimeHooks().WriteLogLine(LogThreadId(), kControlLogType, source, msg, level, 1);
}

// Trace lines are built only when the control log traces.
bool Tracing() { return ServerSettings().Log[lsControlLogMode] == 4; }
void Trace(const char* direction, const std::string& clientId, const std::string& requestId,
           const std::string& what) {
  IPCLog(std::string(direction) + " (" + clientId + "," + requestId + ") " + what, kLevelTrace);
}
std::string ThreadIdText(uint32_t id) { return IntToHexEven(id); }

// The entity of a message when it is a T; null for anything else.
template <class T>
std::unique_ptr<T> DecodeMessage(const std::string& message, std::string& id) {
  std::string data;
  std::unique_ptr<TTransferableEntity> entity;
  if (SplitMessage(message, id, data)) entity = TClassSerializer::UnSerialize(data);
  if (!dynamic_cast<T*>(entity.get())) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(entity.release()));
}

}  // namespace

class TIPCThread : public TSafeThread {
public:
  explicit TIPCThread(std::function<void(TIPCThread&)> body) : TSafeThread(false), FBody(std::move(body)) {}

protected:
  void Execute() override { FBody(*this); }

private:
  std::function<void(TIPCThread&)> FBody;
};

std::string IPCPipeName(uint8_t Service) {
  return std::string(kPipePrefix) + RuntimeHooks().ServiceTypeName(Service, false, false);
}

std::string SerializeGreetings(const std::string& ClientId, bool IsSender) {
  return (IsSender ? "1" : "0") + ClientId;
}

bool UnSerializeGreetings(const std::string& Data, std::string& ClientId, bool& IsSender) {
  if (Data.size() < 2 || (Data[0] != '0' && Data[0] != '1')) return false;
  IsSender = Data[0] == '1';
  ClientId = Data.substr(1);
  return true;
}

// ---- client ---------------------------------------------------------------------------

TSingleComClient::TSingleComClient(uint8_t Service, std::string Id, uint8_t Lane)
    : TargetService(Service),
      ClientId(std::move(Id)),
      FLaneDigits(LaneDigits(Lane)),
      FDrainMs(Lane == 0 ? kDrainMs : kLaneDrainMs),
      FReader([this](int waitMs) { return ReadResponses(waitMs); }) {
  FThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread&) { SendLoop(); }));
  FThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread&) { ReceiveLoop(); }));
}

TSingleComClient::~TSingleComClient() { Finalize(); }

std::string TSingleComClient::SendRequest(std::unique_ptr<TRequest> Request, bool SkipResult) {
  const std::string id = NewRequestId() + FLaneDigits;
  if (!SkipResult && ResponseQueue.InitWork(id)) FOutstanding.fetch_add(1);
  // The caller writes the request itself while the connection stands and
  // nothing waits ahead of it: a hand-over to the sending thread costs a
  // thread wake-up per request. A busy connection leaves it to the queue.
  {
    std::unique_lock<std::mutex> lock(FSendLock, std::try_to_lock);
    if (lock && FSendPipe && RequestQueue.Empty() && SendPipeFresh()) {
      if (WriteRequest(id, *Request)) return id;
      SetPipe(FSendPipe, nullptr);  // the sending thread reconnects
    }
  }
  RequestQueue.InitWork(ClientId, id, std::move(Request));
  return id;
}

bool TSingleComClient::WriteRequest(const std::string& RequestId, const TTransferableEntity& Request) {
  PipeCallHook();
  if (Tracing()) Trace(">>", ClientId, RequestId, Request.LogExport());
  FLastSendMs = SteadyMs();
  return FSendPipe->WriteLenStr(BuildMessage(RequestId, Request));
}

bool TSingleComClient::SendPipeFresh() {
  if (SteadyMs() - FLastSendMs < kSendPipeRenewMs) return true;
  SetPipe(FSendPipe, nullptr);  // the sending thread connects anew
  return false;
}

bool TSingleComClient::WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response,
                                       uint32_t TimeOut) {
  bool settled = false;
  const bool ok = ResponseQueue.WaitForResponse(RequestId, Response, TimeOut, FReader, &settled);
  if (settled) FOutstanding.fetch_sub(1);
  return ok;
}

size_t TSingleComClient::LaneOfRequest(const std::string& RequestId) {
  if (RequestId.size() <= kLaneDigits) return 0;
  size_t lane = 0;
  for (size_t i = RequestId.size() - kLaneDigits; i < RequestId.size(); ++i) {
    if (RequestId[i] < '0' || RequestId[i] > '9') return 0;
    lane = lane * 10 + static_cast<size_t>(RequestId[i] - '0');
  }
  return lane;
}

void TSingleComClient::Finalize() {
  FStopping.store(true);
  FStop.SetEvent();
  FReceiveWake.SetEvent();
  RequestQueue.Event.SetEvent();
  {
    std::lock_guard<std::mutex> lock(CS);
    if (FSendPipe) FSendPipe->Disconnect();
    if (FReceivePipe) FReceivePipe->Disconnect();
  }
  FThreads.clear();  // stops and waits for each
}

std::unique_ptr<TPipeClient> TSingleComClient::ConnectToPipeServer(uint8_t Service, const std::string& ClientId,
                                                                    bool IsSender) {
  auto pipe = std::make_unique<TPipeClient>(IPCPipeName(Service), kConnectWaitMs);
  if (!pipe->Success) return nullptr;
  std::string answer;
  if (!pipe->WriteLenStr(SerializeGreetings(ClientId, IsSender)) || !pipe->ReadLenStr(answer) ||
      answer != kGreetingAnswer) {
    return nullptr;
  }
  pipe->TimeOut = 0;  // from now on Finalize breaks a blocked call
  return pipe;
}

bool TSingleComClient::Pause(uint32_t ms) {
  FStop.WaitFor(ms);
  return FStopping.load();
}

void TSingleComClient::SetPipe(std::unique_ptr<TPipeClient>& slot, std::unique_ptr<TPipeClient> pipe) {
  std::lock_guard<std::mutex> lock(CS);
  slot = std::move(pipe);
  if (slot && FStopping.load()) slot->Disconnect();
}

// An exception is logged and the loop goes on after the retry pause, so the
// connection never stays without its thread.
void TSingleComClient::SendLoop() {
  while (!FStopping.load()) {
    try {
      SendNext();
    } catch (const std::exception& e) {
      IPCLog(std::string("Exception A ") + e.what(), kLevelError);
      Pause(kRetryMs);
    }
  }
  std::lock_guard<std::mutex> lock(FSendLock);
  SetPipe(FSendPipe, nullptr);
}

void TSingleComClient::SendNext() {
  std::unique_lock<std::mutex> lock(FSendLock);
  if (FSendPipe && !RequestQueue.Empty()) SendPipeFresh();
  if (!FSendPipe) {
    SetPipe(FSendPipe, ConnectToPipeServer(TargetService, ClientId, true));
    if (!FSendPipe) {
      lock.unlock();
      Pause(kRetryMs);
      return;
    }
    FLastSendMs = SteadyMs();
  }
  auto element = RequestQueue.Pop();
  if (!element) {
    lock.unlock();
    // Pop reset the event; a stop or a request after that sets it again.
    if (!FStopping.load()) RequestQueue.Event.Wait();
    return;
  }
  if (!WriteRequest(element->RequestId, *element->TransferableEntity)) {
    // Not lost: it goes out again over the next connection.
    RequestQueue.InitWork(ClientId, element->RequestId, std::move(element->TransferableEntity));
    SetPipe(FSendPipe, nullptr);
    lock.unlock();
    Pause(kRetryMs);
  }
}

// Waiting callers read their responses themselves; this thread connects,
// reconnects after a failure, and drains while nobody waits.
void TSingleComClient::ReceiveLoop() {
  while (!FStopping.load()) {
    try {
      ReceiveNext();
    } catch (const std::exception& e) {
      IPCLog(std::string("Exception B ") + e.what(), kLevelError);
      Pause(kRetryMs);
    }
  }
  // A reader still in its turn returns at once: Finalize broke the connection.
  while (!ResponseQueue.TryTakeTurn(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SetPipe(FReceivePipe, nullptr);
  ResponseQueue.EndTurn(false);
}

void TSingleComClient::ReceiveNext() {
  if (!ResponseQueue.ReaderUp()) {
    // A reader that found the connection broken may still be leaving its turn.
    if (ResponseQueue.TryTakeTurn(true)) Reconnect();
    else Pause(1);
    return;
  }
  FReceiveWake.WaitFor(FDrainMs);
  if (FStopping.load() || !ResponseQueue.TryTakeTurn(false)) return;
  TReadTurn turn = TReadTurn::Progress;
  while (turn == TReadTurn::Progress) turn = ReadResponses(0);
  ResponseQueue.EndTurn(turn != TReadTurn::Broken);
}

void TSingleComClient::Reconnect() {
  bool up = false;
  try {
    if (FReceivePipe) {
      SetPipe(FReceivePipe, nullptr);
      Pause(kRetryMs);
    }
    FInbox.Clear();
    if (!FStopping.load()) SetPipe(FReceivePipe, ConnectToPipeServer(TargetService, ClientId, false));
    up = FReceivePipe != nullptr;
  } catch (...) {
    ResponseQueue.EndTurn(false);
    throw;
  }
  ResponseQueue.EndTurn(up);  // hands the turn to a waiter, if any
  if (!up) Pause(kRetryMs);
}

TReadTurn TSingleComClient::ReadResponses(int WaitMs) {
  TPipeClient* pipe = FReceivePipe.get();
  char block[kReadBlock];
  const int got = pipe ? pipe->ReadAvailable(block, sizeof block, WaitMs) : -1;
  if (got == 0) return TReadTurn::Idle;
  if (got > 0) {
    FInbox.Append(block, static_cast<size_t>(got));
    std::string message;
    TLenStrBuffer::TNext next;
    while ((next = FInbox.Next(message)) == TLenStrBuffer::TNext::Frame) Deliver(message);
    if (next == TLenStrBuffer::TNext::More) return TReadTurn::Progress;
    // Bad: the stream cannot be trusted past this.
  }
  FReceiveWake.SetEvent();  // the receiving thread reconnects
  return TReadTurn::Broken;
}

void TSingleComClient::Deliver(const std::string& Message) {
  // Runs on a caller's thread too: nothing may escape.
  try {
    std::string id;
    std::unique_ptr<TResponse> response = DecodeMessage<TResponse>(Message, id);
    if (!response) {
      // Dropped, and always logged: a peer that sends garbage is worth knowing.
      IPCLog("<< (" + ClientId + "," + id + ") unserialization error", kLevelError);
      return;
    }
    if (Tracing()) Trace("<<", ClientId, id, response->LogExport());
    ResponseQueue.FinishWork(id, std::move(response));
  } catch (const std::exception& e) {
    IPCLog(std::string("Exception B ") + e.what(), kLevelError);
  }
}

// ---- the process's client -----------------------------------------------------------------

namespace {
TMultiComClient* GMultiComClient = nullptr;
}

TMultiComClient* MultiComClient() { return GMultiComClient; }
void InitializeFastServiceCommunication() { GMultiComClient = new TMultiComClient(); }
void FinalizeFastServiceCommunication() {
  delete GMultiComClient;
  GMultiComClient = nullptr;
}

std::string TMultiComClient::ClientId() {
  std::lock_guard<std::mutex> lock(CS);
  if (FClientId.empty()) {
    // Unique per process and start: the program, the time and chance.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    FClientId = MD5String(ParamStrOf(0, true) + std::to_string(now) + std::to_string(RandomBelow(1048576)), true);
  }
  return FClientId;
}

// The lanes of one target. Callers pick and find lanes without a lock: a lane
// is made under CS and published by FCount, and stays until the target goes.
class TMultiComClient::TTarget {
public:
  TTarget(uint8_t Service, std::string Id) : FService(Service), FClientId(std::move(Id)) {
    FLanes[0] = std::make_unique<TSingleComClient>(FService, FClientId, 0);
  }

  TSingleComClient& Lane0() { return *FLanes[0]; }

  std::string SendRequest(std::unique_ptr<TRequest> Request, bool SkipResult) {
    if (SkipResult) return Lane0().SendRequest(std::move(Request), true);
    for (;;) {
      const size_t lane = PickLane();
      if (lane == kNone) {  // another caller is putting a request on it just now
        std::this_thread::yield();
        continue;
      }
      std::string id = FLanes[lane]->SendRequest(std::move(Request), false);
      FPicking[lane].Held.store(false, std::memory_order_release);
      return id;
    }
  }

  bool WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response, uint32_t TimeOut) {
    // The lane's queue forgets the identifier with this wait, whatever comes
    // of it, so an answer arriving later finds nobody and is freed there: the
    // lane's next caller never sees it.
    return LaneOf(RequestId).WaitForResponse(RequestId, Response, TimeOut);
  }

  void Finalize() {
    std::lock_guard<std::mutex> lock(CS);
    FFinalized = true;
    for (size_t i = 0; i < FCount.load(); ++i) FLanes[i]->Finalize();
  }

  size_t LaneCount() const { return FCount.load(std::memory_order_acquire); }

private:
  static constexpr size_t kNone = kMaxLanes;

  // Holds an idle lane for the caller.
  bool TryLane(size_t i) {
    if (FLanes[i]->Outstanding() != 0 || FPicking[i].Held.load(std::memory_order_relaxed)) return false;
    if (FPicking[i].Held.exchange(true, std::memory_order_acquire)) return false;
    if (FLanes[i]->Outstanding() == 0) return true;
    FPicking[i].Held.store(false, std::memory_order_release);
    return false;
  }

  TSingleComClient& LaneOf(const std::string& RequestId) {
    const size_t lane = TSingleComClient::LaneOfRequest(RequestId);
    return lane < LaneCount() ? *FLanes[lane] : Lane0();
  }

  // A lane for one more awaited request, held in FPicking until the request
  // is registered there: an idle lane, lowest first; else a new one; else
  // the least loaded. kNone when another caller holds the lane it wanted.
  size_t PickLane() {
    size_t count = LaneCount();
    // The caller's previous lane first: a caller that keeps its lane keeps
    // waking the same server thread, which the scheduler then keeps near it.
    thread_local const TTarget* tTarget = nullptr;
    thread_local size_t tLane = 0;
    if (tTarget == this && tLane < count && TryLane(tLane)) return tLane;
    for (size_t i = 0; i < count; ++i) {
      if (TryLane(i)) {
        tTarget = this;
        tLane = i;
        return i;
      }
    }
    {
      std::lock_guard<std::mutex> lock(CS);
      count = LaneCount();
      if (!FFinalized && count < kMaxLanes) {
        FLanes[count] = std::make_unique<TSingleComClient>(
            FService, FClientId + kLaneSeparator + std::to_string(count), static_cast<uint8_t>(count));
        FPicking[count].Held.store(true, std::memory_order_relaxed);
        FCount.store(count + 1, std::memory_order_release);
        tTarget = this;
        tLane = count;
        return count;
      }
    }
    size_t best = 0;
    for (size_t i = 1; i < count; ++i) {
      if (FLanes[i]->Outstanding() < FLanes[best]->Outstanding()) best = i;
    }
    return FPicking[best].Held.exchange(true, std::memory_order_acquire) ? kNone : best;
  }

  const uint8_t FService;
  const std::string FClientId;
  std::mutex CS;  // making lanes, Finalize
  bool FFinalized = false;
  std::array<std::unique_ptr<TSingleComClient>, kMaxLanes> FLanes;
  // One cache line each: every caller sets and clears its lane's flag.
  struct alignas(64) TFlag {
    std::atomic<bool> Held{false};
  };
  std::array<TFlag, kMaxLanes> FPicking{};
  std::atomic<size_t> FCount{1};
};

TMultiComClient::TMultiComClient() = default;
TMultiComClient::~TMultiComClient() { Finalize(true); }

TMultiComClient::TTarget& TMultiComClient::Target(uint8_t TargetService, const std::string& TargetHost) {
  if (TargetHost.empty()) {
    if (TTarget* target = FLocalTargets[TargetService].load(std::memory_order_acquire)) return *target;
  }
  const std::string id = ClientId();
  std::lock_guard<std::mutex> lock(CS);
  auto& target = FTargets[{TargetService, TargetHost}];
  if (!target) target = std::make_unique<TTarget>(TargetService, id);
  if (TargetHost.empty()) FLocalTargets[TargetService].store(target.get(), std::memory_order_release);
  return *target;
}

TSingleComClient* TMultiComClient::GetTarget(uint8_t TargetService, const std::string& TargetHost) {
  return &Target(TargetService, TargetHost).Lane0();
}

size_t TMultiComClient::LaneCount(uint8_t TargetService, const std::string& TargetHost) {
  return Target(TargetService, TargetHost).LaneCount();
}

std::string TMultiComClient::SendRequest(std::unique_ptr<TRequest> Request, uint8_t TargetService,
                                         const std::string& TargetHost, bool SkipResult) {
  return Target(TargetService, TargetHost).SendRequest(std::move(Request), SkipResult);
}

bool TMultiComClient::WaitForResponse(const std::string& RequestId, uint8_t TargetService,
                                      const std::string& TargetHost, std::unique_ptr<TResponse>& Response,
                                      uint32_t TimeOut) {
  Response.reset();
  return Target(TargetService, TargetHost).WaitForResponse(RequestId, Response, TimeOut);
}

void TMultiComClient::Finalize(bool DoClear) {
  std::lock_guard<std::mutex> lock(CS);
  for (auto& [key, target] : FTargets) target->Finalize();
  if (!DoClear) return;
  for (auto& target : FLocalTargets) target.store(nullptr);
  FTargets.clear();
}

// ---- server ---------------------------------------------------------------------------

class TMultiComServer::TConnection : public TPipeServerThread {
public:
  TConnection(TPipeServer* pipe, TMultiComServer& server) : TPipeServerThread(pipe, true), FServer(server) {
    SetFreeOnTerminate(false);  // the server frees it
  }
  void Finalize() {
    Terminate();
    Pipe->Disconnect();
  }

protected:
  void Execute() override {
    try {
      FServer.Conversation(*Pipe);
    } catch (const std::exception& e) {
      IPCLog(std::string("Exception D ") + e.what(), kLevelError);
    }
    Pipe->Disconnect();
    FServer.ThreadFinished(*this);
  }

private:
  TMultiComServer& FServer;
};

TMultiComServer::TMultiComServer(uint8_t Service, int WorkerCount, uint32_t IdleCloseMs) : FIdleCloseMs(IdleCloseMs) {
  for (int i = 0; i < WorkerCount; ++i) {
    WorkingThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread& self) { WorkLoop(self); }));
  }
  MainPipeThread = MakeThread<TPipeServerWaitThread>(
      IPCPipeName(Service),
      [this](TPipeServerThread*& thread, TPipeServer* server) { PipeConnected(thread, server); }, 0);
}

TMultiComServer::~TMultiComServer() {
  Finalize();
  IPCLog("freeing ipc server - done", kLevelTrace);
}

bool TMultiComServer::Listening() const { return MainPipeThread && MainPipeThread->Listening(); }

void TMultiComServer::Finalize() {
  if (Finalized.exchange(true)) return;
  IPCLog("Stopping ipc server - stoppipeserver", kLevelTrace);
  MainPipeThread->Disconnect();
  MainPipeThread.reset();
  for (size_t i = 0; i < WorkingThreads.size(); ++i) {
    IPCLog("Stopping ipc server - finalizing working thread " + std::to_string(i), kLevelTrace);
    WorkingThreads[i]->Terminate();
  }
  RequestQueu.Event.SetEvent();
  IPCLog("Stopping ipc server - signaling response queues ", kLevelTrace);
  ResponseQueues.Finalize();
  WorkingThreads.clear();
  std::list<TThreadPtr<TConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(CS);
    connections.swap(CommThreadList);
  }
  for (auto& c : connections) {
    IPCLog("Stopping ipc server - finalizing thread " + ThreadIdText(c->ThreadID()), kLevelTrace);
    c->Finalize();
  }
  for (auto& c : connections) {
    IPCLog("Stopping ipc server - waiting for thread " + ThreadIdText(c->ThreadID()), kLevelTrace);
    c.reset();
  }
}

void TMultiComServer::PipeConnected(TPipeServerThread*& PipeServerThread, TPipeServer* PipeServer) {
  HouseKeeping();
  {
    // Left unset, the connection is closed by the waiting thread.
    std::lock_guard<std::mutex> lock(CS);
    if (CommThreadList.size() >= kMaxIPCConnections) {
      if (!ToldTooMany.exchange(true)) IPCLog(kTooManyIPCConnections, kLevelError);
      return;
    }
  }
  TThreadPtr<TConnection> thread(new TConnection(PipeServer, *this));
  thread->AfterConstruction();
  PipeServerThread = thread.get();
  TConnection* raw = thread.get();
  {
    std::lock_guard<std::mutex> lock(CS);
    CommThreadList.push_back(std::move(thread));
  }
  raw->Resume();
  IPCLog("Thread " + ThreadIdText(raw->ThreadID()) + " started", kLevelTrace);
  HouseKeeping();
}

void TMultiComServer::ToldIdleOnce() {
  if (!Finalized.load() && !ToldIdle.exchange(true)) IPCLog(kIdleIPCConnection, kLevelError);
}

void TMultiComServer::ThreadFinished(TConnection& thread) {
  IPCLog("Thread " + ThreadIdText(thread.ThreadID()) + " Finished", kLevelTrace);
}

void TMultiComServer::HouseKeeping() {
  std::list<TThreadPtr<TConnection>> finished;
  {
    std::lock_guard<std::mutex> lock(CS);
    for (auto it = CommThreadList.begin(); it != CommThreadList.end();) {
      if ((*it)->Finished()) finished.splice(finished.end(), CommThreadList, it++);
      else ++it;
    }
  }
  for (auto& thread : finished) {
    const std::string id = ThreadIdText(thread->ThreadID());
    IPCLog("HouseKeeping ipc server - finalizing thread " + id, kLevelTrace);
    thread->Finalize();
    IPCLog("HouseKeeping ipc server - Waiting thread " + id, kLevelTrace);
    thread->WaitFor();
    IPCLog("HouseKeeping ipc server - Freeing thread " + id, kLevelTrace);
    thread.reset();
  }
}

void TMultiComServer::Conversation(TPipe& Pipe) {
  TPipeDataStream stream(Pipe);
  std::string greeting, clientId;
  bool isSender = false;
  // A connection that never greets is closed; a greeted one once it has
  // been idle past the server's bound (every read and write waits that long).
  Pipe.TimeOut = kGreetingWaitMs;
  const bool greeted = stream.ReadLenStr(greeting, nullptr);
  Pipe.TimeOut = FIdleCloseMs;
  if (!greeted || !UnSerializeGreetings(greeting, clientId, isSender)) {
    if (!Finalized.load() && !ToldNoGreeting.exchange(true)) IPCLog(kNoIPCGreeting, kLevelError);
    return;
  }
  if (!Pipe.WriteLenStr(kGreetingAnswer)) return;
  if (isSender) PipeReceiver(Pipe, clientId);
  else PipeSender(Pipe, clientId);
}

void TMultiComServer::PipeReceiver(TPipe& Pipe, const std::string& ClientId) {
  const std::shared_ptr<TClientSender> sender = Sender(ClientId);
  // Read in blocks: a request costs one read, not one for its length and one
  // for its bytes, and requests that came together are seen together.
  TLenStrBuffer frames;
  char block[kReadBlock];
  std::string message, id;
  while (!Finalized.load()) {
    const TLenStrBuffer::TNext next = frames.Next(message);
    if (next == TLenStrBuffer::TNext::Bad) break;
    if (next == TLenStrBuffer::TNext::More) {
      uint32_t got = 0;
      TPipeError error = piperrNone;
      if (!Pipe.Read(block, sizeof block, got, false, &error)) {
        if (error == piperrTimeout) ToldIdleOnce();
        break;
      }
      frames.Append(block, got);
      continue;
    }
    std::unique_ptr<TRequest> entity = DecodeMessage<TRequest>(message, id);
    if (!entity) {
      IPCLog("<< (" + ClientId + "," + id + ") unserialization failure", kLevelError);
      continue;
    }
    if (Tracing()) Trace("<<", ClientId, id, entity->LogExport());
    // A lone request (nothing queued, nothing more from this client in the
    // last read) runs here: handing it to a worker costs a thread wake-up per
    // round trip. Requests that come in a stream arrive in the same read and
    // go to the workers, to run side by side.
    if (RequestQueu.Empty() && frames.Empty())
      Execute(*sender, ClientId, id, *entity);
    else
      RequestQueu.InitWork(ClientId, id, std::move(entity));
  }
}

void TMultiComServer::Execute(TClientSender& Sender, const std::string& ClientId, const std::string& RequestId,
                              TRequest& Request) {
  // A request that fails is answered by nobody; the thread goes on.
  try {
    auto response = Request.ProcessRequest();
    if (response && !SendDirect(Sender, ClientId, RequestId, *response))
      Sender.Queue->InitWork(ClientId, RequestId, std::move(response));
  } catch (const std::exception& e) {
    IPCLog(std::string("Exception C ") + e.what(), kLevelError);
  }
}

std::shared_ptr<TMultiComServer::TClientSender> TMultiComServer::Sender(const std::string& ClientId) {
  std::lock_guard<std::mutex> lock(SendersCS);
  auto& sender = Senders[ClientId];
  if (!sender) {
    sender = std::make_shared<TClientSender>();
    sender->Queue = ResponseQueues.GetQueue(ClientId);
  }
  return sender;
}

void TMultiComServer::PipeSender(TPipe& Pipe, const std::string& ClientId) {
  const std::shared_ptr<TClientSender> sender = Sender(ClientId);
  TTransferableEntityQueue* queue = sender->Queue;
  std::unique_lock<std::mutex> lock(sender->Lock);
  sender->Pipe = &Pipe;
  sender->LastWriteMs = SteadyMs();
  while (!Finalized.load()) {
    auto element = queue->Pop();
    if (!element) {
      // Responses that SendDirect wrote meanwhile count as traffic too.
      const int64_t idleLeft = sender->LastWriteMs + FIdleCloseMs - SteadyMs();
      lock.unlock();
      queue->Event.WaitFor(FIdleCloseMs == 0 ? kSenderIdleMs
                                             : static_cast<uint32_t>(std::clamp<int64_t>(idleLeft, 0, kSenderIdleMs)));
      lock.lock();
      if (!Pipe.IsAlive()) break;
      if (FIdleCloseMs != 0 && SteadyMs() - sender->LastWriteMs >= FIdleCloseMs && queue->Empty()) {
        ToldIdleOnce();
        break;
      }
      continue;
    }
    if (Tracing()) Trace(">>", ClientId, element->RequestId, element->TransferableEntity->LogExport());
    if (!Pipe.WriteLenStr(BuildMessage(element->RequestId, *element->TransferableEntity))) break;
    sender->LastWriteMs = SteadyMs();
  }
  if (sender->Pipe == &Pipe) sender->Pipe = nullptr;
}

bool TMultiComServer::SendDirect(TClientSender& Sender, const std::string& ClientId, const std::string& RequestId,
                                 const TResponse& Response) {
  std::unique_lock<std::mutex> lock(Sender.Lock, std::try_to_lock);
  // Only when the client's connection is idle and nothing waits in its queue,
  // so that responses still leave in the order they were finished.
  if (!lock || !Sender.Pipe || !Sender.Queue->Empty()) return false;
  if (Tracing()) Trace(">>", ClientId, RequestId, Response.LogExport());
  // A client that does not read leaves the response to its sending thread
  // rather than block a worker.
  // One that stops reading in the middle of a response is dropped after
  // kResponseRestTimeoutMs instead of holding the worker.
  Sender.LastWriteMs = SteadyMs();
  return Sender.Pipe->TryWriteLenStr(BuildMessage(RequestId, Response), kResponseRestTimeoutMs) ==
         TPipe::TTryWrite::Written;
}

void TMultiComServer::WorkLoop(TIPCThread& self) {
  while (!self.IsTerminated()) {
    auto element = RequestQueu.Pop();
    if (!element) {
      // Pop reset the event; Finalize terminates first and then sets it.
      if (!self.IsTerminated()) RequestQueu.Event.Wait();
      continue;
    }
    Execute(*Sender(element->ClientId), element->ClientId, element->RequestId,
            static_cast<TRequest&>(*element->TransferableEntity));
  }
}

}  // namespace gs
