// What travels between the service processes: transferable entities, their
// encoding (class id byte, version 1 as 4 LE bytes, payload), the message
// "<request id>_<entity>" and the thread-safe queues between the connection
// threads and the callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/SystemSyncObjects.h"

namespace gs {

enum TClassId : uint8_t {
  cidUpdateWriteChacheRequest = 0,
  cidBooleanResponse = 1,
  cidNumericResponse = 2,
  cidFlushWriteChacheRequest = 3,
};

class TTransferableEntity {
public:
  virtual ~TTransferableEntity() = default;
  virtual std::string Serialize() const = 0;
  // False when the payload is not acceptable.
  virtual bool UnSerialize(const std::string& Data) = 0;
  virtual TClassId GetClassID() const = 0;
  virtual std::string LogExport() const = 0;
};

class TResponse : public TTransferableEntity {};

class TRequest : public TTransferableEntity {
public:
  // Runs in the receiving process; never returns null.
  virtual std::unique_ptr<TResponse> ProcessRequest() = 0;
};

class TBooleanResponse : public TResponse {
public:
  explicit TBooleanResponse(bool Val_ = false) : Val(Val_) {}
  static std::unique_ptr<TTransferableEntity> GetInstance() { return std::make_unique<TBooleanResponse>(false); }
  std::string Serialize() const override { return Val ? "1" : "0"; }
  bool UnSerialize(const std::string& Data) override;
  TClassId GetClassID() const override { return cidBooleanResponse; }
  std::string LogExport() const override { return Serialize(); }
  bool Val;
};

class TNumericResponse : public TResponse {
public:
  explicit TNumericResponse(int64_t Val_ = 0) : Val(Val_) {}
  static std::unique_ptr<TTransferableEntity> GetInstance() { return std::make_unique<TNumericResponse>(0); }
  std::string Serialize() const override;
  bool UnSerialize(const std::string& Data) override;
  TClassId GetClassID() const override { return cidNumericResponse; }
  std::string LogExport() const override { return std::to_string(Val); }
  int64_t Val;
};

// What the directory cache offers to requests from other processes; the
// cache registers itself once it exists (the setter gives the one registered
// before). Without it the requests answer False.
class IDirCacheWriteCache {
public:
  virtual ~IDirCacheWriteCache() = default;
  virtual bool UpdateWriteCache(int64_t Size, int64_t Count, int32_t RootId, const std::string& Key, bool Own) = 0;
  virtual bool FlushWriteCache() = 0;
};
IDirCacheWriteCache* SetDirCacheWriteCache(IDirCacheWriteCache* cache);

class TDirCacheUpdateWriteCacheServerRequest : public TRequest {
public:
  TDirCacheUpdateWriteCacheServerRequest() = default;
  TDirCacheUpdateWriteCacheServerRequest(int64_t Size, int64_t Count, int32_t RootId, std::string Key, bool Own);
  static std::unique_ptr<TTransferableEntity> GetInstance() {
    return std::make_unique<TDirCacheUpdateWriteCacheServerRequest>();
  }
  std::string Serialize() const override;
  bool UnSerialize(const std::string& Data) override;
  TClassId GetClassID() const override { return cidUpdateWriteChacheRequest; }
  std::string LogExport() const override;
  std::unique_ptr<TResponse> ProcessRequest() override;

  int64_t Size = 0;
  int64_t Count = 0;
  int32_t RootId = 0;
  bool Own = false;
  std::string Key;
};

class TDirCacheFlushWriteCacheServerRequest : public TRequest {
public:
  static std::unique_ptr<TTransferableEntity> GetInstance() {
    return std::make_unique<TDirCacheFlushWriteCacheServerRequest>();
  }
  std::string Serialize() const override { return std::string(); }
  bool UnSerialize(const std::string& Data) override { return Data.empty(); }
  TClassId GetClassID() const override { return cidFlushWriteChacheRequest; }
  std::string LogExport() const override;
  std::unique_ptr<TResponse> ProcessRequest() override;
};

namespace TClassSerializer {
std::string Serialize(const TTransferableEntity& TransferableEntity);
// Null for anything malformed.
std::unique_ptr<TTransferableEntity> UnSerialize(const std::string& EntiryData);
}  // namespace TClassSerializer

// "<RequestId>_<entity encoding>".
std::string BuildMessage(const std::string& RequestId, const TTransferableEntity& Entity);
// Splits at the first "_"; False when there is none or the identifier is not
// decimal (a leading "-" allowed).
bool SplitMessage(const std::string& Message, std::string& RequestId, std::string& EntityData);
// A request identifier unique in this process: one atomic counter, so two
// threads can never make the same text.
std::string NewRequestId();

struct TTransferableEntityQueuElement {
  std::string ClientId;
  std::string RequestId;
  std::unique_ptr<TTransferableEntity> TransferableEntity;
  void Clear() { TransferableEntity.reset(); }
};

// First in, first out; Event is set while the queue may hold elements.
class TTransferableEntityQueue {
public:
  void InitWork(const std::string& ClientId, const std::string& RequestID,
                std::unique_ptr<TTransferableEntity> TransferableEntity);
  // Null when empty (and then Event is reset).
  std::unique_ptr<TTransferableEntityQueuElement> Pop();
  // Without the lock: every request of every connection asks the server's
  // queue, which is seldom written.
  bool Empty() const { return FSize.load() == 0; }
  TSyncEvent Event;

private:
  std::mutex CS;
  std::deque<std::unique_ptr<TTransferableEntityQueuElement>> Queue;
  std::atomic<size_t> FSize{0};  // Queue.size(), written under CS
};

struct TResponseQueuElement {
  std::unique_ptr<TResponse> Response;
  TSyncEvent Event;
  bool Completed = false;
  bool Waiting = false;
  void Reset() {
    Response.reset();
    Completed = false;
    Waiting = false;
    Event.ResetEvent();
  }
};

// How a turn at reading the responses' connection went.
enum class TReadTurn { Progress, Idle, Broken };
// Reads what arrives within WaitMs (-1: no limit) and hands each response to
// FinishWork. Must not throw.
using TResponseReader = std::function<TReadTurn(int WaitMs)>;

// Client side: matches responses to waiting callers.
//
// With a reader, waiters take turns at reading the connection themselves
// (leader/follower): the one holding the turn reads and hands responses for
// other identifiers to their waiters; the rest sleep until their response
// comes or the turn passes to them. A caller that reads its own response
// saves the wake-up of a separate receiving thread on every round trip.
class TResponseQueue {
public:
  static constexpr size_t kSpareElements = 200;
  TResponseQueue();
  bool InitWork(const std::string& RequestId);
  // Takes the response; frees it when nobody registered the identifier.
  bool FinishWork(const std::string& RequestId, std::unique_ptr<TResponse> Response);
  // TimeOut 0 waits without limit.
  bool WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response, uint32_t TimeOut);
  // Settled (when given) tells whether this wait took the identifier off the
  // queue, answered or timed out, rather than finding it unknown or already
  // waited for.
  bool WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response, uint32_t TimeOut,
                       const TResponseReader& Reader, bool* Settled = nullptr);
  // The turn for a thread that does not wait (draining, reconnecting): only
  // while nobody holds it and, unless EvenWithWaiters, nobody waits.
  bool TryTakeTurn(bool EvenWithWaiters);
  // Gives the turn back; ReaderUp tells whether the connection can be read.
  void EndTurn(bool ReaderUp);
  bool ReaderUp();
  size_t SpareCount();
  // Someone waits for RequestId now.
  bool HasWaiter(const std::string& RequestId);

private:
  void Recycle(const std::string& RequestId);  // under CS
  void PassTurn();  // under CS: wakes a waiter to read when nobody does
  std::mutex CS;
  bool FReading = false;   // someone holds the turn
  bool FReaderUp = false;  // the connection stands (a reader found none yet)
  std::vector<TResponseQueuElement*> FReaders;  // waiters that can take the turn, oldest first
  std::map<std::string, std::unique_ptr<TResponseQueuElement>> Hash;
  std::vector<std::unique_ptr<TResponseQueuElement>> ItemCache;
};

// Server side: one outgoing queue per client identifier.
class TMultiResponseQueue {
public:
  // Created on first use; lives as long as this object.
  TTransferableEntityQueue* GetQueue(const std::string& SenderId);
  void FinishWork(const std::string& SenderId, const std::string& RequestId, std::unique_ptr<TResponse> Response);
  // Wakes every thread waiting on a client queue.
  void Finalize();

private:
  std::mutex CS;
  std::map<std::string, std::unique_ptr<TTransferableEntityQueue>> Queues;
};

}  // namespace gs
