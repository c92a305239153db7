// The mailbox folders of user accounts that lie under no root of the
// directory cache, found for an administration tool that proposes external
// directories.
#include <gtest/gtest.h>

#include "accounts/AccountUnitStore.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/tests/DomainTestSupport.h"
#include "db/AccountRecords.h"
#include "platform/RuntimeFolder.h"

namespace gs {
namespace {

class DirCacheUserPathsTest : public test::DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedRuntime = RuntimeFolder();
    SetRuntimeFolder(run.Path());
    Serve({"example.test", "other.test", "empty.test"});
  }
  void TearDown() override {
    SetRuntimeFolder(savedRuntime);
    DomainTest::TearDown();
  }
  static TUserSetting Account(TAliasAttribute kind, const std::string& alias, const std::string& mailboxPath) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, kind);
    a.Set(TUserSetting::Alias, alias);
    if (kind == aaUser) a.Set(UserFields::MailBoxPath, mailboxPath);
    return a;
  }
  test::TempDir run;
  std::string savedRuntime;
};

TEST_F(DirCacheUserPathsTest, AbsoluteMailboxesOutsideEveryRoot) {
  const std::string inside = mail / "example.test/in/";
  ASSERT_GE(WriteAccountRecord("example.test", Account(aaUser, "out", "/srv/other/example.test/out/"), -1), 0);
  ASSERT_GE(WriteAccountRecord("example.test", Account(aaUser, "in", inside), -1), 0);
  ASSERT_GE(WriteAccountRecord("example.test", Account(aaUser, "rel", "example.test/rel/"), -1), 0);
  ASSERT_GE(WriteAccountRecord("example.test", Account(aaMailingList, "list", ""), -1), 0);
  ASSERT_GE(WriteAccountRecord("other.test", Account(aaUser, "far", "/data/far/"), -1), 0);

  TDirectoryCache cache;
  TWaveSynchronizer sync;
  sync.Progres.Percentage = 77;
  sync.Progres.TotalDirs = 9;
  cache.SetWaveSynchronizer(&sync);
  std::vector<std::string> list;
  cache.AnalyzeUserPaths(list);
  EXPECT_EQ(list, (std::vector<std::string>{"/srv/other/example.test/out/", "/data/far/"}));
  // One step per domain; every record read counts.
  EXPECT_EQ(sync.Progres.Percentage, 1000);
  EXPECT_EQ(sync.Progres.TotalDirs, 3);
  EXPECT_EQ(sync.Progres.TotalFiles, 5);

  // The two together: the folders to propose and what they leave.
  std::vector<std::string> dirs;
  TDirectoryCache::SuggestExternalDirs(list, dirs);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/", "/srv/other/"}));
  TDirectoryCache::FilterUserPaths(list, {"/srv/other/"});
  EXPECT_EQ(list, std::vector<std::string>{"/data/far/"});
}

}  // namespace
}  // namespace gs
