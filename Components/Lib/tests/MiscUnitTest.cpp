/*
 * Checks small value helpers by passing literal arguments and comparing results, which pins down
 * their argument order and edge cases.
 */
#include <gtest/gtest.h>

#include "Components/Lib/MiscUnit.h"

namespace gs {
namespace {

TEST(MiscUnitTest, ValueHelpers) {
  EXPECT_EQ(IfEmptyThen("", "b", "c"), "b");
  // With a non-empty first argument, an empty third one means the first comes back unchanged.
  EXPECT_EQ(IfEmptyThen("a", "b", ""), "a");
  EXPECT_EQ(IfEmptyThen("a", "b", "c"), "c");
  EXPECT_EQ(ConcatWithSep("", ",", "x"), "x");
  EXPECT_EQ(ConcatWithSep("a", ", ", "x"), "a, x");
  // The value sits between its bounds: 7 drops to 5, -3 rises to 1.
  EXPECT_EQ(ClampInt64(1, 7, 5), 5);
  EXPECT_EQ(ClampInt64(1, -3, 5), 1);
  EXPECT_EQ(ClampInt64(1, 3, 5), 3);
  EXPECT_EQ(MaxByte(200, 100), 200);
  EXPECT_EQ(Max32(-1, -5), -1);
  EXPECT_EQ(Min64(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(IfThenStr(false, "t", "f"), "f");
  EXPECT_EQ(IfThenWide(true, u"t", u"f"), u"t");
  EXPECT_EQ(IfThenInt(true, 1, 2), 1);
  EXPECT_EQ(BoolToIntStr(true), "1");
  EXPECT_EQ(CommaIf(false), "");
  // 0x6 is binary 110, so 0x2 is set and 0x1 is not.
  EXPECT_TRUE(HasFlags(0x6, 0x2));
  EXPECT_FALSE(HasFlags(0x6, 0x1));
  EXPECT_TRUE(IsDigitChar('7'));
  EXPECT_FALSE(IsDigitChar('a'));
  const char buf[] = "abcdef";
  EXPECT_EQ(StrFromBuffer(buf, 3), "abc");
  // A negative length yields an empty string.
  EXPECT_EQ(StrFromBuffer(buf, -1), "");
  EXPECT_EQ(static_cast<const char*>(PtrOffset(static_cast<const void*>(buf), 2)), buf + 2);
}

}  // namespace
}  // namespace gs
