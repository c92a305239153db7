// Request/response messaging between the service processes: a client per
// target service (lanes of one sending and one receiving connection each,
// every connection reconnecting on its own) and the server that a service
// process runs to execute requests on worker threads. Services are plain
// numbers here (the runtime's service-type ordinals). The loopback TCP
// variant is not offered.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/FastServiceCommunication.h"
#include "net/PipeObjs.h"

namespace gs {

// "mtcpipe" followed by the service name of the process hosting the service.
std::string IPCPipeName(uint8_t Service);
std::string SerializeGreetings(const std::string& ClientId, bool IsSender);
bool UnSerializeGreetings(const std::string& Data, std::string& ClientId, bool& IsSender);

class TIPCThread;

class TSingleComClient {
public:
  // Lane: its number in its target (see TMultiComClient), carried in the last
  // two digits of every request identifier it makes.
  TSingleComClient(uint8_t Service, std::string Id, uint8_t Lane = 0);
  ~TSingleComClient();
  TSingleComClient(const TSingleComClient&) = delete;
  TSingleComClient& operator=(const TSingleComClient&) = delete;

  // The request identifier; the request is freed once written.
  std::string SendRequest(std::unique_ptr<TRequest> Request, bool SkipResult);
  bool WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response, uint32_t TimeOut);
  void Finalize();
  // Requests sent awaiting their answer, neither collected nor timed out.
  int Outstanding() const { return FOutstanding.load(std::memory_order_relaxed); }
  // The lane number in a request identifier; 0 for one that has none.
  static size_t LaneOfRequest(const std::string& RequestId);
  // A greeted connection, or null.
  static std::unique_ptr<TPipeClient> ConnectToPipeServer(uint8_t Service, const std::string& ClientId,
                                                          bool IsSender);

private:
  void SendLoop();
  void SendNext();
  void ReceiveLoop();
  void ReceiveNext();
  // (Re)connects the receiving connection while holding the read turn.
  void Reconnect();
  // One turn at reading responses (see TResponseQueue); the caller holds the turn.
  TReadTurn ReadResponses(int WaitMs);
  void Deliver(const std::string& Message);
  // Waits up to ms unless finalising; True when finalising.
  bool Pause(uint32_t ms);
  // Writes on FSendPipe; the caller holds FSendLock.
  bool WriteRequest(const std::string& RequestId, const TTransferableEntity& Request);
  // Whether FSendPipe may still be written, or is dropped for being unused
  // too long (see kIPCIdleCloseMs). The caller holds FSendLock.
  bool SendPipeFresh();
  void SetPipe(std::unique_ptr<TPipeClient>& slot, std::unique_ptr<TPipeClient> pipe);

  const uint8_t TargetService;
  const std::string ClientId;
  const std::string FLaneDigits;
  const uint32_t FDrainMs;
  std::atomic<int> FOutstanding{0};
  TTransferableEntityQueue RequestQueue;
  TResponseQueue ResponseQueue;
  std::atomic<bool> FStopping{false};
  TSyncEvent FStop;
  TSyncEvent FReceiveWake{true};  // a reader found the connection broken, or a stop
  std::mutex CS;  // guards the two current pipes
  std::mutex FSendLock;  // one writer at a time on the sending connection
  // FReceivePipe and FInbox change only under the read turn.
  std::unique_ptr<TPipeClient> FSendPipe, FReceivePipe;
  int64_t FLastSendMs = 0;  // steady clock, of the last write on FSendPipe or its connect
  TLenStrBuffer FInbox;  // received bytes not yet a whole frame
  const TResponseReader FReader;
  std::vector<TThreadPtr<TIPCThread>> FThreads;
};

// The process's client: one target per service and host, made on first use.
// The host is kept apart but every target is reached over the local pipe.
//
// A target is a group of lanes, each a TSingleComClient with its own pair of
// connections and its own client identifier (the process's one for lane 0,
// with "-<n>" behind it for lane n, so that the server keeps each lane's
// answers on that lane's connection). A caller that awaits its answer takes a
// lane with nothing outstanding (the one it used last, else the lowest), so
// concurrent callers do not queue behind one connection; lanes are added on
// demand up to kMaxLanes, then the least loaded is shared, and they are kept
// until Finalize. Skipped results all travel on lane 0, in their order.
class TMultiComClient {
public:
  static constexpr size_t kMaxLanes = 16;

  TMultiComClient();
  ~TMultiComClient();
  TMultiComClient(const TMultiComClient&) = delete;
  TMultiComClient& operator=(const TMultiComClient&) = delete;

  // The request identifier; the request is freed once written.
  std::string SendRequest(std::unique_ptr<TRequest> Request, uint8_t TargetService, const std::string& TargetHost,
                          bool SkipResult);
  bool WaitForResponse(const std::string& RequestId, uint8_t TargetService, const std::string& TargetHost,
                       std::unique_ptr<TResponse>& Response, uint32_t TimeOut);
  void Finalize(bool DoClear);
  // The target's lane 0.
  TSingleComClient* GetTarget(uint8_t TargetService, const std::string& TargetHost);
  std::string ClientId();
  // How many lanes the target has made so far.
  size_t LaneCount(uint8_t TargetService, const std::string& TargetHost);

private:
  class TTarget;
  TTarget& Target(uint8_t TargetService, const std::string& TargetHost);

  std::mutex CS;  // before any target's lock
  std::string FClientId;
  // The local machine's targets are looked up on every call without a lock;
  // they are made under CS and stay until Finalize(True).
  std::array<std::atomic<TTarget*>, 256> FLocalTargets{};
  std::map<std::pair<uint8_t, std::string>, std::unique_ptr<TTarget>> FTargets;
};

// The instance of this process (null outside the unit's lifetime).
TMultiComClient* MultiComClient();
void InitializeFastServiceCommunication();
void FinalizeFastServiceCommunication();

// How long a greeted connection may go without traffic before the server
// closes it: the server pipe's time-out. Idle clients do not hold threads
// and connection slots for good; a client's lane reconnects on its own.
inline constexpr uint32_t kIPCIdleCloseMs = 2000000;

class TMultiComServer {
public:
  // IdleCloseMs: the idle bound of greeted connections (0: none).
  TMultiComServer(uint8_t Service, int WorkerCount, uint32_t IdleCloseMs = kIPCIdleCloseMs);
  ~TMultiComServer();
  TMultiComServer(const TMultiComServer&) = delete;
  TMultiComServer& operator=(const TMultiComServer&) = delete;
  bool Listening() const;
  void Finalize();

private:
  class TConnection;
  void PipeConnected(TPipeServerThread*& PipeServerThread, TPipeServer* PipeServer);
  void Conversation(TPipe& Pipe);
  void PipeReceiver(TPipe& Pipe, const std::string& ClientId);
  void PipeSender(TPipe& Pipe, const std::string& ClientId);
  void WorkLoop(TIPCThread& self);
  void HouseKeeping();
  void ThreadFinished(TConnection& thread);
  void ToldIdleOnce();
  // A client's receiving connection, while its sender loop runs, and its
  // queue in ResponseQueues.
  struct TClientSender {
    std::mutex Lock;  // held by whoever writes on Pipe
    TPipe* Pipe = nullptr;
    TTransferableEntityQueue* Queue = nullptr;
    int64_t LastWriteMs = 0;  // steady clock; under Lock
  };
  // Made on first use; lives as long as the server.
  std::shared_ptr<TClientSender> Sender(const std::string& ClientId);
  // Runs a request and sends (or queues) its response.
  void Execute(TClientSender& Sender, const std::string& ClientId, const std::string& RequestId, TRequest& Request);
  // Writes a response at once when the connection is free.
  bool SendDirect(TClientSender& Sender, const std::string& ClientId, const std::string& RequestId,
                  const TResponse& Response);

  TTransferableEntityQueue RequestQueu;
  TMultiResponseQueue ResponseQueues;
  std::atomic<bool> Finalized{false};
  const uint32_t FIdleCloseMs;
  // Each cause of a refused or closed connection is logged once.
  std::atomic<bool> ToldTooMany{false}, ToldNoGreeting{false}, ToldIdle{false};
  std::vector<TThreadPtr<TIPCThread>> WorkingThreads;
  std::mutex CS;
  std::list<TThreadPtr<TConnection>> CommThreadList;
  std::mutex SendersCS;
  std::map<std::string, std::shared_ptr<TClientSender>> Senders;
  TThreadPtr<TPipeServerWaitThread> MainPipeThread;
};

}  // namespace gs
