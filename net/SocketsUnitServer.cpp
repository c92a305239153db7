#include "net/SocketsUnitServer.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

constexpr char kAcceptFatal[] = " Accept Thread -Fatal Failure ";
constexpr char kAcceptUnrecoverable[] = " Accept Thread -Unrecoverable Failure ";
constexpr char kFatalException[] = " Fatal Exception on Server Socket: ";
constexpr int32_t kMaxAcceptFailures = 100;

std::string ProgramName() { return program_invocation_short_name; }

// shutdown() ends the connection for the peer and wakes a thread blocked in
// a read on it. The descriptor is left to the thread that serves the
// connection, which closes it when its read fails: closed from here, its
// number could go to another connection while that thread still uses it.
// The handle is read under the connection's lock, which that thread's close
// holds, so the number shut down is still this connection's.
void AbortConnection(TCustomWinSocket& client) {
  client.Lock();
  if (client.Connected() && client.SocketHandle() != -1) shutdown(client.SocketHandle(), SHUT_RDWR);
  client.Unlock();
}

template <class T>
bool RemoveItem(std::vector<T*>& list, T* item) {
  const auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// ---- TServerClientWinSocket -------------------------------------------------------

TServerClientWinSocket::TServerClientWinSocket(int32_t Socket, TServerWinSocket* ServerWinSocket)
    : TCustomWinSocket(Socket, ServerWinSocket ? ServerWinSocket->AcceptedHandleTimeout(Socket) : -1),
      FServerWinSocket(ServerWinSocket) {
  if (FServerWinSocket) FServerWinSocket->AddClient(this);
}

TServerClientWinSocket::~TServerClientWinSocket() {
  if (FServerWinSocket) FServerWinSocket->RemoveClient(this);
}

// ---- TServerWinSocket -------------------------------------------------------------

TServerWinSocket::TServerWinSocket(int32_t ASocket)
    : TCustomWinSocket(ASocket),
      FConnections(std::make_unique<std::vector<TServerClientWinSocket*>>()),
      FActiveThreads(std::make_unique<std::vector<TServerClientThread*>>()),
      FListLock(std::make_unique<TCriticalSection>()),
      FEvent(std::make_unique<TSyncEvent>(false, false)),
      FConnectionStatistics(std::make_unique<TRealtimeStatistics>()) {
  FIPv6 = false;
}

TServerWinSocket::~TServerWinSocket() {
  if (FConnected && FSocket != -1) Disconnect(FSocket, false);
  StopAcceptThread();
  FConnectionStatistics.reset();
  FConnections.reset();
  FActiveThreads.reset();
  FListLock.reset();
  FEvent.reset();
}

int32_t TServerWinSocket::Accept(int32_t Socket, int32_t* pError) {
  if (pError) *pError = 0;
  int32_t handle = -1;
  if (FSocketType == stTCP) {
    handle = accept4(Socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      if (pError) *pError = WSAGetLastError();
      handle = -1;
    }
  } else {
    for (;;) {
      const int32_t ready = WaitSocketReadable(Socket, static_cast<int32_t>(FTimeout), false);
      if (ready > 0) {
        handle = Socket;
        break;
      }
      if (ready < 0) {
        Disconnect(FSocket, false);
        return -1;
      }
    }
  }
  if (handle == -1) return -1;
  // A TCP handle from accept4 is close-on-exec, blocking and carries the
  // listening handle's options: its new object need not set them again,
  // which saves the accept loop six system calls a connection.
  if (FSocketType == stTCP) FAcceptedHandle = handle;
  TServerClientWinSocket* connection = nullptr;
  try {
    connection = CreateClientSocket(handle);
  } catch (...) {
    FAcceptedHandle = -1;
    throw;
  }
  FAcceptedHandle = -1;
  connection->SetIPv6(FIPv6);
  connection->SetSocketType(FSocketType);
  if (!AcquireClientThread(connection)) {
    try {
      // The UDP "connection" is the listening handle itself, which stays open.
      if (FSocketType == stUDP) connection->DetachHandle();
      connection->Close();
      delete connection;
    } catch (...) {
    }
  }
  return handle;
}

int64_t TServerWinSocket::AcceptedHandleTimeout(int32_t Socket) const {
  return Socket != -1 && Socket == FAcceptedHandle ? FListenTimeout.load() : -1;
}

TServerClientWinSocket* TServerWinSocket::CreateClientSocket(int32_t Socket) {
  return new TServerClientWinSocket(Socket, this);
}

// An idle cached thread is claimed under the list lock and woken after it:
// woken while the lock is still held, it would run straight into the lock
// when it frees its connection and hand the processor back. Only Disconnect
// takes threads off the list, and it stops the accept thread first.
TServerClientThread* TServerWinSocket::AcquireClientThread(TServerClientWinSocket* ClientSocket) {
  if (ServerShuttingDown) return nullptr;
  TServerClientThread* thread = nullptr;
  {
    std::lock_guard<TCriticalSection> guard(*FListLock);
    for (TServerClientThread* cached : *FActiveThreads) {
      if (!cached->ClientSocket() && !cached->FEnding) {
        cached->FClientSocket = ClientSocket;
        thread = cached;
        break;
      }
    }
  }
  if (thread) {
    thread->ReActivate(ClientSocket);
    return thread;
  }
  if (FOnGetThread) {
    FOnGetThread(this, ClientSocket, thread);
    if (thread) thread->ReActivate(ClientSocket);
  }
  return thread;
}

void TServerWinSocket::AddClient(TServerClientWinSocket* AClient) {
  try {
    std::lock_guard<TCriticalSection> guard(*FListLock);
    if (std::find(FConnections->begin(), FConnections->end(), AClient) == FConnections->end())
      FConnections->push_back(AClient);
    FConnectionStatistics->SetServerConns(static_cast<uint32_t>(FConnections->size()));
  } catch (...) {
  }
}

void TServerWinSocket::RemoveClient(TServerClientWinSocket* AClient) {
  try {
    std::lock_guard<TCriticalSection> guard(*FListLock);
    RemoveItem(*FConnections, AClient);
    FConnectionStatistics->SetServerConns(static_cast<uint32_t>(FConnections->size()));
    if (FMaxExceeded && GetActiveConnections() < FMaxConnections) {
      FMaxExceeded = false;
      FEvent->SetEvent();
    }
  } catch (...) {
  }
}

void TServerWinSocket::AddThread(TServerClientThread* AThread) {
  std::lock_guard<TCriticalSection> guard(*FListLock);
  if (std::find(FActiveThreads->begin(), FActiveThreads->end(), AThread) == FActiveThreads->end()) {
    FActiveThreads->push_back(AThread);
    if (static_cast<int32_t>(FActiveThreads->size()) <= FThreadCacheSize) AThread->SetKeepInCache(true);
  }
}

void TServerWinSocket::RemoveThread(TServerClientThread* AThread) {
  std::lock_guard<TCriticalSection> guard(*FListLock);
  RemoveItem(*FActiveThreads, AThread);
}

int32_t TServerWinSocket::GetActiveThreads() {
  std::lock_guard<TCriticalSection> guard(*FListLock);
  return static_cast<int32_t>(std::count_if(FActiveThreads->begin(), FActiveThreads->end(),
                                            [](TServerClientThread* t) { return t->ClientSocket() != nullptr; }));
}

std::unique_ptr<TStatList> TServerWinSocket::GetConnectionStatistics() {
  if (!FConnectionStatistics) return std::make_unique<TStatList>();
  return FConnectionStatistics->GetStatistics();
}

void TServerWinSocket::SetThreadCacheSize(int32_t Value) {
  if (Value == FThreadCacheSize) return;
  const int32_t keep = std::min(Value, FThreadCacheSize.load());
  FThreadCacheSize = Value;
  std::lock_guard<TCriticalSection> guard(*FListLock);
  for (size_t i = 0; i < FActiveThreads->size(); ++i)
    (*FActiveThreads)[i]->SetKeepInCache(static_cast<int32_t>(i) < keep);
}

void TServerWinSocket::SetPaused(bool Value) {
  if (FPaused == Value) return;
  FPaused = Value;
  if (!Value) FEvent->SetEvent();
}

void TServerWinSocket::KillAllIPConnections(const std::string& IP) {
  if (!FConnected) return;
  try {
    std::lock_guard<TCriticalSection> guard(*FListLock);
    for (TServerClientThread* thread : *FActiveThreads) thread->CloseConnectionIfIPMatches(IP);
  } catch (...) {
  }
}

// The accept thread goes first, so that no connection or thread is added
// while the lists are emptied. Shutting the listening handle down wakes a
// blocked accept(); closing it alone would not on Linux.
void TServerWinSocket::StopAcceptThread() {
  if (!FServerAcceptThread) return;
  FServerAcceptThread->Terminate();
  if (FEvent) FEvent->SetEvent();
  if (FSocket != -1) shutdown(FSocket, SHUT_RDWR);
  FServerAcceptThread.reset();
}

// A thread is handed over under the list lock: once it is off the list and
// marked as owner-freed, it can no longer free itself, so waiting for it and
// freeing it here is safe. A thread that has already committed to freeing
// itself is left alone until it has removed itself from the list.
void TServerWinSocket::StopClientThreads() {
  for (;;) {
    TServerClientThread* thread = nullptr;
    std::shared_ptr<TSafeThread::TFreeControl> control;
    {
      std::lock_guard<TCriticalSection> guard(*FListLock);
      if (FActiveThreads->empty()) return;
      TServerClientThread* last = FActiveThreads->back();
      const std::shared_ptr<TSafeThread::TFreeControl>& lastControl = last->FreeControl();
      std::lock_guard<std::mutex> freeGuard(lastControl->Lock);
      if (!lastControl->SelfFreeCommitted) {
        lastControl->OwnerFreeing = true;
        FActiveThreads->pop_back();
        thread = last;
        control = lastControl;
      }
    }
    if (!thread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    thread->SetFreeOnTerminate(false);
    thread->Terminate();
    {
      std::lock_guard<TCriticalSection> guard(thread->FCS);
      if (TServerClientWinSocket* client = thread->ClientSocket()) AbortConnection(*client);
    }
    thread->FEvent.Set();
    TSafeThread::Free(thread, control);
  }
}

bool TServerWinSocket::Disconnect(int32_t Socket, bool) {
  if (!FConnections || !FActiveThreads || !FListLock || !FEvent || !FConnected) return true;
  std::lock_guard<TCriticalSection> socketGuard(FSocketLock);
  const int32_t cacheSize = FThreadCacheSize;
  FThreadCacheSize = 0;
  try {
    StopAcceptThread();
    StopClientThreads();
    for (;;) {
      TServerClientWinSocket* last;
      {
        std::lock_guard<TCriticalSection> guard(*FListLock);
        if (FConnections->empty()) break;
        last = FConnections->back();
      }
      delete last;
    }
    TCustomWinSocket::Disconnect(Socket, true);
  } catch (...) {
  }
  FThreadCacheSize = cacheSize;
  return true;
}

// ---- TServerAcceptThread ----------------------------------------------------------

TServerAcceptThread::TServerAcceptThread(bool CreateSuspended, TServerWinSocket* ASocket)
    : TSafeThread(CreateSuspended), FServerSocket(ASocket) {}

void TServerAcceptThread::Execute() {
  TServerWinSocket& server = *FServerSocket;
  const int32_t maxConnections = server.MaxConnections();
  int32_t failures = 0;
  while (!IsTerminated()) {
    try {
      if (server.Paused()) {
        server.FEvent->Wait();
        server.FEvent->ResetEvent();
        continue;
      }
      if (maxConnections > 0 && server.ActiveConnections() >= maxConnections) {
        server.FMaxExceeded = true;
        // Re-checked under the list lock: a connection freed in between
        // would otherwise leave the flag set with nobody to clear it.
        {
          std::lock_guard<TCriticalSection> guard(*server.FListLock);
          if (server.ActiveConnections() < maxConnections) server.FMaxExceeded = false;
        }
        if (server.FMaxExceeded) server.FEvent->Wait();
        server.FEvent->ResetEvent();
        continue;
      }
      int32_t error = 0;
      if (server.Accept(server.SocketHandle(), &error) == -1) {
        if (ServerShuttingDown || !server.Connected() || IsTerminated()) break;
        // The listening handle carries the connections' receive time-out,
        // so an accept with nobody calling ends "would block" once per
        // time-out; a signal ends it early. Neither is a failure.
        if (WaitingCuresSocketError(error)) continue;
        ++failures;
        LogError(ProgramName() + kAcceptFatal + IntToStrA(error));
        if (failures > kMaxAcceptFailures) {
          LogError(ProgramName() + kAcceptUnrecoverable + IntToStrA(error));
          break;
        }
        continue;
      }
      failures = 0;
    } catch (const std::exception& e) {
      LogErrorException(ProgramName() + kFatalException + e.what(), e);
      throw;
    }
  }
}

// ---- TServerClientThread ----------------------------------------------------------

TServerClientThread::TServerClientThread(bool CreateSuspended, TServerClientWinSocket*)
    : TSafeThread(CreateSuspended) {
  SetFreeOnTerminate(true);
  SetPriority(tpHigher);
}

TServerClientThread::~TServerClientThread() { delete FClientSocket.exchange(nullptr); }

void TServerClientThread::ReActivate(TServerClientWinSocket* Socket) {
  FClientSocket = Socket;
  if (!Socket) return;
  FServerSocket = Socket->ServerWinSocket();
  if (TServerWinSocket* server = FServerSocket) server->AddThread(this);
  FEvent.Set();
}

bool TServerClientThread::StartConnect() {
  FEvent.Take();
  return !Terminated();
}

void TServerClientThread::ClientExecute() {}

// A thread that is about to end is marked under the list lock before it lets
// its connection go, so that it never looks idle to AcquireClientThread in
// the moment before it leaves the list.
bool TServerClientThread::EndConnect() {
  const bool ending = Terminated() || !FKeepInCache;
  ReleaseConnection(ending);
  return ending;
}

void TServerClientThread::ReleaseConnection(bool Ending) {
  if (Ending) {
    if (TServerWinSocket* server = FServerSocket) {
      server->ListLock();
      FEnding = true;
      server->ListUnlock();
    } else {
      FEnding = true;
    }
  }
  // Taken out under FCS, freed after it: freeing takes the server's list
  // lock, which KillAllIPConnections holds while it takes FCS.
  TServerClientWinSocket* socket = nullptr;
  if (FClientSocket) {
    std::lock_guard<TCriticalSection> guard(FCS);
    socket = FClientSocket.exchange(nullptr);
  }
  delete socket;
}

// A raising ClientExecute must not leave its connection listed in the
// server after the thread has left the thread list: Disconnect would free
// it once more while this thread's destructor frees it too.
void TServerClientThread::Execute() {
  try {
    for (;;) {
      if (StartConnect() && FClientSocket) ClientExecute();
      if (EndConnect()) break;
    }
  } catch (...) {
    FKeepInCache = false;
    try {
      ReleaseConnection(true);
    } catch (...) {
    }
  }
}

void TServerClientThread::DoTerminate() {
  if (TServerWinSocket* server = FServerSocket) server->RemoveThread(this);
}

void TServerClientThread::CloseConnectionIfIPMatches(const std::string& IP) {
  std::lock_guard<TCriticalSection> guard(FCS);
  if (TServerClientWinSocket* client = FClientSocket; client && client->GetRemoteAddress() == IP) AbortConnection(*client);
}

}  // namespace gs
