// Change notification with the accounts kept in the database, on SQLite and
// on a real PostgreSQL server: every change also counts up the domain's edit
// counter, beside the stamp of its domain.cfg.
#include <gtest/gtest.h>

#include <filesystem>

#include "Components/Lib/FileUnit.h"
#include "config/AccountNotification.h"
#include "config/tests/ConfigTestSupport.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

class AccountNotificationDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateAccountsSchema();
    Exec("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (1, 'example.org', '', '1')");
    savedConfigPath = ConfigPath();
    SetConfigPath(tmp.Path() + "/config/");
    std::filesystem::create_directories(tmp / "config/example.org");
    test::WriteFile(tmp / "config/example.org/domain.cfg", "record");
    settings->CurrentServiceType = stControl;  // no API sessions: nothing to drop
  }
  void TearDown() override {
    if (!savedConfigPath.empty()) SetConfigPath(savedConfigPath);
    AccountsDBTest::TearDown();
  }
  test::TScopedSettings settings;
  std::string savedConfigPath;
};

TEST_P(AccountNotificationDatabaseTest, ChangesCountUpTheDomainRow) {
  const int32_t before = TAccountNotification::GetDomainLastModified("example.org");
  TAccountNotification::AccountChanged("example.org", "joe", accAdded);
  TAccountNotification::DomainChanged("Example.org", 0);  // the row's name is kept in lower case
  EXPECT_EQ(Scalar("SELECT D_EditCounter FROM Domains WHERE D_ID = 1"), "2");
  EXPECT_GT(TAccountNotification::GetDomainLastModified("example.org"), before);
  // A domain without a row or a file: nothing counts up, nothing raises.
  TAccountNotification::AccountChanged("other.org", "joe", accAdded);
  EXPECT_EQ(Scalar("SELECT SUM(D_EditCounter) FROM Domains"), "2");
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountNotificationDatabaseTest, ::testing::Values(kSQLite, kPostgreSQL),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
