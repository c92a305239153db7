#include <gtest/gtest.h>

#include "mime/MimeUnit.h"

namespace gs {
namespace {

TEST(QuotedPrintableDecodeTest, BodyAndHeaderModes) {
  const struct {
    std::string in;
    bool header;
    std::string want;
  } cases[] = {
      {"=41=4", false, "A4"},  // an escape cut short is dropped, its digit kept
      {"=ZZ", false, "ZZ"},
      {"=4g", false, "4g"},
      {"a=\r\nb", false, "ab"},  // soft breaks
      {"a=\nb", false, "ab"},
      {"a=\rb", false, "a"},  // CR and the byte after it go
      {"a= b", false, "a\r\nb"},
      {"ab=", false, "ab"},
      {"=", false, ""},
      {"caf=E9 =e9", false, "caf\xE9 \xE9"},
      {"a_b=5F", false, "a_b_"},
      {"a_b=5F", true, "a b_"},
      {"line1\r\nline2", false, "line1\r\nline2"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableDecode(c.in, c.header), c.want) << c.in;
  EXPECT_EQ(QuotedPrintableDecode("%41%", false, false, '%'), "A");
  EXPECT_EQ(QuotedPrintableDecode("ab=", false, true), "ab");  // the soft break eats the CR LF added
  EXPECT_EQ(QuotedPrintableDecode("ab", false, true), "ab\r\n");
}

TEST(QuotedPrintableDecodeTest, RoundTripOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(all, false, false, false), false), all);
  EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(all, true, false, true), true), all);
}

TEST(EncodedWordTest, Encode) {
  EXPECT_EQ(EncodeHeaderWord("", "", meBase64), "=?utf-8?B?" "?=");
  EXPECT_EQ(EncodeHeaderWord("x", "", me7bit), "=?utf-8?" "?x?=");
  EXPECT_EQ(EncodeHeaderWord("caf\xC3\xA9 ok?", "UTF-8", meQuoted), "=?UTF-8?Q?caf=C3=A9_ok=3F?=");
  EXPECT_EQ(EncodeHeaderWord("caf\xC3\xA9", "utf-8", meBase64), "=?utf-8?B?Y2Fmw6k=?=");
  EXPECT_EQ(FindEncodedWordStart("ab =?x?Q?y?="), 4);
  EXPECT_EQ(FindEncodedWordStart("ab = ?"), 0);

  EXPECT_EQ(EncodeHeaderValueIfNeeded("plain\ttext", "utf-8", meBase64), "plain\ttext");
  EXPECT_EQ(EncodeHeaderValueIfNeeded("\xC3\xA9", "utf-8", meBase64), "=?utf-8?B?w6k=?=");
  // A line break is never written raw, whatever encoding was asked for.
  EXPECT_EQ(EncodeHeaderValueIfNeeded("a\r\nBcc: x@y", "utf-8", me7bit), "=?utf-8?Q?a=0D=0ABcc:_x@y?=");
  EXPECT_EQ(EncodeHeaderValueIfNeeded("a\nb", "", meBase64), "=?utf-8?B?YQpi?=");
}

TEST(EncodedWordTest, Decode) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"=?utf-8?Q?a_b?= =?utf-8?Q?c?=", "a bc"},
      {"x =?utf-8?Q?a?=", "x a"},
      {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
      {"=?ISO-8859-1?B?Y2Fm6Q==?=", "caf\xC3\xA9"},
      {"=?utf-8?b?w6k=?= end", "\xC3\xA9 end"},
      // Undecodable words stay, with everything after them.
      {"=?a?Q?x?y?= =?utf-8?Q?z?=", "=?a?Q?x?y?= =?utf-8?Q?z?="},
      {"pre =?utf-8?Q?unterminated", "pre =?utf-8?Q?unterminated"},
      {"=?utf-8?Q?ok?= =?broken", "ok =?broken"},
      // An unknown encoding letter leaves the text of the word.
      {"=?utf-8?X?abc?=", "abc"},
      // Spaces encoded at the end of a word belong to the text.
      {"=?utf-8?Q?Hello_?= =?utf-8?Q?world?=", "Hello world"},
      {"=?utf-8?Q?ab__?=", "ab  "},
      // White space between adjacent words of any kind goes (RFC 2047 6.2),
      // other text stays.
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\t=?ISO-8859-2?Q?_b?=)", "(a b)"},
      {"=?US-ASCII*EN?Q?Keith_Moore?=", "Keith Moore"},  // RFC 2231 language
      // A character split across adjacent words of one charset survives.
      {"=?utf-8?Q?caf=C3?= =?UTF-8?Q?=A9?=", "caf\xC3\xA9"},
      {"=?utf-8?B?w6k=?==?utf-8?B?w6k=?=", "\xC3\xA9\xC3\xA9"},
      {"=?iso-8859-1?Q?=E9?= =?utf-8?Q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
      {"  trailing blanks go \r\n\t ", "  trailing blanks go"},
      {"", ""},
      // Invalid UTF-8 from a word becomes spaces.
      {"=?x-unknown-charset?Q?a=FFb?=", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderText(c.in), c.want) << c.in;
  // Words that are not adjacent are not joined.
  EXPECT_EQ(DecodeHeaderText("=?utf-8?Q?=C3?= x =?utf-8?Q?=A9?=").find("\xC3\xA9"), std::string::npos);
}

TEST(EncodedWordTest, DecodeOutputModesAndEightBitText) {
  const std::string word = "=?iso-8859-1?Q?caf=E9?=";
  EXPECT_EQ(DecodeHeaderText(word, dhRaw), "caf\xE9");
  EXPECT_EQ(DecodeHeaderText(word, dhAnsi), "caf\xE9");
  EXPECT_EQ(DecodeHeaderText("=?utf-8?Q?=E2=82=AC?=", dhAnsi), "\x80");  // the euro sign in Windows-1252
  // Raw 8-bit text after the last word is read in the default charset only when asked.
  EXPECT_EQ(DecodeHeaderText("=?utf-8?Q?a?= \xE9t\xE9", dhUTF8, true, "iso-8859-1"), "a \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(DecodeHeaderText("\xE9t\xE9", dhUTF8, false, "iso-8859-1"), " t ");
  // Text in front of a word is never converted.
  EXPECT_EQ(DecodeHeaderText("\xE9 =?utf-8?Q?a?=", dhRaw, true, "iso-8859-1"), "\xE9 a");
}

TEST(EncodedWordTest, RFC2231ValuesDecode) {
  const std::string word = ExtractParamValue("title", "x; title*=iso-8859-1'en'caf%E9%20ok", ';', false, true, '"');
  EXPECT_EQ(word, "=?iso-8859-1?Q?caf=E9_ok?=");
  EXPECT_EQ(DecodeHeaderText(word), "caf\xC3\xA9 ok");
  const std::string joined =
      ExtractParamValue("name", "a; name*0=\"long \"; name*1=\"file.txt\"", ';', true, true, '"');
  EXPECT_EQ(DecodeHeaderText(joined), "long file.txt");
}

TEST(FoldHeaderTextTest, Cases) {
  const struct {
    std::string in;
    char fold;
    int32_t width;
    std::string want;
  } cases[] = {
      {"aaaa bbbb cccc", ' ', 4, "aaaa\r\n bbbb\r\n cccc"},
      {"aaaaaaaaaaaa", ' ', 4, "aaaaaaaaaaaa"},
      {"short", ' ', 78, "short"},
      {"aa bb\tcc", '\t', 2, "aa\r\n\tbb\r\n\tcc"},
      // Widths too small to pass the fold itself still end.
      {"a b c d", ' ', 1, "a\r\n b\r\n c\r\n d"},
      {"a b", ' ', 0, "a b"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    FoldHeaderText(s, c.fold, c.width);
    EXPECT_EQ(s, c.want) << c.in << " at " << c.width;
  }
}

}  // namespace
}  // namespace gs
