// RTF to plain text: the token rules decide which words survive.
#include <gtest/gtest.h>

#include "mime/RTFToolsUnit.h"

namespace gs {
namespace {

struct TRTFCase {
  const char* Name;
  std::string Rtf;
  std::string Text;
};

TEST(RTFTools, TokenRules) {
  const TRTFCase cases[] = {
      {"font table skipped, 1252 converted",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\pard Hello world\\par}", "Hello world\r\n"},
      {"pard alone", "{\\rtf1\\pard\\b0}", ""},
      {"par then CR LF and words", "{\\rtf1\\par\r\nnext line\\b0}", "\r\nnext line"},
      {"doubled LF folded", "{\\rtf1 \\par\n\nx\\b0}", "\r\nx"},
      {"words after a closing brace lose their first word", "{\\rtf1{\\b bold}normal text\\par}",
       "boldtext\r\n"},
      {"hex escape under 1252", "{\\rtf1\\ansicpg1252 \\'e9t\\'e9\\b0}", "\xC3\xA9t\xC3\xA9"},
      {"hex escape without a code page", "{\\rtf1 \\'e9\\b0}", "\xE9"},
      {"unicode with a fallback character", "{\\rtf1 \\u233e\\b0}", "\xC3\xA9"},
      {"unicode with a hex fallback", "{\\rtf1\\ansicpg1252 \\u8364\\'80 x\\b0}", "\xE2\x82\xAC x"},
      {"negative unicode", "{\\rtf1 \\u-3913?\\b0}", ""},
      {"dashes and non-breaking space", "{\\rtf1 a\\endash b\\emdash c\\~d\\b0}", "a-b--c d"},
      {"hyperlink instruction dropped",
       "{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"http://x.example/\"}}{\\fldrslt\\ul link}}\\b0}", "link"},
      {"generator dropped", "{\\rtf1{\\*\\generator Writer 1.0;}\\pard x\\b0}", "x"},
      {"xmlns table skipped", "{\\rtf1{\\*\\xmlnstbl {\\xmlns1 http://x}}\\pard y\\b0}", "y"},
      {"unknown code page leaves bytes", "{\\rtf1\\ansicpg99999 \\'e9\\b0}", "\xE9"},
      {"text after the last delimiter is lost", "{\\rtf1\\pard kept\\b0 lost", "kept"},
      // Double-byte code pages: a character written as two escapes, or as
      // an escape and a plain trail byte, converts as one.
      {"Shift_JIS pair", "{\\rtf1\\ansicpg932 \\'82\\'a0\\'83A\\b0}", "\xE3\x81\x82\xE3\x82\xA2"},
      {"Big5 pair", "{\\rtf1\\ansicpg950 \\'a4\\'a4\\b0}", "\xE4\xB8\xAD"},
  };
  // The row name is streamed into the failure text, and EXPECT lets the remaining rows run after
  // one fails.
  for (const TRTFCase& c : cases) EXPECT_EQ(c.Text, RTFToText(c.Rtf)) << c.Name;
}

TEST(RTFTools, OnlyRtf1DocumentsAreConverted) {
  EXPECT_TRUE(IsRTF("{\\rtf1\\ansi}"));
  // An upper-case keyword, plain braces and a header without its digit 1 all fail the signature
  // test, so the converter has to hand the input back unchanged.
  for (const std::string text : {"{\\RTF1\\ansi x}", "plain {text}", "{\\rtf"}) {
    EXPECT_FALSE(IsRTF(text));
    EXPECT_EQ(text, RTFToText(text));
  }
  EXPECT_EQ("", RTFToText(""));
}

TEST(RTFTools, MatchControlWord) {
  struct {
    const char* Word;
    const char* Token;
    bool Match;
    // Index in the token where literal text begins, past the delimiter: "par x" gives 3 letters +
    // 1 = 4. It is -1 when the token ends with the word.
    int TextStart;
  } cases[] = {
      {"par", "par", true, -1},     {"par", "par\tx", true, 4}, {"par", "par x", true, 4},
      {"par", "pard", false, 99},   {"par", "pa", false, 99},   {"emdash", "emdash\r", true, 7},
  };
  for (const auto& c : cases) {
    // 99 is a marker no row could produce as a real result, so a mismatch that still wrote to the
    // output argument would show up.
    int textStart = 99;
    EXPECT_EQ(c.Match, MatchControlWord(c.Word, c.Token, textStart)) << c.Token;
    EXPECT_EQ(c.TextStart, textStart) << c.Token;
  }
}

}  // namespace
}  // namespace gs
