#include "Components/Lib/NodePool.h"

#include <pthread.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Arena blocks of these payload sizes (powers of two) a thread keeps for
// its next parses, at most kArenaKeptSmall of each: a small document's
// arena would otherwise be one malloc and free of a few kilobytes per
// parse, each a request past malloc's small sizes, which makes it merge
// its freed small chunks (and give memory back to the system and take it
// again) every time.
constexpr size_t kArenaSmallMin = 1024;
constexpr size_t kArenaSmallMax = 32 * 1024;
constexpr size_t kArenaSmallClasses = 6;  // 1 KiB to 32 KiB
constexpr uint32_t kArenaKeptSmall = 2;
static_assert(kArenaSmallMin << (kArenaSmallClasses - 1) == kArenaSmallMax);

// A thread's lists. Its destructor (at thread exit) hands them to the
// shared lists and frees its kept arena blocks; a C++ thread_local
// destructor also keeps the library loaded while a thread that used the
// pool is alive.
struct TThreadCache {
  TList lists[kClasses] = {};
  uint32_t count[kClasses] = {};  // blocks freed here since the list was last handed on
  bool gone = false;              // destroyed: the shared lists serve this thread
  // Kept small arena blocks by class, chained through their first word.
  void* arenaBlocks[kArenaSmallClasses] = {};
  uint32_t arenaCount[kArenaSmallClasses] = {};
  ~TThreadCache();
};

thread_local TThreadCache tCache;

struct TShared {
  std::mutex lock;
  TList lists[kClasses];
  // Every chunk ever taken, chained through its first word, so that the
  // memory stays reachable (for leak checkers) while it is being reused.
  void* chunks;
  // Full-size arena blocks kept for the next parse, and how many.
  void* keptBlocks;
  size_t keptCount;
};

TShared gShared;  // constant-initialised; std::mutex is trivially destroyed
std::once_flag gForkOnce;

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

TThreadCache::~TThreadCache() {
  {
    std::lock_guard<std::mutex> guard(gShared.lock);
    for (size_t c = 0; c < kClasses; ++c) GiveLocked(lists[c], c);
    gone = true;
  }
  for (void*& kept : arenaBlocks) {
    while (void* block = kept) {
      kept = *static_cast<void**>(block);  // the link word stays readable
      std::free(block);
    }
  }
}

// A fork while another thread holds the lock would leave the child's copy
// locked for good; holding it across the fork leaves it consistent.
void ProtectForks() {
  pthread_atfork([] { gShared.lock.lock(); }, [] { gShared.lock.unlock(); }, [] { gShared.lock.unlock(); });
}

// Fills an empty list: the whole shared list, else a new chunk.
void Refill(TList& local, size_t c) {
  std::call_once(gForkOnce, ProtectForks);
  const size_t size = (c + 1) * kGranule;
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

TBlock* Pop(TList& list) {
  TBlock* b = list.head;
  list.head = b->next;
  // The next block is handed out soon and is usually not in the cache any
  // more (a tree is freed long after it was built); fetching it now keeps the
  // walk down the list from stalling on every block.
  if (list.head) __builtin_prefetch(list.head, 1);
  return b;
}

void Push(TList& list, TBlock* b) {
  b->next = list.head;
  if (!list.head) list.tail = b;
  list.head = b;
}

}  // namespace

void* TNodePool::Allocate(size_t size) {
  if (size == 0) size = 1;
  if (size > MaxBlockSize) return ::operator new(size);
  const size_t c = (size - 1) / kGranule;
  TThreadCache& cache = tCache;
  TBlock* b;
  if (!cache.gone) {
    TList& local = cache.lists[c];
    if (!local.head) Refill(local, c);
    b = Pop(local);
    if (cache.count[c]) --cache.count[c];
  } else {
    // Late in a thread's exit: take one block, give back the rest.
    TList list{};
    Refill(list, c);
    b = Pop(list);
    std::lock_guard<std::mutex> guard(gShared.lock);
    GiveLocked(list, c);
  }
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
  auto* b = static_cast<TBlock*>(p);
  Poison(b, (c + 1) * kGranule);
  TThreadCache& cache = tCache;
  if (cache.gone) {
    std::lock_guard<std::mutex> guard(gShared.lock);
    Push(gShared.lists[c], b);
    return;
  }
  TList& local = cache.lists[c];
  Push(local, b);
  if (++cache.count[c] < kLocalLimit) return;
  cache.count[c] = 0;
  std::lock_guard<std::mutex> guard(gShared.lock);
  GiveLocked(local, c);
}

// ---- arena -----------------------------------------------------------------

namespace {
constexpr size_t kArenaMinBlock = 1024;
constexpr size_t kArenaMaxBlock = 1024 * 1024;
// Full-size blocks kept for later arenas, at most this many (64 MiB): a
// large document's blocks would otherwise be mapped afresh for every parse
// and paid for in page faults, whatever malloc's settings.
constexpr size_t kArenaKeptBlocks = 64;
}  // namespace

struct alignas(std::max_align_t) TNodeArena::TBlockHeader {
  TBlockHeader* previous;
  size_t payload;
};

namespace {

// A kept full-size block (size bytes), or null.
void* TakeKeptBlock(size_t size) {
  std::call_once(gForkOnce, ProtectForks);
  std::lock_guard<std::mutex> guard(gShared.lock);
  void* block = gShared.keptBlocks;
  if (block) {
    Unpoison(block, size);
    gShared.keptBlocks = *static_cast<void**>(block);
    --gShared.keptCount;
  }
  return block;
}

// Keeps a full-size block (size bytes) for a later arena; false when
// enough are kept already.
bool KeepBlock(void* block, size_t size) {
  std::call_once(gForkOnce, ProtectForks);
  std::lock_guard<std::mutex> guard(gShared.lock);
  if (gShared.keptCount >= kArenaKeptBlocks) return false;
  *static_cast<void**>(block) = gShared.keptBlocks;
  gShared.keptBlocks = block;
  ++gShared.keptCount;
  Poison(block, size);
  return true;
}

// The class of a small block's payload; kArenaSmallClasses when the payload
// is not one of the kept sizes.
size_t SmallClass(size_t payload) {
  if (payload < kArenaSmallMin || payload > kArenaSmallMax || (payload & (payload - 1)) != 0)
    return kArenaSmallClasses;
  return static_cast<size_t>(std::countr_zero(payload / kArenaSmallMin));
}

// A kept small block (size bytes, payload of them after its header), or null.
void* TakeSmallBlock(size_t payload, size_t size) {
  const size_t c = SmallClass(payload);
  TThreadCache& cache = tCache;
  if (c == kArenaSmallClasses || cache.gone) return nullptr;
  void* block = cache.arenaBlocks[c];
  if (!block) return nullptr;
  Unpoison(block, size);
  cache.arenaBlocks[c] = *static_cast<void**>(block);
  --cache.arenaCount[c];
  return block;
}

}  // namespace

// Keeps a small block (payload bytes after its header) for the thread's
// next arena; false when it is not of a kept size or enough are kept.
bool TNodeArena::KeepSmallBlock(void* block, size_t payload) {
  const size_t c = SmallClass(payload);
  TThreadCache& cache = tCache;
  if (c == kArenaSmallClasses || cache.gone || cache.arenaCount[c] >= kArenaKeptSmall) return false;
  *static_cast<void**>(block) = cache.arenaBlocks[c];
  cache.arenaBlocks[c] = block;
  ++cache.arenaCount[c];
  Poison(block, sizeof(TBlockHeader) + payload);
  return true;
}

TNodeArena::TNodeArena(size_t FirstBlock)
    : FBlockSize(FirstBlock < kArenaMinBlock ? kArenaMinBlock : FirstBlock > kArenaMaxBlock ? kArenaMaxBlock : FirstBlock) {}

TNodeArena::~TNodeArena() {
  while (FBlocks) {
    TBlockHeader* previous = FBlocks->previous;
    const size_t size = sizeof(TBlockHeader) + FBlocks->payload;
    const bool kept = FBlocks->payload == kArenaMaxBlock ? KeepBlock(FBlocks, size)
                                                         : KeepSmallBlock(FBlocks, FBlocks->payload);
    if (!kept) std::free(FBlocks);
    FBlocks = previous;
  }
}

void* TNodeArena::AllocateSlow(size_t size, size_t align) {
  if (void* own = NewBlock(size, align)) return own;
  return Allocate(size, align);
}

void* TNodeArena::AllocateFromEndSlow(size_t size, size_t align) {
  if (void* own = NewBlock(size, align)) return own;
  return AllocateFromEnd(size, align);
}

void* TNodeArena::NewBlock(size_t size, size_t align) {
  const size_t need = size + align;  // room to align inside the payload
  if (FBlocks && need > FBlockSize / 4) {
    // A large request gets a block of its own, chained behind the current
    // one, so that the rest of the current block is still used.
    auto* block = static_cast<TBlockHeader*>(std::malloc(sizeof(TBlockHeader) + need));
    if (!block) throw std::bad_alloc();
    block->payload = need;
    block->previous = FBlocks->previous;
    FBlocks->previous = block;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block + 1) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    return reinterpret_cast<void*>(at);
  }
  size_t payload = need > FBlockSize ? need : FBlockSize;
  // Small blocks come in the sizes kept for reuse.
  if (payload <= kArenaSmallMax) payload = std::bit_ceil(payload);
  void* memory = payload == kArenaMaxBlock ? TakeKeptBlock(sizeof(TBlockHeader) + payload) : TakeSmallBlock(payload, sizeof(TBlockHeader) + payload);
  if (!memory) memory = std::malloc(sizeof(TBlockHeader) + payload);
  if (!memory) throw std::bad_alloc();
  auto* block = static_cast<TBlockHeader*>(memory);
  block->payload = payload;
  block->previous = FBlocks;
  FBlocks = block;
  FNext = reinterpret_cast<char*>(block + 1);
  FEnd = FNext + payload;
  if (FBlockSize < kArenaMaxBlock) FBlockSize = FBlockSize * 2 > kArenaMaxBlock ? kArenaMaxBlock : FBlockSize * 2;
  return nullptr;
}


}  // namespace gs
