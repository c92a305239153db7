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

}  // namespace
}  // namespace gs
