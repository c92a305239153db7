// Database lists: members exported from the list's query, personal fields
// from its columns, removals applied with the list's delete statement, on
// SQLite files (natively and through the ODBC driver manager), on
// PostgreSQL through its ODBC driver and natively on MariaDB.
#include <dlfcn.h>

#include <sstream>

#include "Components/Lib/ThreadLocks.h"
#include "db/DBMainUnit.h"
#include "mailflow/MailingListMembers.h"
#include "mailflow/MailingListUnit.h"
#include "mime/MimeUnitText.h"
#include "mailflow/tests/MailingListFixture.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

const TDBKindSetup kODBCPostgreSQL{"ODBCPostgreSQL", dbtPostgre, [](const test::TempDir&, const std::string&) {
                                     const test::TDBServer& pg = test::PostgreSQLServer();
                                     return test::ODBCSetup(true).PostgreSQLDSN + ";" + pg.User + ";" + pg.Password +
                                            ";;8;5";
                                   }};

class ListDatabaseTest : public test::TListTest, public ::testing::WithParamInterface<TDBKindSetup> {
protected:
  void SetUp() override {
    TListTest::SetUp();
    const TDBKindSetup& kind = GetParam();
    if (kind.Server) GS_REQUIRE_DB_SERVER(kind.Server());
    if (kind.ODBC) GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
    const bool odbcPostgreSQL = kind.Kind == dbtPostgre && !kind.Server;
    if (odbcPostgreSQL) GS_REQUIRE_ODBC(test::ODBCSetup(true), test::ODBCSetup(true).PostgreSQLReady);
    // The driver manager's ini cache is a known leak, suppressed by its
    // library's name: kept loaded, the name stays in the report.
    if (kind.ODBC || odbcPostgreSQL) dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    Text = kind.ConnectionText(Dir, "members");
    auto connection = test::OpenConnection(Text);
    auto query = test::NewQuery(*connection);
    test::RunSQL(*query, "DROP TABLE IF EXISTS members");
    test::RunSQL(*query, "CREATE TABLE members (email VARCHAR(100), opt VARCHAR(10), name VARCHAR(50))");
    for (const char* row : {"('ann@far.test', '1', 'Ann Lee')", "('o''neil@far.test', '', 'O''Neil')",
                            "('100%@far.test', '3', '100% sure')", "('dig@far.test', '4', 'Dig')"})
      test::RunSQL(*query, std::string("INSERT INTO members VALUES ") + row);
    // The query and the delete statement in a file of the configuration
    // folder; "a,b,c,query;unused;d,e,f" from the six connection fields.
    test::WriteAll(ConfigFolder + "members.sql",
             "SELECT email, opt, name FROM members ORDER BY email\r\n;\r\nDELETE FROM members WHERE email = '%s'");
    std::vector<std::string> f;
    std::stringstream in(Text);
    for (std::string item; std::getline(in, item, ';');) f.push_back(item);
    f.resize(6);
    List.Set(ListFields::SendAllLists, alODBC);
    List.Set(ListFields::MailingListFile, f[0] + "," + f[1] + "," + f[2] + "," + ConfigFolder + "members.sql;unused;" +
                                              f[3] + "," + f[4] + "," + f[5]);
    Password = f[2];
  }
  void TearDown() override {
    DBCloseAll();
    TListTest::TearDown();
  }
  std::vector<std::string> Emails() {
    auto connection = test::OpenConnection(Text);
    auto query = test::NewQuery(*connection);
    test::RunSQL(*query, "SELECT email FROM members ORDER BY email", true);
    std::vector<std::string> rows;
    for (; !query->Eof(); query->Next()) rows.push_back(query->FieldUTF8ByIndex(0));
    return rows;
  }

  std::string Text, Password;
};

TEST_P(ListDatabaseTest, PersonalisedMembersAndTheirRemoval) {
  List.Set(ListFields::Personalized, 1);
  List.Set(ListFields::RemoveDeadAddresses, true);
  Post("From: a@far.test\r\nTo: news@example.org\r\nSubject: s\r\n\r\nDear {{name}},\r\n");
  ASSERT_EQ(Recorder.Batches.size(), 3u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<100%@far.test>;");
  EXPECT_NE(Recorder.Batches[0].Text.find("Dear 100% sure,"), std::string::npos);
  EXPECT_EQ(Recorder.Batches[1].Recipients, "<ann@far.test>;");
  EXPECT_NE(Recorder.Batches[1].Text.find("Dear Ann Lee,"), std::string::npos);
  EXPECT_EQ(Recorder.Batches[2].Recipients, "<o'neil@far.test>;");
  EXPECT_NE(Recorder.Batches[2].Text.find("Dear O'Neil,"), std::string::npos);
  // The journal names the source without its password.
  const std::string journal = Recorder.Batches[0].Journal;
  ASSERT_NE(journal.find("&fs="), std::string::npos);
  const std::string fs = journal.substr(journal.find("&fs="), journal.find("&domainstr=") - journal.find("&fs="));
  EXPECT_NE(fs.find("members.sql"), std::string::npos) << fs;
  if (!Password.empty()) EXPECT_EQ(fs.find(URLEncode(Password)), std::string::npos) << fs;

  // Deliveries that failed for good: removed before the next run.
  TSMTPConnection failed;
  failed.RemoveAddressFile = ListRemovalBaseName(List, test::kListDomain);
  ASSERT_TRUE(AddToRemoveList(failed, "<O'NEIL@far.test>;<100%@far.test>;<%@far.test>"));
  Recorder.Batches.clear();
  Post("From: a@far.test\r\nTo: news@example.org\r\nSubject: s\r\n\r\nDear {{name}},\r\n");
  EXPECT_EQ(Emails(), (std::vector<std::string>{"ann@far.test", "dig@far.test"}));
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<ann@far.test>;");
  // "%@far.test" matched nobody: the statement ran, nothing is pending.
  EXPECT_FALSE(FileExistsUtf8(failed.RemoveAddressFile + kRemovalFileExtension, true));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListDatabaseTest, ::testing::Values(kSQLite, kODBCSQLite, kODBCPostgreSQL, kMariaDB),
                         [](const auto& info) { return std::string(info.param.Name); });

// A database that cannot be reached keeps the removals for a later run.
class ListRemovalPendingTest : public test::TMailFlowTest {};

TEST_F(ListRemovalPendingTest, UnreachableDatabaseKeepsTheRemovalFile) {
  test::WriteAll(ConfigFolder + "members.sql", "SELECT email FROM members\r\n;\r\nDELETE FROM members WHERE email = '%s'");
  const std::string base = MailRoot + "example.org/news/deadaddresses";
  TSMTPConnection c;
  c.RemoveAddressFile = base;
  ASSERT_TRUE(AddToRemoveList(c, "<gone@far.test>"));
  {
    // As a list thread does it: under the list creation lock, taken before
    // the list files' lock, as the database pool's lock is.
    TThreadLockGuard creation(kListThreadLock, "test");
    ApplyPendingRemovals(base, true, Dir / "missing/db.sqlite,,," + ConfigFolder + "members.sql;,7,3");
  }
  EXPECT_EQ(test::ReadAll(base + kRemovalFileExtension), "gone@far.test\r\n");
  DBCloseAll();
}

}  // namespace
}  // namespace gs
