// The process's directory cache as the units below it reach it: the
// runtime core's file helpers report through it, and the domain disk quota
// reads a domain folder's total from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Components/Lib/ServerSettings.h"
#include "accounts/DomainUnit.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "runtime/ServiceUnit.h"

namespace gs {
namespace {

class DirCacheServedTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The forced flush waits a second after the last one, counted from the
    // instance's start on the real clock: the test's clock runs ahead.
    const int64_t real = DirCacheNowMs();
    clock.emplace();
    test::TDirCacheClockFake::Now() = std::max(test::TDirCacheClockFake::Now(), real) + 2000;
    savedType = CurrentServiceType();
    savedMailPath = ServerSettings().MailPath;
    // The control process keeps the write cache itself.
    SetCurrentServiceType(stControl);
    ChangeServerSettings([&](TServerSettings& s) { s.MailPath = Mail(""); });
    ASSERT_NE(TDirectoryCache::Instance(), nullptr);
    ASSERT_NE(DirectoryCache(), nullptr);
    // The instance may have opened another test's database before.
    DirectoryCache()->DBCacheInit(true);
    ASSERT_TRUE(TDirectoryCache::Instance()->DBInitialized());
  }
  void TearDown() override {
    SetCurrentServiceType(savedType);
    ChangeServerSettings([&](TServerSettings& s) { s.MailPath = savedMailPath; });
    clock.reset();
    DirCacheTablesTest::TearDown();
  }
  // The quota check of a domain whose quota is 2 KB; size gets the bytes.
  bool WithinQuota(uint32_t& size, const std::string& domain = "example.test") {
    TDomainConfig config;
    config.Set(TDomainConfig::DiskQuota, 2u);
    test::TDirCacheClockFake::Now() += 1001;  // the next forced flush is due
    size = 12345;
    return CheckDomainDiskQuota(domain, &config, &size);
  }

  std::optional<test::TDirCacheClockFake> clock;
  TServiceType savedType = stControl;
  std::string savedMailPath;
};

TEST_P(DirCacheServedTest, FileHelpersReachTheCacheAndTheQuotaReadsIt) {
  // Folders made by the runtime get their rows, the mail root's included.
  ASSERT_TRUE(EnsureDirectory(Mail("example.test/u/"), false));
  EXPECT_EQ(Counters(""), "0/0 0/0");
  EXPECT_EQ(Counters("example.test\\u\\"), "0/0 0/0");
  uint32_t size = 0;
  EXPECT_TRUE(WithinQuota(size));
  EXPECT_EQ(size, 0u);

  ASSERT_TRUE(SaveStringToFileCached(std::string(3000, 'x'), Mail("example.test/u/1.imap"), false, false, false,
                                     false));
  EXPECT_FALSE(WithinQuota(size));  // 2 KB and more
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(Counters("example.test\\u\\"), "3000/1 0/0");
  EXPECT_EQ(Counters(""), "0/0 3000/1");

  ASSERT_TRUE(MoveFileCached(Mail("example.test/u/1.imap"), Mail("example.test/1.imap"), false, false));
  EXPECT_FALSE(WithinQuota(size));
  EXPECT_EQ(Counters("example.test\\u\\"), "0/0 0/0");
  EXPECT_EQ(Counters("example.test\\"), "3000/1 0/0");

  ASSERT_TRUE(DeleteFileCached(Mail("example.test/1.imap"), false, false));
  EXPECT_TRUE(WithinQuota(size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Counters(""), "0/0 0/0");

  ASSERT_TRUE(DeleteDirectoryCached(Mail("example.test/u/"), "*", true, false, nullptr));
  EXPECT_EQ(Counters("example.test\\u\\"), "<none>");

  // A folder the database has no row for: its "size.dat".
  std::filesystem::create_directories(Mail("disk.test"));
  std::ofstream(Mail("disk.test/size.dat"), std::ios::binary) << "4096\n2\n";
  EXPECT_FALSE(WithinQuota(size, "disk.test"));
  EXPECT_EQ(size, 4096u);
}

GS_DIRCACHE_KINDS(DirCacheServedTest);

}  // namespace
}  // namespace gs
