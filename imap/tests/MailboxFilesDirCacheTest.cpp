// The store files' saves told to the real directory cache (on SQLite): after
// loading an empty folder and saving it twice, the folder's cached size and
// count are those of the files on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/dircache/DirectoryCacheServed.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestSupport.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

class MailboxFilesDirCacheTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* path : {"", "f\\"}) AddRow(kMailRootId, path, "");
    UseFlushingWriteCache(cache);
    std::filesystem::create_directories(Mail("f/"));
    settings->MailPath = Mail("");
    FSavedStore = IMAPStoreSettings();
    TIMAPStoreSettings store;
    store.StampRetryStepMs = 1;
    PublishIMAPStoreSettings(MailServer(), store);
    // In place of the process's cache, which its unit start-up served.
    WithdrawDirectoryCache();
    ServeDirectoryCache(cache);
  }
  void TearDown() override {
    WithdrawDirectoryCache();
    if (TDirectoryCache* process = TDirectoryCache::Instance()) ServeDirectoryCache(*process);
    PublishIMAPStoreSettings(MailServer(), FSavedStore);
    DirCacheTablesTest::TearDown();
  }
  std::string Stats(const std::string& rel) {
    test::TDirCacheClockFake::Now() += 1001;
    int64_t size = -1, count = -1;
    EXPECT_TRUE(cache.GetDirectoryStats(Mail(rel), size, count, true));
    return std::to_string(size) + "/" + std::to_string(count);
  }
  std::string OnDisk(const std::string& rel) {
    int64_t size = 0, count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Mail(rel))) {
      size += static_cast<int64_t>(entry.file_size());
      ++count;
    }
    return std::to_string(size) + "/" + std::to_string(count);
  }

  test::TDirCacheClockFake clock;
  TDirectoryCache cache;
  test::TScopedSettings settings;
  TIMAPStoreSettings FSavedStore;
};

TEST_P(MailboxFilesDirCacheTest, SavedSizesReachTheCache) {
  test::TTestStore store(Mail("f/"));
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
  for (uint32_t uid = 1; uid <= 3; ++uid)
    ASSERT_TRUE(store.AddIndexLine(false, test::IndexLine("m" + std::to_string(uid), uid, uid)));
  store.MailboxUID = 3;
  store.MailboxModSeq = 3;
  ASSERT_TRUE(store.SaveBox(nullptr));
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
  // A shorter index is a negative change.
  store.ForgetItems();
  ASSERT_TRUE(store.SaveBox(nullptr));
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
  EXPECT_EQ(OnDisk("f/").substr(OnDisk("f/").find('/')), "/4");
}

// Messages copied, moved and replaced by the folder's store keep the cached
// size and count with the disk.
TEST_P(MailboxFilesDirCacheTest, AddedMovedAndReplacedMessagesReachTheCache) {
  TMailboxInfo info;
  info.Specific.FullFolderPath = Mail("f/");
  TMessageStoreObject store(false);
  ASSERT_TRUE(store.OpenBox("alice@example.org", info, nullptr, false, nullptr));
  std::filesystem::create_directories(tmp / "in");
  const auto source = [this](const std::string& name, size_t size) {
    const std::string file = tmp / ("in/" + name);
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    return file;
  };
  std::vector<uint32_t> uids;
  ASSERT_TRUE(store.AddCopyFiles({source("a", 100), source("b", 250)}, {0, 0}, {"&", "&"}, false, uids, nullptr, "",
                                 nullptr, nullptr, nullptr, false, nullptr, nullptr));
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
  uint32_t moved = 0;
  std::string id;
  ASSERT_TRUE(store.AddCopyFile(source("c.imap", 40), 0, nullptr, true, moved, id, "", 0, "", false, nullptr,
                                nullptr));
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
  // The 250-byte message replaced by a 7-byte one.
  uint32_t replacing = 0;
  ASSERT_TRUE(store.AddCopyFile(source("d", 7), 0, nullptr, false, replacing, id, "", uids[1], "", false, nullptr,
                                nullptr));
  EXPECT_EQ(store.FindByUID(uids[1]), nullptr);
  EXPECT_EQ(Stats("f/"), OnDisk("f/"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MailboxFilesDirCacheTest, ::testing::Values(kSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
