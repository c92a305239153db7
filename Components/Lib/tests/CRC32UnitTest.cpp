#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "Components/Lib/CRC32Unit.h"

namespace gs {
namespace {

TEST(CRC32Unit, KnownVectors) {
  EXPECT_EQ(StringCRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(StringCRC32(""), 0u);
  EXPECT_EQ(StringCRC32("a"), 0xE8B7BE43u);
  EXPECT_EQ(StringCRC32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// The sliced loop must agree with the byte loop at every length and
// alignment, and a CRC fed in chunks must equal the CRC of the whole.
TEST(CRC32Unit, MatchesZlibAtEveryLengthAndSplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; offset + len <= data.size(); len += 7) {
      const auto* p = reinterpret_cast<const Bytef*>(data.data() + offset);
      const uint32_t expected = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
      EXPECT_EQ(~CRC32Update(0xFFFFFFFFu, p, len), expected) << offset << "/" << len;
    }
  }
  // Long buffers take the carry-less multiplication path where the CPU has it.
  std::string big;
  for (int i = 0; i < 100003; ++i) big += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  for (size_t len : {64, 65, 127, 128, 1000, 4096, 100003}) {
    const uint32_t expected = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()), len));
    EXPECT_EQ(StringCRC32(big.substr(0, len)), expected) << len;
  }
  for (size_t split = 0; split <= data.size(); split += 13) {
    uint32_t reg = CRC32Update(0xFFFFFFFFu, data.data(), split);
    reg = CRC32Update(reg, data.data() + split, data.size() - split);
    EXPECT_EQ(~reg, StringCRC32(data)) << split;
  }
}

}  // namespace
}  // namespace gs
