// The mail flow's settings snapshot: folders under the record's mail root,
// the retry schedule and its default.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "mailflow/tests/MailFlowTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

using MailFlowSettingsTest = test::TMailFlowTest;

TEST_F(MailFlowSettingsTest, FoldersDefaultUnderTheMailRoot) {
  EXPECT_EQ(MailFlowSettings().MDAQueuePath, MailRoot + kDefaultMDAQueueFolder);
  EXPECT_EQ(MailFlowSettings().OutgoingPath, MailRoot + kDefaultOutgoingFolder);
  EXPECT_EQ(MailFlowSettings().RetryPath, MailRoot + kDefaultRetryFolder);
  Flow.MDAQueuePath = "\\srv\\mda";
  Flow.RetryPath = Dir / "retry/";
  Publish();
  EXPECT_EQ(MailFlowSettings().MDAQueuePath, "/srv/mda/");
  EXPECT_EQ(MailFlowSettings().RetryPath, Dir / "retry/");
  EXPECT_EQ(MailFlowSettings().OutgoingPath, MailRoot + kDefaultOutgoingFolder);
  // No mail root and no folder: nothing to write into.
  TMailServer record = MailServer();
  record.Set(TMailServer::MailPath, "");
  PublishMailFlowSettings(record, TMailFlowSettings());
  EXPECT_EQ(MailFlowSettings().MDAQueuePath, "");
}

TEST_F(MailFlowSettingsTest, RetrySchedule) {
  const TDateTime minute = 1.0 / 1440;
  EXPECT_EQ(MailFlowSettings().RetryIntervals.size(), std::size(kDefaultRetryMinutes)) << "empty: the default";
  EXPECT_NEAR(MailFlowSettings().RetryInterval(1), 5 * minute, 1e-12);
  EXPECT_NEAR(MailFlowSettings().RetryInterval(100), 480 * minute, 1e-12);
  Flow.RetryIntervals = {2 * minute, 3 * minute};
  Publish();
  struct TCase {
    int64_t N;
    double Minutes;
  };
  for (const TCase k : {TCase{-1, 2}, TCase{0, 2}, TCase{1, 2}, TCase{2, 3}, TCase{3, 3}, TCase{129, 3}})
    EXPECT_NEAR(MailFlowSettings().RetryInterval(k.N), k.Minutes * minute, 1e-12) << k.N;
}

// The record's schedule, minutes separated by commas: read when the host set
// none; empty or malformed text keeps the default, malformed text with one
// error line.
TEST_F(MailFlowSettingsTest, RetryScheduleFromTheRecord) {
  const TDateTime minute = 1.0 / 1440;
  struct TCase {
    const char* Text;
    std::vector<double> Minutes;  // empty: the default schedule
    bool Refused;
  };
  const TCase cases[] = {
      {"7", {7}, false},
      {"1,2,90", {1, 2, 90}, false},
      {" 3 , 600", {3, 600}, false},
      {"", {}, false},
      {"5,,10", {}, true},
      {"5,10,", {}, true},
      {"5;10", {}, true},
      {"0,10", {}, true},
      {"-5", {}, true},
      {"5m", {}, true},
      {"99999999999", {}, true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Text);
    test::TErrorLogCapture errors;
    TMailServer record = MailServer();
    record.Set(TMailServer::RetryIntervals, k.Text);
    PublishMailFlowSettings(record, TMailFlowSettings());
    const std::vector<double> expected =
        k.Minutes.empty() ? std::vector<double>(std::begin(kDefaultRetryMinutes), std::end(kDefaultRetryMinutes))
                          : k.Minutes;
    const TDateTimeCount& got = MailFlowSettings().RetryIntervals;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i] * minute, 1e-12) << i;
    const std::vector<std::string> lines = errors.Lines();
    if (k.Refused) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string(kRetryIntervalsRefusedText) + k.Text);
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
  // A schedule the host set for its process wins over the record's.
  TMailServer record = MailServer();
  record.Set(TMailServer::RetryIntervals, "1,2");
  Flow.RetryIntervals = {4 * minute};
  PublishMailFlowSettings(record, Flow);
  ASSERT_EQ(MailFlowSettings().RetryIntervals.size(), 1u);
  EXPECT_NEAR(MailFlowSettings().RetryInterval(3), 4 * minute, 1e-12);
}

}  // namespace
}  // namespace gs
