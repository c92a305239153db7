// The settings save over the live record and the served domain list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "accounts/DomainUnit.h"
#include "accounts/SettingsStore.h"
#include "db/StructureUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Runs the settings save against a temporary config folder and reads back the files it leaves
// there. The live server record, the config path, the domain list and the loaded flag outlive a
// test, so the fixture saves or clears them around each one. The test walks one sequence: a
// refused save, a save of the live record, then a save of a record passed in.
class SettingsStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    ClearDomainList();
  }
  void TearDown() override {
    // The test turns this flag on; left on, a later test's save would no longer be refused.
    SetConfigLoaded(false);
    ClearDomainList();
    SetConfigPath(FSavedConfig);
    MailServer() = FSavedRecord;
  }
  test::TempDir FConfig;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
};

TEST_F(SettingsStoreTest, SavesTheLiveRecordScrambledAndTheDomainList) {
  MailServer().Set(TMailServer::ServerName, "mail.example.test");
  MailServer().Set(TMailServer::AVUpdateCounter, 41);
  AddDomain("example.test", 4);
  AddDomain("example.org", 4);

  // Not loaded yet: nothing is written.
  EXPECT_FALSE(SaveSettings(false, false, "admin"));
  EXPECT_FALSE(std::filesystem::exists(FConfig / "settings.cfg"));

  SetConfigLoaded(true);
  // Moves the counter from 41 to 42 in the live record itself, so the save below must carry 42.
  SettingsStore()->IncrementAVUpdateCounter();
  EXPECT_EQ(MailServer().Get(TMailServer::AVUpdateCounter), 42);
  ASSERT_TRUE(SaveSettings(false, false, "admin"));
  const std::string stored = test::Get(FConfig / "settings.cfg");
  ASSERT_EQ(stored.size(), TMailServer::kSize);
  EXPECT_NE(stored, std::string(MailServer().Bytes()));  // scrambled on disk
  EXPECT_EQ(UnscrambleRecords(stored, TMailServer::kSize), std::string(MailServer().Bytes()));

  const std::string domains = test::Get(FConfig / "domains.cfg");
  ASSERT_EQ(domains.size(), 2 * kDomainEntrySize);
  TDomainEntry second{};
  // Skips the first entry and copies the second; the size assertion above keeps the copy within
  // one entry's length.
  std::copy(domains.begin() + kDomainEntrySize, domains.end(), second.begin());
  EXPECT_EQ(DomainEntryName(second), "example.org");

  // A given record is written as given, the live one left alone.
  TMailServer other;
  other.Set(TMailServer::ServerName, "other.test");
  ASSERT_TRUE(SaveSettings(true, false, "admin", other.Data(), static_cast<int32_t>(TMailServer::kSize)));
  EXPECT_EQ(UnscrambleRecords(test::Get(FConfig / "settings.cfg"), TMailServer::kSize), std::string(other.Bytes()));
  // The file now holds "other.test", while the live record keeps its own name.
  EXPECT_EQ(MailServer().Get(TMailServer::ServerName), "mail.example.test");
}

}  // namespace
}  // namespace gs
