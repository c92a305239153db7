// The real-time logger and the processing-time analyzer: the writer starts
// with the first line, batches what gathers, writes the rest when the logger
// goes, loses and splits nothing under eight writers; the analyzer's report,
// its threshold and its outliers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FileTestHelpers.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/RTLoggerUnit.h"
#include "voip/SIPService.h"

namespace gs {
namespace {

// Polls cond every 10 ms, because the writer thread puts lines in the file in its own time and a
// test cannot read them right after Debug. With ms at 0 the loop is skipped and cond is still
// asked once.
template <class F>
bool LoggerWritten(F cond, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look, so a condition that came true during the final sleep still counts.
  return cond();
}

// The loggers get a pointer to FRecord and may still write while they are destroyed. They are
// locals of the test bodies, so they go before the fixture's record, settings and directory do.
class RTLoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    FRecord.FileName = "rt.log";
    FRecord.Init = true;
  }
  std::string Written() const { return test::Get(FLogs / "rt.log"); }

  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  TDebugStruct FRecord;
};

TEST_F(RTLoggerTest, FirstLineStartsTheWriterAndLinesGatherIntoOneWrite) {
  TRTLogger logger(&FRecord);
  EXPECT_FALSE(logger.WriterStarted());
  logger.Debug("one\r\n");
  EXPECT_TRUE(logger.WriterStarted());
  logger.Debug("two\r\n");
  // Each write is one entry of the debug log, which closes it with CR LF:
  // both lines came within the gathering time, so they share one entry.
  ASSERT_TRUE(LoggerWritten([&] { return !Written().empty(); }));
  EXPECT_EQ(Written(), "one\r\ntwo\r\n\r\n");

  logger.Debug("three\r\n");
  // The first entry is 5 + 5 + 2 = 12 bytes, so a size above 13 means the second entry has reached
  // the file.
  ASSERT_TRUE(LoggerWritten([&] { return Written().size() > 13; }));
  EXPECT_EQ(Written(), "one\r\ntwo\r\n\r\nthree\r\n\r\n");
}

TEST_F(RTLoggerTest, DestroyWritesWhatIsBuffered) {
  {
    // The inner scope ends the logger before the file is read, so no polling is needed: the
    // destructor must have written the buffer by the time it returns.
    TRTLogger logger(&FRecord);
    logger.Debug("last words\r\n");
  }
  EXPECT_EQ(Written(), "last words\r\n\r\n");
  {
    TRTLogger idle(&FRecord);  // never used: no writer, nothing written
    EXPECT_FALSE(idle.WriterStarted());
  }
  EXPECT_EQ(Written(), "last words\r\n\r\n");
}

TEST_F(RTLoggerTest, EightThreadsLoseNothingAndSplitNoLine) {
  constexpr int kThreads = 8, kLines = 2000;
  {
    TRTLogger logger(&FRecord);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&logger, t] {
        char line[96];
        for (int i = 0; i < kLines; ++i) {
          // The letters tie a line to its thread: thread 2 sends twelve c's. A line spliced from
          // two threads then fails either the shape or the letter check.
          std::snprintf(line, sizeof line, "thread %d line %05d %s\r\n", t, i, std::string(t + 10, 'a' + t).c_str());
          logger.Debug(line);
        }
      });
    // The threads hold a reference to logger, so they must end before the scope destroys it.
    for (auto& th : threads) th.join();
  }
  const std::string text = Written();
  const std::regex shape("thread ([0-7]) line ([0-9]{5}) ([a-h]+)");
  std::vector<int> next(kThreads, 0);
  size_t start = 0, lines = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;  // the end of one write
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << line;  // each thread's lines in order, none missing
    EXPECT_EQ(m[3].str(), std::string(t + 10, 'a' + t)) << line;
    // Counting goes on from the number just read, so one lost line gives one failure and not one
    // for every line after it.
    next[t] = std::stoi(m[2]) + 1;
    ++lines;
  }
  // Lines lost at the end of a thread's run leave no gap in the order; only the total of 16000
  // shows them.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST_F(RTLoggerTest, TheSIPHolderMakesAndWithdrawsTheProcessLogger) {
  ASSERT_EQ(RTLogger(), nullptr);
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(RTLogger(), service->RTLogger.get());
  service->SIPDebugLog.FileName = "sip.log";
  service->SIPDebugLog.Init = true;
  RTLogger()->Debug("from the relay\r\n");
  // The file is read without waiting, so stopping must write out the buffered line before it
  // returns. The service pointer is not used after this.
  StopSIPService();
  EXPECT_EQ(RTLogger(), nullptr);
  EXPECT_EQ(test::Get(FLogs / "sip.log"), "from the relay\r\n\r\n");
}

// The analyzer's report from the samples, computed here from a sorted copy.
struct TReference {
  double Mean, Std;
  int64_t RobustMax;
};
// Works on its own copy, so the caller's order stays. It needs more than twice as many samples as
// outliers; otherwise middle is empty and the mean divides by zero.
TReference Reference(std::vector<int64_t> samples, size_t outliers) {
  std::sort(samples.begin(), samples.end());
  const std::vector<int64_t> middle(samples.begin() + outliers, samples.end() - outliers);
  double sum = 0;
  for (int64_t v : middle) sum += v;
  const double mean = sum / middle.size();
  double squares = 0;
  for (int64_t v : middle) squares += (v - mean) * (v - mean);
  // The robust max is the smallest of the dropped high samples, not the largest kept one: with
  // 3001 samples and 10 outliers it is index 2991, while middle ends at 2990. Outliers must be at
  // least 1, or the index runs past the end.
  return {mean, std::sqrt(squares / middle.size()), samples[samples.size() - outliers]};
}

std::string Expected(const TReference& r) {
  char text[96];
  std::snprintf(text, sizeof text, "Mean=%.2f us, Std=%.2f us, robust max=%lld", r.Mean, r.Std,
                static_cast<long long>(r.RobustMax));
  return text;
}

TEST_F(RTLoggerTest, AnalyzerReportsEveryThresholdAndStartsOver) {
  TRTLogger logger(&FRecord);
  TRTLogger* before = SetRTLogger(&logger);
  TRTAnalyzer analyzer(10, 3000);
  std::vector<int64_t> samples;
  // A fixed seed and wrapping 32-bit arithmetic give the same samples on every run.
  uint32_t x = 2024;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    // Ordinary samples lie in 0 to 499. Of the 3000, 31 get the extra 100000, so dropping ten
    // leaves 21 of them in the mean, and the robust max is above 100000 too.
    samples.push_back((x >> 16) % 500 + (i % 97 == 0 ? 100000 : 0));  // a few far outliers
    analyzer.AddSample(samples.back());
  }
  EXPECT_EQ(analyzer.ProcessedCount, 3000);
  const std::string report = analyzer.GenerateReport();
  EXPECT_FALSE(logger.WriterStarted());  // nothing logged before the threshold is passed
  samples.push_back(250);
  // Sample 3001 is the first past the threshold of 3000: it counts towards the logged report, and
  // the sums then start again from zero.
  analyzer.AddSample(250);
  EXPECT_EQ(analyzer.ProcessedCount, 0);
  EXPECT_EQ(analyzer.TimeSum, 0);
  EXPECT_EQ(analyzer.SquareSum, 0);
  EXPECT_EQ(analyzer.GenerateReport(), "");
  // Put back before the first ASSERT, whose early return would otherwise leave the process logger
  // pointing at a destroyed local.
  SetRTLogger(before);

  // The report drops the 10 largest and 10 smallest of the 3001 samples.
  const TReference r = Reference(samples, 10);
  ASSERT_TRUE(LoggerWritten([&] { return !Written().empty(); }));
  const std::string line = Written();
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,3} RTP Processing Statistics:"
                                                "\\[([0-9A-F]{4}|[0-9A-F]{8}|[0-9A-F]{16})\\] .*\r\n")))
      << line;
  EXPECT_NE(line.find(Expected(r)), std::string::npos) << line << " expected " << Expected(r);
  EXPECT_NE(report.find("robust max="), std::string::npos);
}

TEST(RTAnalyzer, ReportNeedsMoreSamplesThanOutliers) {
  TRTAnalyzer analyzer(10, 3000);
  // Ten dropped at each end use up all 20 samples, so there is nothing to report; the 21st leaves
  // one in the middle.
  for (int i = 0; i < 20; ++i) analyzer.AddSample(7);
  EXPECT_EQ(analyzer.GenerateReport(), "");
  analyzer.AddSample(7);
  EXPECT_NE(analyzer.GenerateReport(), "");

  TRTAnalyzer sevens(10, 3000);
  for (int i = 0; i < 500; ++i) sevens.AddSample(7);
  const std::string report = sevens.GenerateReport();
  EXPECT_TRUE(std::regex_match(report, std::regex("\\[[0-9A-F]{4,16}\\] Mean=7\\.00 us, Std=0\\.00 us, robust max=7")))
      << report;

  // Start and Stop time real work.
  TRTAnalyzer timed(1, 3000);
  for (int i = 0; i < 5; ++i) {
    timed.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    timed.Stop();
  }
  EXPECT_EQ(timed.ProcessedCount, 5);
  // sleep_for never sleeps less than asked, so five rounds of 2 ms make at least 10000 us. There
  // is no upper bound, since a busy machine may sleep longer.
  EXPECT_GE(timed.TimeSum, 5 * 2000);
}

}  // namespace
}  // namespace gs
