/*
 * Turns requests and responses into bytes and back, and moves them between threads through locked
 * queues. TClassSerializer puts a class id and version before an entity and BuildMessage a request
 * id; the receiver undoes this with SplitMessage and UnSerialize, and ProcessRequest then calls
 * the registered directory cache. On the client side an id goes through InitWork, FinishWork and
 * WaitForResponse, whose waiters hand the reading turn to one another under CS. InitWork has to
 * come before the answer can arrive, because FinishWork drops a response whose id is not
 * registered.
 */
#include "net/FastServiceCommunication.h"
#include "Components/Lib/SeamRegistry.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>

namespace gs {

namespace {

constexpr int32_t kEntityVersion = 1;
constexpr size_t kEntityHeader = 5;
constexpr size_t kUpdatePayloadFixed = 25;  // length, size, count, root id, own
constexpr const char* kUpdateLogName = "UpdateWiteCache";
constexpr const char* kFlushLogText = "FlushWriteCache";

std::atomic<IDirCacheWriteCache*> GDirCache{nullptr};
std::atomic<uint64_t> GRequestCounter{0};

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the higher
// bytes. Bounds are not checked here: the caller makes sure that at + bytes lies within the text.
uint64_t GetLE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

using TFactory = std::unique_ptr<TTransferableEntity> (*)();
// The index is the class id read from the message, so the order must follow TClassId: id 3 has to
// yield the flush request. A new class goes at the end with the next id.
constexpr TFactory kClassTable[] = {
    &TDirCacheUpdateWriteCacheServerRequest::GetInstance,
    &TBooleanResponse::GetInstance,
    &TNumericResponse::GetInstance,
    &TDirCacheFlushWriteCacheServerRequest::GetInstance,
};

}  // namespace

IDirCacheWriteCache* SetDirCacheWriteCache(IDirCacheWriteCache* cache) {
  return ServeSeam(GDirCache, cache, "SetDirCacheWriteCache");
}

bool TBooleanResponse::UnSerialize(const std::string& Data) {
  if (Data.size() != 1) return false;
  Val = Data[0] == '1';
  return true;
}

std::string TNumericResponse::Serialize() const {
  std::string out;
  // A negative value travels as its two's complement bits: -1 becomes eight 0xFF bytes, and
  // UnSerialize casts them back.
  PutLE(out, static_cast<uint64_t>(Val), 8);
  return out;
}

bool TNumericResponse::UnSerialize(const std::string& Data) {
  if (Data.size() != 8) return false;
  Val = static_cast<int64_t>(GetLE(Data, 0, 8));
  return true;
}

TDirCacheUpdateWriteCacheServerRequest::TDirCacheUpdateWriteCacheServerRequest(int64_t Size_, int64_t Count_,
                                                                               int32_t RootId_, std::string Key_,
                                                                               bool Own_)
    : Size(Size_), Count(Count_), RootId(RootId_), Own(Own_), Key(std::move(Key_)) {}

std::string TDirCacheUpdateWriteCacheServerRequest::Serialize() const {
  std::string out;
  // The length counts the whole payload, its own four bytes included: a key of 3 bytes gives 25 +
  // 3 = 28.
  PutLE(out, static_cast<uint32_t>(kUpdatePayloadFixed + Key.size()), 4);
  PutLE(out, static_cast<uint64_t>(Size), 8);
  PutLE(out, static_cast<uint64_t>(Count), 8);
  PutLE(out, static_cast<uint32_t>(RootId), 4);
  out.push_back(Own ? '\x01' : '\x00');
  return out + Key;
}

bool TDirCacheUpdateWriteCacheServerRequest::UnSerialize(const std::string& Data) {
  // A truncated or padded payload is refused here, before a field is changed. Exactly 25 bytes is
  // valid and gives an empty key.
  if (Data.size() < kUpdatePayloadFixed || GetLE(Data, 0, 4) != Data.size()) return false;
  Size = static_cast<int64_t>(GetLE(Data, 4, 8));
  Count = static_cast<int64_t>(GetLE(Data, 12, 8));
  RootId = static_cast<int32_t>(GetLE(Data, 20, 4));
  Own = Data[24] != 0;
  Key = Data.substr(kUpdatePayloadFixed);
  return true;
}

std::string TDirCacheUpdateWriteCacheServerRequest::LogExport() const {
  return std::string(kUpdateLogName) + "(" + std::to_string(Size) + "," + std::to_string(Count) + "," +
         std::to_string(RootId) + "," + Key + "," + (Own ? "1" : "0") + ")";
}

std::unique_ptr<TResponse> TDirCacheUpdateWriteCacheServerRequest::ProcessRequest() {
  // Loaded once, so that the null test and the call use the same pointer.
  IDirCacheWriteCache* cache = GDirCache.load();
  return std::make_unique<TBooleanResponse>(cache && cache->UpdateWriteCache(Size, Count, RootId, Key, Own));
}

std::string TDirCacheFlushWriteCacheServerRequest::LogExport() const { return kFlushLogText; }

std::unique_ptr<TResponse> TDirCacheFlushWriteCacheServerRequest::ProcessRequest() {
  IDirCacheWriteCache* cache = GDirCache.load();
  return std::make_unique<TBooleanResponse>(cache && cache->FlushWriteCache());
}

// ---- encoding -----------------------------------------------------------------------

std::string TClassSerializer::Serialize(const TTransferableEntity& TransferableEntity) {
  std::string out(1, static_cast<char>(TransferableEntity.GetClassID()));
  PutLE(out, static_cast<uint32_t>(kEntityVersion), 4);
  return out + TransferableEntity.Serialize();
}

std::unique_ptr<TTransferableEntity> TClassSerializer::UnSerialize(const std::string& EntiryData) {
  // The size comes first because the id and version bytes are read by position. The id is likewise
  // tested against the table before it serves as an index.
  if (EntiryData.size() < kEntityHeader) return nullptr;
  const auto id = static_cast<unsigned char>(EntiryData[0]);
  if (static_cast<int32_t>(GetLE(EntiryData, 1, 4)) != kEntityVersion) return nullptr;
  if (id >= std::size(kClassTable)) return nullptr;
  auto entity = kClassTable[id]();
  if (!entity->UnSerialize(EntiryData.substr(kEntityHeader))) return nullptr;
  return entity;
}

std::string BuildMessage(const std::string& RequestId, const TTransferableEntity& Entity) {
  return RequestId + "_" + TClassSerializer::Serialize(Entity);
}

bool SplitMessage(const std::string& Message, std::string& RequestId, std::string& EntityData) {
  // The first separator counts, since the binary entity may hold more "_" bytes. "-12_x" gives the
  // id "-12" and the data "x"; "_x" and "-_x" fail because no digit stands before the separator.
  const size_t sep = Message.find('_');
  if (sep == std::string::npos) return false;
  const size_t digitsFrom = Message[0] == '-' ? 1 : 0;
  if (sep <= digitsFrom) return false;
  for (size_t i = digitsFrom; i < sep; ++i) {
    if (Message[i] < '0' || Message[i] > '9') return false;
  }
  RequestId = Message.substr(0, sep);
  EntityData = Message.substr(sep + 1);
  return true;
}

std::string NewRequestId() { return std::to_string(GRequestCounter.fetch_add(1) + 1); }

// ---- queues -------------------------------------------------------------------------

void TTransferableEntityQueue::InitWork(const std::string& ClientId, const std::string& RequestID,
                                        std::unique_ptr<TTransferableEntity> TransferableEntity) {
  auto element = std::make_unique<TTransferableEntityQueuElement>();
  element->ClientId = ClientId;
  element->RequestId = RequestID;
  element->TransferableEntity = std::move(TransferableEntity);
  std::lock_guard<std::mutex> lock(CS);
  Queue.push_back(std::move(element));
  FSize.store(Queue.size());
  // Only the step from empty to one element sets the event. That is enough because Pop resets it
  // solely when it finds the queue empty, under the same lock.
  if (Queue.size() == 1) Event.SetEvent();
}

std::unique_ptr<TTransferableEntityQueuElement> TTransferableEntityQueue::Pop() {
  std::lock_guard<std::mutex> lock(CS);
  if (Queue.empty()) {
    // Taking the last element leaves the event set; the reset comes with the next call, which
    // finds nothing. A consumer therefore pops until null before it waits again.
    Event.ResetEvent();
    return nullptr;
  }
  auto element = std::move(Queue.front());
  Queue.pop_front();
  FSize.store(Queue.size());
  return element;
}

TResponseQueue::TResponseQueue() {
  for (size_t i = 0; i < kSpareElements; ++i) ItemCache.push_back(std::make_unique<TResponseQueuElement>());
}

bool TResponseQueue::InitWork(const std::string& RequestId) {
  std::unique_ptr<TResponseQueuElement> element;
  {
    std::lock_guard<std::mutex> lock(CS);
    if (!ItemCache.empty()) {
      element = std::move(ItemCache.back());
      ItemCache.pop_back();
    }
  }
  if (!element) element = std::make_unique<TResponseQueuElement>();
  element->Reset();
  std::lock_guard<std::mutex> lock(CS);
  // A duplicate id returns false and leaves the first registration as it was; the new element is
  // freed.
  return Hash.emplace(RequestId, std::move(element)).second;
}

bool TResponseQueue::FinishWork(const std::string& RequestId, std::unique_ptr<TResponse> Response) {
  std::lock_guard<std::mutex> lock(CS);
  const auto it = Hash.find(RequestId);
  if (it == Hash.end()) return false;  // Response is freed on return
  // The response is kept even when nobody waits yet, so a later WaitForResponse returns at once.
  // Completed is written and tested under CS, so a waiter does not depend on the event alone.
  it->second->Response = std::move(Response);
  it->second->Completed = true;
  it->second->Event.SetEvent();
  return true;
}

bool TResponseQueue::WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response,
                                     uint32_t TimeOut) {
  return WaitForResponse(RequestId, Response, TimeOut, TResponseReader());
}

bool TResponseQueue::WaitForResponse(const std::string& RequestId, std::unique_ptr<TResponse>& Response,
                                     uint32_t TimeOut, const TResponseReader& Reader, bool* Settled) {
  // The deadline is fixed once, so being woken for the turn does not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut);
  if (Settled) *Settled = false;
  std::unique_lock<std::mutex> lock(CS);
  const auto it = Hash.find(RequestId);
  if (it == Hash.end() || it->second->Waiting) return false;
  // The element stays in Hash while we wait: only this waiter recycles it.
  TResponseQueuElement* element = it->second.get();
  element->Waiting = true;
  if (Reader) FReaders.push_back(element);
  while (!element->Completed) {
    int waitMs = -1;
    if (TimeOut != 0) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of ending early with 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (Reader && FReaderUp && !FReading) {
      // The flag holds the turn while CS is free. CS must be released because the reader hands
      // responses to FinishWork, which locks the same mutex. Afterwards the loop tests Completed
      // again, as the response read may belong to another id.
      FReading = true;
      lock.unlock();
      const TReadTurn turn = Reader(waitMs);
      lock.lock();
      FReading = false;
      if (turn == TReadTurn::Broken) FReaderUp = false;
      continue;
    }
    lock.unlock();
    if (waitMs < 0) element->Event.Wait();
    else element->Event.WaitFor(static_cast<uint32_t>(waitMs));
    lock.lock();
    // Woken for the turn (or by the clock): sleep again next time round.
    if (!element->Completed) element->Event.ResetEvent();
  }
  // FReaders holds plain pointers, so the element leaves it before Recycle can free it or keep it
  // for another request. PassTurn follows, to wake a remaining waiter if this one was the reader.
  if (Reader) FReaders.erase(std::find(FReaders.begin(), FReaders.end(), element));
  PassTurn();
  const bool ok = element->Completed;
  // After a timeout Response is untouched and the id is gone, so a late answer is dropped by
  // FinishWork.
  if (ok) Response = std::move(element->Response);
  Recycle(RequestId);
  if (Settled) *Settled = true;
  return ok;
}

void TResponseQueue::PassTurn() {
  if (FReading || !FReaderUp) return;
  for (TResponseQueuElement* waiter : FReaders) {
    // A completed waiter is skipped: it is on its way out and will pass the turn on itself.
    if (!waiter->Completed) {
      waiter->Event.SetEvent();
      return;
    }
  }
}

bool TResponseQueue::TryTakeTurn(bool EvenWithWaiters) {
  std::lock_guard<std::mutex> lock(CS);
  // On true the caller owns the turn and has to give it back with EndTurn; until then no waiter
  // reads.
  if (FReading || (!EvenWithWaiters && !FReaders.empty())) return false;
  FReading = true;
  return true;
}

void TResponseQueue::EndTurn(bool ReaderUp) {
  std::lock_guard<std::mutex> lock(CS);
  FReading = false;
  FReaderUp = ReaderUp;
  PassTurn();
}

bool TResponseQueue::ReaderUp() {
  std::lock_guard<std::mutex> lock(CS);
  return FReaderUp;
}

void TResponseQueue::Recycle(const std::string& RequestId) {
  const auto it = Hash.find(RequestId);
  if (it == Hash.end()) return;
  std::unique_ptr<TResponseQueuElement> element = std::move(it->second);
  Hash.erase(it);
  element->Reset();
  if (ItemCache.size() < kSpareElements) ItemCache.push_back(std::move(element));
}

bool TResponseQueue::HasWaiter(const std::string& RequestId) {
  std::lock_guard<std::mutex> lock(CS);
  const auto it = Hash.find(RequestId);
  return it != Hash.end() && it->second->Waiting;
}

size_t TResponseQueue::SpareCount() {
  std::lock_guard<std::mutex> lock(CS);
  return ItemCache.size();
}

TTransferableEntityQueue* TMultiResponseQueue::GetQueue(const std::string& SenderId) {
  std::lock_guard<std::mutex> lock(CS);
  // The map holds the queue through a unique_ptr and nothing erases entries, so the pointer stays
  // valid after CS is released and while other clients are added.
  auto& queue = Queues[SenderId];
  if (!queue) queue = std::make_unique<TTransferableEntityQueue>();
  return queue.get();
}

void TMultiResponseQueue::FinishWork(const std::string& SenderId, const std::string& RequestId,
                                     std::unique_ptr<TResponse> Response) {
  GetQueue(SenderId)->InitWork(SenderId, RequestId, std::move(Response));
}

void TMultiResponseQueue::Finalize() {
  std::lock_guard<std::mutex> lock(CS);
  // The event is set even for an empty queue, so a woken thread may get null from Pop.
  for (auto& [id, queue] : Queues) queue->Event.SetEvent();
}

}  // namespace gs
