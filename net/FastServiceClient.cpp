#include "net/FastServiceClient.h"

#include <chrono>
#include <functional>
#include <random>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/MD5.h"
#include "net/PipeDataStream.h"

namespace gs {

namespace {

constexpr const char* kPipePrefix = "mtcpipe";
constexpr const char* kGreetingAnswer = "1";
constexpr uint32_t kConnectWaitMs = 1000;
constexpr uint32_t kRetryMs = 1000;
constexpr uint32_t kSenderIdleMs = 10000;
// Idle waits wake now and then, so a stop that races a drained queue is seen.
constexpr uint32_t kIdlePollMs = 500;

// Transferred messages are dropped, not fatal: the thread logs and goes on.
void IPCLog(const std::string& msg) { LogError(msg); }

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

TSingleComClient::TSingleComClient(uint8_t Service, std::string Id) : TargetService(Service), ClientId(std::move(Id)) {
  FThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread&) { SendLoop(); }));
  FThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread&) { ReceiveLoop(); }));
}

TSingleComClient::~TSingleComClient() { Finalize(); }

std::string TSingleComClient::SendRequest(std::unique_ptr<TRequest> Request, bool SkipResult) {
  const std::string id = NewRequestId();
  if (!SkipResult) ResponseQueue.InitWork(id);
  RequestQueue.InitWork(std::string(), id, std::move(Request));
  return id;
}

bool TSingleComClient::WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response,
                                       uint32_t TimeOut) {
  return ResponseQueue.WaitForResponse(RequestId, Response, TimeOut);
}

void TSingleComClient::Finalize() {
  FStopping.store(true);
  FStop.SetEvent();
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

bool TSingleComClient::EnsurePipe(std::unique_ptr<TPipeClient>& slot, bool IsSender) {
  if (slot) return true;
  SetPipe(slot, ConnectToPipeServer(TargetService, ClientId, IsSender));
  if (!slot) Pause(kRetryMs);
  return slot != nullptr;
}

void TSingleComClient::SendLoop() {
  while (!FStopping.load()) {
    if (!EnsurePipe(FSendPipe, true)) continue;
    auto element = RequestQueue.Pop();
    if (!element) {
      RequestQueue.Event.WaitFor(kIdlePollMs);
      continue;
    }
    if (!FSendPipe->WriteLenStr(BuildMessage(element->RequestId, *element->TransferableEntity))) {
      // Not lost: it goes out again over the next connection.
      RequestQueue.InitWork(ClientId, element->RequestId, std::move(element->TransferableEntity));
      SetPipe(FSendPipe, nullptr);
      Pause(kRetryMs);
    }
  }
  SetPipe(FSendPipe, nullptr);
}

void TSingleComClient::ReceiveLoop() {
  while (!FStopping.load()) {
    if (!EnsurePipe(FReceivePipe, false)) continue;
    std::string message, id, data;
    if (!FReceivePipe->ReadLenStr(message)) {
      SetPipe(FReceivePipe, nullptr);
      Pause(kRetryMs);
      continue;
    }
    std::unique_ptr<TTransferableEntity> entity;
    if (SplitMessage(message, id, data)) entity = TClassSerializer::UnSerialize(data);
    if (!entity || !dynamic_cast<TResponse*>(entity.get())) {
      IPCLog("<< (" + ClientId + "," + id + ") unserialization error");
      continue;
    }
    ResponseQueue.FinishWork(id, std::unique_ptr<TResponse>(static_cast<TResponse*>(entity.release())));
  }
  SetPipe(FReceivePipe, nullptr);
}

// ---- the process's client -----------------------------------------------------------------

namespace {
TMultiComClient* GMultiComClient = nullptr;
}

TMultiComClient* MultiComClient() { return GMultiComClient; }
void InitializeFastServiceComunication() { GMultiComClient = new TMultiComClient(); }
void FinalizeFastServiceComunication() {
  delete GMultiComClient;
  GMultiComClient = nullptr;
}

std::string TMultiComClient::ClientId() {
  std::lock_guard<std::mutex> lock(CS);
  if (FClientId.empty()) {
    // Unique per process and start: the program, the time and chance.
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    FClientId = MD5String(ParamStrOf(0, true) + std::to_string(now) + std::to_string(random() % 1048576), true);
  }
  return FClientId;
}

TSingleComClient* TMultiComClient::GetTarget(uint8_t TargetService, const std::string& TargetHost) {
  const std::string id = ClientId();
  std::lock_guard<std::mutex> lock(CS);
  auto& target = FTargets[{TargetService, TargetHost}];
  if (!target) target = std::make_unique<TSingleComClient>(TargetService, id);
  return target.get();
}

std::string TMultiComClient::SendRequest(std::unique_ptr<TRequest> Request, uint8_t TargetService,
                                         const std::string& TargetHost, bool SkipResult) {
  return GetTarget(TargetService, TargetHost)->SendRequest(std::move(Request), SkipResult);
}

bool TMultiComClient::WaitForResponse(const std::string& RequestId, uint8_t TargetService,
                                      const std::string& TargetHost, std::unique_ptr<TResponse>& Response,
                                      uint32_t TimeOut) {
  Response.reset();
  return GetTarget(TargetService, TargetHost)->WaitForResponse(RequestId, Response, TimeOut);
}

void TMultiComClient::Finalize(bool DoClear) {
  std::lock_guard<std::mutex> lock(CS);
  for (auto& [key, target] : FTargets) target->Finalize();
  if (DoClear) FTargets.clear();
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
      IPCLog(std::string("Exception D ") + e.what());
    }
    Pipe->Disconnect();
  }

private:
  TMultiComServer& FServer;
};

TMultiComServer::TMultiComServer(uint8_t Service, int WorkerCount) {
  for (int i = 0; i < WorkerCount; ++i) {
    WorkingThreads.push_back(MakeThread<TIPCThread>([this](TIPCThread& self) { WorkLoop(self); }));
  }
  MainPipeThread = MakeThread<TPipeServerWaitThread>(
      IPCPipeName(Service),
      [this](TPipeServerThread*& thread, TPipeServer* server) { PipeConnected(thread, server); }, 0);
}

TMultiComServer::~TMultiComServer() { Finalize(); }

bool TMultiComServer::Listening() const { return MainPipeThread && MainPipeThread->Listening(); }

void TMultiComServer::Finalize() {
  if (Finalized.exchange(true)) return;
  MainPipeThread->Disconnect();
  MainPipeThread.reset();
  for (auto& worker : WorkingThreads) worker->Terminate();
  RequestQueu.Event.SetEvent();
  ResponseQueues.Finalize();
  WorkingThreads.clear();
  std::list<TThreadPtr<TConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(CS);
    connections.swap(CommThreadList);
  }
  for (auto& c : connections) c->Finalize();
  connections.clear();
}

void TMultiComServer::PipeConnected(TPipeServerThread*& PipeServerThread, TPipeServer* PipeServer) {
  HouseKeeping();
  TThreadPtr<TConnection> thread(new TConnection(PipeServer, *this));
  thread->AfterConstruction();
  PipeServerThread = thread.get();
  TConnection* raw = thread.get();
  {
    std::lock_guard<std::mutex> lock(CS);
    CommThreadList.push_back(std::move(thread));
  }
  raw->Resume();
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
}

void TMultiComServer::Conversation(TPipe& Pipe) {
  TPipeDataStream stream(Pipe);
  std::string greeting, clientId;
  bool isSender = false;
  if (!stream.ReadLenStr(greeting, nullptr) || !UnSerializeGreetings(greeting, clientId, isSender)) return;
  if (!Pipe.WriteLenStr(kGreetingAnswer)) return;
  if (isSender) PipeReceiver(Pipe, clientId);
  else PipeSender(Pipe, clientId);
}

void TMultiComServer::PipeReceiver(TPipe& Pipe, const std::string& ClientId) {
  std::string message, id, data;
  while (!Finalized.load() && Pipe.ReadLenStr(message)) {
    std::unique_ptr<TTransferableEntity> entity;
    if (SplitMessage(message, id, data)) entity = TClassSerializer::UnSerialize(data);
    if (!entity || !dynamic_cast<TRequest*>(entity.get())) {
      IPCLog("<< (" + ClientId + "," + id + ") unserialization failure");
      continue;
    }
    RequestQueu.InitWork(ClientId, id, std::move(entity));
  }
}

void TMultiComServer::PipeSender(TPipe& Pipe, const std::string& ClientId) {
  TTransferableEntityQueue* queue = ResponseQueues.GetQueue(ClientId);
  while (!Finalized.load()) {
    auto element = queue->Pop();
    if (!element) {
      queue->Event.WaitFor(kSenderIdleMs);
      if (!Pipe.IsAlive()) return;
      continue;
    }
    if (!Pipe.WriteLenStr(BuildMessage(element->RequestId, *element->TransferableEntity))) return;
  }
}

void TMultiComServer::WorkLoop(TIPCThread& self) {
  while (!self.IsTerminated()) {
    auto element = RequestQueu.Pop();
    if (!element) {
      RequestQueu.Event.WaitFor(kIdlePollMs);
      continue;
    }
    // A request that fails is answered by nobody; the worker goes on.
    try {
      auto response = static_cast<TRequest&>(*element->TransferableEntity).ProcessRequest();
      if (response) ResponseQueues.FinishWork(element->ClientId, element->RequestId, std::move(response));
    } catch (const std::exception& e) {
      IPCLog(std::string("Exception C ") + e.what());
    }
  }
}

}  // namespace gs
