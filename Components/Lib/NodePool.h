// Unit NodePool: blocks of a few fixed sizes for the many small node objects
// of the XML and JSON trees.
//
// A parsed document is millions of small objects allocated together and
// freed together; through malloc, freeing them and allocating the next tree
// spent most of the parse consolidating chunks. Here freed blocks stay in
// per-size free lists for the next tree. Each thread keeps its own lists (no
// lock on the common path); surplus blocks, and a finished thread's blocks,
// go to shared lists. Memory taken for blocks is kept for reuse, not given
// back to the system.
#pragma once

#include <cstddef>

namespace gs {

class TNodePool {
public:
  // Larger requests go straight to operator new.
  static constexpr size_t MaxBlockSize = 256;

  static void* Allocate(size_t size);
  static void Free(void* p, size_t size) noexcept;
};

}  // namespace gs
