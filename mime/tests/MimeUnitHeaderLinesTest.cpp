// Header lines set in place in a header text, as the content filter's header
// directives and the SIP toolkit set them.
#include <gtest/gtest.h>

#include <string>

#include "mime/MimeUnitHeaderLines.h"

namespace gs {
namespace {

struct TSetCase {
  const char* What;
  const char* Text;
  const char* Name;
  const char* Value;
  const char* Expected;
};

constexpr TSetCase kSetCases[] = {
    {"the only line goes, any letter case; the new one follows the first line",
     "A\r\nX: 1\r\nsubject: old\r\nY: 2\r\n\r\nbody\r\n", "Subject: ", " new ",
     "A\r\nSubject: new\r\nX: 1\r\nY: 2\r\n\r\nbody\r\n"},
    {"a second line of the header keeps its place below the new one",
     "A\r\nTo: a\r\nX: 1\r\nTo: b\r\n\r\n", "To: ", "c", "A\r\nX: 1\r\nTo: c\r\nTo: b\r\n\r\n"},
    {"the compact form goes when the long one is absent", "A\r\nt: a\r\nX: 1\r\n\r\n", "To: ", "b",
     "A\r\nTo: b\r\nX: 1\r\n\r\n"},
    {"inserted after the first line when absent", "A\r\nX: 1\r\n\r\n", "Subject: ", "s",
     "A\r\nSubject: s\r\nX: 1\r\n\r\n"},
    {"the first line is never a header", "Subject: first\r\nX: 1\r\n\r\n", "Subject: ", "s",
     "Subject: first\r\nSubject: s\r\nX: 1\r\n\r\n"},
    {"a blank before the colon is another header", "A\r\nSubject : x\r\n\r\n", "Subject: ", "s",
     "A\r\nSubject: s\r\nSubject : x\r\n\r\n"},
    {"a longer name sharing the start is not the header", "A\r\nSubjects: x\r\n\r\n", "Subject: ", "s",
     "A\r\nSubject: s\r\nSubjects: x\r\n\r\n"},
};

TEST(MimeUnitHeaderLinesTest, SetHeaderLine) {
  for (const TSetCase& c : kSetCases) {
    std::string text = c.Text;
    SetHeaderLine(text, c.Name, c.Value);
    EXPECT_EQ(text, c.Expected) << c.What;
  }
}

TEST(MimeUnitHeaderLinesTest, FindAndRemoveScanLineStartsOnly) {
  const std::string text = "A: x\r\nB: 1\r\nb: 2\r\nXB: 3\r\n";
  EXPECT_EQ(FindHeaderLine(text, "A: "), std::string::npos);
  EXPECT_EQ(FindHeaderLine(text, "B: "), 6u);
  EXPECT_EQ(FindHeaderLine(text, "B: ", 6), 12u);
  size_t end = 0;
  EXPECT_EQ(HeaderLineValue(text, 12, "B: ", &end), "2");
  EXPECT_EQ(end, 17u);

  std::string all = text;
  EXPECT_TRUE(RemoveHeaderLines(all, "B: ", false));
  EXPECT_EQ(all, "A: x\r\nXB: 3\r\n");
  EXPECT_FALSE(RemoveHeaderLines(all, "B: ", false));

  EXPECT_EQ(SIPCompactHeaderName("Via: "), "v: ");
  EXPECT_EQ(SIPCompactHeaderName("via: "), "");  // long names compare exactly
  EXPECT_EQ(SIPCompactHeaderName("v: "), "");
}

// The header block ends at the first empty line, CR LF or bare: lookups and
// edits never reach the body, and lines added at the end of the headers go
// before that line whichever way the lines end.
TEST(MimeUnitHeaderLinesTest, HeaderBlockEndsAtTheEmptyLine) {
  struct {
    const char* What;
    const char* Text;
    size_t End;
  } const ends[] = {
      {"CR LF", "A\r\nX: 1\r\n\r\nY: 2\r\n", 9},
      {"bare LF", "A\nX: 1\n\nY: 2\n", 7},
      {"bare LF headers, CR LF empty line", "A\nX: 1\n\r\nY: 2\r\n", 7},
      {"no empty line", "A\r\nX: 1\r\n", 9},
      {"an empty line at the very end", "A\r\nX: 1\r\n\r", 9},
      {"a CR inside a line is not an empty line", "A\r\nX: \r1\r\n", 10},
      {"the start line directly followed by the empty line", "A\r\n\r\nX: 1\r\n", 3},
  };
  for (const auto& c : ends) EXPECT_EQ(HeaderBlockEnd(c.Text), c.End) << c.What;

  const std::string withBody = "A\nX: 1\n\nX: 2\nRoute: <sip:elsewhere>\n";
  EXPECT_EQ(FindHeaderLine(withBody, "X: "), 2u);
  EXPECT_EQ(FindHeaderLine(withBody, "X: ", 2), std::string::npos);
  EXPECT_EQ(FindHeaderLine(withBody, "Route: "), std::string::npos);
  std::string removed = withBody;
  EXPECT_TRUE(RemoveHeaderLines(removed, "X: ", false));
  EXPECT_EQ(removed, "A\n\nX: 2\nRoute: <sip:elsewhere>\n");
  EXPECT_FALSE(RemoveHeaderLines(removed, "Route: ", false));

  struct {
    const char* What;
    const char* Text;
    const char* Expected;
  } const inserts[] = {
      {"CR LF", "A\r\nX: 1\r\n\r\nb\r\n\r\nc", "A\r\nX: 1\r\nY: 2\r\n\r\nb\r\n\r\nc"},
      {"bare LF, a CR LF pair in the body", "A\nX: 1\n\nb\r\n\r\nc", "A\nX: 1\nY: 2\r\n\nb\r\n\r\nc"},
      {"no empty line", "A\nX: 1\n", "A\nX: 1\nY: 2\r\n"},
      // Neither the new line nor the unended one may read as the other.
      {"last line without a line feed", "A\nX: 1", "A\nY: 2\r\nX: 1"},
      {"start line without a line feed", "A", "A\r\nY: 2\r\n"},
      {"unended folded last field", "A\nX: 1\n 2", "A\nY: 2\r\nX: 1\n 2"},
  };
  for (const auto& c : inserts) {
    std::string text = c.Text;
    InsertHeaderLine(text, "Y: ", "2", false);
    EXPECT_EQ(text, c.Expected) << c.What;
  }
  // At the top of a missing header: past a line folded under the first
  // one, which would otherwise fold into the new header.
  std::string top = "A\n folded\nX: 1\n\n";
  InsertHeaderLine(top, "Y: ", "2", true);
  EXPECT_EQ(top, "A\n folded\nY: 2\r\nX: 1\n\n");
  size_t end = 0;
  EXPECT_EQ(HeaderLineValue(top, FindHeaderLine(top, "Y: "), "Y: ", &end), "2");
}

// Folded lines belong to the header above them; a line without a value is
// not the header, so the compact form is read and removed instead.
TEST(MimeUnitHeaderLinesTest, FoldedAndEmptyLines) {
  const std::string folded = "A\r\nSubject: one,\r\n  two\r\n\tthree\r\nX: 1\r\n\r\n";
  const size_t line = FindHeaderLine(folded, "Subject: ");
  size_t end = 0;
  EXPECT_EQ(HeaderLineValue(folded, line, "Subject: ", &end), "one, two three");
  EXPECT_EQ(end, folded.find("X: ") - 1);
  std::string text = folded;
  EXPECT_TRUE(RemoveHeaderLines(text, "Subject: ", true));
  EXPECT_EQ(text, "A\r\nX: 1\r\n\r\n");

  struct {
    const char* What;
    bool First;
    const char* Expected;
  } const removals[] = {
      {"every line: the empty one and the compact one", false, "A\r\nX: 1\r\n\r\n"},
      {"the first line with a value is the compact one", true, "A\r\nVia:\r\nX: 1\r\n\r\n"},
  };
  for (const auto& c : removals) {
    std::string message = "A\r\nVia:\r\nv: SIP/2.0/UDP p1\r\nX: 1\r\n\r\n";
    EXPECT_TRUE(RemoveHeaderLines(message, "Via: ", c.First)) << c.What;
    EXPECT_EQ(message, c.Expected) << c.What;
  }
}

}  // namespace
}  // namespace gs
