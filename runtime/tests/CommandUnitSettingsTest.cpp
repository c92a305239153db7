// The account rename journal and the PHP lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TEST(RenameJournal, LineCarriesTheLocalDayNumber) {
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2016, 1, 28, day));
  EXPECT_EQ(AccountRenameLine("old", "new", day + 0.99), "42397@old@new\r\n");
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, day));
  EXPECT_EQ(AccountRenameLine("a", "b", day), "0@a@b\r\n");
}

TEST(RenameJournal, AppendsToTheDomainsJournal) {
  test::TempDir config;
  const std::string previous = ConfigPath();
  SetConfigPath(config.Path() + "/");
  std::filesystem::create_directory(config / "a.test");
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
  settings.Temp = temp.Path();
  for (const std::string name : {"site", "../../etc/x", "a/b/c", ""}) {
    std::unique_ptr<TDirectoryLock> lock = CreatePHPLock(name);
    EXPECT_EQ(lock->LockName(), name);
    const std::filesystem::path file(lock->LockFileName());
    EXPECT_EQ(file.parent_path(), std::filesystem::path(temp.Path())) << name;
    EXPECT_EQ(file.filename().string().rfind(kPHPLockPrefix, 0), 0u);
    ASSERT_TRUE(lock->Enter(false)) << name;
    // A second holder of the same name waits; another name does not.
    bool otherHeld = true, sameHeld = true;
    std::thread([&] {
      auto same = CreatePHPLock(name);
      sameHeld = same->Enter(false);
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
