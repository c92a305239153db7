// The write cache between two real processes: a service process forwards
// its counter changes to the control process, which keeps them in its write
// cache and writes them when asked to flush.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "net/FastServiceClient.h"
#include "net/FastServiceCommunication.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderVar = "GS_DIRCACHE_IPC_FOLDER";
constexpr const char* kConnectionVar = "GS_DIRCACHE_IPC_CONNECTION";

// Run only as the child: the control process with the process's own cache
// serving the requests of the others.
TEST(DirCacheControlChild, DISABLED_ControlProcess) {
  const char* folder = std::getenv(kFolderVar);
  const char* connection = std::getenv(kConnectionVar);
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(connection, nullptr);
  SetRuntimeFolder(std::string(folder) + "/run");
  SetCurrentServiceType(stControl);
  TDirCacheSettings s;
  s.MailRoot = std::string(folder) + "/mail/";
  s.DirectoryCacheConnectionString = connection;
  s.DBPoolSize = 4;
  SetDirCacheSettings(s);
  TDirectoryCache* cache = TDirectoryCache::Instance();
  ASSERT_NE(cache, nullptr);
  ASSERT_TRUE(cache->DBCacheInit(true));
  TMultiComServer server(stControl, 2);
  ASSERT_TRUE(server.Listening());
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

class DirCacheProcessesTest : public DirCacheTablesTest {
protected:
  void TearDown() override {
    if (TMultiComClient* client = MultiComClient()) client->Finalize(true);
    DirCacheTablesTest::TearDown();
  }
};

TEST_P(DirCacheProcessesTest, AServiceProcessForwardsAndTheControlProcessWrites) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a");
  TDirectoryCache* cache = TDirectoryCache::Instance();
  ASSERT_NE(cache, nullptr);
  ASSERT_NE(CurrentServiceType(), stControl);
  ASSERT_TRUE(cache->DBCacheInit(true));
  // A test run before this one as the control process left its deltas in
  // the instance's wrapper: start from a fresh one, as the unit does.
  auto fresh = std::make_unique<TWriteCacheWrapper>(*cache);
  SetDirCacheWriteCache(fresh.get());
  cache->SetWriteCache(std::move(fresh));

  test::TChildProcess control;
  TSpawnOptions options;
  options.Environment = {std::string(kFolderVar) + "=" + tmp.Path(), std::string(kConnectionVar) + "=" + text};
  options.OutputFile = tmp / "child.log";
  ASSERT_TRUE(control.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=DirCacheControlChild.DISABLED_ControlProcess"},
                            options));
  // Until the control process listens this one writes its deltas itself.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !ServiceSocketListens(IPCPipeName(stControl)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ServiceSocketListens(IPCPipeName(stControl)));

  ASSERT_TRUE(cache->AddFile(Mail("a/1.imap"), 100, false));
  ASSERT_TRUE(cache->AddFile(Mail("a/2.imap"), 50, false));
  // Nothing is kept here: the changes went to the control process.
  auto* wrapper = dynamic_cast<TWriteCacheWrapper*>(cache->WriteCache());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->GetWriteCache(), nullptr);
  EXPECT_EQ(Counters("a\\"), "0/0 0/0");

  // Each reading asks the control process to flush first; its forced
  // flushes come at most once a second, so ask until the rows move.
  int64_t size = 0, count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (size != 150 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(cache->GetDirectoryStats(Mail("a/"), size, count, true));
    if (size != 150) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(size, 150);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Counters("a\\"), "150/2 0/0");
  EXPECT_EQ(Counters(""), "0/0 150/2");
  EXPECT_EQ(wrapper->GetWriteCache(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirCacheProcessesTest, ::testing::Values(kSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
