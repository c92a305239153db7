/*
 * Pins the behaviour of a string list: sorted and unsorted access, duplicates, delimited and line
 * text, name and value pairs, change events, attached objects, growth, and loading and saving.
 * Sorting and searching depend on a process-wide comparison locale, so the fixture sets "C" before
 * each test and releases it afterwards; a few tests then switch to another one. The last group
 * tests the locale comparison directly, partly against a simple reference and partly through a
 * list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/Streams.h"
#include "Components/Lib/StringUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using Items = std::vector<std::string>;

// A plain vector lets a test compare the whole content and order at once and prints well on
// failure.
Items ItemsOf(const TAnsiStrings& list) { return Items(list.begin(), list.end()); }

// Pins the comparison locale for a test and restores the environment's after.
class LocaleTest : public ::testing::Test {
protected:
  // Without a fixed locale the expected orders would depend on the machine's environment. A failed
  // assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(SetUserLocale("C")); }
  void TearDown() override { ReleaseUserLocale(); }
  // True when the named locale is installed; under CI a missing one fails.
  bool UseLocale(const std::string& name) {
    // On success the named locale is already in force and stays so until TearDown.
    if (SetUserLocale(name)) return true;
    if (gs::test::UnderCI()) ADD_FAILURE() << "locale " << name << " not installed (package locales-all)";
    return false;
  }
};

using StringListTest = LocaleTest;

TEST_F(StringListTest, UnsortedIndexOfIgnoresCaseByDefault) {
  TAnsiStringList list;
  list.Add("x");
  list.Add("ABC");
  EXPECT_EQ(list.IndexOf("abc"), 1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("abc"), -1);
  EXPECT_EQ(list.IndexOf("ABC"), 1);
}

TEST_F(StringListTest, SortedInsertFollowsDuplicateRules) {
  TAnsiStringList list;
  list.SetSorted(true);
  // Add on a sorted list returns where the item went: "a" goes before "b", so both calls return 0.
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 0);
  EXPECT_EQ(list.Add("B"), 1);  // equal to "b" ignoring case: not added
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b"}));

  list.SetDuplicates(dupAccept);
  EXPECT_EQ(list.Add("B"), 1);  // inserted before the first equal item
  EXPECT_EQ(ItemsOf(list), (Items{"a", "B", "b"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("b", index));
  EXPECT_EQ(index, 1);  // the first of the equal items
  EXPECT_FALSE(list.Find("aa", index));
  // Find sets the index even when it fails: "aa" belongs between "a" at 0 and "B" at 1, and "c"
  // further down belongs at the end, 3.
  EXPECT_EQ(index, 1);  // where "aa" would go
  EXPECT_FALSE(list.Find("c", index));
  EXPECT_EQ(index, 3);

  list.SetDuplicates(dupError);
  try {
    // "A" is a duplicate of "a", as case is ignored. The list must still have its three items
    // afterwards.
    list.Add("A");
    FAIL() << "duplicate accepted";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "String list does not allow duplicates");
  }
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(StringListTest, SortedListRefusesPositionalChanges) {
  TAnsiStringList list;
  list.Add("z");
  list.Add("a");
  // Turning sorting on also orders the items already there.
  list.SetSorted(true);
  EXPECT_EQ(ItemsOf(list), (Items{"a", "z"}));
  // The unary plus turns each lambda into a function pointer. Without it the two would have
  // different types and the braced list could not be looped over.
  for (auto change : {+[](TAnsiStringList& l) { l.Insert(0, "q"); }, +[](TAnsiStringList& l) { l.Put(0, "q"); }}) {
    try {
      change(list);
      FAIL() << "change allowed on a sorted list";
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), "Operation not allowed on sorted list");
    }
  }
  EXPECT_EQ(ItemsOf(list), (Items{"a", "z"}));
}

TEST_F(StringListTest, IndexErrorsNameTheIndexAndChangeNothing) {
  TAnsiStringList list;
  list.Add("a");
  int changes = 0;
  // Counts the notifications before a change. It must stay at 0, which shows that the index is
  // checked before anyone is told of a change.
  list.SetOnChanging([&](TObject*) { ++changes; });
  const struct {
    void (*op)(TAnsiStringList&);
    const char* message;
  } cases[] = {
      {[](TAnsiStringList& l) { l.Delete(1); }, "List index out of bounds (1)"},
      {[](TAnsiStringList& l) { (void)l.Get(-1); }, "List index out of bounds (-1)"},
      {[](TAnsiStringList& l) { l.Insert(2, "x"); }, "List index out of bounds (2)"},
      {[](TAnsiStringList& l) { l.Exchange(0, 5); }, "List index out of bounds (5)"},
      {[](TAnsiStringList& l) { l.PutObject(3, nullptr); }, "List index out of bounds (3)"},
  };
  for (const auto& c : cases) {
    try {
      c.op(list);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(ItemsOf(list), (Items{"a"}));
}

TEST_F(StringListTest, CaseSensitiveChangeResortsSortedList) {
  TAnsiStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupAccept);
  for (const char* s : {"b", "B", "a", "A", "c"}) list.Add(s);
  // Ignoring case, the items stood as A, a, B, b, c, which is not byte order. The switch has to
  // sort again, or lookups would search a list in the wrong order.
  list.SetCaseSensitive(true);
  EXPECT_EQ(ItemsOf(list), (Items{"A", "B", "a", "b", "c"}));  // byte order under the C locale
  for (const char* s : {"A", "B", "a", "b", "c"}) {
    int32_t index = -1;
    EXPECT_TRUE(list.Find(s, index)) << s;
    EXPECT_EQ(list[index], s);
  }
  int32_t index = -1;
  EXPECT_FALSE(list.Find("C", index));
  // Ignoring case again, "C" now finds the "c" it missed a moment ago.
  list.SetCaseSensitive(false);
  EXPECT_TRUE(list.Find("C", index));
  EXPECT_EQ(list[index], "c");
}

TEST_F(StringListTest, DelimitedTextParsing) {
  // Blanks separate items just as the delimiter does, and a doubled quote inside quotes stands for
  // one. A delimiter as the very last character adds an empty item, but not when a blank follows
  // it. An unclosed quote runs to the end, and a NUL ends the text. Blank text gives no items,
  // while a quoted empty string gives one.
  const struct {
    std::string text;
    Items items;
  } cases[] = {
      {" a , \"b c\",,d, ", {"a", "b c", "", "d"}},
      {"a,b,", {"a", "b", ""}},
      {"a b,c", {"a", "b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"\"open,end", {"open,end"}},
      {"", {}},
      {"   ", {}},
      {"\"\"", {""}},
      {"a\tb", {"a", "b"}},
      {std::string("a,b\0,c", 6), {"a", "b"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.SetDelimitedText(c.text);
    EXPECT_EQ(ItemsOf(list), c.items) << '[' << c.text << ']';
  }
  TAnsiStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  // With these characters set, the comma is ordinary text and "c,d" stays one item.
  list.SetDelimitedText("'a;b' ; c,d");
  EXPECT_EQ(ItemsOf(list), (Items{"a;b", "c,d"}));
}

TEST_F(StringListTest, CommaTextQuotesAndRoundTrips) {
  TAnsiStringList list;
  list.Add("a b");
  list.Add("x");
  EXPECT_EQ(list.CommaText(), "\"a b\",x");

  TAnsiStringList single;
  // A lone empty item needs its quotes, or it would read back as an empty list.
  single.Add("");
  EXPECT_EQ(single.CommaText(), "\"\"");
  EXPECT_EQ(TAnsiStringList().CommaText(), "");

  // The last literal is split because the hex escape would otherwise swallow the "d" and "e" that
  // follow.
  const Items tricky = {"plain", "with space", "q\"uote", "com,ma", "", "tab\there", "semi;colon", "\x7f" "del"};
  TAnsiStringList source;
  for (const auto& s : tricky) source.Add(s);
  // CommaText has to use the comma in spite of this setting; DelimitedText further down uses the
  // semicolon.
  source.SetDelimiter(';');
  const std::string comma = source.CommaText();
  EXPECT_EQ(source.Delimiter(), ';');  // the getter restores the list's own chars
  TAnsiStringList back;
  back.SetCommaText(comma);
  EXPECT_EQ(ItemsOf(back), tricky) << comma;

  const std::string delimited = source.DelimitedText();
  // Unquoted, this item would read back as two.
  EXPECT_NE(delimited.find("\"semi;colon\""), std::string::npos);
  TAnsiStringList back2;
  back2.SetDelimiter(';');
  back2.SetDelimitedText(delimited);
  EXPECT_EQ(ItemsOf(back2), tricky) << delimited;
}

TEST_F(StringListTest, TextSplitsLinesAndJoinsWithCrLf) {
  TAnsiStringList list;
  // CR LF, a lone CR and a lone LF each end a line. The second LF after "c" ends an empty line,
  // and the end of the text adds no further item.
  list.SetTextStr("a\r\nb\rc\n\n");
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c", ""}));
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n\r\n");
  list.SetTextStr("x\r\ny");
  EXPECT_EQ(ItemsOf(list), (Items{"x", "y"}));
  // The explicit length carries the NUL into the string. Reading stops there, so "three" never
  // arrives.
  list.SetTextStr(std::string("one\ntw\0o\nthree", 15));
  EXPECT_EQ(ItemsOf(list), (Items{"one", "tw"}));
  list.Clear();
  EXPECT_EQ(list.Text(), "");
  // The list is a temporary that is gone on the next line, so the returned text has to own its
  // characters.
  auto text = TAnsiStringList().GetText();
  EXPECT_STREQ(text.get(), "");

  TStringBufferList buffer;
  buffer.Add("ab");
  buffer.Add("cd");
  // This list type joins its items with nothing in between.
  EXPECT_EQ(buffer.Text(), "abcd");
}

TEST_F(StringListTest, NamesAndValues) {
  TAnsiStringList list;
  // Names end at the first separator, so "kk==v" has the value "=v".
  list.SetTextStr("k=v\nkk==v\nabc\nempty=\n");
  EXPECT_EQ(list.Values("k"), "v");
  EXPECT_EQ(list.Values("KK"), "=v");
  EXPECT_EQ(list.Values("abc"), "");  // an item without separator has no name
  EXPECT_EQ(list.Values("empty"), "");
  EXPECT_EQ(list.Values("none"), "");
  EXPECT_EQ(list.Names(1), "kk");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "bc");
  EXPECT_EQ(list.ValueFromIndex(-1), "");
  EXPECT_EQ(list.IndexOfName("EMPTY"), 3);

  // Setting an empty value removes the item, and setting an unknown name appends one.
  list.SetValue("k", "");
  EXPECT_EQ(list.IndexOfName("k"), -1);
  list.SetValue("n", "1");
  EXPECT_EQ(list[list.Count() - 1], "n=1");
  list.SetValue("kk", "2");
  EXPECT_EQ(list[0], "kk=2");
  // Index -1 appends an item with an empty name.
  list.SetValueFromIndex(-1, "z");
  EXPECT_EQ(list[list.Count() - 1], "=z");
  // An empty value deletes by index too: "kk=2" goes and the four later items remain.
  list.SetValueFromIndex(0, "");
  EXPECT_EQ(ItemsOf(list), (Items{"abc", "empty=", "n=1", "=z"}));

  list.SetNameValueSeparator(':');
  list.Add("h: x");
  // The blank after the separator belongs to the value.
  EXPECT_EQ(list.Values("h"), " x");
}

TEST_F(StringListTest, UpdatesBatchChangeNotifications) {
  TAnsiStringList list;
  std::string log;
  // The log gets "<" before a change and ">" after it, so its text shows both number and order of
  // the events.
  list.SetOnChanging([&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    log += '<';
  });
  list.SetOnChange([&](TObject*) { log += '>'; });
  list.Add("a");
  EXPECT_EQ(log, "<>");
  log.clear();
  // Nested updates count: two changes inside give one "<", and ">" follows only when the outer
  // EndUpdate closes the batch.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("b");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(log, "<");
  list.EndUpdate();
  EXPECT_EQ(log, "<>");
  log.clear();
  list.SetCommaText("x,y,z");
  // Replacing the whole content is one change, not one for each item.
  EXPECT_EQ(log, "<>");
  log.clear();
  list.Clear();
  list.Clear();  // an empty list fires nothing
  EXPECT_EQ(log, "<>");
}

TEST_F(StringListTest, ReorderingKeepsObjectsWithTheirStrings) {
  // These objects live on the stack. The list merely refers to them, and freeing them with the
  // list would be an error.
  TAnsiStringObject one("1"), two("2"), three("3");
  TAnsiStringList list;
  list.AddObject("ccc", &one);
  list.AddObject("a", &two);
  list.AddObject("bb", &three);
  // The callback gets two indexes, not strings, and orders by length: 3, 1, 2 becomes "a", "bb",
  // "ccc".
  list.CustomSort([](TAnsiStringList& l, int32_t i, int32_t j) {
    return static_cast<int32_t>(l[i].size()) - static_cast<int32_t>(l[j].size());
  });
  EXPECT_EQ(ItemsOf(list), (Items{"a", "bb", "ccc"}));
  EXPECT_EQ(list.Objects(0), &two);
  // The item goes to the end and the others move up, whereas Exchange below touches just its two
  // positions.
  list.Move(0, 2);
  EXPECT_EQ(ItemsOf(list), (Items{"bb", "ccc", "a"}));
  EXPECT_EQ(list.Objects(2), &two);
  list.Exchange(0, 1);
  EXPECT_EQ(list.Objects(0), &one);
  EXPECT_EQ(list.IndexOfObject(&three), 1);
  list.Sort();
  EXPECT_EQ(ItemsOf(list), (Items{"a", "bb", "ccc"}));
  EXPECT_EQ(list.Objects(1), &three);

  TAnsiStringList copy;
  copy.Assign(list);
  EXPECT_TRUE(copy.Equals(list));
  copy.Put(0, "A");
  // Equals respects case, although IndexOf ignores it by default.
  EXPECT_FALSE(copy.Equals(list));
  EXPECT_EQ(copy.Objects(0), &two);  // Put keeps the object
}

TEST_F(StringListTest, CustomSortOrdersLargeInputs) {
  TAnsiStringList list;
  // 7919 shares no factor with 2000, so each number from 0 to 1999 occurs exactly once, in
  // scrambled order.
  for (int i = 0; i < 2000; ++i) list.Add(IntToStrA((i * 7919) % 2000));
  list.CustomSort([](TAnsiStringList& l, int32_t i, int32_t j) {
    // Compared as numbers; as text, "10" would come before "2".
    const int a = std::stoi(l.Item(i)), b = std::stoi(l.Item(j));
    return (a > b) - (a < b);
  });
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(list[i], IntToStrA(i));
}

TEST_F(StringListTest, EnumeratorReadsCountAfresh) {
  TAnsiStringList list;
  list.SetCommaText("a,b");
  auto e = list.GetEnumerator();
  std::string seen;
  while (e->MoveNext()) {
    seen += e->Current();
    // True only once, after the first item, so the loop ends. The added "c" is visited because
    // MoveNext looks at the current count.
    if (seen == "a") list.Add("c");
  }
  EXPECT_EQ(seen, "abc");
}

TEST_F(StringListTest, ColumnListDropsLeadingEmptyItems) {
  TAnsiStringList list;
  // The items are two empty ones, then "a", an empty one and "b". Only the empty ones in front are
  // dropped; the gap in the middle keeps its column.
  list.SetCommaText("\"\",\"\",a,,b");
  EXPECT_EQ(list.ColumnList(), "a;;b");
}

TEST_F(StringListTest, ClearAndFreeDeletesObjects) {
  TAnsiStringList list;
  // release() gives the object to the list, which ClearAndFree then deletes. The second item shows
  // that a null object is accepted.
  list.AddObject("a", TAnsiStringObject::FullCreate("x").release());
  list.AddObject("b", nullptr);
  list.ClearAndFree();  // LeakSanitizer reports the object if it survives
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST_F(StringListTest, CapacityGrowsInSteps) {
  TAnsiStringList list;
  std::vector<int32_t> seen;
  for (int i = 0; i < 120; ++i) {
    list.Add("x");
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  // Steps of 4 up to 12, then of 16 up to 76, then a quarter of the capacity rounded down: 76 + 19
  // = 95, 95 + 23 = 118, 118 + 29 = 147.
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  list.SetCapacity(1);
  EXPECT_EQ(list.Capacity(), 120);  // never below the count
}

// Clear keeps a small list's array for reuse and gives a large one back; in
// both cases the list reads as new: no items, capacity 0, the same steps.
TEST_F(StringListTest, ClearedListStartsOverLikeANewOne) {
  for (const int filled : {1, 3, 16, 17, 120}) {
    TAnsiStringList list;
    for (int i = 0; i < filled; ++i) list.Add("old" + std::to_string(i));
    list.Clear();
    EXPECT_EQ(list.Count(), 0) << filled;
    EXPECT_EQ(list.Capacity(), 0) << filled;
    std::vector<int32_t> seen;
    for (int i = 0; i < 20; ++i) {
      list.Add("new" + std::to_string(i));
      if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
    }
    // Twenty items pass 4, 8 and 12 and fit into 28, whatever the list held before.
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 8, 12, 28})) << filled;
    EXPECT_EQ(list.Item(0), "new0") << filled;
    EXPECT_EQ(list.Item(19), "new19") << filled;
    // Strings left behind in a reused array must not be found.
    EXPECT_EQ(list.IndexOf("old0"), -1) << filled;
  }
}

TEST_F(StringListTest, FilesLoadAndSaveBytes) {
  gs::test::TempDir dir;
  const std::string name = dir / "list.txt";
  {
    std::ofstream f(name, std::ios::binary);
    // The length of 23 keeps the NUL inside "second" in the file. Loading stops there, which
    // leaves "sec" as the last item.
    f << std::string("first\r\nsec\0ond\r\nthird\r\n", 23);
  }
  TAnsiStringList list;
  list.LoadFromFile(name);
  EXPECT_EQ(ItemsOf(list), (Items{"first", "sec"}));
  list.Add("caf\xc3\xa9");
  list.SaveToFile(name);
  std::ifstream in(name, std::ios::binary);
  // Saving ends every line with CR LF and leaves the two UTF-8 bytes as they are.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\r\nsec\r\ncaf\xc3\xa9\r\n");
  EXPECT_THROW(list.LoadFromFile(dir / "missing"), EFOpenError);
  list.SaveToFile(dir / "no/such/dir");  // the missing folders are made, as for every safe save
  EXPECT_EQ(access((dir / "no/such/dir").c_str(), F_OK), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_THROW(list.SaveToFile(dir / "sub"), EFCreateError);  // the move onto a folder fails
  EXPECT_NE(access((dir / "sub.tmpmvx").c_str(), F_OK), 0);  // and leaves no temporary file
  EXPECT_EQ(list.Count(), 3);
}

// File names as every file function takes them: "\\" as a delimiter and the
// system code page (Windows-1252) for bytes above 127.
TEST_F(StringListTest, FileNamesTakeBothDelimitersAndTheSystemCodePage) {
  gs::test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  const std::string name = dir.Path() + "\\sub\\caf\xE9.txt";
  TAnsiStringList list;
  list.Add("x");
  list.SaveToFile(name);
  // On disk the backslashes have become folder separators and the byte E9 the UTF-8 pair C3 A9.
  // Loading by the original name must take the same path.
  EXPECT_EQ(access((dir / "sub/caf\xC3\xA9.txt").c_str(), F_OK), 0);
  TAnsiStringList back;
  back.LoadFromFile(name);
  EXPECT_EQ(ItemsOf(back), (Items{"x"}));
}

TEST_F(StringListTest, StreamsReadFromTheirPosition) {
  TStringStream stream("skip\r\nkeep\r\nthis");
  // Six bytes skip "skip" and its line end.
  stream.SetPosition(6);
  TAnsiStringList list;
  list.LoadFromStream(stream);
  EXPECT_EQ(ItemsOf(list), (Items{"keep", "this"}));
  TStringStream out("");
  list.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "keep\r\nthis\r\n");
}

// ---- the locale comparison -------------------------------------------------

using LocaleCompareTest = LocaleTest;

TEST_F(LocaleCompareTest, CLocaleIsByteOrderWithAsciiFolding) {
  // "-" is 2D and comes before "b" at 62; a linguistic locale may order this pair the other way.
  EXPECT_EQ(CompareStrLocale("a-c", "ab", false), -1);
  EXPECT_EQ(CompareStrLocale("ABC", "abc", true), 0);
  EXPECT_EQ(CompareStrLocale("ABC", "abc", false), -1);
  EXPECT_EQ(CompareStrLocale("ab", "abc", true), -1);
  // Folded, "z" follows "a". By raw bytes "Z" would come first.
  EXPECT_EQ(CompareStrLocale("Z", "a", true), 1);
  EXPECT_EQ(CompareStrLocale("\xc3\x89", "\xc3\xa9", true), -1);  // no letters beyond ASCII in "C"
}

TEST_F(LocaleCompareTest, WordAtATimeFoldingAgreesWithBytewise) {
  // Bytes around the capitals' edges, letters and bytes beyond ASCII, in
  // strings long enough to be compared eight bytes at a time.
  const std::string alphabet = "@AZ[`az{\x80\xc3\xff" "09 ";
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto randomText = [&] {
    // Lengths from 0 to 19 cover strings shorter than eight bytes, whole words and leftover tails.
    std::string s(rng() % 20, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  auto reference = [](const std::string& a, const std::string& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      // Compared as unsigned, so bytes from 80 up sort after ASCII.
      const uint8_t x = static_cast<uint8_t>(LowerAscii(a[i])), y = static_cast<uint8_t>(LowerAscii(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
    return (a.size() > b.size()) - (a.size() < b.size());
  };
  for (int i = 0; i < 20000; ++i) {
    // Half the time b starts as a copy of a. Two independent strings would mostly differ in their
    // first bytes and never test the later ones.
    std::string a = randomText(), b = rng() % 2 ? randomText() : a;
    // Flipping 20 hex turns "A" into "a", which must stay equal, but also "@" into a backquote and
    // "[" into "{", which must not.
    if (!b.empty() && rng() % 2) b[rng() % b.size()] ^= 0x20;  // flip the case bit of one byte
    ASSERT_EQ(CompareStrLocale(a, b, true), reference(a, b)) << a << " | " << b;
  }
}

TEST_F(LocaleCompareTest, Utf8LocaleFoldsLettersBeyondAscii) {
  ASSERT_TRUE(SetUserLocale("C.UTF-8"));
  EXPECT_EQ(CompareStrLocale("caf\xc3\x89", "CAF\xc3\xa9", true), 0);
  EXPECT_EQ(CompareStrLocale("caf\xc3\x89", "caf\xc3\xa9", false), -1);
  // FE and FF occur in no valid UTF-8 text, yet they need a fixed order, or sorting and searching
  // would disagree.
  EXPECT_EQ(CompareStrLocale("\xff", "\xfe", true), 1);  // stray bytes still order
  TAnsiStringList list;
  list.SetSorted(true);
  list.Add("\xc3\x89t\xc3\xa9");
  // A lookup in a sorted list folds accented letters the same way the comparison does.
  EXPECT_EQ(list.IndexOf("\xc3\xa9T\xc3\x89"), 0);
}

TEST_F(LocaleCompareTest, LinguisticLocaleSortsLikeItsUsers) {
  // Both branches leave the test, since the order expected below holds only in this locale.
  if (!UseLocale("en_US.UTF-8")) {
    if (test::UnderCI()) FAIL() << "en_US.UTF-8 is not installed (package locales-all)";
    GTEST_SKIP() << "en_US.UTF-8 not installed";
  }
  TAnsiStringList list;
  list.SetCommaText("b,a-c,ab,B,\xc3\xa9" "a");
  // Sorting keeps both "b" and "B", though they are equal ignoring case: the duplicate rule works
  // on Add, not on items already there.
  list.SetSorted(true);
  // Punctuation weighs less than letters and accents less than base letters.
  EXPECT_EQ(ItemsOf(list), (Items{"ab", "a-c", "b", "B", "\xc3\xa9" "a"}));
  EXPECT_EQ(list.IndexOf("AB"), 0);
  EXPECT_EQ(CompareStrLocale("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", true), 0);
  // Only that the two differ is checked, not which one comes first.
  EXPECT_NE(CompareStrLocale("a", "A", false), 0);
}

}  // namespace
}  // namespace gs
