// The settings snapshot: published whole, read in one step, never changed
// under a reader.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

TEST(ServerSettingsTest, AChangePublishesACopyAndLeavesTheOldSnapshotIntact) {
  test::TScopedSettings restore;
  ChangeServerSettings([](TServerSettings& s) {
    s.MailPath = "/srv/mail/";
    s.Log[lsSMTPLogMode] = 2;
  });
  const TServerSettings& before = ServerSettings();
  ChangeServerSettings([](TServerSettings& s) { s.MailPath = "/var/mail/"; });
  const TServerSettings& after = ServerSettings();
  EXPECT_NE(&before, &after);
  EXPECT_EQ(before.MailPath, "/srv/mail/");
  EXPECT_EQ(after.MailPath, "/var/mail/");
  EXPECT_EQ(after.Log[lsSMTPLogMode], 2);  // what the change left alone is carried over
}

TEST(ServerSettingsTest, ChangesFromManyThreadsAllApply) {
  test::TScopedSettings restore;
  ChangeServerSettings([](TServerSettings& s) { s.POPBeforeSMTPMinutes = 0; });
  constexpr int kThreads = 8, kChanges = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kChanges; ++i) {
        ChangeServerSettings([](TServerSettings& s) { ++s.POPBeforeSMTPMinutes; });
        // Readers run beside the writers.
        EXPECT_GE(ServerSettings().POPBeforeSMTPMinutes, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ServerSettings().POPBeforeSMTPMinutes, kThreads * kChanges);
}

}  // namespace
}  // namespace gs
