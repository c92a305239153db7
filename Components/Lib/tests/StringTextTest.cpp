/*
 * Checks the string helpers that split, search, match, replace and clean text, mostly with tables
 * of input and expected output that a loop works through. The searches give positions counted from
 * 1, with 0 for no match, while field and occurrence indexes count from 0. Splitting into an
 * array, into a list and through a callback runs on one table, so the forms have to agree. The
 * wildcard tests share a fixture that sets a user locale before each test and releases it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnit.h"

namespace gs {
namespace {

using Items = std::vector<std::string>;

// With options 0 both the source and the field are trimmed, and an index outside the fields,
// negative ones included, gives an empty string. gtKeepField alone still trims the source first: "
// a ; b " yields "a ", and the blank in front survives only when gtKeepSource is added.
TEST(GetTokenTest, Fields) {
  const struct {
    std::string s;
    int32_t index;
    uint32_t options;
    std::string expected;
  } cases[] = {
      {"a;b;c", 1, 0, "b"},
      {"a;b;c", 3, 0, ""},
      {"a;b;c", 1, gtRest, "b;c"},
      {"a;b;c", -1, 0, ""},
      {" a ; b ", 1, 0, "b"},
      {"a;;b", 1, 0, ""},
      {"a;;b", 1, gtCollapse, "b"},
      {";a", 0, 0, ""},
      {"a;", 1, 0, ""},
      {"a;", 2, 0, ""},
      {"  ", 0, 0, ""},
      {"", 0, 0, ""},
      {" a ; b ", 0, gtKeepField, "a "},
      {" a ; b ", 0, gtKeepSource | gtKeepField, " a "},
      {"x; y ;z", 1, gtRest | gtKeepField, " y ;z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetToken(c.s, c.index, ';', false, false, false, c.options), c.expected)
        << '[' << c.s << "] " << c.index << " opts " << c.options;

  // With a blank as separator, trimming the source decides what field 0 is. Trimmed, it is "a";
  // with the fifth argument true the leading blanks stay, so field 0 is the empty text before the
  // first one.
  EXPECT_EQ(GetToken("  a b", 0, ' '), "a");
  EXPECT_EQ(GetToken("  a b", 0, ' ', false, true), "");
  EXPECT_EQ(GetToken("a;b;c", 1, ';', true), "b;c");
  EXPECT_EQ(GetTokenCollapsed("a;;b;;;c", 2, ';'), "c");
  const std::string source = " k = v ";
  // The result is dropped on purpose: the call matters only for showing that the source keeps its
  // blanks.
  GetToken(source, 0, '=');
  EXPECT_EQ(source, " k = v ");
}

// The position counts from 1 and moves to just after the separator that ended the field. In " a
// ,b,, c" the first comma is character 4, so the first call returns "a" and leaves 5. The last
// field leaves 10, one past the nine characters, which ends the loop.
TEST(FetchTokenTest, WalksFieldsAndStopsAtTheEnd) {
  const std::string s = " a ,b,, c";
  int32_t pos = 1;
  Items got;
  std::vector<int32_t> positions;
  // The guard ends the loop after ten calls even if the position stops moving, so a broken
  // FetchToken fails the comparison instead of hanging the test.
  for (int guard = 0; guard < 10 && pos <= static_cast<int32_t>(s.size()); ++guard) {
    got.push_back(FetchToken(s, ',', pos));
    positions.push_back(pos);
  }
  EXPECT_EQ(got, (Items{"a", "b", "", "c"}));
  EXPECT_EQ(positions, (std::vector<int32_t>{5, 7, 8, 10}));
  EXPECT_EQ(FetchToken(s, ',', pos), "");
  EXPECT_EQ(pos, 10);  // beyond the end: position unchanged
}

// Without trimming, a separator closes an item and does not open another: "a,b," has two items and
// "a,," has "a" and an empty one. With trimming, items that end up empty are dropped, so "," gives
// no items yet still returns true. Only the empty source returns false.
TEST(SplitTest, ArraysAndLists) {
  const struct {
    std::string s;
    bool trim;
    Items items;
    bool result;
  } cases[] = {
      {"a,b,", false, {"a", "b"}, true},
      {",a", false, {"", "a"}, true},
      {",", false, {""}, true},
      {",", true, {}, true},
      {"", false, {}, false},
      {" a , ,b", true, {"a", "b"}, true},
      {" a , ,b", false, {" a ", " ", "b"}, true},
      {"abc", false, {"abc"}, true},
      {"a,,", false, {"a", ""}, true},
      {"\t a\x01,\r\n", true, {"a"}, true},
      {"x , y ,", true, {"x", "y"}, true},
  };
  for (const auto& c : cases) {
    // The stale entry proves that the output is replaced and not appended to, also for the empty
    // source, where the result is false.
    TAnsiStringArray items{"stale"};
    EXPECT_EQ(SplitToArray(c.s, ',', items, c.trim), c.result) << c.s;
    EXPECT_EQ(items, c.items) << '[' << c.s << "] trim " << c.trim;
    // ForEachTrimmedItem has no untrimmed form here, so it is compared only in the trimming cases.
    // The views are copied into strings before they are compared.
    if (c.trim) {
      Items visited;
      ForEachTrimmedItem(c.s, ',', [&](std::string_view item) { visited.emplace_back(item); });
      EXPECT_EQ(visited, c.items) << '[' << c.s << ']';
    }
    TAnsiStringList list;
    list.Add("stale");
    EXPECT_EQ(SplitToList(c.s, ',', list, c.trim), c.result);
    EXPECT_EQ(Items(list.begin(), list.end()), c.items);
  }
  // This overload gets an empty pointer and has to create the list itself. The ASSERT stops the
  // test before a null pointer would be used for Count.
  std::unique_ptr<TAnsiStringList> made;
  EXPECT_TRUE(SplitToList("x;y", ';', made, false));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Count(), 2);

  TAnsiStringArray wide;
  EXPECT_TRUE(SplitToArrayW(u"a,b", ',', wide, false));
  EXPECT_EQ(wide, (Items{"a", "b"}));
}

// The last argument drops the final separator, and only that one: "x" and an empty item join to
// "x;;", which becomes "x;". No items give an empty string either way.
TEST(JoinTest, SeparatorAfterEveryItem) {
  TAnsiStringList list;
  list.SetCommaText("a,b,c");
  EXPECT_EQ(JoinStrings(list, ", ", false), "a, b, c, ");
  EXPECT_EQ(JoinStrings(list, ", ", true), "a, b, c");
  EXPECT_EQ(JoinStrings(TAnsiStringList(), ";", true), "");
  EXPECT_EQ(JoinArray({"x", ""}, ";", true), "x;");
  EXPECT_EQ(JoinArray({}, ";", false), "");
}

// Both functions ignore case unless told otherwise. HasCommonItem compares whole items, while
// ContainsAnyItem looks for each item inside the text, so an item such as "CAT SAT" may span a
// blank. With whole words asked for, "at" fails because it occurs only inside "cat" and "sat".
TEST(ItemSetTest, HasCommonItemAndContainsAnyItem) {
  EXPECT_TRUE(HasCommonItem("a; B ;c", "x;b", ';'));
  EXPECT_TRUE(HasCommonItem("a", "A", ';'));
  EXPECT_FALSE(HasCommonItem(" ", "a", ';'));
  EXPECT_FALSE(HasCommonItem("a;b", "c;d;", ';'));
  EXPECT_FALSE(HasCommonItem(" a", "a", ';'));  // no separator: compared untrimmed
  EXPECT_TRUE(HasCommonItem("a", "x; a", ';'));

  EXPECT_TRUE(ContainsAnyItem("dog;Cat", "the cat sat", false, false, ';'));
  EXPECT_FALSE(ContainsAnyItem("dog;Cat", "the cat sat", true, false, ';'));
  EXPECT_FALSE(ContainsAnyItem("dog;at", "the cat sat", false, true, ';'));
  EXPECT_TRUE(ContainsAnyItem("dog; sat ", "the cat sat", false, true, ';'));
  EXPECT_FALSE(ContainsAnyItem(";;", "anything", false, false, ';'));  // empty items never match
  EXPECT_TRUE(ContainsAnyItem("CAT SAT", "the cat sat", false, false, ';'));
}

// The first separator counts, so "k=v=w" leaves "v=w". When it is absent the two differ: the part
// after is empty, the part before is the whole text.
TEST(CopyCharTest, BeforeAndAfter) {
  EXPECT_EQ(CopyAfterChar("k=v=w", '='), "v=w");
  EXPECT_EQ(CopyAfterChar("kv", '='), "");
  EXPECT_EQ(CopyBeforeChar("k=v", '='), "k");
  EXPECT_EQ(CopyBeforeChar("kv", '='), "kv");
}

TEST(FindStrTest, RangesCaseAndWholeWords) {
  const struct {
    std::string sub, s;
    // Both bounds count from 1, and a last of 0 means the end of the text. A match has to lie
    // wholly inside: "abc" in "xxabc" takes characters 3 to 5, so a range of 1 to 4 finds nothing.
    // Bounds outside the text are clamped, as -5 and 99 show.
    int32_t start, last;
    // The start of the range counts as a word boundary too: "cat" in "xcat" is a whole word when
    // the search starts at 2, but not from 1, where the "x" is seen.
    bool whole, nocase;
    int32_t expected;
  } cases[] = {
      {"ab", "xxABx", 0, 0, false, true, 3},
      {"ab", "xxABx", 0, 0, false, false, 0},
      {"cat", "concat cat", 0, 0, true, false, 8},
      {"cat", "cats", 0, 0, true, false, 0},
      {"cat", "xcat", 2, 0, true, false, 2},
      {"cat", "xcat", 1, 0, true, false, 0},
      {"cat", "cat\xe9", 0, 0, true, false, 1},  // bytes of 128 and above are boundaries
      {"cat", "catx", 1, 3, true, false, 1},     // the range end acts as the text end
      {"abc", "xxabc", 1, 4, false, false, 0},
      {"abc", "xxabc", 1, 4, false, true, 0},
      {"abc", "xxabc", 3, 0, false, false, 3},
      {"abc", "xxabc", 4, 0, false, false, 0},
      {"a", "bab", 3, 2, false, false, 0},
      {"", "abc", 0, 0, false, false, 0},
      {"a", "", 0, 0, false, false, 0},
      {"ab", "xa", 0, 0, false, true, 0},
      {"b", "abcb", -5, 99, false, false, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindStr(c.sub, c.s, c.start, c.last, c.whole, c.nocase), c.expected)
        << c.sub << " in " << c.s << " [" << c.start << ".." << c.last << "]";
  EXPECT_EQ(PosNoCase("B", "aab"), 3);
}

// The third argument is the highest start allowed and the fourth the lowest, with 0 for no limit.
// From 3 down to 2 no "ab" starts, so the result is 0, as it is for the reversed range 2 to 3.
TEST(FindStrBackTest, HighestStartInRange) {
  EXPECT_EQ(FindStrBack("ab", "abxab", 0, 0), 4);
  EXPECT_EQ(FindStrBack("ab", "abxab", 3, 0), 1);
  EXPECT_EQ(FindStrBack("ab", "abxab", 4, 0), 4);  // may reach beyond from
  EXPECT_EQ(FindStrBack("ab", "abxab", 3, 2), 0);
  EXPECT_EQ(FindStrBack("AB", "abxab", 0, 0, false, true), 4);
  EXPECT_EQ(FindStrBack("ab", "abxab", 2, 3), 0);
  EXPECT_EQ(FindStrBack("ab", "ab abc", 0, 0, true, false), 1);
}

TEST(CharSearchTest, Positions) {
  // Overlapping matches count: the last "aa" in "aaaa" starts at 3.
  EXPECT_EQ(LastPos("aa", "aaaa"), 3);
  EXPECT_EQ(LastPos("x", "aaaa"), 0);
  EXPECT_EQ(RPosChar('a', "abca"), 4);
  EXPECT_EQ(RPosChar('a', "abca", 3), 1);
  EXPECT_EQ(RPosChar('a', "abca", 99), 4);
  EXPECT_EQ(RPosChar('z', "abca"), 0);
  EXPECT_EQ(PosCharEx('c', "abcabc", 4), 6);
  EXPECT_EQ(PosCharEx('c', "abcabc", 4, 5), 0);
  EXPECT_EQ(PosCharEx('c', "abcabc", 0, 0), 3);
  EXPECT_EQ(PosCharEx('c', "abcabc", 5, 4), 0);
  EXPECT_EQ(PosCharFast('c', "abcabc", 4, 99), 6);
  EXPECT_EQ(PosCharFast('c', "", 1, 0), 0);
  EXPECT_EQ(PosCharNth(',', "a,b,c", 0), 2);
  EXPECT_EQ(PosCharNth(',', "a,b,c", 1), 4);
  // Asking for more occurrences than there are gives the last one, here the comma at 4, whereas a
  // negative index or an absent character gives 0.
  EXPECT_EQ(PosCharNth(',', "a,b,c", 5), 4);
  EXPECT_EQ(PosCharNth(',', "a,b,c", -1), 0);
  EXPECT_EQ(PosCharNth(';', "a,b,c", 0), 0);
  EXPECT_EQ(PosCharSet("ab1c2", TSysCharSet().IncludeRange('0', '9'), 0), 3);
  EXPECT_EQ(PosCharSet("ab1c2", TSysCharSet().IncludeRange('0', '9'), 4), 5);
  EXPECT_EQ(CountChar("a.b.c", '.'), 2);

  // On a hit the pointer moves just past the byte and the count becomes what is left: the first
  // "l" of "hello" is at offset 2, so the pointer is at 3 and 2 bytes remain. On a miss the
  // pointer moves to the end, but the count keeps its value.
  const char data[] = "hello";
  const void* p = data;
  int32_t count = 5;
  EXPECT_TRUE(ScanForByte(p, count, 'l'));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(p, data + 3);
  count = 2;
  EXPECT_FALSE(ScanForByte(p, count, 'h'));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(p, data + 5);
}

// The length passed in limits the buffer, not its terminator: with 4 bytes "abcdef" ends in "cd",
// and with 2 it is too short for "abc". StartsWithStr rejects an empty prefix, and its case
// folding reaches beyond ASCII.
TEST(PrefixTest, BuffersAndStarts) {
  const char buf[] = "abcdef";
  EXPECT_TRUE(BufStartsWith("abc", buf, 6));
  EXPECT_FALSE(BufStartsWith("abc", buf, 2));
  EXPECT_TRUE(BufEndsWith("ef", buf, 6));
  EXPECT_TRUE(BufEndsWith("cd", buf, 4));
  EXPECT_FALSE(BufEndsWith("abcdefg", buf, 6));
  EXPECT_TRUE(StartsWithStr("Hello", "HEL", false));
  EXPECT_FALSE(StartsWithStr("Hello", "HEL", true));
  EXPECT_FALSE(StartsWithStr("Hello", "", false));
  EXPECT_FALSE(StartsWithStr("He", "Hel", false));
  EXPECT_TRUE(StartsWithStr("\xc3\x89t\xc3\xa9", "\xc3\xa9", false));
}

// A fatal failure in SetUp makes gtest skip the test body, so no mask is checked without the
// locale. TearDown runs all the same.
class WildcardTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(SetUserLocale("C.UTF-8")); }
  void TearDown() override { ReleaseUserLocale(); }
};

// A star has to be able to grow after a false start: for "x*ab" on "xaaab" it takes "aa" before
// "ab" fits. In "abcb" the first "bc" leaves only "b", so "*bc*bc" fails.
TEST_F(WildcardTest, Masks) {
  const struct {
    std::string s, mask;
    bool caseSensitive, expected;
  } cases[] = {
      {"report.TXT", "*.txt", false, true},
      {"report.TXT", "*.txt", true, false},
      {"ABC", "*c", false, true},
      {"ABC", "a*c", false, true},
      {"ab", "*abc", false, false},
      {"abc", "a?c", true, true},
      {"ac", "a?c", true, false},
      {"", "*", true, true},
      {"", "?", true, false},
      {"abc", "abc*", true, true},
      {"abc", "a**c", true, true},
      {"abcbc", "*bc*bc", true, true},
      {"abcb", "*bc*bc", true, false},
      {"x.tar.gz", "*.t?r.*", true, true},
      {"xaaab", "x*ab", true, true},
      {"xaaac", "x*ab", true, false},
      {"xAAAB", "x*ab", false, true},
      {"a-b-c-d", "a*-?-*d", true, true},
      {"Caf\xc3\x89", "caf\xc3\xa9", false, true},  // plain masks compare by the locale
      {"Caf\xc3\x89", "caf\xc3\xa9", true, false},
      {"Caf\xc3\x89", "caf?\xa9", false, false},     // masks with wildcards fold ASCII only
      {"abc", "ABC", false, true},
      // More than five star groups on a long text still match.
      {"abcdefghijklm", "*a*c*e*g*i*k*", true, true},
      {"abcdefghijklm", "*a*c*e*g*i*z*", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.s, c.mask, c.caseSensitive), c.expected)
        << c.s << " ~ " << c.mask << " cs " << c.caseSensitive;
  EXPECT_TRUE(HasWildcards("a?"));
  EXPECT_FALSE(HasWildcards("a.b"));
}

// The text satisfies all 200 "*a" groups in a huge number of ways but has no "b", so a matcher
// that retried each star's split would not finish in reasonable time. Both calls together must
// stay under five seconds.
TEST_F(WildcardTest, HostileMasksStayFast) {
  const std::string text(20000, 'a');
  std::string mask;
  for (int i = 0; i < 200; ++i) mask += "*a";
  mask += "*b";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(WildcardMatch(text, mask, true));
  EXPECT_FALSE(WildcardMatch(text, mask, false));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ReplaceTest, FlagsAndInPlace) {
  const struct {
    std::string s, oldText, newText;
    // Bit 1 replaces all occurrences and bit 2 ignores case. For "aXbx" flags 2 change only the
    // "X", flags 0 only the exact "x", and flags 3 both.
    uint32_t flags;
    std::string expected;
  } cases[] = {
      {"aaaa", "aa", "b", 1, "bb"},
      {"aXbx", "x", "-", 3, "a-b-"},
      {"aXbx", "x", "-", 2, "a-bx"},
      {"aXbx", "x", "-", 0, "aXb-"},
      {"aaa", "a", "aa", 1, "aaaaaa"},  // the new text is never searched again
      {"abc", "", "x", 1, "abc"},
      {"", "a", "x", 1, ""},
      {"abcabc", "abc", "", 1, ""},
      {"abc", "abcd", "x", 1, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceFlags(c.s, c.oldText, c.newText, c.flags), c.expected) << c.s << " flags " << c.flags;
  std::string s = "One one ONE";
  // The arguments false, true replace all three spellings, while true, false replace only the
  // exact "one".
  ReplaceInPlace(s, "one", "2", false, true);
  EXPECT_EQ(s, "2 2 2");
  s = "One one ONE";
  ReplaceInPlace(s, "one", "2", true, false);
  EXPECT_EQ(s, "One 2 ONE");
}

TEST(ReplaceTest, LargeResultsAreCountedExactly) {
  // The size estimate (all occurrences times the new text) exceeds the cap.
  const std::string s(2'000'000, 'a');
  // Two million bytes that each become 30 give exactly 60,000,000, so a wrong count would show in
  // the size.
  const std::string out = ReplaceFlags(s, "a", std::string(30, 'b'), rfReplaceAll);
  EXPECT_EQ(out.size(), 60'000'000u);
  EXPECT_EQ(out.find('a'), std::string::npos);
}

TEST(StripCommentsTest, Markers) {
  const struct {
    std::string s;
    uint32_t keep;
    std::string expected;
  } cases[] = {
      {"value # note", 0, "value"},
      {"a ## b", 0, "a # b"},
      {"a ## b # c", 0, "a # b"},
      {"x /* y */ z", 0, "x  z"},
      {"host // comment", 0, "host"},
      {"http://x", 0, "http://x"},
      {"//", 0, ""},
      {"//", scKeepSlashes, "//"},
      {"a # b", scKeepHash, "a # b"},
      {"x /* y */ z", scKeepBlock, "x /* y */ z"},
      {"x /* open", 0, "x"},
      {"*/ a /* b", 0, "*/ a"},
      {"plain", 0, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.s, c.keep), c.expected) << '[' << c.s << ']';
}

TEST(QuoteTest, CsvDequoteAngleEscapeFilter) {
  EXPECT_EQ(CSVQuote("say \"hi\"", ';'), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CSVQuote("a;b", ';'), "\"a;b\"");
  // A comma forces quotes even though the separator is a semicolon.
  EXPECT_EQ(CSVQuote("a,b", ';'), "\"a,b\"");
  EXPECT_EQ(CSVQuote("a\nb", ';'), "\"a\nb\"");
  EXPECT_EQ(CSVQuote("ab", ';'), "ab");
  // Only the outer pair is removed and the doubled quotes inside stay, so this does not undo
  // CSVQuote. A lone or unclosed quote is left as it is.
  EXPECT_EQ(DequoteStr("\"a\"\"b\""), "a\"\"b");
  EXPECT_EQ(DequoteStr("\""), "\"");
  EXPECT_EQ(DequoteStr("\"a"), "\"a");
  EXPECT_EQ(AngleBracket("<a>"), "<a>");
  EXPECT_EQ(AngleBracket("a"), "<a>");
  EXPECT_EQ(AngleBracket(""), "<>");
  EXPECT_EQ(AngleBracket(">"), "<>>");
  // The backslash is escaped as well because it is in the set; without it there, the result could
  // not be told apart from escaped text.
  EXPECT_EQ(EscapeCharSet("a\"b\\c", TSysCharSet("\"\\"), '\\'), "a\\\"b\\\\c");
  EXPECT_EQ(FilterCharSet("a1b2\xff", TSysCharSet("12\xff")), "12\xff");
}

// Control bytes and NUL are stripped along with blanks, but 0x7F is not.
TEST(TrimTest, ControlBytesAndSpaces) {
  EXPECT_EQ(Trim("\t\x01 a b\x7f \r\n"), "a b\x7f");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a \x1f"), "  a");
  // The explicit length keeps the NUL bytes in the string; built from the bare literal it would be
  // empty.
  EXPECT_EQ(Trim(std::string("\0a\0", 3)), "a");
  EXPECT_EQ(Trim("   "), "");
}

}  // namespace
}  // namespace gs
