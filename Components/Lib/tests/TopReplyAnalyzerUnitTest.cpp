/*
 * Exercises the splitting of a mail reply into the new text on top and the quoted rest. Each test
 * first loads an analyzer with separators (known lines, prefixes, substrings or regular
 * expressions) and then calls SplitReply on whole texts or SeparatorPosition on single lines.
 * After that setup the analyzer is only queried, which is how one instance can serve several
 * threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/TopReplyAnalyzerUnit.h"

namespace gs {
namespace {

TEST(TopReplyAnalyzer, SeparatorCases) {
  TTopReplyAnalyzer analyzer;
  analyzer.AddKnownLine("-----Original Message-----");
  EXPECT_TRUE(analyzer.AddPrefix("From:"));
  EXPECT_FALSE(analyzer.AddPrefix("Re"));  // shorter than the key length
  analyzer.AddSubstring("wrote:");
  analyzer.AddRegex("^>{2,}");
  analyzer.AddRegex("([unclosed");  // does not compile: never matches

  // A last line without a line break gains one in the result: "From: x" comes back as "From: x\n".
  // A text without a separator gives false and leaves both outputs empty, top included.
  struct Case {
    std::string text;
    bool split;
    std::string top, rest;
  } cases[] = {
      {"Thanks\nBye\n-----Original Message-----\nFrom: x", true, "Thanks\nBye\n",
       "-----Original Message-----\nFrom: x\n"},
      {"Hi\n  -----Original Message-----  \nold\n", true, "Hi\n", "  -----Original Message-----  \nold\n"},
      {"ok\nOn Monday someone wrote:\n> quoted", true, "ok\nOn Monday someone ", "wrote:\n> quoted\n"},
      {"see below\nFROM: Someone\nbody", true, "see below\n", "FROM: Someone\nbody\n"},
      {"a\r\nb >>> c\r\n>> old\r\n", true, "a\r\nb >>> c\r\n", ">> old\r\n"},
      {"-----Original Message-----\nx", true, "", "-----Original Message-----\nx\n"},
      {"No quote here\n\nat all [unclosed\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Stale values prove that SplitReply overwrites both outputs even when it returns false.
    std::string top = "stale", rest = "stale";
    EXPECT_EQ(analyzer.SplitReply(c.text, top, rest), c.split);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(TopReplyAnalyzer, EarliestMarkerOrPatternWins) {
  TTopReplyAnalyzer analyzer;
  analyzer.AddSubstring("wrote:");
  analyzer.AddRegex("On [A-Z][a-z]+day");
  // Positions are 1-based and 0 means no separator: "Then " takes five characters, so the pattern
  // starts at 6, ahead of "wrote:".
  EXPECT_EQ(analyzer.SeparatorPosition("Then On Monday Bob wrote:"), 6);
  EXPECT_EQ(analyzer.SeparatorPosition("Bob wrote: On Monday"), 5);
  EXPECT_EQ(analyzer.SeparatorPosition("nothing"), 0);
  // Markers are measured on the line as stored, so the split lands on them.
  EXPECT_EQ(analyzer.SeparatorPosition("   Bob wrote:"), 8);

  std::string top, rest;
  ASSERT_TRUE(analyzer.SplitReply("x\n   Bob wrote:\n", top, rest));
  EXPECT_EQ(top, "x\n   Bob ");
  EXPECT_EQ(rest, "wrote:\n");
}

// One analyzer shared by threads, its patterns compiled once and reused.
TEST(TopReplyAnalyzer, SharedAcrossThreads) {
  TTopReplyAnalyzer analyzer;
  analyzer.AddRegex("^On .* wrote:$");
  analyzer.AddKnownLine("________________________________");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so plain ints need no lock; they are read after the
  // joins.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&analyzer, &good, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string line = i % 2 ? "On Tue, Ann wrote:" : "________________________________";
        std::string top, rest;
        const std::string text = "reply " + std::to_string(i) + "\n" + line + "\nquoted\n";
        if (analyzer.SplitReply(text, top, rest) && top == "reply " + std::to_string(i) + "\n" &&
            rest == line + "\nquoted\n")
          ++good[t];
      }
    });
  for (std::thread& t : threads) t.join();
  for (int g : good) EXPECT_EQ(g, 300);
}

}  // namespace
}  // namespace gs
