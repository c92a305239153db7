// The domain roads with the accounts in the database, on SQLite and the real
// PostgreSQL and MariaDB servers: the domain list reloaded from Domains, the
// settings record read from its row and saved to row and file, and the alias
// relations read from the rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/DomainUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "db/DBMainUnitDomains.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

class DomainDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    savedConfigPath = ConfigPath();
    SetConfigPath(config.Path() + "/");
    previousCalls = SetDomainCalls(&calls);
    ClearDomainList();
  }
  void TearDown() override {
    ClearDomainList();
    DomainAliasRelationCache()->Invalidate();
    SetDomainCalls(previousCalls);
    if (!savedConfigPath.empty()) SetConfigPath(savedConfigPath);
    AccountsDBTest::TearDown();
  }
  void InsertDomain(int32_t id, const std::string& name, int32_t type = dtStandard, const std::string& to = "") {
    TDBQueryBuilder b;
    b.Append("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set, D_DomainType, D_DomainTo) VALUES (%s, %s, %s, %s, %s, %s)",
             {id, name, std::string(), std::string("1"), type, to});
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }

  test::TempDir config;
  test::TDomainCallsRecorder calls;
  IDomainCalls* previousCalls = nullptr;
  std::string savedConfigPath;
};

TEST_P(DomainDatabaseTest, ReloadBringsThePrimaryDomainFirstAndKeepsEveryNameIndexed) {
  // Rows come back in insertion order from a table without a key.
  DropTable("Domains");
  Exec("CREATE TABLE Domains (D_ID INTEGER NOT NULL, D_Domain VARCHAR(255), D_IP VARCHAR(46))");
  Exec("INSERT INTO Domains VALUES (4, 'Other.org', '192.0.2.1')");
  Exec("INSERT INTO Domains VALUES (2, 'third.org', '')");
  Exec("INSERT INTO Domains VALUES (7, '" + std::string(95, 'x') + "', '')");
  Exec("INSERT INTO Domains VALUES (8, '', '')");
  Exec("INSERT INTO Domains VALUES (1, 'primary.org', '')");
  ASSERT_TRUE(AddDomain("stale.org", 1));
  SetDomainAliasGroups({{0}});

  ASSERT_TRUE(DBReloadDomainList());
  ASSERT_EQ(GetDomainCount(), 3);
  EXPECT_EQ(DomainByIndex(0), "primary.org");
  EXPECT_EQ(DomainByIndex(1), "third.org");
  EXPECT_EQ(DomainByIndex(2), "other.org");
  EXPECT_EQ(DomainByIndex(3), "");
  // Both names of the exchange are found, each at its new place, and the
  // has-IP flag went with its domain.
  EXPECT_EQ(GetDomainIndex("primary.org"), 0);
  EXPECT_EQ(GetDomainIndex("OTHER.org"), 2);
  EXPECT_EQ(GetDomainIndex("third.org"), 1);
  EXPECT_EQ(GetDomainIndex("stale.org"), -1);
  EXPECT_EQ(GetDomainIndex(std::string(94, 'x')), -1);
  EXPECT_FALSE(DomainHasIP(0));
  EXPECT_TRUE(DomainHasIP(2));
  int64_t group = 0;
  EXPECT_FALSE(AliasGroupOfIndex(0, group));
}

TEST_P(DomainDatabaseTest, RecordsComeFromTheRowAndSavesWriteRowAndFile) {
  CreateAccountsSchema();
  InsertDomain(1, "example.org");
  ASSERT_TRUE(AddDomain("example.org", 1));
  TDomainConfig record;
  record.Set(TDomainConfig::Description, "From the database");
  record.Set(TDomainConfig::DiskQuota, 4242);
  record.Set(TDomainConfig::RovletPassword, "Rv-s3cret'x");
  {
    test::TDebugLogCapture log(3);
    ASSERT_TRUE(SaveDomainConfig(record, 0, false, "admin"));
    EXPECT_EQ(log.All().find("Rv-s3cret"), std::string::npos) << log.All();
  }
  EXPECT_EQ(Scalar("SELECT D_Description FROM Domains WHERE D_ID = 1"), "From the database");
  EXPECT_EQ(Scalar("SELECT D_RovletPassword FROM Domains WHERE D_ID = 1"), "Rv-s3cret'x");
  // The file is written in this mode too.
  const std::string file = config / "example.org/domain.cfg";
  EXPECT_TRUE(DomainConfigFromFile(test::Get(file)) == record);
  ASSERT_EQ(calls.Changed.size(), 1u);

  // The row wins over the file.
  TDomainConfig other;
  other.Set(TDomainConfig::Description, "From the file");
  test::Put(file, DomainConfigFileImage(other));
  TDomainConfig loaded;
  ASSERT_TRUE(LoadDomainConfig("Example.ORG", loaded));
  EXPECT_EQ(loaded.Get(TDomainConfig::Description), "From the database");
  EXPECT_EQ(loaded.Get(TDomainConfig::DiskQuota), 4242u);
  EXPECT_EQ(loaded.Get(TDomainConfig::RovletPassword), "Rv-s3cret'x");
  // A row not saved yet leaves the file to answer.
  Exec("UPDATE Domains SET D_Set = '0' WHERE D_ID = 1");
  ASSERT_TRUE(LoadDomainConfig("example.org", loaded));
  EXPECT_EQ(loaded.Get(TDomainConfig::Description), "From the file");
}

TEST_P(DomainDatabaseTest, AliasRelationsComeFromTheRows) {
  CreateAccountsSchema();
  InsertDomain(1, "c.org");
  InsertDomain(2, "a.org", dtAlias, "c.org");
  InsertDomain(3, "b.org", dtAlias, "a.org");
  InsertDomain(4, "backup.org", dtBackup, "c.org");
  InsertDomain(5, "empty.org", dtAlias, "");
  test::Put(config / "subdomains.dat", "s.org=c.org\r\n");
  const std::string sources = DomainAliasRelationCache()->GetSourceDomains("c.org");
  EXPECT_EQ(sources, "a.org\r\nb.org\r\ns.org");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DomainDatabaseTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
