// Attachments stored, replaced and deleted under the mail root, told to the
// real directory cache (on SQLite): after each step the attachment folder's
// cached size and count are those of the files on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/dircache/DirectoryCacheServed.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

// Checks the directory cache against the disk after each change to an item's attachments. SetUp
// puts the fixture's own cache in the place of the served one, so that StoreAttachment and
// DeleteAttachments report to it. The test then compares two texts of the form "size/count", one
// asked of the cache by Stats and one counted from the files by OnDisk. TearDown undoes the
// process-wide changes.
constexpr const char* kCachedGroup = "00000000cccc";
constexpr const char* kCachedItem = "0123456789cd";

class GWAttachmentStoreDirCacheTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    // If the base class has skipped or failed, its tables can't be relied on, so nothing more is
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The mail root and the attachment folder get their rows first. The cache's paths use a
    // backslash where the disk's use a slash.
    for (const char* path : {"", "gw\\"}) AddRow(kMailRootId, path, "");
    UseFlushingWriteCache(cache);
    std::filesystem::create_directories(Mail("gw/"));
    settings->MailPath = Mail("");
    FSavedRecord = MailServer();
    MailServer().Set(TMailServer::CalendarAttachments, Mail("gw"));
    PublishGroupwareRecordsSettings(MailServer());
    EnsureCalendarCore();
    WithdrawDirectoryCache();
    ServeDirectoryCache(cache);
    group.GroupID = kCachedGroup;
    group.GroupSessionID = "g1";
  }
  void TearDown() override {
    WithdrawDirectoryCache();
    // The process's own cache, if there is one, is served again for later tests.
    if (TDirectoryCache* process = TDirectoryCache::Instance()) ServeDirectoryCache(*process);
    MailServer() = FSavedRecord;
    PublishGroupwareRecordsSettings(MailServer());
    DirCacheTablesTest::TearDown();
  }
  std::string Stats(const std::string& rel) {
    test::TDirCacheClockFake::Now() += 1001;
    // Starting from -1 keeps an answer that was never filled in from passing as an empty folder's
    // "0/0".
    int64_t size = -1, count = -1;
    EXPECT_TRUE(cache.GetDirectoryStats(Mail(rel), size, count, true));
    return std::to_string(size) + "/" + std::to_string(count);
  }
  std::string OnDisk(const std::string& rel) {
    int64_t size = 0, count = 0;
    // The walk takes in every regular file below the folder, so the item's index file counts as
    // well as the attachments.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Mail(rel)))
      if (entry.is_regular_file()) {
        size += static_cast<int64_t>(entry.file_size());
        ++count;
      }
    return std::to_string(size) + "/" + std::to_string(count);
  }
  std::string Store(const std::string& name, std::string data) {
    return StoreAttachment(group, kCachedGroup, kCachedItem, "AttName=" + name + "&", data, false);
  }

  test::TDirCacheClockFake clock;
  TDirectoryCache cache;
  test::TScopedSettings settings;
  TMailServer FSavedRecord;
  TGroupSession group;
};

TEST_P(GWAttachmentStoreDirCacheTest, StoredSizesReachTheCache) {
  ASSERT_EQ(Store("a.txt", "12345"), "a.txt");
  EXPECT_EQ(Stats("gw/"), OnDisk("gw/"));
  // The same name again: one file, the size difference.
  ASSERT_EQ(Store("a.txt", std::string(300, 'x')), "a.txt");
  ASSERT_EQ(Store("b.txt", "b"), "b.txt");
  EXPECT_EQ(Stats("gw/"), OnDisk("gw/"));
  EXPECT_TRUE(DeleteAttachments(group, kCachedGroup, kCachedItem, "a.txt", ""));
  EXPECT_EQ(Stats("gw/"), OnDisk("gw/"));
  EXPECT_TRUE(DeleteAttachments(group, kCachedGroup, kCachedItem, "", ""));
  EXPECT_EQ(Stats("gw/"), OnDisk("gw/"));
  // Equal texts alone would also hold if files were left behind. This shows that the last delete,
  // with no name given, emptied the folder, index included.
  EXPECT_EQ(OnDisk("gw/"), "0/0");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWAttachmentStoreDirCacheTest, ::testing::Values(kSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
