// The account rename journal and the PHP lock.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class SettingsSave : public ::testing::Test {
protected:
  // Points the process-wide config path at the temporary folder, where SaveSettings then writes.
  // The server name is needed because settings without one are refused as invalid.
  void SetUp() override {
    FPreviousConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    FSettings->ServerName = "mail.test";
  }
  void TearDown() override { SetConfigPath(FPreviousConfig); }
  std::string Read(const std::string& name) { return LoadFileToString(FConfig / name, false, false, false); }
  // Reduces the status to plain permission bits so that they compare with octal values such as
  // 0600.
  static int Mode(const std::string& path) {
    return static_cast<int>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
  }

  // Declared first, so it is destroyed last and the folder outlives the settings and the store.
  test::TempDir FConfig;
  test::TTestSettings FSettings;
  test::TSettingsStoreRecorder FStore;
  std::string FPreviousConfig;
};

TEST_F(SettingsSave, WritesBothFilesPrivatelyThroughTemporaryNames) {
  EXPECT_TRUE(SaveSettings(false, false, "admin"));
  // The letter tells where the content came from: "S" stands for the store's own settings, "R" for
  // a record given by the caller.
  EXPECT_EQ(Read("settings.cfg"), std::string(kSettingsRecordSize, 'S'));
  EXPECT_EQ(Read("domains.cfg"), FStore.Domains);
  EXPECT_EQ(Mode(FConfig / "settings.cfg"), 0600);
  EXPECT_EQ(Mode(FConfig / "domains.cfg"), 0600);
  EXPECT_FALSE(std::filesystem::exists(FConfig / "settings.cfg.tmp"));
  EXPECT_FALSE(std::filesystem::exists(FConfig / "domains.cfg.tmp"));
  EXPECT_EQ(FStore.Changes, std::vector<std::string>{"admin:"});

  // A given record (its size held to the record's) leaves the domains alone.
  FStore.Domains = "changed";
  const char record[1] = {};
  // The size of 70000 is cut to the record size before it reaches the store. A smaller size, such
  // as the 100 below, is used as given.
  EXPECT_TRUE(SaveSettings(false, false, "admin", record, 70000));
  EXPECT_EQ(FStore.ImageSizes.back(), kSettingsRecordSize);
  EXPECT_EQ(Read("settings.cfg"), std::string(kSettingsRecordSize, 'R'));
  EXPECT_EQ(Read("domains.cfg"), std::string(96, 'd'));
  EXPECT_TRUE(SaveSettings(false, false, "admin", record, 100));
  EXPECT_EQ(Read("settings.cfg"), std::string(100, 'R'));
  // The first argument limits the save to the settings. The store's domains have read "changed"
  // since above, yet the file keeps its 96 old bytes.
  EXPECT_TRUE(SaveSettings(true, false, "admin"));
  EXPECT_EQ(Read("domains.cfg"), std::string(96, 'd'));
}

TEST_F(SettingsSave, RefreshesTheLDAPLogConfiguration) {
  // Backslashes become forward slashes, the file name is appended and the path is quoted after a
  // tab, with no line end.
  EXPECT_EQ(LDAPLogConfigLine("C:\\srv\\logs\\"), "logfile\t\"C:/srv/logs/slapd.log\"");
  const std::string saved = InstallPath();
  // The LDAP file is looked for under the install path. That path is process-wide, so the old one
  // is put back right after the save.
  SetInstallPath(FConfig.Path() + "/");
  std::filesystem::create_directories(FConfig / "ldap");
  FSettings->LogTexts[lxLogPath] = "/var/log/gs/";
  EXPECT_TRUE(SaveSettings(true, false, "admin"));
  SetInstallPath(saved);
  EXPECT_EQ(Read("ldap/tklog.conf"), "logfile\t\"/var/log/gs/slapd.log\"");
}

TEST_F(SettingsSave, TouchOnlyChangesOnlyTheTime) {
  ASSERT_TRUE(SaveSettings(true, false, "admin"));
  // Moved back a full hour, so the touch shows even where file times are coarse.
  const auto old = std::filesystem::last_write_time(FConfig / "settings.cfg") - std::chrono::hours(1);
  std::filesystem::last_write_time(FConfig / "settings.cfg", old);
  // Emptied so that the check below proves that touching did not ask the store for a settings
  // image.
  FStore.ImageSizes.clear();
  EXPECT_TRUE(SaveSettings(true, true, "System/ActiveUpgradeTrigger"));
  EXPECT_GT(std::filesystem::last_write_time(FConfig / "settings.cfg"), old);
  EXPECT_TRUE(FStore.ImageSizes.empty());
  EXPECT_EQ(Read("settings.cfg"), std::string(kSettingsRecordSize, 'S'));
  EXPECT_EQ(FStore.Changes.back(), "System/ActiveUpgradeTrigger:Touched");
}

TEST_F(SettingsSave, RefusesUnloadedOrInvalidSettings) {
  // Settings that were not loaded must not overwrite good files, so the save stops before it
  // writes the domains and logs one line.
  FStore.Loaded = false;
  EXPECT_FALSE(SaveSettings(false, false, "admin"));
  EXPECT_FALSE(std::filesystem::exists(FConfig / "domains.cfg"));
  ASSERT_EQ(test::TSettingsStoreRecorder::Lines().size(), 1u);
  EXPECT_NE(test::TSettingsStoreRecorder::Lines()[0].find(": Attempt to save not loaded Config"), std::string::npos);

  FStore.Loaded = true;
  // An empty server name makes loaded settings invalid. The file is not created, and the log gets
  // a different message.
  FSettings->ServerName.clear();
  EXPECT_FALSE(SaveSettings(true, false, "admin"));
  EXPECT_FALSE(std::filesystem::exists(FConfig / "settings.cfg"));
  EXPECT_NE(test::TSettingsStoreRecorder::Lines().back().find("  Attempt to save invalid settings into file"),
            std::string::npos);
  EXPECT_EQ(FStore.Changes.back(), "admin:");
}

TEST_F(SettingsSave, FailedMoveRetriesWithGrowingPausesAndReportsFailure) {
  // A folder in the way cannot be replaced by the file.
  std::filesystem::create_directories(FConfig / "settings.cfg/held");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SaveSettings(true, false, "admin"));
  // The pauses between the attempts add up to at least 4.2 seconds, so this test is slow by
  // design.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4200));
  const std::vector<std::string>& lines = test::TSettingsStoreRecorder::Lines();
  // Six lines announce a retry and the seventh gives up. Only the start of the last one is
  // compared because the error text after it varies.
  ASSERT_EQ(lines.size(), 7u);
  const std::string target = FConfig / "settings.cfg";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i], "Could not move saved config " + target + ", retrying");
  EXPECT_EQ(lines[6].rfind("Could not move saved config " + target + ", err=", 0), 0u) << lines[6];
  EXPECT_FALSE(std::filesystem::exists(FConfig / "settings.cfg.tmp"));
}

// A file size limit below the record's size makes the write itself fail
// (EFBIG) after the temporary file was made.
TEST_F(SettingsSave, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(SaveSettings(false, false, "admin"));
  const std::string old = Read("settings.cfg");
  // Mode 0640 marks the old file. A replaced file would have 0600, so finding 0640 afterwards
  // shows that it was left alone.
  std::filesystem::permissions(FConfig / "settings.cfg", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
  test::TSettingsStoreRecorder::Lines().clear();
  FStore.Domains = "new domains";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered, so that
  // write() returns an error instead.
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after limit and handler are restored, since the limit would also
  // apply to files the test program itself writes.
  const bool result = SaveSettings(false, false, "admin");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(result);
  EXPECT_EQ(Read("settings.cfg"), old);
  EXPECT_EQ(Mode(FConfig / "settings.cfg"), 0640);
  // The failed settings do not stop the domains from being saved, though the call as a whole
  // reports false.
  EXPECT_EQ(Read("domains.cfg"), "new domains");  // small enough to be written
  EXPECT_FALSE(std::filesystem::exists(FConfig / "settings.cfg.tmp"));
  EXPECT_EQ(test::TSettingsStoreRecorder::Lines(), std::vector<std::string>{"Could not write settings to file"});

  // The next save replaces the file whole, private again.
  ASSERT_TRUE(SaveSettings(false, false, "admin", "x", 1));
  EXPECT_EQ(Read("settings.cfg"), "R");
  EXPECT_EQ(Mode(FConfig / "settings.cfg"), 0600);
}

TEST(RenameJournal, LineCarriesTheLocalDayNumber) {
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2016, 1, 28, day));
  // Days count from 30 December 1899, which is 0, so 28 January 2016 is 42397. The fraction is cut
  // off, not rounded: 0.99 still belongs to the same day.
  EXPECT_EQ(AccountRenameLine("old", "new", day + 0.99), "42397@old@new\r\n");
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, day));
  EXPECT_EQ(AccountRenameLine("a", "b", day), "0@a@b\r\n");
}

TEST(RenameJournal, AppendsToTheDomainsJournal) {
  test::TempDir config;
  const std::string previous = ConfigPath();
  SetConfigPath(config.Path() + "/");
  std::filesystem::create_directory(config / "a.test");
  // The second call must add a line behind the first, as the text compared below holds both in
  // order.
  EXPECT_TRUE(LogAccountRename("john", "jack", "a.test"));
  EXPECT_TRUE(LogAccountRename("jack", "jim", "a.test"));
  const std::string text = LoadFileToString(config / "a.test/renamed.dat", false, false, false);
  const std::string day = std::to_string(static_cast<long long>(NowLocal()));
  EXPECT_EQ(text, day + "@john@jack\r\n" + day + "@jack@jim\r\n");
  // A domain is one folder name: nothing is written outside the folder.
  for (const char* bad : {"", "..", "../a.test", "a.test/x", "a\\b", "a\nb"}) {
    EXPECT_FALSE(LogAccountRename("x", "y", bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(config.Path() + "/renamed.dat"));
  SetConfigPath(previous);
}

TEST(PHPLock, AnyNameLocksOneFileInTheTemporaryFolder) {
  test::TempDir temp;
  test::TTestSettings settings;
  settings->TempPath = temp.Path();
  // The lock keeps the raw name for LockName, but slashes and ".." in it must not steer the path:
  // the parent is the temporary folder for each of them, the empty name included.
  for (const std::string name : {"site", "../../etc/x", "a/b/c", ""}) {
    std::unique_ptr<TDirectoryLock> lock = CreatePHPLock(name);
    EXPECT_EQ(lock->LockName(), name);
    const std::filesystem::path file(lock->LockFileName());
    EXPECT_EQ(file.parent_path(), std::filesystem::path(temp.Path())) << name;
    EXPECT_EQ(file.filename().string().rfind(kPHPLockPrefix, 0), 0u);
    // With false, Enter does not wait but reports whether it got the lock. The thread below relies
    // on this: waiting there while this lock is held would block the join.
    ASSERT_TRUE(lock->Enter(false)) << name;
    // A second holder of the same name waits; another name does not.
    bool otherHeld = true, sameHeld = true;
    // Joined at once, so the captured variables outlive the thread and both flags can be read
    // without further locking.
    std::thread([&] {
      auto same = CreatePHPLock(name);
      sameHeld = same->Enter(false);
      // Leave follows only a successful Enter, so a refused holder does not release a lock it does
      // not have.
      if (sameHeld) same->Leave();
      auto other = CreatePHPLock(name + "-other");
      otherHeld = other->Enter(false);
      if (otherHeld) other->Leave();
    }).join();
    EXPECT_FALSE(sameHeld) << name;
    EXPECT_TRUE(otherHeld) << name;
    lock->Leave();
  }
}

}  // namespace
}  // namespace gs
