/*
 * Checks number parsing, hex text, formatting, wrapping arithmetic, a bounded best-K heap and
 * boxed values against fixed results. Several tests run from tables and stream the input into the
 * failure message, so a bad row can be found. The tests share no state and can run alone or in
 * another order. Many rows pin edge behaviour such as wrap-around, zero for unreadable text and
 * half-to-even rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/Numbers.h"

namespace gs {
namespace {

TEST(Numbers, IntegerRules) {
  struct Case {
    const char* text;
    int32_t as32;  // AnsiToInt
    int64_t as64;  // AnsiToInt64
  };
  // The columns part on long input as well as on signed hex. In 32 bits "2147483648" reaches
  // 214748364, and 214748364 * 10 + 8 then wraps to INT32_MIN. "9223372036854775807" stops at
  // 922337203, which is already too large to take a tenth digit.
  const Case cases[] = {
      {"", 0, 0},
      {" 42", 42, 42},
      {"42abc", 42, 42},
      {"-5x", -5, -5},
      {"abc", 0, 0},
      {"$1F", 31, 31},
      {"0x1F", 31, 31},
      {"X1f", 31, 31},
      {"\t1", 0, 0},          // only the space character is skipped
      {"-$10", 0, -16},       // a sign excludes the hex prefix in the 32-bit form
      {"+0x10", 0, 16},
      {"012", 12, 12},
      {"0x", 0, 0},
      {"- 1", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", INT32_MIN, 2147483648},              // the last digit wraps
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"99999999999", 999999999, 99999999999},           // reading stops at the limit
      {"$FFFFFFFF", -1, 0xFFFFFFFF},
      {"$123456789", 0x12345678, 0x123456789},
      {"9223372036854775807", 922337203, INT64_MAX},
      {"9223372036854775808", 922337203, INT64_MIN},
      {"99999999999999999999", 999999999, 999999999999999999},
      {"$FFFFFFFFFFFFFFFF", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToInt(c.text), c.as32) << c.text;
    EXPECT_EQ(AnsiToInteger(c.text), c.as32) << c.text;
    EXPECT_EQ(AnsiToInt64(c.text), c.as64) << c.text;
    EXPECT_EQ(AnsiToLargeInt(c.text), c.as64) << c.text;
    // With the flag set, the result is the low 32 bits of the 64-bit value: "99999999999" gives
    // 99999999999 - 23 * 2^32 = 1215752191, not the 999999999 of the plain call.
    EXPECT_EQ(AnsiToInt(c.text, true), static_cast<int32_t>(static_cast<uint32_t>(c.as64))) << c.text;
  }
  EXPECT_EQ(AnsiToCardinal("4294967295"), 4294967295u);
  EXPECT_EQ(AnsiToInt("4294967295", true), -1);
  EXPECT_EQ(AnsiToWord("65537"), 1);
  // The result follows the pointer width: the 64-bit rules accept a sign before the hex prefix,
  // the 32-bit rules read 0.
  EXPECT_EQ(AnsiToNativeInt("-$10"), sizeof(intptr_t) == 8 ? -16 : 0);
  EXPECT_EQ(AnsiToNativeIntEx("-$10", true), -16);
}

TEST(Numbers, FloatTakesCommaOrPoint) {
  struct Case {
    const char* text;
    double value;
  };
  // The whole text must be valid here, unlike in the integer readers: "1.5x" gives 0, not 1.5.
  // Spaces around the number are accepted, while two different separators or an overflowing
  // exponent give 0.
  const Case cases[] = {
      {"1,5", 1.5}, {"1.5", 1.5}, {" -2.25 ", -2.25}, {".5", 0.5}, {"3", 3}, {"1e3", 1000},
      {"2.5E-1", 0.25}, {"1.000,5", 0}, {"", 0}, {"abc", 0}, {"1.5x", 0}, {"1e", 0},
      {"1e999", 0}, {"-", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(AnsiToFloat(c.text), c.value) << c.text;
}

TEST(Numbers, HexTexts) {
  // A character that is no hex digit counts as 0 but still takes a place: 1 * 16 + 0 = 16.
  EXPECT_EQ(HexToInt("1g"), 16);
  EXPECT_EQ(HexToInt("ff"), 255);
  EXPECT_EQ(HexToInt(""), 0);
  EXPECT_EQ(HexToInt("1FFFFFFFF"), -1);  // wraps at 32 bits
  EXPECT_EQ(HexCharValue('a'), 10);
  EXPECT_EQ(HexCharValue('F'), 15);
  EXPECT_EQ(HexCharValue('z'), 0);
  // 0x41 is "A" and 0x62 is "b"; the odd fifth digit yields nothing.
  EXPECT_EQ(HexToStr("41626", 2), "Ab");
  EXPECT_EQ(HexToStr("41", 0), "");
  EXPECT_EQ(StrToHex("\x01\xab"), "01AB");
  EXPECT_EQ(StrToHex("\x01\xab", false), "01ab");

  EXPECT_EQ(IntToHexEven(255), "FF");
  EXPECT_EQ(IntToHexEven(4095), "0FFF");
  EXPECT_EQ(IntToHexEven(4095, true), "FFF");
  EXPECT_EQ(IntToHexEven(0), "00");
  EXPECT_EQ(IntToHexEven(-1), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHexFast(0x1234), "1234");
  // The width steps from 4 to 8 to 16 digits, so five significant digits are padded to eight.
  EXPECT_EQ(IntToHexFast(0x12345), "00012345");
  EXPECT_EQ(IntToHexFast(0x100000000ull), "0000000100000000");
  EXPECT_EQ(IntToHex8(0xABC), "00000ABC");
  // The leading digits survive, not the low 32 bits: "0123456789" is cut after eight digits, where
  // the low half would read "23456789".
  EXPECT_EQ(IntToHex8(0x123456789), "01234567");
  EXPECT_EQ(HexDigit(0x1C), 'C');
}

TEST(Numbers, IsNumeric) {
  EXPECT_TRUE(IsNumeric("-12"));
  EXPECT_TRUE(IsNumeric("+0"));
  EXPECT_FALSE(IsNumeric("1-2"));
  EXPECT_FALSE(IsNumeric(""));
  EXPECT_FALSE(IsNumeric("1A"));
  EXPECT_TRUE(IsNumeric("1A", true));
  EXPECT_FALSE(IsNumeric("1G", true));
}

TEST(Numbers, DecimalAndByteSizeTexts) {
  ASSERT_EQ(FormatSettings().DecimalSeparator, '.') << "the cases assume a \".\" locale";
  // Ties go to the even digit, so 2.5 falls to 2 while 3.5 rises to 4. A value beyond the 64-bit
  // range is clamped to INT64_MAX.
  EXPECT_EQ(FloatToStrDec(2.5, 0), "2");
  EXPECT_EQ(FloatToStrDec(3.5, 0), "4");
  EXPECT_EQ(FloatToStrDec(-1.25, 1), "-1.2");
  EXPECT_EQ(FloatToStrDec(1e300, 0), "9223372036854775807");
  struct Case {
    int64_t bytes;
    bool showBytes;
    const char* text;
  };
  // A unit is kept up to and including 512 of it: 524288 bytes are exactly 512 kB, and one byte
  // more switches to MB. Whole kB also round ties to even, so 2560 bytes (2.5 kB) show as 2 kB.
  const Case cases[] = {
      {512, true, "512 B"},     {512, false, "0 kB"},      {513, true, "1 kB"},
      {1536, true, "2 kB"},     {2560, false, "2 kB"},     {524288, false, "512 kB"},
      {524289, false, "0.50 MB"}, {536870912, false, "512.00 MB"}, {536870913, false, "0.50 GB"},
      {3LL << 30, false, "3.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteSizeText(c.bytes, c.showBytes), c.text) << c.bytes;
}

TEST(Numbers, ArithmeticAndBits) {
  EXPECT_EQ(PowerInt(3, 4), 81);
  EXPECT_EQ(PowerInt(7, 0), 1);
  EXPECT_EQ(PowerInt(7, -3), 1);
  EXPECT_EQ(PowerInt(2, 31), INT32_MIN);
  EXPECT_EQ(PowerInt(2, 32), 0);
  EXPECT_EQ(PowerInt(3, 21), 1870418611);  // 3^21 wrapped at 32 bits
  EXPECT_EQ(MinUInt64(1, UINT64_MAX), UINT64_MAX);  // signed: all bits set reads as -1
  EXPECT_EQ(MaxUInt64(1, UINT64_MAX), 1u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 3u);
  // A full turn must return the input. A plain C++ shift by 32 on a 32-bit value is undefined, so
  // the count 32 needs care in the implementation.
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(RotateRight32(3u, 1), 0x80000001u);
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
  EXPECT_EQ(SwapLong(0x12345678u), 0x78563412u);
  EXPECT_EQ(CompareDouble(1, 2), -1);
  EXPECT_EQ(CompareDouble(2, 1), 1);
  EXPECT_EQ(CompareDouble(1, 1), 0);
  EXPECT_EQ(CompareInt64Desc(1, 2), 1);
  int64_t acc = INT64_MAX;
  SumInt64(acc, 1);
  EXPECT_EQ(acc, INT64_MIN);
  acc = 1;
  SumSquaresInt64(acc, 3);
  EXPECT_EQ(acc, 10);
}

TEST(Numbers, FixedHeapKeepsTheBestK) {
  // Of 5, 1, 9 and 7 the three largest stay, and GetFirst gives the weakest of them, the next to
  // be pushed out.
  TFixedHeap<int64_t> largest(3, CompareInt64, 0);
  for (int64_t v : {5, 1, 9, 7}) largest.Add(v);
  EXPECT_EQ(largest.GetFirst(), 5);
  EXPECT_EQ(largest.GetSum(0, SumInt64), 21);
  // A value not above the default does not enter a fresh heap.
  TFixedHeap<int64_t> fresh(3, CompareInt64, 0);
  fresh.Add(-1);
  EXPECT_EQ(fresh.Data, std::vector<int64_t>({0, 0, 0}));

  // Reversing the comparison keeps the smallest values instead. The default must then lie above
  // the expected input, or no value would displace it.
  TFixedHeap<int64_t> smallest(4, CompareInt64Desc, 2147483647);
  for (int64_t v : {50, 10, 90, 30, 70, 20, 60}) smallest.Add(v);
  EXPECT_EQ(smallest.GetFirst(), 50);  // the 4th smallest
  EXPECT_EQ(smallest.GetSum(0, SumInt64), 10 + 20 + 30 + 50);
  smallest.Clear();
  EXPECT_EQ(smallest.GetFirst(), 2147483647);

  // Against a sorted reference on a longer stream.
  TFixedHeap<long double> top(5, [](const long double& a, const long double& b) {
    return CompareDouble(static_cast<double>(a), static_cast<double>(b));
  }, 0.0L);
  std::vector<int> seen;
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245u + 12345u;
    // The result lies in 1..10000, above the default 0, so early values can enter the heap. The
    // fixed seed and unsigned wrap-around make the stream repeatable.
    const int v = static_cast<int>((x >> 8) % 10000) + 1;
    seen.push_back(v);
    top.Add(v);
  }
  // Sorting through reverse iterators leaves the vector in descending order, so seen[4] is the
  // fifth largest.
  std::sort(seen.rbegin(), seen.rend());
  EXPECT_EQ(top.GetFirst(), seen[4]);

  // With no capacity, Add has no effect and GetFirst falls back to the default.
  TFixedHeap<int64_t> empty(0, CompareInt64, -1);
  empty.Add(5);
  EXPECT_EQ(empty.GetFirst(), -1);
}

TEST(Numbers, BoxedValues) {
  std::unique_ptr<TInt64Object> i(TInt64Object::FullCreate(-7));
  std::unique_ptr<TNativeIntObject> n(TNativeIntObject::FullCreate(9));
  std::unique_ptr<TVarRecObject> v(TVarRecObject::FullCreate(TVarRec(std::string("s"))));
  EXPECT_EQ(i->Val, -7);
  EXPECT_EQ(n->Val, 9);
  EXPECT_EQ(v->Val.Str, "s");
}

}  // namespace
}  // namespace gs
