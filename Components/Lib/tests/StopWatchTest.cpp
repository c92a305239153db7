/*
 * Measures real sleeps with a step timer that adds up named steps and with a stop watch that keeps
 * a journal. Lower bounds follow the sleep lengths and upper bounds are wide, so a busy machine
 * does not fail the tests. The calls build on each other: a report uses up the steps it lists, and
 * the journal is read after Stop, when the elapsed time stands still.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StopWatch.h"

namespace gs {
namespace {

using std::chrono::milliseconds;

TEST(PerformenceAnalyzer, StepsAddUpAndReportSlowestFirstOnce) {
  TPerformenceAnalyzer analyzer("a");
  std::this_thread::sleep_for(milliseconds(30));
  analyzer.Start("b");
  std::this_thread::sleep_for(milliseconds(10));
  // b is still open (0 ms), so only a is reported.
  const std::string first = analyzer.Report(0);
  ASSERT_EQ(first.rfind("a:", 0), 0u) << first;
  // The time is parsed back out of the text: for "a:31ms.;" stoi starts after "a:" and stops at
  // the "m", giving 31.
  const int ms = std::stoi(first.substr(2));
  EXPECT_GE(ms, 28);
  EXPECT_LT(ms, 500);
  EXPECT_EQ(first, "a:" + std::to_string(ms) + "ms.;");
  EXPECT_EQ(analyzer.Report(0), "");

  // Stop closes b without moving its start: a second Stop adds it again.
  analyzer.Stop();
  const uint32_t once = analyzer.RulesTimes[1].Ms;
  EXPECT_GE(once, 8u);
  analyzer.Stop();
  // The second interval begins at the same start and ends later, so the sum is at least twice the
  // first.
  EXPECT_GE(analyzer.RulesTimes[1].Ms, 2 * once);

  TPerformenceAnalyzer table;
  EXPECT_TRUE(table.RulesTimes.empty());
  table.RulesTimes = {{"x", 5}, {"y", 9}, {"z", 9}, {"w", 0}};
  EXPECT_EQ(table.Report(2), "y:9ms.;z:9ms.;");  // the earlier line wins a tie
  // The two lines already reported are gone, 0 sets no limit, and w is left out because it has 0
  // ms.
  EXPECT_EQ(table.Report(0), "x:5ms.;");
}

TEST(StopWatch, ElapsedAndJournal) {
  TStopWatch watch(true);
  EXPECT_TRUE(watch.IsRunning());
  EXPECT_TRUE(watch.IsHighResolution());
  std::this_thread::sleep_for(milliseconds(20));
  watch.MarkPoint("mark");
  std::this_thread::sleep_for(milliseconds(130));
  // 20 + 130 ms, as a sleep is not shorter than asked.
  EXPECT_GE(watch.ActualMiliseconds(), 150);
  watch.Stop("done");
  EXPECT_FALSE(watch.IsRunning());
  const int64_t ms = watch.ElapsedMiliseconds();
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(watch.Elapsed(), UTF8ToWide(std::to_string(ms) + " ms."));
  EXPECT_EQ(watch.ElapsedMicroseconds() / 1000, ms);
  EXPECT_NEAR(watch.StopStamp() - watch.StartStamp(), watch.ElapsedMicroseconds(), 1);

  TAnsiStringList& journal = watch.Journal();
  ASSERT_EQ(journal.Count(), 3);
  EXPECT_EQ(journal.Strings(0).rfind("start  ", 0), 0u);
  // "start  " with its two spaces is seven characters; the rest is the start stamp modulo a
  // million, without leading zeros.
  EXPECT_EQ(journal.Strings(0).substr(7), std::to_string(watch.StartStamp() % 1000000));
  const std::string mark = journal.Strings(1);
  ASSERT_EQ(mark.rfind("mark ", 0), 0u);
  // Microseconds since the start, so the 20 ms sleep gives at least 20000.
  const int64_t sinceStart = std::stoll(mark.substr(mark.rfind(' ') + 1));
  EXPECT_GE(sinceStart, 20000);
  EXPECT_LT(sinceStart, watch.ElapsedMicroseconds());
  EXPECT_EQ(journal.Strings(2), "done " + std::to_string(watch.ElapsedMicroseconds()));

  watch.Restart();
  EXPECT_EQ(watch.Journal().Count(), 1);
}

}  // namespace
}  // namespace gs
