#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "NodePool.h"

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

}  // namespace
}  // namespace gs
