#include "NodePool.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define GS_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GS_POOL_ASAN 1
#endif
#endif
#ifdef GS_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace gs {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = TNodePool::MaxBlockSize / kGranule;
constexpr size_t kChunkSize = 64 * 1024;
// Free blocks a thread keeps per size before it hands its list to the shared
// one, so that blocks freed by one thread and needed by another circulate.
constexpr uint32_t kLocalLimit = 4096;

struct TBlock {
  TBlock* next;
};

// A free list; lists are joined and taken whole, so no operation walks one.
struct TList {
  TBlock* head;
  TBlock* tail;  // valid while head is set
};

struct TThreadCache {
  TList lists[kClasses];
  uint32_t count[kClasses];  // blocks freed here since the list was last handed on
  bool registered;
};

thread_local TThreadCache tCache;  // zero-initialised, trivially destroyed

struct TShared {
  std::mutex lock;
  TList lists[kClasses];
  // Every chunk ever taken, chained through its first word, so that the
  // memory stays reachable (for leak checkers) while it is being reused.
  void* chunks;
};

TShared gShared;  // constant-initialised; std::mutex is trivially destroyed
pthread_key_t gThreadKey;
std::once_flag gKeyOnce;

// The link word of a free block stays readable; the rest is poisoned so that
// a use after free is still caught under AddressSanitizer.
void Poison(void* p, size_t size) {
#ifdef GS_POOL_ASAN
  if (size > sizeof(TBlock))
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(TBlock), size - sizeof(TBlock));
#else
  (void)p;
  (void)size;
#endif
}

void Unpoison(void* p, size_t size) {
#ifdef GS_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

// Puts list in front of the shared list of its size; the caller holds the lock.
void GiveLocked(TList& list, size_t c) {
  if (!list.head) return;
  TList& shared = gShared.lists[c];
  list.tail->next = shared.head;
  if (!shared.head) shared.tail = list.tail;
  shared.head = list.head;
  list.head = list.tail = nullptr;
}

// Moves all of a finished thread's blocks to the shared lists.
void FlushThread(void* arg) {
  auto* cache = static_cast<TThreadCache*>(arg);
  std::lock_guard<std::mutex> guard(gShared.lock);
  for (size_t c = 0; c < kClasses; ++c) {
    GiveLocked(cache->lists[c], c);
    cache->count[c] = 0;
  }
  cache->registered = false;
}

void Register(TThreadCache& cache) {
  std::call_once(gKeyOnce, [] { pthread_key_create(&gThreadKey, FlushThread); });
  pthread_setspecific(gThreadKey, &cache);
  cache.registered = true;
}

// Fills an empty thread list: the whole shared list, else a new chunk.
void Refill(TThreadCache& cache, size_t c) {
  const size_t size = (c + 1) * kGranule;
  TList& local = cache.lists[c];
  {
    std::lock_guard<std::mutex> guard(gShared.lock);
    TList& shared = gShared.lists[c];
    if (shared.head) {
      local = shared;
      shared.head = shared.tail = nullptr;
      return;
    }
  }
  char* chunk = static_cast<char*>(std::malloc(kChunkSize));
  if (!chunk) throw std::bad_alloc();
  {
    std::lock_guard<std::mutex> guard(gShared.lock);
    *reinterpret_cast<void**>(chunk) = gShared.chunks;
    gShared.chunks = chunk;
  }
  // The first granule holds the chunk link.
  TBlock* head = nullptr;
  TBlock* tail = nullptr;
  for (size_t off = kChunkSize - size; off >= kGranule; off -= size) {
    auto* b = reinterpret_cast<TBlock*>(chunk + off);
    b->next = head;
    head = b;
    if (!tail) tail = b;
    Poison(b, size);
    if (off < size + kGranule) break;
  }
  local.head = head;
  local.tail = tail;
}

}  // namespace

void* TNodePool::Allocate(size_t size) {
  if (size == 0) size = 1;
  if (size > MaxBlockSize) return ::operator new(size);
  const size_t c = (size - 1) / kGranule;
  TThreadCache& cache = tCache;
  if (!cache.registered) Register(cache);
  TList& local = cache.lists[c];
  if (!local.head) Refill(cache, c);
  TBlock* b = local.head;
  local.head = b->next;
  if (cache.count[c]) --cache.count[c];
  Unpoison(b, (c + 1) * kGranule);
  return b;
}

void TNodePool::Free(void* p, size_t size) noexcept {
  if (!p) return;
  if (size == 0) size = 1;
  if (size > MaxBlockSize) {
    ::operator delete(p);
    return;
  }
  const size_t c = (size - 1) / kGranule;
  TThreadCache& cache = tCache;
  if (!cache.registered) Register(cache);
  TList& local = cache.lists[c];
  auto* b = static_cast<TBlock*>(p);
  b->next = local.head;
  if (!local.head) local.tail = b;
  local.head = b;
  Poison(b, (c + 1) * kGranule);
  if (++cache.count[c] < kLocalLimit) return;
  cache.count[c] = 0;
  std::lock_guard<std::mutex> guard(gShared.lock);
  GiveLocked(local, c);
}

}  // namespace gs
