// The mail flow's settings snapshot: folders under the record's mail root,
// the retry schedule and its default.
#include <gtest/gtest.h>

#include "mailflow/tests/MailFlowTestSupport.h"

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

}  // namespace
}  // namespace gs
