/*
 * Checks the helpers that take parts of strings, trim and pad them, shorten encoded text without
 * splitting a character, and fix reserved file names. Direct calls cover the simple helpers, and
 * tables cover those with many cases. PadString brings several of these rules together, since it
 * cuts data into chunks that must respect UTF-8 characters, quoted-printable escapes and device
 * names. Where no valid cut exists, it is expected to throw.
 */
#include <gtest/gtest.h>

#include "Components/Lib/StringUnit.h"

namespace gs {
namespace {

// Positions count from 1 and CopyRange includes both ends. The count is worked out before the
// start is clamped: 0 to 2 is three characters, so the result is "abc" and not "ab". Lengths past
// the end are cut, and negative ones give an empty string.
TEST(SubstringTest, ClampedCopies) {
  EXPECT_EQ(CopyRange("abcdef", 2, 4), "bcd");
  EXPECT_EQ(CopyRange("abcdef", 4, 2), "");
  EXPECT_EQ(CopyRange("abcdef", 0, 2), "abc");  // a start below 1 counts as 1, the count stays
  EXPECT_EQ(CopyRange("abcdef", 5, 99), "ef");
  EXPECT_EQ(LeftStrA("abc", 2), "ab");
  EXPECT_EQ(LeftStrA("abc", 9), "abc");
  EXPECT_EQ(LeftStrA("abc", -1), "");
  EXPECT_EQ(RightStrA("abc", 2), "bc");
  EXPECT_EQ(RightStrA("abc", 9), "abc");
  EXPECT_EQ(RightStrA("abc", 0), "");
  EXPECT_EQ(MidStrA("abcdef", 3, 2), "cd");
  EXPECT_EQ(MidStrA("abcdef", 7, 2), "");
  std::string s = "old";
  SetStrFromBuffer(s, "xyz", 2);
  EXPECT_EQ(s, "xy");
  SetStrFromBuffer(s, "xyz", 0);
  EXPECT_EQ(s, "");
  EXPECT_EQ(StrUntilNul(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(LastChar("ab"), 'b');
  EXPECT_EQ(LastChar(""), '\0');
  // The text has a name so that both pointers refer to the same buffer.
  const std::string text = "ab";
  EXPECT_EQ(LastCharPtr(text), text.data() + 1);
  EXPECT_EQ(LastCharPtr(""), nullptr);
  EXPECT_TRUE(IsEmptyOrSemicolon(";"));
  EXPECT_TRUE(IsEmptyOrSemicolon(""));
  EXPECT_FALSE(IsEmptyOrSemicolon(";;"));
  // A text ending in a colon or a backslash, or an empty one, gets no backslash.
  EXPECT_EQ(AddBackslash("C:"), "C:");
  EXPECT_EQ(AddBackslash("dir"), "dir\\");
  EXPECT_EQ(AddBackslash("dir\\"), "dir\\");
  EXPECT_EQ(AddBackslash(""), "");
}

// TrimSpaces removes blanks, tabs and line ends but keeps other control bytes such as the form
// feed 0x0C, unlike Trim.
TEST(TrimSetTest, SpacesAndSets) {
  EXPECT_EQ(TrimSpaces("\ta\x0c"), "a\x0c");
  EXPECT_EQ(TrimSpaces(" \r\n\ta b \n"), "a b");
  EXPECT_EQ(TrimRightSpaces(" a \r\n"), " a");
  EXPECT_EQ(TrimCharSet("xxaxbxx", TSysCharSet("x")), "axb");
  EXPECT_EQ(TrimCharSet("xxx", TSysCharSet("x")), "");
  EXPECT_EQ(TrimRightCharSet("xaxx", TSysCharSet("x")), "xa");
}

// The last argument allows cutting. Even PadLeft then keeps the left end, so "12345" becomes
// "123". A negative width counts as 0.
TEST(PadTest, LeftAndRight) {
  EXPECT_EQ(PadLeft("7", 3, '0', false), "007");
  EXPECT_EQ(PadLeft("12345", 3, '0', true), "123");
  EXPECT_EQ(PadLeft("12345", 3, '0', false), "12345");
  EXPECT_EQ(PadRight("ab", 4, ' ', false), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 2, ' ', true), "ab");
  EXPECT_EQ(PadRight("ab", -3, ' ', true), "");
}

TEST(SafeLengthTest, Utf8AndQuotedPrintable) {
  // The literal is split because the "b" would otherwise be read as another digit of the hex
  // escape.
  const std::string e = "a\xc3\xa9" "b";
  const struct {
    std::string s;
    int32_t n, expected;
  } utf8[] = {
      {e, 2, 1},
      {e, 3, 3},
      {e, 4, 4},
      {e, 99, 4},
      {"\xc3", 1, 0},
      {"", 5, 0},
      {"ab", 0, 0},
      {"a\xe2\x82\xac", 3, 1},                    // three-byte sign cut short
      {"a\xe2\x82\xac", 4, 4},
      {"\xf0\x9f\x98\x80", 4, 4},
      {"a\xa9\xa9", 3, 1},                        // stray continuation bytes
      {"ab\xf8\x88\x80\x80\x80", 7, 7},           // five-byte forms count as complete
      {"a\xc3\xa9\xe9", 4, 3},                    // Latin-1 byte after a complete character
  };
  // The result is the longest length up to n that ends on a whole character. In the four bytes of
  // e, n = 2 would cut the two-byte character after its lead byte, so the result falls back to 1.
  for (const auto& c : utf8) EXPECT_EQ(UTF8SafeLength(c.s, c.n), c.expected) << c.s << " n " << c.n;

  // An escape is three bytes that stay together: "=3D" starts at the fourth byte, so limits of 4
  // and 5 both give 3. A CR LF pair is not split either.
  const std::string qp = "abc=3D";
  EXPECT_EQ(QPSafeLength(qp, 4), 3);
  EXPECT_EQ(QPSafeLength(qp, 5), 3);
  EXPECT_EQ(QPSafeLength(qp, 6), 6);
  EXPECT_EQ(QPSafeLength("ab\r\n", 3), 2);
  EXPECT_EQ(QPSafeLength("=", 1), 1);

  EXPECT_EQ(TrimIncompleteUTF8("ok\xe2\x82"), "ok");
  EXPECT_EQ(TrimIncompleteUTF8("\xe2\x82"), "");
  std::string s = "caf\xc3\xa9\xc3";
  TrimIncompleteUTF8InPlace(s);
  EXPECT_EQ(s, "caf\xc3\xa9");
}

TEST(PadStringTest, Chunks) {
  const struct {
    std::string data, prefix, suffix;
    // The width counts data bytes only, not prefix or suffix. In quoted-printable mode a line feed
    // in the data starts the count anew, and a cut moves back before an escape: "ab=3Dcdef" at 4
    // gives "ab", "=3Dc" and "def".
    int32_t width;
    uint32_t options;
    std::string expected;
  } cases[] = {
      {"0123456789", "", "\r\n", 4, 0, "0123\r\n4567\r\n89\r\n"},
      {"0123456789", "", "\r\n", 4, psLastBare, "0123\r\n4567\r\n89"},
      {"ab\ncdefgh", "", "=\r\n", 4, psQuotedPrintable, "ab\ncdef=\r\ngh=\r\n"},
      {"ab=3Dcdef", "", "=\r\n", 4, psQuotedPrintable | psLastBare, "ab=\r\n=3Dc=\r\ndef"},
      {"x\xc3\xa9y\xc3\xa9", " ", "\r\n", 2, psUTF8, " x\r\n \xc3\xa9\r\n y\r\n \xc3\xa9\r\n"},
      {"abcdef", "<", ">", 3, 0, "<abc><def>"},
      {"", "<", ">", 3, 0, ""},
      {"xy", "", "", 0, psQuotedPrintable, "xy"},  // no cut fits: the rest goes bare
  };
  for (const auto& c : cases)
    EXPECT_EQ(PadString(c.data, c.prefix, c.suffix, c.width, c.options, false), c.expected)
        << c.data << " width " << c.width << " options " << c.options;

  // With the last argument true, a chunk that happens to spell a device name gets an "@" before
  // the suffix.
  EXPECT_EQ(PadString("conaux", "", "/", 3, 0, true), "con@/aux@/");
  // Each of these leaves no valid cut: a width of 0, a three-byte character in a width of 2, and a
  // lead byte with nothing after it.
  for (const auto& [data, width, options] : {std::tuple{std::string("abc"), 0, 0u},
                                             std::tuple{std::string("\xe2\x82\xac"), 2, psUTF8},
                                             std::tuple{std::string("ab\xc3"), 4, psUTF8}}) {
    try {
      PadString(data, "", "", width, options, false);
      // Reached only when no exception came, so a silent return counts as a failure.
      ADD_FAILURE() << data << " width " << width;
    } catch (const Exception& ex) {
      EXPECT_STREQ(ex.what(), "Crittical exception in PadString");
    }
  }
}

TEST(ByteClassTest, CaseAndNonAscii) {
  EXPECT_EQ(LowerCaseAscii("AbC\xc9"), "abc\xc9");
  EXPECT_EQ(LowerCaseChar('Q'), 'q');
  EXPECT_EQ(LowerCaseChar('['), '[');
  // Mode 0 looks for bytes of 128 and above, mode 1 for control characters, mode 2 for either;
  // mode 3 finds nothing.
  const struct {
    std::string s;
    bool mode0, mode1, mode2;
  } cases[] = {
      {"plain", false, false, false},
      {"tab\there", false, true, true},
      {"caf\xc3\xa9", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasNonAsciiChars(c.s, 0), c.mode0) << c.s;
    EXPECT_EQ(HasNonAsciiChars(c.s, 1), c.mode1) << c.s;
    EXPECT_EQ(HasNonAsciiChars(c.s, 2), c.mode2) << c.s;
    EXPECT_FALSE(HasNonAsciiChars(c.s, 3));
  }
  EXPECT_TRUE(HasNonAsciiCharsW(u"caf\u00e9", 0));
  EXPECT_FALSE(HasNonAsciiCharsW(u"caf\u00e9", 1));
  EXPECT_TRUE(HasNonAsciiCharsW(u"a\u0001", 2));
}

// Case is ignored, and COM and LPT need one digit other than 0, so "COM10" and "COM0" are ordinary
// names. The whole name has to match: "con " with a blank does not. The checks are EXPECTs, so a
// failure still reaches the release of the locale at the end.
TEST(ReservedNameTest, DeviceNames) {
  ASSERT_TRUE(SetUserLocale("C"));
  for (const char* name : {"con", "CON", "Lpt3", "nul", "COM9", "aux"}) EXPECT_TRUE(IsReservedFileName(name)) << name;
  for (const char* name : {"console", "COM10", "COM0", "LPT", "", "con "}) EXPECT_FALSE(IsReservedFileName(name)) << name;
  const struct {
    std::string in, out;
  } fixes[] = {{"con", "con@"}, {"console", "console"}, {"COM10", "COM10"}, {"Lpt3", "Lpt3@"}, {"file", "file"}};
  for (const auto& f : fixes) {
    std::string s = f.in;
    FixReservedFileName(s);
    EXPECT_EQ(s, f.out);
  }
  ReleaseUserLocale();
}

}  // namespace
}  // namespace gs
