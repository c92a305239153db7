/*
 * Pins down the text helpers around messages: URL escaping, parameter lists, URL and path parts,
 * HTML to text and back, wildcard lists, and splitting a reply from its quoted text. The checks
 * are direct calls with literal results, and the encoders are also run back through URLDecode.
 * Only the reply test changes shared state, the registered analyzer, and it has to take that back.
 */
#include <gtest/gtest.h>

#include "Components/Lib/TopReplyAnalyzerUnit.h"
#include "mime/MimeUnit.h"

namespace gs {
namespace {

TEST(URLCodingTest, EncodeAndDecodeAgree) {
  // The flag changes how a blank is written, "+" or "%20". A slash passes unescaped here, while
  // URLEncodeStrict turns it into %2F.
  EXPECT_EQ(URLEncode("a b/c?", true), "a+b/c%3F");
  EXPECT_EQ(URLEncode("a b/c?", false), "a%20b/c%3F");
  EXPECT_EQ(URLEncodeStrict("a b/c?"), "a%20b%2Fc%3F");
  EXPECT_EQ(URLEncode("\xE9~_.-"), "%E9%7E_.-");
  EXPECT_EQ(EscapeUnicodeURL("\xC3\xA9/x y\xE2\x82\xAC"), "%u00E9/x%20y%u20AC");
  EXPECT_EQ(EscapeUnicodeURL("\xF0\x9F\x98\x80x"), "%uD83D%uDE00x");  // outside the BMP: its two code units

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // URLDecode reads "+" as a blank by default, so this holds only because the encoder escapes a
  // literal plus.
  EXPECT_EQ(URLDecode(URLEncode(all, true)), all);
  EXPECT_EQ(URLDecode(URLEncodeStrict(all)), all);
  EXPECT_EQ(URLDecode(EscapeUnicodeURL("\xC3\xA9/x y\xE2\x82\xAC \xF0\x9F\x98\x80")),
            "\xC3\xA9/x y\xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(URLParamValueTest, GetSetRemove) {
  const std::string list = "a=1&b=x%20y";
  bool found = false;
  // False as the fourth argument reads a value and decodes it. True returns the whole list
  // instead, with the value set, or with the pair removed when the new value is empty.
  EXPECT_EQ(URLParamValue("b", list, '&', false, "", true, &found), "x y");
  EXPECT_TRUE(found);
  EXPECT_EQ(URLParamValue("c", list, '&', false, "", true, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(URLParamValue("B", list, '&', false, "", false, &found), "");  // exact case asked
  EXPECT_EQ(URLParamValue("A", "a=1", '&', false, "", false, &found), "1");  // the start always ignores case
  EXPECT_TRUE(found);
  EXPECT_EQ(URLParamValue("a", "a", '&', false, "", true, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(URLParamValue("b", "a=1&b=x+y&c=", '&', false, "", true), "x y");

  EXPECT_EQ(URLParamValue("b", list, '&', true, "", true), "a=1");
  EXPECT_EQ(URLParamValue("a", list, '&', true, "", true), "&b=x%20y");
  // A name that is not in the list is appended. The value is escaped strictly: a blank becomes
  // %20, and the slash in the next case %2F.
  EXPECT_EQ(URLParamValue("c", list, '&', true, "v w", true), "a=1&b=x%20y&c=v%20w");
  EXPECT_EQ(URLParamValue("b", list, '&', true, "z/1", true), "a=1&b=z%2F1");
  EXPECT_EQ(URLParamValue("a", list, '&', true, "2", true), "a=2&b=x%20y");
  EXPECT_EQ(URLParamValue("c", "a=1&", '&', true, "", true), "a=1&c=&");
  EXPECT_EQ(URLParamValue("c", "", '&', true, "v", true), "c=v");
  found = true;
  EXPECT_EQ(URLParamValue("c", "", '&', true, "", true, &found), "");
  EXPECT_TRUE(found);  // nothing to do: found is not written

  // The last value wins but takes the place of the first pair, and names are compared without
  // regard to case.
  EXPECT_EQ(RemoveDuplicateParams("a=1&b=2&a=3"), "a=3&b=2");
  EXPECT_EQ(RemoveDuplicateParams("A=1&a=2"), "a=2");
  EXPECT_EQ(RemoveDuplicateParams(""), "");
}

TEST(URLPartsTest, HostsPathsAndLinks) {
  EXPECT_EQ(GetURLHost("ftp://host:8080/x"), "host:8080");
  EXPECT_EQ(GetURLHost("host/x"), "host");
  EXPECT_EQ(GetURLHost("http://u:p@host"), "u:p@host");

  const struct {
    std::string in, want;
  } paths[] = {
      {"/a/b/../c", "/a/c"}, {"/a/../b", "/b"},      {"/../x", "/x"},        {"a/../b", "a/b"},
      {"/a/b/c/../../d", "/a/d"}, {"/a/b/..\\c", "/a/c"}, {"/a/b", "/a/b"}, {"../../", ""},
  };
  // Each step up removes the segment before it: /a/b/c/../../d becomes /a/b/../d, then /a/d.
  // Without a leading slash, a/../b stays as it is.
  for (const auto& p : paths) EXPECT_EQ(CollapseParentPaths(p.in), p.want) << p.in;

  EXPECT_EQ(ExtractURL("see http://host/page now", "", 0, 0), "http://host");
  EXPECT_EQ(ExtractURL("see http://host/page now", "", 0, 1), "http://host/page");
}

TEST(HTMLTextTest, BothWays) {
  EXPECT_EQ(TextToHTML("a  b"), "a &nbsp;b");
  EXPECT_EQ(TextToHTML("x<y & \"z\" 'q'\r\n\tz"), "x&lt;y &amp; &quot;z&quot; 'q'<br>\r\nz");
  EXPECT_EQ(HTMLToUTF8Text("", "utf-8"), "");
  // The meta charset wins over the default.
  EXPECT_EQ(HTMLToUTF8Text("<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
                           "<body>caf\xE9 &amp; more</body></html>",
                           "utf-8"),
            "caf\xC3\xA9 & more");
  EXPECT_EQ(HTMLToUTF8Text("<p>caf\xE9</p>", "iso-8859-1"), "caf\xC3\xA9\r\n\r\n");
  EXPECT_EQ(HTMLToUTF8Text("<p>caf\xC3\xA9</p>", ""), "caf\xC3\xA9\r\n\r\n");  // a paragraph ends in a blank line
  // The pattern is kept between calls: each text still finds its own charset.
  for (int round = 0; round < 2; ++round) {
    // Six KOI8-R bytes become six Cyrillic letters of two UTF-8 bytes each; the charset named in
    // the page overrides the utf-8 passed in.
    EXPECT_EQ(HTMLToUTF8Text("<meta charset=\"koi8-r\"><body>\xF0\xD2\xC9\xD7\xC5\xD4</body>", "utf-8"),
              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(HTMLToUTF8Text("<META CHARSET=windows-1252><body>\x80 5</body>", "utf-8"), "\xE2\x82\xAC 5");
  }
}

TEST(MaskListTest, Matches) {
  EXPECT_TRUE(MatchesWildcardList("report.pdf", "*.doc;*.pdf", true));
  EXPECT_FALSE(MatchesWildcardList("report.pdf", "*.PDF", false));
  EXPECT_FALSE(MatchesWildcardList("report.pdf", "*.doc;*.pdf", false));  // one mask, taken whole
  EXPECT_TRUE(MatchesWildcardList("", "*.doc;", true));                  // the empty mask is kept
  EXPECT_TRUE(MatchesWildcardList("a1", "b?;a?", true));
}

TEST(TopReplyTest, SplitsOnlyWithARegisteredAnalyzer) {
  std::string reply = "x", quoted = "y";
  EXPECT_FALSE(SplitTopReply("top\r\n> quoted\r\n", reply, quoted));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(quoted, "");

  TTopReplyAnalyzer analyzer;
  analyzer.AddSubstring("-----Original Message-----");
  SetTopReplyAnalyzer(&analyzer);
  const bool split = SplitTopReply("my answer\r\n-----Original Message-----\r\nold text\r\n", reply, quoted);
  // The analyzer is a local object, so it is unregistered before it goes out of scope; a pointer
  // left behind would dangle in later calls.
  SetTopReplyAnalyzer(nullptr);
  EXPECT_TRUE(split);
  EXPECT_NE(reply.find("my answer"), std::string::npos);
  EXPECT_NE(quoted.find("old text"), std::string::npos);
}

}  // namespace
}  // namespace gs
