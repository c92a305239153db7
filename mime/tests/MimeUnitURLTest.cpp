/*
 * Checks URL decoding, the search for a link in running text, and the plain text made from HTML.
 * The cases stand alone, and the end position that ExtractURL reports is written even when no link
 * is found, as 0.
 */
#include <gtest/gtest.h>

#include "mime/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {
namespace {

TEST(MimeUnitURL, URLDecode) {
  struct Case {
    const char* in;
    bool keepPlus;
    const char* out;
  } cases[] = {
      {"a+b%20c", false, "a b c"}, {"a+b%20c", true, "a+b c"}, {"x%2", false, "x%2"},
      {"%ZZ", false, "%ZZ"},       {"%u12", false, "%u12"},    {"%u0041", false, "A"},
      {"%u00e9", false, "\xC3\xA9"}, {"%E9", false, "\xE9"},   {"%", false, "%"},
      {"%uZZZZ", false, "%uZZZZ"}, {"100%", false, "100%"},
  };
  // Malformed escapes come through unchanged. %u00e9 names a character and gives its two UTF-8
  // bytes, while %E9 gives one raw byte.
  for (const Case& c : cases) EXPECT_EQ(URLDecode(c.in, c.keepPlus), c.out) << c.in;
}

TEST(MimeUnitURL, ExtractURL) {
  const std::string text = "see http://host/page now";
  intptr_t end = -1;
  EXPECT_EQ(ExtractURL(text, "", 0, 0, &end), "http://host");
  EXPECT_EQ(end, 15);
  EXPECT_EQ(text[static_cast<size_t>(end - 1)], 't');
  EXPECT_EQ(ExtractURL(text, "", 0, 1, &end), "http://host/page");
  EXPECT_EQ(ExtractURL("<a href=\"HTTP://Big%20Host/x\">", "", 0, 0), "HTTP://Big Host");
  EXPECT_EQ(ExtractURL("go https://a.b/c<br>", "https://", 0, 1), "https://a.b/c");
  EXPECT_EQ(ExtractURL("xx http://end", "", 4, 0), "http://end");
  EXPECT_EQ(ExtractURL("no link here", "", 0, 0, &end), "");
  EXPECT_EQ(end, 0);
  EXPECT_EQ(ExtractURL("short", "", 99, 0), "");
}

TEST(MimeUnitURL, PlainTextKeepsTheFirstLinkHost) {
  EXPECT_EQ(HTMLToPlainText("<a href=\"http://evil.example/x\">click</a>", true, false, false),
            "click http://evil.example");
  EXPECT_EQ(HTMLToPlainText("<a href=\"http://evil.example/x\">click</a>", false, false, false), "click");
  EXPECT_EQ(HTMLToPlainText("<b>no link</b>", true, false, false), "no link");
}

}  // namespace
}  // namespace gs
