/*
 * Compares two string accumulators with plain std::string results. The first only collects pieces
 * and joins them on request; the second also edits its text, and its tests alternate appends,
 * edits and reads to show that no pending piece is lost or misplaced. Expected texts also pin how
 * ranges are treated: most edits clamp them, while Replace and GetChars throw.
 */
#include <gtest/gtest.h>

#include "Components/Lib/RbStringBuilder.h"

namespace gs {
namespace {

TEST(StringDataTest, JoinsAppendsInOrder) {
  TStringData data;
  EXPECT_EQ(data.Length(), 0);
  EXPECT_EQ(data.Data(), "");
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 36, so empty pieces occur too. The digit after each piece makes a lost
    // or swapped append visible.
    const std::string chunk(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    data.Append(chunk);
    data.Append(static_cast<char>('0' + i % 10));
    expected += chunk;
    expected += static_cast<char>('0' + i % 10);
  }
  // One piece far larger than the others, followed by a short one that must still land behind it.
  std::string big(10000, 'z');
  data.Append(big);
  expected.append(10000, 'z');
  data.Append("tail");
  expected += "tail";
  EXPECT_EQ(data.Length(), static_cast<intptr_t>(expected.size()));
  EXPECT_EQ(data.Data(), expected);
  data.Clear();
  EXPECT_EQ(data.Length(), 0);
  EXPECT_EQ(data.Data(), "");
}

TEST(StringBuilderTest, AppendsAndLength) {
  StringBuilder sb;
  EXPECT_EQ(sb.Length(), 0);
  EXPECT_EQ(sb.ToString(), "");
  sb.Append("abc").Append('d').Append('e');
  EXPECT_EQ(sb.Length(), 5);
  EXPECT_EQ(sb.ToString(), "abcde");

  StringBuilder many;
  for (int i = 0; i < 300; ++i) many.Append(std::string(20, static_cast<char>('A' + i % 26)));
  EXPECT_EQ(many.Length(), 6000);
  const std::string text = many.ToString();
  ASSERT_EQ(text.size(), 6000u);
  // The last piece starts at 299 * 20 = 5980 and consists of "N", since 299 % 26 is 13.
  EXPECT_EQ(text.substr(5980), std::string(20, static_cast<char>('A' + 299 % 26)));

  std::string caller = "123456789";
  StringBuilder kept;
  kept.Append(caller);
  // The builder must have its own copy of the text: this change may not show in the result.
  caller[0] = 'X';
  EXPECT_EQ(kept.ToString(), "123456789");
}

TEST(StringBuilderTest, AppendOverloads) {
  StringBuilder sb;
  sb.Append(true).Append(',').Append(false).Append(',');
  sb.Append(int32_t{-42}).Append(',').Append(int64_t{1} << 40).Append(',').Append(uint32_t{4000000000u});
  // A negative repeat count adds nothing.
  sb.Append(',').Append('x', 3).Append(',').Append('y', -1);
  // Start and count are cut to the text: "ell", then "i", then nothing for a start past the end.
  // The next line adds "ld" and nothing for the null pointer, which makes "ellild".
  sb.Append(std::string("hello"), 1, 3).Append(std::string("hi"), 1, 99).Append(std::string("hi"), 5, 1);
  sb.Append("world", 3, 10).Append(static_cast<const char*>(nullptr)).Append(',').Append(2.5);
  EXPECT_EQ(sb.ToString(), "True,False,-42,1099511627776,4000000000,xxx,ellild,2.5");
  StringBuilder part("abcdef", 2, 3, 0);
  EXPECT_EQ(part.ToString(), "cde");
}

TEST(StringBuilderTest, EditsInStringMode) {
  StringBuilder sb;
  sb.Append("ab").Insert(0, "x");
  EXPECT_EQ(sb.ToString(), "xab");
  // Positions are clamped: 99 appends to give "xabz", -5 inserts at the front to give "--xabz",
  // and the 7 at index 1 gives "-7-xabz".
  sb.Insert(99, 'z').Insert(-5, std::string("-"), 2).Insert(1, 7);
  EXPECT_EQ(sb.ToString(), "-7-xabz");
  sb.FromString("abc");
  sb.Remove(1, 1);
  EXPECT_EQ(sb.ToString(), "ac");
  // The count is cut at the end, leaving "a"; a start beyond the end removes nothing.
  sb.Remove(1, 50).Remove(9, 1);
  EXPECT_EQ(sb.ToString(), "a");
  sb.FromString("abcdef");
  EXPECT_EQ(sb.ToString(2, 3), "bcd");
  EXPECT_EQ(sb.ToString(5, 10), "ef");
  EXPECT_EQ(sb.Reverse().ToString(), "fedcba");
  EXPECT_EQ(sb.GetChars(0), 'f');
  sb.SetChars(0, 'F');
  EXPECT_EQ(sb.ToString(), "Fedcba");
  // Six characters have the indexes 0 to 5, so 6 is the first bad one.
  EXPECT_THROW(sb.GetChars(6), std::out_of_range);
  sb.Append("!");  // back to appends after edits
  EXPECT_EQ(sb.ToString(), "Fedcba!");
}

TEST(StringBuilderTest, ReplaceChecksItsRange) {
  StringBuilder sb("aaaa");
  sb.Replace('a', 'b', 0, 2);
  EXPECT_EQ(sb.ToString(), "bbaa");
  const struct {
    int32_t start, count;
  } bad[] = {{3, 2}, {-1, 1}, {0, -1}, {0, 5}};
  for (const auto& r : bad) {
    try {
      sb.Replace('a', 'c', r.start, r.count);
      ADD_FAILURE() << r.start << "," << r.count;
    } catch (const ArgumentOutOfRangeException& e) {
      EXPECT_STREQ(e.what(), "Argument out of range");
    }
    EXPECT_THROW(sb.Replace("a", "c", r.start, r.count), ArgumentOutOfRangeException);
  }
  EXPECT_EQ(sb.ToString(), "bbaa");
  sb.Replace('a', 'c');
  EXPECT_EQ(sb.ToString(), "bbcc");

  StringBuilder s2("abababab");
  // Only indexes 2 to 5 are searched, so the pairs at both ends stay.
  s2.Replace("ab", "X", 2, 4);
  EXPECT_EQ(s2.ToString(), "abXXab");
  // The replacement contains the search text but is not searched again, which would never end. An
  // empty search text changes nothing.
  s2.Replace("ab", "abab").Replace("", "z");
  EXPECT_EQ(s2.ToString(), "ababXXabab");
}

TEST(StringBuilderTest, ClearEqualsAndCase) {
  StringBuilder a, b;
  a.Append("data");
  a.Clear();
  EXPECT_EQ(a.ToString(), "");
  // Case follows Windows-1252, where C9 pairs with E9 and 8A with 9A, not just ASCII.
  a.Append("Caf\xc9 \x8a");
  b.Append("CAF\xc9 \x8a");
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_FALSE(a.Equals(&b));
  a.UpperCase();
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_EQ(a.LowerCase().ToString(), "caf\xe9 \x9a");
  EXPECT_EQ(a.UpperCase().ToString(), "CAF\xc9 \x8a");
  // Asking for 1000 reserves nothing here: the answer is the text length, 6.
  EXPECT_EQ(b.EnsureCapacity(1000), 6);
  EXPECT_EQ(b.Capacity(), 6);
  EXPECT_EQ(StringBuilder::MaxCapacity(), 2147483647);
}

}  // namespace
}  // namespace gs
