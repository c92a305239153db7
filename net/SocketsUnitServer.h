// The server side of the socket layer: a listening socket that keeps its
// accepted connections and client threads, the accept thread that feeds it
// (with a connection limit and a pause switch), and the client thread that
// serves one connection at a time and may be cached for the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/RealtimeStatisticsUnit.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadTools.h"
#include "net/SocketsUnit.h"
#include "platform/ThreadHold.h"

namespace gs {

class TServerWinSocket;
class TServerClientThread;
class TServerAcceptThread;

// A connection accepted by a server; listed in the server while it lives.
class TServerClientWinSocket : public TCustomWinSocket {
public:
  TServerClientWinSocket(int32_t Socket, TServerWinSocket* ServerWinSocket);
  ~TServerClientWinSocket() override;
  TServerWinSocket* ServerWinSocket() const { return FServerWinSocket; }
  // Forgets the handle without closing it (a UDP server's own handle).
  void DetachHandle() { FSocket = -1; }

private:
  TServerWinSocket* FServerWinSocket;
};

// Asked for a client thread when no cached one is idle.
using TGetThreadEvent =
    std::function<void(TObject* Sender, TServerClientWinSocket* ClientSocket, TServerClientThread*& SocketThread)>;

class TServerWinSocket : public TCustomWinSocket {
public:
  explicit TServerWinSocket(int32_t ASocket = -1);
  ~TServerWinSocket() override;

  int32_t Accept(int32_t Socket, int32_t* pError) override;
  // Stops the accept thread and every client thread, frees every connection
  // and closes the listening handle; always True.
  bool Disconnect(int32_t Socket, bool CheckErrors) override;

  void KillAllIPConnections(const std::string& IP);
  void ListLock() { FListLock->Enter(); }
  void ListUnlock() { FListLock->Leave(); }
  void AddClient(TServerClientWinSocket* AClient);
  void RemoveClient(TServerClientWinSocket* AClient);
  void AddThread(TServerClientThread* AThread);
  void RemoveThread(TServerClientThread* AThread);

  int32_t GetActiveConnections() const {
    std::lock_guard<TCriticalSection> guard(*FListLock);
    return static_cast<int32_t>(FConnections->size());
  }
  TServerClientWinSocket* GetConnections(int32_t Index) const { return FConnections->at(static_cast<size_t>(Index)); }
  int32_t GetActiveThreads();
  // Owned by the caller.
  std::unique_ptr<TStatList> GetConnectionStatistics();

  virtual TServerClientWinSocket* CreateClientSocket(int32_t Socket);
  virtual TServerClientThread* AcquireClientThread(TServerClientWinSocket* ClientSocket);

  int32_t ActiveConnections() const { return GetActiveConnections(); }
  int32_t ActiveThreads() { return GetActiveThreads(); }
  int32_t ThreadCacheSize() const { return FThreadCacheSize; }
  void SetThreadCacheSize(int32_t Value);
  const TGetThreadEvent& OnGetThread() const { return FOnGetThread; }
  void SetOnGetThread(TGetThreadEvent Value) { FOnGetThread = std::move(Value); }
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t Value) { FMaxConnections = Value; }
  int32_t BackLog() const { return FBackLog; }
  void SetBackLog(int32_t Value) { FBackLog = Value; }
  bool Paused() const { return FPaused; }
  void SetPaused(bool Value);
  // The owner attaches the accept thread it started; Disconnect stops and
  // frees it.
  void SetServerAcceptThread(TThreadPtr<TServerAcceptThread> Thread) { FServerAcceptThread = std::move(Thread); }
  TServerAcceptThread* ServerAcceptThread() const { return FServerAcceptThread.get(); }

private:
  friend class TServerAcceptThread;
  friend class TServerClientWinSocket;
  // The time-outs the handle carries when it is the one Accept has just
  // taken from the listening handle; -1 for any other.
  int64_t AcceptedHandleTimeout(int32_t Socket) const;
  std::atomic<int32_t> FAcceptedHandle{-1};
  int32_t FBackLog = 0;
  std::atomic<int32_t> FThreadCacheSize{10};
  std::unique_ptr<std::vector<TServerClientWinSocket*>> FConnections;
  std::unique_ptr<std::vector<TServerClientThread*>> FActiveThreads;
  std::unique_ptr<TCriticalSection> FListLock;
  TThreadPtr<TServerAcceptThread> FServerAcceptThread;
  TGetThreadEvent FOnGetThread;
  int32_t FMaxConnections = 0;
  std::unique_ptr<TSyncEvent> FEvent;
  std::atomic<bool> FMaxExceeded{false};
  std::atomic<bool> FPaused{false};
  std::unique_ptr<TRealtimeStatistics> FConnectionStatistics;

  void StopAcceptThread();
  void StopClientThreads();
};

class TServerAcceptThread : public TSafeThread {
public:
  TServerAcceptThread(bool CreateSuspended, TServerWinSocket* ASocket);
  TServerWinSocket* ServerSocket() const { return FServerSocket; }

protected:
  void Execute() override;

private:
  TServerWinSocket* FServerSocket;
};

// Serves one connection after another; subclasses override ClientExecute.
// Made with FreeOnTerminate set: create it through MakeThread and release
// the pointer.
class TServerClientThread : public TSafeThread {
public:
  TServerClientThread(bool CreateSuspended, TServerClientWinSocket* ASocket);
  ~TServerClientThread() override;

  virtual void ReActivate(TServerClientWinSocket* Socket);
  void CloseConnectionIfIPMatches(const std::string& IP);

  TServerClientWinSocket* ClientSocket() const { return FClientSocket.load(); }
  TServerWinSocket* ServerSocket() const { return FServerSocket; }
  bool KeepInCache() const { return FKeepInCache; }
  void SetKeepInCache(bool Value) { FKeepInCache = Value; }
  bool Terminated() const { return IsTerminated(); }

protected:
  void DoTerminate() override;
  void Execute() override;
  virtual void ClientExecute();
  virtual bool StartConnect();
  virtual bool EndConnect();

private:
  friend class TServerWinSocket;
  // Ends the current connection; Ending marks the thread as not serving again.
  void ReleaseConnection(bool Ending);
  std::atomic<TServerClientWinSocket*> FClientSocket{nullptr};
  std::atomic<TServerWinSocket*> FServerSocket{nullptr};
  TWakeEvent FEvent;  // a connection to serve, or the stop
  std::atomic<bool> FKeepInCache{false};
  std::atomic<bool> FEnding{false};  // set under the list lock once it will not serve again
  TCriticalSection FCS;
};

}  // namespace gs
