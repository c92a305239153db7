#include "platform/RandomSource.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace gs {
namespace {

TEST(RandomSource, FillsBuffersOfEverySizeAndNeverRepeats) {
  // Above 256 bytes the kernel may give fewer bytes than asked: all must come.
  for (const size_t size : {size_t{1}, size_t{16}, size_t{257}, size_t{100000}}) {
    std::string a(size, '\0'), b(size, '\0');
    RandomBytes(a.data(), size);
    RandomBytes(b.data(), size);
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
      // The tail is filled too: no run of 16 zero bytes at the end.
      EXPECT_NE(a.substr(size - 16), std::string(16, '\0')) << size;
    }
  }
  RandomBytes(nullptr, 0);
}

TEST(RandomSource, BelowStaysInRangeAndCoversIt) {
  for (const uint32_t n : {1u, 2u, 3u, 10u, 0x80000001u, UINT32_MAX}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(RandomBelow(n), n) << n;
  }
  // Every value of a small range turns up about equally often.
  std::array<int, 3> counts{};
  for (int i = 0; i < 3000; ++i) ++counts[RandomBelow(3)];
  for (const int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
  EXPECT_THROW(RandomBelow(0), ERandomSourceError);
}

}  // namespace
}  // namespace gs
