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
// TNodeArena serves one parse: its objects go away together. Its largest
// blocks, up to 64 MiB of them, are kept for later arenas, and each thread
// keeps a few small ones (up to 32 KiB) for its next short documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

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
  // Memory from the far end of the current block, for data of little or no
  // alignment (texts): packed there, it leaves no padding between the
  // aligned pieces taken from the front.
  void* AllocateFromEnd(size_t size, size_t align = 1) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(FEnd) - size) & ~static_cast<uintptr_t>(align - 1);
    if (FBlocks && size <= static_cast<size_t>(FEnd - FNext) && at >= reinterpret_cast<uintptr_t>(FNext)) {
      FEnd = reinterpret_cast<char*>(at);
      return FEnd;
    }
    return AllocateFromEndSlow(size, align);
  }
  // A copy of Text inside the arena (not terminated).
  const char* CopyText(std::string_view Text) {
    if (Text.empty()) return nullptr;
    char* p = static_cast<char*>(Allocate(Text.size(), 1));
    std::memcpy(p, Text.data(), Text.size());
    return p;
  }
  bool Used() const { return FBlocks != nullptr; }

private:
  void* AllocateSlow(size_t size, size_t align);
  void* AllocateFromEndSlow(size_t size, size_t align);
  // A block of its own for a large request (returned), else a new current
  // block (null returned).
  void* NewBlock(size_t size, size_t align);

  // Keeps a small block for the thread's next arena (false: free it).
  static bool KeepSmallBlock(void* block, size_t payload);

  struct TBlockHeader;
  TBlockHeader* FBlocks = nullptr;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  size_t FBlockSize;
};

// The dynamic arrays of a tree node: like a small vector (16 bytes), but a
// parse can hand it storage from its arena (borrowed: never freed by the
// array; it moves to storage of its own when it grows). Copies own their
// storage.
template <class T>
class TNodeArray {
public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  TNodeArray() = default;
  TNodeArray(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  TNodeArray(const TNodeArray& other) {
    reserve(other.size());
    for (const T& item : other) push_back(item);
  }
  TNodeArray(TNodeArray&& other) noexcept
      : FData(std::exchange(other.FData, nullptr)),
        FSize(std::exchange(other.FSize, 0)),
        FCap(std::exchange(other.FCap, 0)) {}
  TNodeArray& operator=(const TNodeArray& other) {
    if (this != &other) {
      TNodeArray copy(other);
      swap(copy);
    }
    return *this;
  }
  TNodeArray& operator=(TNodeArray&& other) noexcept {
    if (this != &other) {
      TNodeArray gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~TNodeArray() {
    clear();
    releaseStorage();
  }
  void swap(TNodeArray& other) noexcept {
    std::swap(FData, other.FData);
    std::swap(FSize, other.FSize);
    std::swap(FCap, other.FCap);
  }

  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  size_t capacity() const { return FCap & kCapMask; }
  // Whether the items lie in storage lent by borrow().
  bool borrowed() const { return FCap & kBorrowed; }
  T* data() { return FData; }
  const T* data() const { return FData; }
  T* begin() { return FData; }
  T* end() { return FData + FSize; }
  const T* begin() const { return FData; }
  const T* end() const { return FData + FSize; }
  T& operator[](size_t i) { return FData[i]; }
  const T& operator[](size_t i) const { return FData[i]; }
  T& front() { return FData[0]; }
  T& back() { return FData[FSize - 1]; }
  const T& front() const { return FData[0]; }
  const T& back() const { return FData[FSize - 1]; }

  void reserve(size_t n) {
    if (n > capacity()) regrow(n);
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (FSize == capacity()) {
      // The argument may live in this array: build it before moving house.
      T item(std::forward<A>(args)...);
      regrow(FSize < 4 ? 4 : size_t(FSize) * 2);
      new (FData + FSize) T(std::move(item));
    } else {
      new (FData + FSize) T(std::forward<A>(args)...);
    }
    return FData[FSize++];
  }
  void pop_back() { FData[--FSize].~T(); }
  // Shortens to n items.
  void truncate(size_t n) {
    while (FSize > n) pop_back();
  }
  void erase_at(size_t i) {
    for (size_t j = i; j + 1 < FSize; ++j) FData[j] = std::move(FData[j + 1]);
    pop_back();
  }
  void clear() { truncate(0); }
  // Lets go of borrowed storage without ending its items' lives (their
  // storage's owner does that); the array is left empty.
  void forget() noexcept {
    FData = nullptr;
    FSize = FCap = 0;
  }
  // Takes n items already built in storage that outlives this array.
  void borrow(T* items, size_t n) {
    if (n > kCapMask) throw std::length_error("node array too long");
    clear();
    releaseStorage();
    FData = items;
    FSize = FCap = static_cast<uint32_t>(n);
    FCap |= kBorrowed;
  }

private:
  static constexpr uint32_t kBorrowed = 0x80000000u;
  static constexpr uint32_t kCapMask = 0x7FFFFFFFu;

  void regrow(size_t n) {
    if (n > kCapMask) throw std::length_error("node array too long");
    T* p = static_cast<T*>(TNodePool::Allocate(n * sizeof(T)));
    for (size_t i = 0; i < FSize; ++i) {
      new (p + i) T(std::move(FData[i]));
      FData[i].~T();
    }
    releaseStorage();
    FData = p;
    FCap = static_cast<uint32_t>(n);
  }
  void releaseStorage() noexcept {
    if (FData && !(FCap & kBorrowed)) TNodePool::Free(FData, capacity() * sizeof(T));
    FData = nullptr;
    FCap = 0;
  }

  T* FData = nullptr;
  uint32_t FSize = 0;
  uint32_t FCap = 0;  // the top bit marks borrowed storage
};

}  // namespace gs
