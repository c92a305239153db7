#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/NodePool.h"

namespace gs {
namespace {

struct TBlockRef {
  void* p;
  size_t size;
  uint8_t fill;
};

void FillBlock(const TBlockRef& b) { std::memset(b.p, b.fill, b.size); }

bool BlockIntact(const TBlockRef& b) {
  const auto* bytes = static_cast<const uint8_t*>(b.p);
  for (size_t i = 0; i < b.size; ++i)
    if (bytes[i] != b.fill) return false;
  return true;
}

// Sorted by address, no piece runs into the next.
void ExpectNoOverlap(std::vector<TBlockRef> pieces) {
  std::sort(pieces.begin(), pieces.end(), [](const TBlockRef& a, const TBlockRef& b) { return a.p < b.p; });
  uintptr_t lastEnd = 0;
  for (const TBlockRef& b : pieces) {
    EXPECT_GE(reinterpret_cast<uintptr_t>(b.p), lastEnd);
    lastEnd = reinterpret_cast<uintptr_t>(b.p) + b.size;
  }
}

// Blocks of every size class (and past the largest) never overlap, also when
// they are freed by another thread and reused after that thread has ended.
TEST(NodePool, BlocksStayDistinctAcrossThreadsAndReuse) {
  const size_t sizes[] = {1, 8, 16, 17, 48, 100, 128, 255, 256, 257, 1000};
  std::vector<TBlockRef> blocks;
  std::thread maker([&] {
    for (int round = 0; round < 3000; ++round)
      for (size_t s : sizes) blocks.push_back({TNodePool::Allocate(s), s, static_cast<uint8_t>(round)});
  });
  maker.join();
  for (const TBlockRef& b : blocks) FillBlock(b);
  std::set<void*> seen;
  for (const TBlockRef& b : blocks) EXPECT_TRUE(seen.insert(b.p).second);

  // Another thread frees every other block (more than a thread keeps to itself).
  std::vector<TBlockRef> kept;
  std::thread freer([&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 2 == 0) TNodePool::Free(blocks[i].p, blocks[i].size);
    }
  });
  freer.join();
  for (size_t i = 1; i < blocks.size(); i += 2) kept.push_back(blocks[i]);

  // New blocks here reuse the freed ones and must not touch the kept ones.
  std::vector<TBlockRef> fresh;
  for (int round = 0; round < 3000; ++round)
    for (size_t s : sizes) fresh.push_back({TNodePool::Allocate(s), s, static_cast<uint8_t>(0xA5)});
  for (const TBlockRef& b : fresh) FillBlock(b);
  for (const TBlockRef& b : kept) EXPECT_TRUE(BlockIntact(b));
  std::set<void*> live;
  for (const TBlockRef& b : kept) live.insert(b.p);
  for (const TBlockRef& b : fresh) EXPECT_TRUE(live.insert(b.p).second);
  for (const TBlockRef& b : kept) TNodePool::Free(b.p, b.size);
  for (const TBlockRef& b : fresh) TNodePool::Free(b.p, b.size);
}


// An arena hands out aligned, non-overlapping pieces from small and large
// requests alike, keeps copies of texts, and frees everything at once (the
// sanitizers of the ci build see a leak or an overrun).
TEST(NodeArena, PiecesAreAlignedDistinctAndKept) {
  TNodeArena arena(100);  // below the smallest block: raised to it
  EXPECT_FALSE(arena.Used());
  std::vector<TBlockRef> pieces;
  const size_t sizes[] = {1, 7, 24, 88, 300, 5000, 70000, 3};
  for (int round = 0; round < 50; ++round) {
    for (size_t s : sizes) {
      const size_t align = s % 2 ? 1 : alignof(std::max_align_t);
      void* p = arena.Allocate(s, align);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      pieces.push_back({p, s, static_cast<uint8_t>(round + s)});
      FillBlock(pieces.back());
    }
  }
  EXPECT_TRUE(arena.Used());
  for (const TBlockRef& b : pieces) EXPECT_TRUE(BlockIntact(b));
  std::set<uintptr_t> starts;
  for (const TBlockRef& b : pieces) starts.insert(reinterpret_cast<uintptr_t>(b.p));
  EXPECT_EQ(starts.size(), pieces.size());
  ExpectNoOverlap(pieces);

  for (const std::string& text : {std::string("ab"), std::string("abcde"), std::string("0123456789abcdef"),
                                  std::string(17, 'x'), std::string(100000, 'y')}) {
    const char* copy = arena.CopyText(text);
    EXPECT_EQ(std::string(copy, text.size()), text);
  }
  EXPECT_EQ(arena.CopyText(std::string_view()), nullptr);
}

// Pieces taken from both ends of the blocks, small and large, meet without
// overlapping; those from the far end lie side by side, with no padding
// beyond their own alignment.
TEST(NodeArena, BothEndsMeetWithoutOverlap) {
  TNodeArena arena(1024);  // small blocks: many of them are filled to the middle
  std::vector<TBlockRef> pieces;
  const struct {
    size_t size;
    size_t align;
    bool fromEnd;
  } requests[] = {{24, 8, false}, {5, 1, true},  {17, 2, true},    {16, 16, false}, {1, 1, true},
                  {300, 2, true}, {88, 8, false}, {70000, 2, true}, {3, 1, false},  {6, 2, true}};
  for (int round = 0; round < 100; ++round) {
    for (const auto& r : requests) {
      void* p = r.fromEnd ? arena.AllocateFromEnd(r.size, r.align) : arena.Allocate(r.size, r.align);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.align, 0u) << r.size;
      pieces.push_back({p, r.size, static_cast<uint8_t>(round * 7 + r.size)});
      FillBlock(pieces.back());
    }
  }
  for (const TBlockRef& b : pieces) EXPECT_TRUE(BlockIntact(b));
  ExpectNoOverlap(pieces);

  TNodeArena dense(4096);
  dense.Allocate(8);
  const auto* a = static_cast<const char*>(dense.AllocateFromEnd(5));
  const auto* b = static_cast<const char*>(dense.AllocateFromEnd(3));
  const auto* c = static_cast<const char*>(dense.AllocateFromEnd(4, 2));
  EXPECT_EQ(b + 3, a);
  EXPECT_GE(b - (c + 4), 0);
  EXPECT_LE(b - (c + 4), 1);  // at most one byte to reach an even address
}

// An array that lets go of items lent to it leaves them to their owner,
// whole, and takes storage of its own for what it is given next.
TEST(NodeArray, ForgottenItemsStayWithTheirOwner) {
  const auto shared = std::make_shared<int>(7);
  std::vector<std::shared_ptr<int>> owner(3, shared);
  {
    TNodeArray<std::shared_ptr<int>> lent;
    lent.borrow(owner.data(), owner.size());
    EXPECT_EQ(lent.size(), 3u);
    lent.forget();
    EXPECT_TRUE(lent.empty());
    EXPECT_EQ(lent.capacity(), 0u);
    lent.push_back(shared);
    EXPECT_EQ(shared.use_count(), 5);
  }
  EXPECT_EQ(shared.use_count(), 4);
  for (const std::shared_ptr<int>& p : owner) EXPECT_EQ(p, shared);
}

// Arenas of large parses in several threads at once, several rounds: the
// full-size blocks kept from one round serve the next, and no block is
// handed to two arenas (each arena's pieces keep their own fill) or used
// while kept (the ci build's AddressSanitizer sees that).
TEST(NodeArena, KeptBlocksServeOneArenaAtATime) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> broken(6, 0);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([t, round, &broken] {
        TNodeArena arena(size_t{4} << 20);  // full-size blocks from the start
        std::vector<TBlockRef> pieces;
        // About 16 MiB: more than the kept blocks for all threads together.
        for (int i = 0; i < 400; ++i) {
          pieces.push_back({arena.Allocate(40000), 40000, static_cast<uint8_t>(t * 16 + round + 1)});
          FillBlock(pieces.back());
        }
        for (const TBlockRef& b : pieces) broken[static_cast<size_t>(t)] += !BlockIntact(b);
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(broken[static_cast<size_t>(t)], 0) << "thread " << t << " round " << round;
  }
}

// Small arenas (a short document's parse) hand their blocks to the thread's
// next arenas: the next arena of that size starts where the last one did,
// arenas alive together never share a block, and a thread that ends with
// blocks kept leaves no leak (the ci build's LeakSanitizer sees that) and
// no block in use while kept (AddressSanitizer).
TEST(NodeArena, SmallBlocksServeTheThreadsNextArenas) {
  const size_t firsts[] = {100, 1024, 1500, 4400, 20000, 32768, 40000};
  for (const size_t first : firsts) {
    void* start = nullptr;
    {
      TNodeArena arena(first);
      start = arena.Allocate(16);
    }
    TNodeArena again(first);
    if (first <= 32768) {
      EXPECT_EQ(again.Allocate(16), start) << first;
    }
  }
  std::vector<std::thread> threads;
  std::vector<int> broken(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &broken, &firsts] {
      for (int round = 0; round < 20; ++round) {
        // More arenas alive at once than blocks kept of a size.
        std::vector<std::unique_ptr<TNodeArena>> arenas;
        std::vector<TBlockRef> pieces;
        for (int a = 0; a < 5; ++a) {
          arenas.push_back(std::make_unique<TNodeArena>(firsts[static_cast<size_t>(a + round) % std::size(firsts)]));
          for (const size_t size : {8, 100, 700, 3000}) {
            pieces.push_back({arenas.back()->Allocate(size), size, static_cast<uint8_t>(t * 64 + a * 8 + round)});
            FillBlock(pieces.back());
          }
        }
        for (const TBlockRef& b : pieces) broken[static_cast<size_t>(t)] += !BlockIntact(b);
        ExpectNoOverlap(pieces);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(broken[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace gs
