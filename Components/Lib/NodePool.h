// Unit NodePool: memory for the many small objects of the XML and JSON
// trees.
//
// A parsed document is millions of small objects allocated together and
// freed together; through malloc, freeing them and allocating the next tree
// spent most of the parse consolidating chunks. TNodePool keeps blocks of a
// few fixed sizes: freed blocks stay in per-size free lists for the next
// tree. Each thread keeps its own lists (no lock on the common path);
// surplus blocks, and a finished thread's blocks, go to shared lists. Memory
// taken for blocks is kept for reuse, not given back to the system.
// TNodeArena serves one parse: its objects go away together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gs {

class TNodePool {
public:
  // Larger requests go straight to operator new.
  static constexpr size_t MaxBlockSize = 256;

  static void* Allocate(size_t size);
  static void Free(void* p, size_t size) noexcept;
};

// Standard allocator over the pool, for the small arrays inside nodes.
template <class T>
struct TPoolAllocator {
  using value_type = T;
  TPoolAllocator() noexcept = default;
  template <class U>
  TPoolAllocator(const TPoolAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(TNodePool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { TNodePool::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TPoolAllocator<U>&) const noexcept {
    return true;
  }
};

// Memory for the nodes of one parse, taken in order from large blocks and
// given back all at once when the arena is destroyed. Objects placed here
// are destroyed by their owners but never freed one by one; building a tree
// this way touches memory in order and tearing it down frees nothing per node.
class TNodeArena {
public:
  // FirstBlock: the size of the first block (a guess from the input size).
  explicit TNodeArena(size_t FirstBlock);
  TNodeArena(const TNodeArena&) = delete;
  TNodeArena& operator=(const TNodeArena&) = delete;
  ~TNodeArena();

  void* Allocate(size_t size, size_t align = alignof(std::max_align_t)) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(FNext) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    if (at + size <= reinterpret_cast<uintptr_t>(FEnd) && at >= reinterpret_cast<uintptr_t>(FNext)) {
      FNext = reinterpret_cast<char*>(at + size);
      return reinterpret_cast<void*>(at);
    }
    return AllocateSlow(size, align);
  }
  // A copy of Text inside the arena (not terminated).
  const char* CopyText(std::string_view Text) {
    if (Text.empty()) return nullptr;
    char* p = static_cast<char*>(Allocate(Text.size(), 1));
    std::memcpy(p, Text.data(), Text.size());
    return p;
  }
  bool Used() const { return FBlocks != nullptr; }

  // Arenas kept by one owner are chained through this.
  TNodeArena* Next = nullptr;

private:
  void* AllocateSlow(size_t size, size_t align);

  struct TBlockHeader;
  TBlockHeader* FBlocks = nullptr;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  size_t FBlockSize;
};

}  // namespace gs
