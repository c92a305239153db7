#include "mime/MimeUnit.h"

#include <gtest/gtest.h>

namespace gs {
namespace {

TEST(ExtractParamValueTest, Cases) {
  const struct {
    const char* name;
    std::string text;
    char sep;
    bool whole, variants;
    std::string want;
  } cases[] = {
      {"charset", "text/plain; charset=\"utf-8\"", ';', false, false, "utf-8"},
      {"CHARSET", "text/plain; Charset=utf-8 ; x=y", ';', false, false, "utf-8"},
      // The match inside "filename" is refused only with the boundary check.
      {"name", "x; filename=a.txt", ';', true, false, ""},
      {"name", "x; filename=a.txt", ';', false, false, "a.txt"},
      {"name", "x; filename=a.txt; name=b.txt", ';', true, false, "b.txt"},
      {"nonce", "nonce=abc", ',', true, false, "abc"},
      {"realm", "Digest realm=\"a, b\",nonce=\"n\"", ',', true, false, "a, b"},
      {"realm", "Digest\nrealm=r", ',', true, false, "r"},
      // Escaped quote: the escape stays and is escaped again.
      {"p", "p=\"a\\\"b\"", ';', false, false, "a\\\\\\\"b"},
      // No closing quote: everything after the opening one.
      {"p", "p=\"abc", ';', false, false, "abc"},
      // Quotes inside an unquoted value are removed; the value is trimmed.
      {"p", "p= a\"b\"c  ;q=1", ';', false, false, "abc"},
      {"p", "p=", ';', false, false, ""},
      {"missing", "a=1; b=2", ';', true, true, ""},
      // Variants: "name =value", RFC 2231 extended and continued values.
      {"title", "x; title =abc", ';', false, true, "abc"},
      {"title", "title*0=abc; title*1=def", ';', false, true, "abcdef"},
      {"title", "title*=utf-8'en'a%20b", ';', false, true, "=?utf-8?Q?a_b?="},
      {"title", "title*=utf-8'en'a%20b", ';', false, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractParamValue(c.name, c.text, c.sep, c.whole, c.variants, '"'), c.want)
        << c.name << " in " << c.text;
}

TEST(ExtractParamValueTest, BackslashAtEndOfUnclosedQuote) {
  // A trailing escape must not read past the text.
  EXPECT_EQ(ExtractParamValue("p", "p=\"ab\\", ';', false, false, '"'), "ab\\\\");
}

TEST(MimeTextFormsTest, QuotedPrintableAndEscapes) {
  EXPECT_EQ(QuotedPrintableEncode("a=b?c_d e", false, false, false), "a=3Db=3Fc_d e");
  EXPECT_EQ(QuotedPrintableEncode("a=b?c_d e", true, false, false), "a=3Db=3Fc=5Fd_e");
  EXPECT_EQ(QuotedPrintableEncode("\t\xe9", false, false, false), "=09=E9");
  EXPECT_EQ(QuotedPrintableEncode("\xe9", false, false, true), "=e9");
  EXPECT_EQ(QuotedPrintableEncode("a\r\n", false, true, false), "a\r\n");
  EXPECT_EQ(QuotedPrintableEncode("a\r\n", false, false, false), "a=0D=0A");
  EXPECT_EQ(EscapeQuotedString("a\\b\"c", true), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(ExtendedValueToHeaderWord("plain"), "plain");
  EXPECT_EQ(ExtendedValueToHeaderWord("iso-8859-1''caf%E9+x%2"), "=?iso-8859-1?Q?caf=E9_x%2?=");
}

}  // namespace
}  // namespace gs
