#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Components/Lib/RegEx.h"

namespace gs {
namespace {

struct OptionCase {
  const char* Pattern;
  const char* Subject;
  uint32_t Options;
  bool Expected;
};
constexpr OptionCase kOptionCases[] = {
    {"abc", "xxABCxx", 1, true},
    {"abc", "xxABCxx", 0, false},
    {"abc", "xxABCxx", 0x100, false},
    {"abc", "xxABCxx", 0x101, true},
    {"^b$", "a\nb\nc", 0, false},
    {"^b$", "a\nb\nc", REGEX_MULTILINE, true},
    {"a.b", "a\nb", 0, false},
    {"a.b", "a\nb", REGEX_DOTALL, true},
    {"a.b", "a\rb", 0, true},  // CR is an ordinary character
    {"a b # comment", "ab", REGEX_EXTENDED, true},
    {"^a$", "a\n", 0, true},  // "$" also before a final line feed
    {"^a$", "a\n", REGEX_DOLLAR_ENDONLY, false},
    {"^a$", "a", REGEX_DOLLAR_ENDONLY, true},
    {"a b", "ab", 0, false},
    {"", "anything", 0, true},
    {"(", "(", 0, false},  // does not compile: no match, no failure
};

TEST(RegExMatchTest, OptionBitsMapOntoThePatternFlags) {
  for (const OptionCase& c : kOptionCases)
    EXPECT_EQ(RegExMatch(c.Pattern, c.Subject, c.Options), c.Expected) << c.Pattern << " / " << c.Subject;
}

// A pattern compiled once answers as RegExMatch does, zero bytes included.
TEST(CompiledRegExTest, AnswersAsRegExMatch) {
  for (const OptionCase& c : kOptionCases) {
    const TCompiledRegEx re(c.Pattern, c.Options);
    EXPECT_EQ(re.Compiled(), std::string(c.Pattern) != "(") << c.Pattern;
    EXPECT_EQ(re.Matches(c.Subject, std::strlen(c.Subject)), c.Expected) << c.Pattern << " / " << c.Subject;
  }
  const TCompiledRegEx anchored("^a$", 0);
  EXPECT_FALSE(anchored.Matches("a\0b", 3));
  EXPECT_TRUE(anchored.Matches("a\0b", 1));
  EXPECT_FALSE(anchored.Matches(nullptr, 0));
  EXPECT_TRUE(TCompiledRegEx("", 0).Matches(nullptr, 0));
}

// Each repetition of the group takes machine stack in the JIT; a subject
// this long exhausts the JIT's stack, and the answer must still be the
// interpreter's, not a failure read as "no match".
TEST(CompiledRegExTest, SubjectBeyondTheJitStackStillMatches) {
  const TCompiledRegEx re("^(a|b)*c$", 0);
  std::string subject(50000, 'a');
  EXPECT_FALSE(re.Matches(subject.data(), subject.size()));
  subject += 'c';
  EXPECT_TRUE(re.Matches(subject.data(), subject.size()));
  EXPECT_EQ(re.Matches(subject.data(), subject.size()), RegExMatch("^(a|b)*c$", subject, 0));
}

// Bytes after a zero byte are part of the subject: "^a$" must not pass
// "a\0evil". The raw execute functions take a C string and stop there.
TEST(RegExMatchTest, WholeSubjectIsMatchedZeroBytesIncluded) {
  const std::string subject("a\0b", 3);
  EXPECT_TRUE(RegExMatch("b", subject, 0));
  EXPECT_TRUE(RegExMatch("a", subject, 0));
  EXPECT_FALSE(RegExMatch("^a$", subject, 0));
  EXPECT_EQ(RegExReplace("b", subject, "c", 0, true, false), std::string("a\0c", 3));
  EXPECT_EQ(RegExReplace("(a).(b)", subject, "$2$1", 0, false, false), "ba");
  TRegExHandle re = RegExCompile("b", 0);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(RegExExec(re, subject.c_str()), 0);
  RegExFree(re);
}

TEST(RegExExecTest, MatchCodesAndCaptureVector) {
  TRegExHandle re = RegExCompile("(a)(b)?(c)", 0);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(RegExExec(re, "xac"), 1);  // no vector: a match is 1
  EXPECT_EQ(RegExExec(re, "xyz"), 0);

  int32_t v[32];
  // Group 3 took part, group 2 did not: 4 pairs set.
  EXPECT_EQ(RegExExecAt(re, "xac", 0, v, 32), 4);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 3);
  EXPECT_EQ(v[2], 1);
  EXPECT_EQ(v[3], 2);
  EXPECT_EQ(v[4], -1);
  EXPECT_EQ(v[5], -1);
  EXPECT_EQ(v[6], 2);
  EXPECT_EQ(v[7], 3);

  // A start offset past the match finds nothing.
  EXPECT_EQ(RegExExecAt(re, "xac", 2, v, 32), 0);
  // A vector too small for the groups still answers "match" (1).
  int32_t small[3] = {0, 0, 0};
  EXPECT_EQ(RegExExecAt(re, "xac", 0, small, 3), 1);
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(small[1], 3);
  RegExFree(re);
  EXPECT_EQ(RegExCompile("(", 0), nullptr);
}

TEST(RegExExecTest, ExecutionErrorsAreNegative) {
  TRegExHandle re = RegExCompile("a", 0);
  ASSERT_NE(re, nullptr);
  int32_t v[6];
  EXPECT_LT(RegExExecAt(re, "abc", 10, v, 6), 0);  // offset beyond the subject
  RegExFree(re);
  EXPECT_LT(RegExExec(nullptr, "abc"), 0);
}

TEST(RegExReplaceTest, OneMatchReplaceAndTemplates) {
  struct Case {
    const char* Pattern;
    const char* Subject;
    const char* Replacement;
    bool Clear;
    bool All;
    const char* Expected;
  } cases[] = {
      {"b+", "abbbc", "X", false, false, "aXc"},
      {"b+", "abbbcbb", "X", false, false, "aXcbb"},
      {"^{dynamic ([A-Za-z]+)}$", "{dynamic Name}", "$1", false, false, "Name"},
      {"(a)(b)?", "xa", "[$1|$2]", false, false, "[a|]"},
      {"(a)(b)?", "xa", "$2$2", false, false, "$2"},
      {"(a)(b)?", "xa", "$2$2", false, true, ""},
      {"(a)", "xa", "$1-$1", false, true, "a-a"},
      {"(a)", "xa", "$1-$1", false, false, "a-$1"},
      {"(a)", "xa", "$10", false, false, "a0"},     // "$1" is found inside "$10"
      {"(a)", "xa", "$5", false, false, "$5"},      // above n: left as it is
      {"(\\$1)", "x$1y", "<$1>", false, true, "<$1>"},  // a capture holding the reference ends
      {"z", "abc", "X", false, false, "abc"},
      {"z", "abc", "X", true, false, ""},
      {"(", "abc", "X", true, false, "abc"},        // no compile: subject, flag not consulted
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegExReplace(c.Pattern, c.Subject, c.Replacement, 0, c.Clear, c.All), c.Expected)
        << c.Pattern << " / " << c.Subject << " / " << c.Replacement;
}

}  // namespace
}  // namespace gs
