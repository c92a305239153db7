// Conversions and formatting of StringUnit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/ErrorLogCapture.h"
#include "Components/Lib/StringUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Bytes;

// The smallest integers have no positive counterpart in their type, so code that negates before
// printing would overflow on them. The hex width is a minimum: 255 is filled up to "00FF", while
// 0x12345 keeps all five digits at width 2.
TEST(NumberTextTest, DecimalAndHex) {
  EXPECT_EQ(IntToStrA(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToAnsi(0), "0");
  EXPECT_EQ(Int64ToStrA(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(NativeIntToStrA(-7), "-7");
  EXPECT_EQ(IntToHexA(255, 4), "00FF");
  EXPECT_EQ(IntToHexA(0x12345, 2), "12345");
  EXPECT_EQ(IntToHexA(0, 0), "0");
  EXPECT_EQ(IntToHexA(0xFFFFFFFFu, 1), "FFFFFFFF");
}

// The one hex table and reader behind every hex form of the foundation.
TEST(NumberTextTest, SharedHexDigits) {
  EXPECT_EQ(HexText(0), "0");
  EXPECT_EQ(HexText(0xABCDEF0123456789ull), "ABCDEF0123456789");
  EXPECT_EQ(HexText(0x1F, 4), "001F");
  // Only the low four bits count, so 0x1A gives "A", and the second argument selects lower case.
  // The empty string in front makes this a concatenation and not a sum of characters.
  EXPECT_EQ(std::string() + HexDigitChar(0x1A) + HexDigitChar(0xB, true), "Ab");
  const struct {
    const char* text;
    int count;
    int32_t want;
  } reads[] = {{"7fFf", 4, 0x7FFF}, {"0g", 2, -1}, {"G0", 2, -1}, {"a", 1, 10}, {"+1", 2, -1}, {"", 0, 0}};
  // All the characters counted must be hex digits, otherwise the result is -1; a sign is refused
  // too. A count of 0 reads nothing and gives 0.
  for (const auto& r : reads) EXPECT_EQ(ReadHexDigits(r.text, r.count), r.want) << r.text;
  // The second argument decides whether letters count as digits.
  EXPECT_EQ(DigitValue('f', false), -1);
  EXPECT_EQ(DigitValue('F', true), 15);
  EXPECT_EQ(DigitValue('9', false), 9);
  EXPECT_TRUE(SameTextAscii("Content-TYPE", "content-type"));
  EXPECT_FALSE(SameTextAscii("\xC9", "\xE9"));  // only ASCII letters fold
  EXPECT_FALSE(SameTextAscii("ab", "abc"));
}

// UTF8ToWide reads a lead byte of 0xF0 as that of a three-byte form. For F0 9F 98 the low bits are
// 0, 0x1F and 0x18, which make 0x1F * 64 + 0x18 = 0x7D8, and the remaining 0x80 is dropped.
// Callers that need characters beyond U+FFFF have to use UTF8ToUTF16 or ask AppendUTF8AsWide for
// pairs.
TEST(Utf8Test, DecodingAndEncoding) {
  EXPECT_EQ(UTF8ToWide(Bytes({0x61, 0xC3, 0xA9})), u"a\u00E9");
  EXPECT_EQ(UTF8ToWide(Bytes({0x61, 0xC3})), u"a");          // truncated sequence dropped
  EXPECT_EQ(UTF8ToWide(Bytes({0xE2, 0x82, 0xAC})), u"\u20AC");
  // Four-byte forms: read as three bytes, or as a surrogate pair when asked.
  const std::string grin = Bytes({0xF0, 0x9F, 0x98, 0x80});
  // Three bytes make one unit; the last byte alone reads as a cut sequence.
  EXPECT_EQ(UTF8ToWide(grin), u"\u07D8");
  std::u16string paired;
  AppendUTF8AsWide(paired, grin.data(), grin.size(), true);
  EXPECT_EQ(paired, u"\U0001F600");
  EXPECT_EQ(UTF8ToUTF16("a" + grin + "\xC3\xA9"), u"a\U0001F600\u00E9");
  EXPECT_EQ(WideToStr(UTF8ToUTF16(grin), false), grin);
  const std::u16string pair = u"\U0001F600";
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(WideToStr(pair, true).size(), 6u);                 // each surrogate on its own
  EXPECT_EQ(WideToStr(pair, false), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(UnicodeToAnsi(u"\u00E9"), Bytes({0xC3, 0xA9}));
  // U+07FF is the last character that fits two bytes and U+0800 the first that needs three, so the
  // pair tests both sides of the limit.
  EXPECT_EQ(WideToUTF8BMP(u"a\u07FF\u0800"), Bytes({0x61, 0xDF, 0xBF, 0xE0, 0xA0, 0x80}));
  // The flag means that the high byte comes first.
  EXPECT_EQ(RawToWideString(Bytes({0x00, 0x41, 0x00}), true), u"A");   // odd byte ignored
  EXPECT_EQ(RawToWideString(Bytes({0x41, 0x00}), false), u"A");
  EXPECT_EQ(WideToUCS2Bytes(u"A", true), Bytes({0x00, 0x41}));
  EXPECT_EQ(WideToUCS2Bytes(u"A", false), Bytes({0x41, 0x00}));
  // The two bytes of the accented letter become one question mark, so the text gets shorter.
  EXPECT_EQ(NonAsciiToQuestionMark(Bytes({0x63, 0x61, 0x66, 0xC3, 0xA9})), "caf?");
  EXPECT_EQ(LowerCaseLocale("ABC\xC3\x89"), "abc\xC3\xA9");
  // A byte that is not valid UTF-8 comes back as U+FFFD, which takes three bytes, so the result
  // may be longer than the input.
  EXPECT_EQ(LowerCaseLocale("A\xFF"), "a\xEF\xBF\xBD");
  std::string bom = "\xEF\xBB\xBFx";
  StripUTF8BOM(bom);
  EXPECT_EQ(bom, "x");
  // Two of the three mark bytes are not a mark and must stay.
  std::string shortBom = "\xEF\xBB";
  StripUTF8BOM(shortBom);
  EXPECT_EQ(shortBom, "\xEF\xBB");
}

// One fill character stands for each bad byte, not for each bad sequence, so the length does not
// change: a three-byte surrogate becomes three blanks.
TEST(Utf8Test, SanitizeReplacesEachBadByte) {
  struct Case {
    std::string In;
    // When set, the tab is replaced as well, but CR, LF and 0x7F stay.
    bool Controls;
    // When set, valid four-byte sequences count as bad, giving four blanks.
    bool Refuse4;
    std::string Out;
  } cases[] = {
      {Bytes({0x61, 0xFF, 0x62}), false, false, "a b"},
      {Bytes({0xED, 0xA0, 0x80}), false, false, "   "},              // surrogate
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), false, false, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), false, true, "    "},
      {Bytes({0xEF, 0xBF, 0xBF}), false, false, "   "},              // U+FFFF
      {Bytes({0xEF, 0xBF, 0xBD}), false, false, Bytes({0xEF, 0xBF, 0xBD})},
      {Bytes({0xC3}), false, false, " "},                              // cut at the end
      {Bytes({0xC0, 0x80}), false, false, "  "},                       // overlong
      {"a\tb\r\n\x7f", true, false, "a b\r\n\x7f"},
      {"a\tb", false, false, "a\tb"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizedUTF8(c.In, ' ', c.Controls, c.Refuse4), c.Out);
}

// Text for a reader that takes only UTF-8: bytes that start no well-formed
// sequence are read as Windows-1252, U+FFFD where it has no character;
// well-formed text, four-byte forms included, stays as it is.
TEST(Utf8Test, RecodeInvalidFromTheSystemCodePage) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"M\xFCller", "M\xC3\xBCller"},                                    // Latin-1
      {"\x80 \x93x\x94", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},      // code-page only
      {"a\x81" "b\x8D\x8F\x90\x9D", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // undefined
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed
      {"x\xC3", "x\xC3\x83"},                                              // cut at the end
      {"\xC0\x80", "\xC3\x80\xE2\x82\xAC"},                                   // overlong
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                     // surrogate
      {"\xE9\xBB!", "\xC3\xA9\xC2\xBB!"},                                    // lead byte, no sequence
      {"0123456789abcdef\xFC" "0123456\xFC", "0123456789abcdef\xC3\xBC" "0123456\xC3\xBC"},  // past ASCII words
      {"", ""},
  };
  for (const auto& c : cases) {
    // The function works in place, so it gets a copy and the table entry stays intact for the
    // failure message. The text may grow: in the overlong pair C0 80 the first byte becomes two
    // bytes and the second, the euro sign, three.
    std::string s = c.In;
    RecodeInvalidUTF8(s);
    EXPECT_EQ(s, c.Out) << c.In;
  }
}

// The ASCII scan goes in blocks of bytes: a code-page byte or a well-formed
// sequence at any place of a long text, across every block boundary, is
// handled as in a short one.
TEST(Utf8Test, RecodeInvalidAtEveryPlaceOfALongText) {
  const std::string ascii(200, 'a');
  // The last place is 198, because the well-formed sequence replaces two of the 200 bytes and has
  // to fit.
  for (size_t at = 0; at + 2 <= ascii.size(); ++at) {
    std::string codePage = ascii;
    codePage[at] = '\xFC';
    RecodeInvalidUTF8(codePage);
    // The single byte becomes two, so the expected text is one byte longer, with everything around
    // it unchanged.
    EXPECT_EQ(codePage, ascii.substr(0, at) + "\xC3\xBC" + ascii.substr(at + 1)) << at;

    std::string wellFormed = ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at + 2);
    const std::string kept = wellFormed;
    RecodeInvalidUTF8(wellFormed);
    EXPECT_EQ(wellFormed, kept) << at;
  }
}

// gtest builds a new fixture for each test, so the capture belongs to one test and the log checks
// see only that test's messages.
class FormatAnsiTest : public ::testing::Test {
protected:
  test::TErrorLogCapture FLog;
  std::vector<std::string> Errors() const { return FLog.Lines(); }
};

TEST_F(FormatAnsiTest, Directives) {
  // The address is made up and only printed, so nothing may read through it.
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xABC));
  // The formatting runs while the table is being built; the loop only compares. The width of "%u"
  // follows the argument's type: -1 as an int gives the 32-bit value, as an int64_t the 64-bit
  // one. An explicit index also moves the running one, so in "%1:s %0:s %s" the last directive
  // takes argument 1. For "%e" the precision counts all digits, so .3 gives "1.20".
  struct Case {
    std::string Out;
    std::string Expected;
  } cases[] = {
      {FormatAnsi("%s-%d", {"a", 5}), "a-5"},
      {FormatAnsi("%.2d:%.4d", {7, -42}), "07:-0042"},
      {FormatAnsi("%u", {-1}), "4294967295"},
      {FormatAnsi("%u", {int64_t(-1)}), "18446744073709551615"},
      {FormatAnsi("%x", {255}), "FF"},
      {FormatAnsi("%.4x", {255}), "00FF"},
      {FormatAnsi("%5s|%-5s|", {"ab", "cd"}), "   ab|cd   |"},
      {FormatAnsi("%.2s", {"abcdef"}), "ab"},
      {FormatAnsi("%*d", {4, 7}), "   7"},
      {FormatAnsi("%1:s %0:s %s", {"a", "b"}), "b a b"},
      {FormatAnsi("100%%", {}), "100%"},
      {FormatAnsi("%s", {'c'}), "c"},
      {FormatAnsi("%f", {3.14159}), "3.14"},
      {FormatAnsi("%.3f", {-2.0}), "-2.000"},
      {FormatAnsi("%e", {1234.5}), "1.23450000000000E+003"},
      {FormatAnsi("%.3e", {-0.00012}), "-1.20E-004"},
      {FormatAnsi("%g", {0.5}), "0.5"},
      {FormatAnsi("%g", {1e20}), "1E20"},
      {FormatAnsi("%n", {1234567.891}), "1,234,567.89"},
      {FormatAnsi("%p", {p}), sizeof(void*) == 8 ? "0000000000000ABC" : "00000ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Out, c.Expected);
  EXPECT_TRUE(Errors().empty());
}

// A format that doesn't fit its arguments comes back unchanged, without an exception. Types are
// matched strictly: "%f" refuses the integer 5 and "%d" refuses true.
TEST_F(FormatAnsiTest, MismatchesReturnTheFormatAndLogOnce) {
  struct Case {
    std::string Format;
    std::string Out;
  } cases[] = {
      {"%d", FormatAnsi("%d", {"x"})},
      {"%s %s", FormatAnsi("%s %s", {"only"})},
      {"%f", FormatAnsi("%f", {5})},
      {"%k", FormatAnsi("%k", {5})},
      {"%", FormatAnsi("%", {})},
      {"%5:s", FormatAnsi("%5:s", {"a"})},
      {"%d", FormatAnsi("%d", {true})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Out, c.Format);
  // One message is expected for each case. The ASSERT also guards the indexing below, and since a
  // braced list is evaluated from left to right, the messages stand in table order.
  ASSERT_EQ(Errors().size(), std::size(cases));
  // The log line ends with the format itself, joined on without a blank.
  EXPECT_EQ(Errors()[0], "Invalid variable in strings.dat -Format '%d' invalid or incompatible with argument%d");
  EXPECT_EQ(Errors()[1], "Invalid variable in strings.dat -No argument for format '%s'%s %s");
}

TEST(DateTimeFormatTest, PicturesAndTimeOfDay) {
  // 2026-03-05 13:05:09.007 (day 46086 after 1899-12-30).
  const TDateTime value = 46086 + (13 * 3600000.0 + 5 * 60000 + 9 * 1000 + 7) / 86400000.0;
  // A colon in the picture stands for the separator from the settings, so the expected text is
  // built with that character.
  const char sep = FormatSettings().TimeSeparator;
  EXPECT_EQ(FormatDateTimeAnsi("yyyymmdd", value), "20260305");
  EXPECT_EQ(FormatDateTimeAnsi("hh:nn:ss:zzz", value), std::string("13") + sep + "05" + sep + "09" + sep + "007");
  EXPECT_EQ(FormatDateTimeAnsi("yy-m-d h:mm", value), "26-3-5 13:05");   // m after h is minutes
  // The am/pm mark switches the hour to twelve-hour form, 13 to 1, and quoted text is copied
  // without being read as a picture.
  EXPECT_EQ(FormatDateTimeAnsi("h am/pm 'yyyy'", value), "1 pm yyyy");
  EXPECT_EQ(FormatDateTimeAnsi("yyyy-mm-dd", 0), "1899-12-30");
  EXPECT_EQ(FormatDateTimeAnsi("yyyy-mm-dd", -1), "1899-12-29");
  // Day 2 is 1900-01-01 and day 33 is 1900-02-01, so day 59 falls on February 27.
  EXPECT_EQ(FormatDateTimeAnsi("yyyy-mm-dd", 59), "1900-02-27");

  // The twelve characters have room for the time with milliseconds; the thirteenth is the
  // literal's terminator. The filler shows which places were written.
  char buffer[13] = "............";
  TimeOfDayToBuffer(buffer, value, true);
  EXPECT_EQ(std::string(buffer, 12), "13:05:09:007");
  char shortBuffer[13] = "############";
  TimeOfDayToBuffer(shortBuffer, value, false);
  EXPECT_EQ(std::string(shortBuffer, 12), "13:05:09####");  // nothing past the seconds
}

TEST(DateTimeFormatTest, DayAndMonthNamesFollowTheCLocale) {
  // 2026-03-05 was a Thursday.
  const char* saved = std::getenv("LC_ALL");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  const TFormatSettings fs = ThreadLocaleFormatSettings();
  // The environment belongs to the whole process, so it is put back before the checks, and a
  // variable that was not set is removed, not left empty.
  if (saved) setenv("LC_ALL", previous.c_str(), 1); else unsetenv("LC_ALL");
  // The names count from 0 with Sunday first, so 4 is Thursday; likewise month 2 is March.
  EXPECT_EQ(fs.LongDayNames[4], "Thursday");
  EXPECT_EQ(fs.ShortMonthNames[2], "Mar");
  EXPECT_EQ(fs.DecimalSeparator, '.');
}

}  // namespace
}  // namespace gs
