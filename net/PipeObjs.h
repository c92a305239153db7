// Blocking pipes between the server's own processes: Unix-domain stream
// sockets named <name>.sock in the run-time folder (0700, the socket 0600).
// Both ends check the peer's uid, so only processes of the service user talk.
// Length-prefixed strings: 4-byte little-endian signed length, then the bytes;
// a length of 0 or less is the empty string.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Components/Lib/ThreadTools.h"

namespace gs {

enum TPipeError : uint8_t { piperrNone = 0, piperrUnknown = 1, piperrTimeout = 2 };

// The largest frame a peer may announce; a longer one breaks the conversation.
inline constexpr int32_t kMaxPipeFrame = 64 * 1024 * 1024;

class TPipe {
public:
  explicit TPipe(uint32_t Tout);
  virtual ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // Breaks the connection; another thread's blocked call on this end returns
  // with failure. The descriptor itself is closed by the destructor.
  void Disconnect();

  bool Read(void* buf, uint32_t bufsize, uint32_t& BytesRead, bool FullBuffer, TPipeError* PipeError = nullptr);
  bool Write(const void* buf, uint32_t bufsize, uint32_t& BytesWritten, TPipeError* PipeError = nullptr);
  bool ReadStr(std::string& str, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError = nullptr);
  bool ReadLenStr(std::string& S, TPipeError* PipeError = nullptr);
  bool WriteStr(const std::string& S, TPipeError* PipeError = nullptr);
  bool WriteLenStr(const std::string& S, TPipeError* PipeError = nullptr);
  // WriteLenStr without waiting for room: WouldBlock when nothing could be
  // written at once. A frame begun is finished within RestTimeoutMs; past it
  // the connection is broken (the peer stopped reading) and the result is
  // Failed.
  enum class TTryWrite { Written, WouldBlock, Failed };
  TTryWrite TryWriteLenStr(const std::string& S, uint32_t RestTimeoutMs);
  // The peer has not hung up (nothing is read or written).
  bool IsAlive() const;
  // Whatever has arrived, up to size bytes, waiting up to waitMs for the
  // first (-1: without limit). 0 when nothing came, -1 when the connection
  // is closed or broken. Frames are the caller's to put together (see
  // TLenStrBuffer). A long wait may end early with 0, after
  // kReadSliceMs: the caller looks at its own clock and reads again.
  static constexpr int kReadSliceMs = 100;
  int ReadAvailable(void* buf, uint32_t size, int waitMs);

  const std::string& PipeName() const { return FPipeName; }
  bool IsServer() const { return FServer; }
  uint32_t TimeOut;  // ms; 0 blocks without limit

protected:
  bool WaitReady(bool forWrite, TPipeError& err) const;
  std::atomic<int> FFd{-1};
  std::atomic<bool> FBroken{false};
  bool FReadSliceSet = false;  // the socket's receive time-out is kReadSliceMs
  std::string FPipeName;
  bool FServer = false;
};

// Whole length-prefixed strings out of bytes that arrive in any pieces, so
// that one read can take in several frames, or part of one.
class TLenStrBuffer {
public:
  enum class TNext { Frame, More, Bad };
  void Append(const char* Data, size_t Size) { FData.append(Data, Size); }
  // Frame: the next whole string is in S. More: it has not all arrived.
  // Bad: its length is beyond kMaxPipeFrame; nothing after it can be trusted.
  TNext Next(std::string& S);
  // Nothing is kept, not even part of a frame.
  bool Empty() const { return FAt == FData.size(); }
  void Clear();

private:
  std::string FData;
  size_t FAt = 0;  // where the next frame starts in FData
};

class TPipeServer : public TPipe {
public:
  // Listens on the pipe name itself (a lone server end).
  TPipeServer(const std::string& AName, uint32_t Tout);
  // Accepts on a listener that someone else owns (the wait thread's); Connect
  // gives up once *stop is set.
  TPipeServer(const std::string& AName, int listenFd, uint32_t Tout, const std::atomic<bool>* stop = nullptr);
  ~TPipeServer() override;

  // Waits for a client of the service user; peers of other users are
  // refused and logged, and the wait goes on. False when the listener was
  // shut (Disconnect) or fails.
  bool Connect();
  void Disconnect();
  bool Listening() const { return FListenFd.load() >= 0; }

private:
  std::atomic<int> FListenFd{-1};
  bool FOwnsListener = false;
  const std::atomic<bool>* FStop = nullptr;
};

class TPipeClient : public TPipe {
public:
  // Connects to the server; a missing or busy server is retried for TimeOut
  // ms (2000 when TimeOut is 0). Without WaitForServer only a busy one is:
  // no server, no wait. Success tells the outcome.
  TPipeClient(const std::string& AName, uint32_t Tout, bool WaitForServer = true);
  bool Success = false;
};

// The worker of one accepted connection; frees itself (and Pipe) at the end.
class TPipeServerThread : public TSafeThread {
public:
  TPipeServerThread(TPipeServer* FPipe, bool CreateSuspended);
  ~TPipeServerThread() override;

protected:
  TPipeServer* Pipe;
};

// Called for each connected server end; setting PipeServerThread hands the
// end over to that thread, leaving it nil drops the client.
using TPipeServerWaitProc = std::function<void(TPipeServerThread*& PipeServerThread, TPipeServer* PipeServer)>;

// Accepts clients one after another and hands each to the callback.
class TPipeServerWaitThread : public TSafeThread {
public:
  TPipeServerWaitThread(const std::string& AName, TPipeServerWaitProc Proc, uint32_t Tout_);
  ~TPipeServerWaitThread() override;
  // Ends the wait: the pending Connect fails and the thread leaves its loop.
  void Disconnect();
  // False when the name could not be bound (the thread then ends at once).
  bool Listening() const { return FListenFd >= 0; }

protected:
  void Execute() override;

private:
  std::string PipeName;
  TPipeServerWaitProc FProc;
  uint32_t Tout;
  int FListenFd = -1;
};

}  // namespace gs
