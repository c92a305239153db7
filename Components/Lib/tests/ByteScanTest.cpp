#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/ByteScan.h"

namespace gs {
namespace {

// The answer of a plain loop over the table, to hold the block tests to.
template <bool TabPlain, char... Listed>
size_t ByTable(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !kScanTable<TabPlain, Listed...>[static_cast<uint8_t>(text[i])]) ++i;
  return i;
}

// Every byte value at every place of texts of every length up to past two
// blocks, in a text of plain bytes that also holds bytes above 0x7F (which
// a signed comparison would take for control bytes), and a second byte of
// the set behind the first: each of the ways the blocks are cut and put
// together has to find the first one.
template <bool TabPlain, char... Listed>
void CheckEveryByteAtEveryPlace() {
  const std::string plain = "Ab\xC3\xA9 z9~\x80\xFF.-_xY0";
  for (size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += plain[i % plain.size()];
    ASSERT_EQ((PlainPrefixLength<TabPlain, Listed...>(text)), n) << "length " << n;
    for (size_t at = 0; at < n; ++at)
      for (int b = 0; b < 256; ++b) {
        std::string probe = text;
        probe[at] = static_cast<char>(b);
        if (at + 3 < n) probe[at + 3] = '\x01';
        ASSERT_EQ((PlainPrefixLength<TabPlain, Listed...>(probe)), (ByTable<TabPlain, Listed...>(probe)))
            << "length " << n << ", byte " << b << " at " << at;
      }
  }
}

TEST(ByteScan, XMLEscapedBytes) { CheckEveryByteAtEveryPlace<false, '&', '<', '>', '"', '\''>(); }

TEST(ByteScan, VersitEscapedBytesWithTabPlain) { CheckEveryByteAtEveryPlace<true, ',', ';', '\\'>(); }

// The table itself: control bytes, TAB as asked, the listed bytes, no other.
TEST(ByteScan, Table) {
  constexpr auto& t = kScanTable<true, ','>;
  EXPECT_TRUE(t[0]);
  EXPECT_TRUE(t['\n']);
  EXPECT_TRUE(t[31]);
  EXPECT_FALSE(t['\t']);
  EXPECT_TRUE((kScanTable<false, ','>['\t']));
  EXPECT_TRUE(t[',']);
  EXPECT_FALSE(t[' ']);
  EXPECT_FALSE(t[0x7F]);
  EXPECT_FALSE(t[0x80]);
  EXPECT_FALSE(t[0xFF]);
}

}  // namespace
}  // namespace gs
